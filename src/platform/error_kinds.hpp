// The catalogue of error kinds: each kind is a short stable code and the text the system words it with, its
// parameters written "{name}" (or "{name:text}", "{name:word}", "{name:words}": how the interface shows the
// value). The catalogue is the core's table (platform/error_kinds.json), which the interface imports too; the
// build turns it into the constant array below, so a site names its kind by code and an unknown code does not compile.
//
//   return fail(error_kind("sshRefused"), {{"address", ip}, {"port", std::to_string(port)}});
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kalvenor {

struct ErrorKind {
  std::string_view code;
  std::string_view text;
};

namespace detail {
inline constexpr ErrorKind kErrorKinds[] = {
#include "platform/error_kind_table.inc"
};
}  // namespace detail

// Every kind the core can answer.
inline constexpr std::span<const ErrorKind> all_error_kinds() { return detail::kErrorKinds; }

// The catalogue entry of `code`; a code that is not in the catalogue stops the build.
consteval const ErrorKind& error_kind(std::string_view code) {
  for (const auto& kind : detail::kErrorKinds) {
    if (kind.code == code) return kind;
  }
  throw "no such error kind in platform/error_kinds.json";
}

// The kind's text with every "{name}" (any ":how" suffix dropped) replaced by the parameter of that name.
std::string error_kind_text(const ErrorKind& kind, const ErrorParams& params);

inline Error make_error(const ErrorKind& kind, ErrorParams params) {
  auto text = error_kind_text(kind, params);
  return Error{std::move(text), std::string(kind.code), std::move(params)};
}

inline std::unexpected<Error> fail(const ErrorKind& kind, ErrorParams params = {}) {
  return std::unexpected(make_error(kind, std::move(params)));
}

// A fault of the program or of a library it calls, not of anything a person did: said as such, with what went wrong.
inline std::unexpected<Error> internal_failure(std::string detail) {
  return fail(error_kind("internal"), {{"detail", std::move(detail)}});
}

// What a change or removal of a record by its id answers, given how many rows it changed: its own failure, the
// not-found failure `missing` when it matched no row (nothing happened, so it is no success), else success.
inline Result<void> matched_some(const Result<int>& changed, const ErrorKind& missing, ErrorParams params) {
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return fail(missing, std::move(params));
  return {};
}

}  // namespace kalvenor
