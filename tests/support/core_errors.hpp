// The failures the core answers alike for every command, as it answers them: text and kind.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/error_kinds.hpp"

namespace kalvenor::test {

inline Error signed_out() { return make_error(error_kind("signInFirst"), {}); }

inline Error lacks_permission(std::string permission) {
  return make_error(error_kind("missingPermission"), {{"permission", std::move(permission)}});
}

// An argument of `command` the call got wrong, of `kind`: `more` says what was asked and what came.
inline Error argument_error(const ErrorKind& kind, std::string key, std::string command, ErrorParams more = {}) {
  ErrorParams params = {{"command", std::move(command)}, {"key", std::move(key)}};
  params.insert(params.end(), more.begin(), more.end());
  return make_error(kind, std::move(params));
}

// Whether `error` refuses an argument: one of the argument kinds.
inline bool is_argument_refusal(const Error& error) { return error.kind.starts_with("argument."); }

// Whether `message` refuses the argument `key` (any argument where empty).
inline bool names_argument(std::string_view message, std::string_view key = {}) {
  if (key.empty()) return message.starts_with("命令 ");
  const std::string named(key);
  return message.find("的参数 " + named + " ") != std::string_view::npos || message.ends_with("缺少参数 " + named);
}

// A required argument the call left out.
inline Error missing_argument(std::string key, std::string command) {
  return argument_error(error_kind("argument.missing"), std::move(key), std::move(command));
}

// An argument of the form `given` where the command reads the form `required` (the core's words for both).
inline Error wrong_argument(std::string key, std::string command, std::string required, std::string given) {
  return argument_error(error_kind("argument.wrongType"), std::move(key), std::move(command),
                        {{"required", std::move(required)}, {"given", std::move(given)}});
}

// A member of the record argument `key` the call left out; `member` is its path ("device_type.model").
inline Error missing_member(std::string key, std::string command, std::string member) {
  return argument_error(error_kind("argument.memberMissing"), std::move(key), std::move(command),
                        {{"member", std::move(member)}});
}

// A member of the record argument `key`, at its path `member`, of the form `given` where the command reads the form
// `required`.
inline Error wrong_member(std::string key, std::string command, std::string member, std::string required,
                          std::string given) {
  return argument_error(
      error_kind("argument.memberWrongType"), std::move(key), std::move(command),
      {{"required", std::move(required)}, {"given", std::move(given)}, {"member", std::move(member)}});
}

// An element of the list argument `key` of the form `given` where the command reads the form `required`.
inline Error wrong_item(std::string key, std::string command, std::string required, std::string given) {
  return argument_error(error_kind("argument.itemWrongType"), std::move(key), std::move(command),
                        {{"required", std::move(required)}, {"given", std::move(given)}});
}

// The argument itself (`member` empty), or its member at `member`, that is none of `choices` (joined by "、").
inline Error member_not_one_of(std::string key, std::string command, std::string member, std::string choices) {
  ErrorParams more = {{"choices", std::move(choices)}};
  if (member.empty()) {
    return argument_error(error_kind("argument.notOneOf"), std::move(key), std::move(command), std::move(more));
  }
  more.emplace_back("member", std::move(member));
  return argument_error(error_kind("argument.memberNotOneOf"), std::move(key), std::move(command), std::move(more));
}

// An argument, or its member at `member`, of the right form the command still cannot read (out of range, of the
// wrong length, none of the forms it takes); the reader's words are in the log.
inline Error unreadable_argument(std::string key, std::string command, std::string member = {}) {
  if (member.empty()) return argument_error(error_kind("argument.unreadable"), std::move(key), std::move(command));
  return argument_error(error_kind("argument.memberUnreadable"), std::move(key), std::move(command),
                        {{"member", std::move(member)}});
}

}  // namespace kalvenor::test
