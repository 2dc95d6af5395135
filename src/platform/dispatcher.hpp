// The command layer: a fixed table of named commands, each reading its arguments from one JSON object by key
// and answering exactly once with one JSON value or one error (its string, and its kind).
//
// A module registers its commands with typed operations; the parameter keys are listed in order and each
// maps to the operation's next JSON parameter:
//
//   table.sync("commercial_login", {"username", "password"},
//              [](std::string username, crypto::SecretString password) { return login(username, password.str()); });
//
// A parameter of type std::optional<T> is optional (a missing key or null means absent); any other type is
// required. An argument whose name is a secret's (secret_arguments.hpp) is read as a crypto::SecretString; every
// copy read for a call has its texts overwritten once the call is over. A parameter of type `const CallContext&` takes
// no key: it carries the calling window, the event sink and the shared state. The operation returns a value, or
// Result<T> / Result<void> whose error becomes the answer's error unchanged: its message is the error string, its kind
// and parameters travel beside it.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/events.hpp"
#include "platform/error_kinds.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/secret_arguments.hpp"
#include "platform/secret_json.hpp"
#include "platform/shared_state.hpp"
#include "platform/wiped_json.hpp"

namespace kalvenor {

// One JSON value on success, one error otherwise: its text, which is what every caller reads, and its kind.
using Answer = std::expected<json, Error>;
using Reply = std::function<void(Answer)>;

// The arguments as the transport delivered them: a JSON object, or a binary payload that carries no keys.
struct CommandArgs {
  json value = json::object();
  bool bytes_payload = false;
};

struct CallContext {
  std::string command;
  std::string window = "main";
  std::shared_ptr<EventSink> events;
  std::shared_ptr<SharedState> state;

  void emit(const std::string& event, const json& payload) const { events->emit_all(event, payload); }
  void emit_to_caller(const std::string& event, const json& payload) const { events->emit_to(window, event, payload); }
};

enum class CommandMode { Sync, Async };

struct CommandEntry {
  std::string name;
  CommandMode mode;
  std::vector<std::string> keys;
  std::function<Answer(const CommandArgs&, const CallContext&)> run;
  // An asynchronous command ordered by this argument runs its calls that carry the same value one after
  // another, in arrival order; calls with other values run independently. Empty: every call starts at once.
  std::string ordered_by;
  // Asked once the arguments are read and before the command runs (see CommandTable::admit_after_arguments);
  // empty: none.
  std::shared_ptr<std::function<Result<void>()>> admission;
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

template <class P>
constexpr bool is_context_param = std::is_same_v<std::remove_cvref_t<P>, CallContext>;

template <class F>
struct callable_traits : callable_traits<decltype(&std::remove_cvref_t<F>::operator())> {};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...) const> {
  using args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...)> {
  using args = std::tuple<A...>;
};
template <class R, class... A>
struct callable_traits<R (*)(A...)> {
  using args = std::tuple<A...>;
};
template <class R, class... A>
struct callable_traits<R(A...)> {
  using args = std::tuple<A...>;
};

template <class Tuple>
struct json_param_count;
template <class... A>
struct json_param_count<std::tuple<A...>> {
  static constexpr std::size_t value = (0 + ... + (is_context_param<A> ? 0 : 1));
};

// Whether a parameter of type P holds its text as a secret: read into a SecretString, present or not.
template <class P>
constexpr bool reads_as_secret = std::is_same_v<std::remove_cvref_t<P>, crypto::SecretString> ||
                                 std::is_same_v<std::remove_cvref_t<P>, std::optional<crypto::SecretString>>;

// For each JSON parameter in order, whether it reads as a secret.
template <class... A>
std::vector<bool> secret_params(std::tuple<A...>*) {
  std::vector<bool> secret;
  ((is_context_param<A> ? void() : secret.push_back(reads_as_secret<A>)), ...);
  return secret;
}

// Overwrites the texts a parameter's copy of its argument holds once the call is over: a parameter taken by
// reference leaves its text here, one taken by value leaves what a move copies (a short text). Other types
// (records of the modules) wipe their secret members themselves as they go.
inline void wipe_copy(std::string& text) { crypto::secure_zero(text); }
inline void wipe_copy(json& value) { wipe_strings(value); }
template <class T>
void wipe_copy(std::optional<T>& value);
template <class T>
void wipe_copy(std::vector<T>& values);
template <class T>
void wipe_copy(T&);
template <class T>
void wipe_copy(std::optional<T>& value) {
  if (value) wipe_copy(*value);
}
template <class T>
void wipe_copy(std::vector<T>& values) {
  for (auto& value : values) wipe_copy(value);
}
template <class T>
void wipe_copy(T&) {}

// The JSON form a parameter of type T reads from, in the core's words ("字符串"); empty where the type alone
// does not tell (a record may read from more than one form).
template <class T>
constexpr std::string_view json_form_of() {
  if constexpr (is_optional<T>::value) {
    return json_form_of<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, bool>) {
    return "布尔值";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "数字";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "字符串";
  } else if constexpr (std::is_same_v<T, json>) {
    return "";
  } else if constexpr (requires { typename T::mapped_type; }) {
    return "JSON 对象";
  } else if constexpr (requires { typename T::value_type; }) {
    return "列表";
  } else {
    return "";
  }
}
// A JSON value's form in the same words.
std::string_view json_form_word(const json& value);
// An argument `value` that did not read as the parameter's type, which reads from `form` (empty: not known), said
// by what was asked and what came; the reader's own words (`caught`) go to the log. `value` is the argument itself,
// or the member at the path `within` of it, whose refused members are then named by their whole path.
Error unreadable_argument(std::string_view key, std::string_view command, std::string_view form, const json& value,
                          const std::exception& caught, std::string_view within = {});

// Reads one JSON parameter. Returns the argument error on failure.
template <class T>
std::optional<Error> read_json_param(const CommandArgs& args, const std::string& key, const std::string& command,
                                     std::optional<T>& slot) {
  if (args.bytes_payload) {
    return make_error(error_kind("argument.notJson"), {{"command", command}, {"key", key}});
  }
  const json* value = nullptr;
  if (args.value.is_object()) {
    auto it = args.value.find(key);
    if (it != args.value.end()) value = &*it;
  }
  if constexpr (is_optional<T>::value) {
    if (!value || value->is_null()) {
      slot.emplace(std::nullopt);
      return std::nullopt;
    }
  } else {
    if (!value) return make_error(error_kind("argument.missing"), {{"command", command}, {"key", key}});
  }
  try {
    slot.emplace(value->template get<T>());
  } catch (const std::exception& e) {
    return unreadable_argument(key, command, json_form_of<T>(), *value, e);
  }
  return std::nullopt;
}

template <class R>
Answer to_answer(R&& result) {
  using Plain = std::remove_cvref_t<R>;
  if constexpr (is_expected<Plain>::value) {
    if (!result) return std::unexpected(std::forward<R>(result).error());
    if constexpr (std::is_void_v<typename Plain::value_type>) {
      return json(nullptr);
    } else {
      return json(std::forward<R>(result).value());
    }
  } else {
    return json(std::forward<R>(result));
  }
}

template <class F, class... A, std::size_t... I>
Answer invoke_with_args(F& fn, const CommandArgs& args, const CallContext& ctx,
                        const std::function<Result<void>()>& admission, const std::vector<std::string>& keys,
                        std::tuple<A...>*, std::index_sequence<I...>) {
  // Slots are filled in parameter order; the first failing parameter stops the reading.
  using Slots =
      std::tuple<std::optional<std::conditional_t<is_context_param<A>, const CallContext*, std::remove_cvref_t<A>>>...>;
  Slots slots;
  // However the call ends, the copies read for it keep no text (a secret among them).
  struct WipeSlots {
    Slots& slots;
    ~WipeSlots() {
      std::apply([](auto&... slot) { (wipe_copy(slot), ...); }, slots);
    }
  } wipe_slots{slots};
  std::optional<Error> error;
  [[maybe_unused]] std::size_t key_index = 0;
  [[maybe_unused]] auto read_one = [&](auto& slot, auto tag) {
    using P = typename decltype(tag)::type;
    if (error) return;
    if constexpr (is_context_param<P>) {
      slot.emplace(&ctx);
    } else {
      error = read_json_param<std::remove_cvref_t<P>>(args, keys[key_index++], ctx.command, slot);
    }
  };
  (read_one(std::get<I>(slots), std::type_identity<A>{}), ...);
  if (error) return fail(std::move(*error));
  if (admission) {
    if (auto admitted = admission(); !admitted) return fail(std::move(admitted.error()));
  }

  [[maybe_unused]] auto arg = [&](auto& slot, auto tag) -> decltype(auto) {
    using P = typename decltype(tag)::type;
    if constexpr (is_context_param<P>) {
      return static_cast<const CallContext&>(**slot);
    } else {
      return std::move(*slot);
    }
  };
  using R = std::invoke_result_t<F&, A...>;
  if constexpr (std::is_void_v<R>) {
    fn(arg(std::get<I>(slots), std::type_identity<A>{})...);
    return json(nullptr);
  } else {
    return to_answer(fn(arg(std::get<I>(slots), std::type_identity<A>{})...));
  }
}

[[noreturn]] void bad_registration(std::string_view name, std::string_view why);

}  // namespace detail

class CommandTable {
 public:
  static constexpr std::size_t kMinNameLength = 8;
  static constexpr std::size_t kMaxNameLength = 44;

  template <class F>
  void sync(std::string name, std::vector<std::string> keys, F fn) {
    add(CommandMode::Sync, std::move(name), std::move(keys), std::move(fn));
  }
  template <class F>
  void async(std::string name, std::vector<std::string> keys, F fn) {
    add(CommandMode::Async, std::move(name), std::move(keys), std::move(fn));
  }
  // An asynchronous command whose calls with the same value of `order_key` (one of `keys`) run one at a time
  // in arrival order, e.g. the keystrokes of one terminal; a slow value never holds up another.
  template <class F>
  void async_ordered(std::string name, std::vector<std::string> keys, std::string order_key, F fn) {
    add(CommandMode::Async, std::move(name), std::move(keys), std::move(fn), std::move(order_key));
  }

  // Puts `gate` in front of every command registered so far whose name `open` does not hold: a call the gate
  // refuses is answered with the gate's message before its arguments are read.
  using Gate = std::function<Result<void>()>;
  void guard_all_except(const std::vector<std::string_view>& open, Gate gate);
  // Asks `gate` of the command `name` once its arguments are read, before it runs: a call whose arguments cannot
  // be read is told so first, then a caller the gate refuses hears the gate's message.
  void admit_after_arguments(std::string_view name, Gate gate);

  // Exact, case-sensitive, byte-for-byte match; names outside 8..44 bytes are never compared.
  const CommandEntry* find(std::string_view name) const;
  std::size_t size() const;
  std::vector<const CommandEntry*> entries() const;

 private:
  template <class F>
  void add(CommandMode mode, std::string name, std::vector<std::string> keys, F fn, std::string ordered_by = {}) {
    using Args = typename detail::callable_traits<F>::args;
    if (detail::json_param_count<Args>::value != keys.size()) {
      detail::bad_registration(name, "the key list does not match the operation's JSON parameters");
    }
    if (!ordered_by.empty() && std::find(keys.begin(), keys.end(), ordered_by) == keys.end()) {
      detail::bad_registration(name, "the ordering key is not one of the command's keys");
    }
    const auto secret = detail::secret_params(static_cast<Args*>(nullptr));
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (secret_arguments::is_secret(keys[i]) && !secret[i]) {
        detail::bad_registration(name, "the secret argument " + keys[i] + " is not read as a SecretString");
      }
    }
    auto admission = std::make_shared<std::function<Result<void>()>>();
    auto run = [fn = std::move(fn), keys, admission](const CommandArgs& args,
                                                     const CallContext& ctx) mutable -> Answer {
      return detail::invoke_with_args(fn, args, ctx, *admission, keys, static_cast<Args*>(nullptr),
                                      std::make_index_sequence<std::tuple_size_v<Args>>{});
    };
    insert(CommandEntry{std::move(name), mode, std::move(keys), std::move(run), std::move(ordered_by),
                        std::move(admission)});
  }
  void insert(CommandEntry entry);

  std::array<std::vector<CommandEntry>, kMaxNameLength + 1> by_length_;
};

// Runs commands from either transport. Synchronous commands run one at a time, in arrival order, on one serial
// command thread (never on the window's thread); asynchronous commands run as tasks of the runtime, those of an
// ordered command one after another per value of its ordering key.
class Dispatcher {
 public:
  // Calls of an ordered command waiting behind the running one for the same key value; more are refused.
  static constexpr std::size_t kMaxWaitingPerLane = 4096;

  Dispatcher(std::shared_ptr<const CommandTable> table, std::shared_ptr<EventSink> events,
             std::shared_ptr<SharedState> state);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Starts the call and returns true, or returns false (answering nothing) when no command has this name.
  bool invoke(std::string_view name, CommandArgs args, std::string window, Reply reply);
  // Like invoke, but answers an unknown name itself with "Command {} not found".
  void dispatch(std::string_view name, CommandArgs args, std::string window, Reply reply);
  // Dispatches and waits for the answer (test bridge, tests).
  Answer call(std::string_view name, json args = json::object(), std::string window = "main");

  const CommandTable& table() const { return *table_; }
  const std::shared_ptr<SharedState>& state() const { return state_; }
  const std::shared_ptr<EventSink>& events() const { return events_; }

 private:
  void serial_loop();
  void run_in_lane(const CommandEntry& entry, const CommandArgs& args, std::function<void()> job,
                   const std::function<void(Answer)>& refuse);

  // Per ordered command and key value: the calls waiting behind the one running. An entry exists while its
  // lane's task runs; the task may outlive the dispatcher, so it shares this state.
  struct Lanes {
    std::mutex mutex;
    std::unordered_map<std::string, std::deque<std::function<void()>>> waiting;
  };
  std::shared_ptr<Lanes> lanes_ = std::make_shared<Lanes>();

  std::shared_ptr<const CommandTable> table_;
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<SharedState> state_;

  std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread serial_thread_;
};

// The failure answering a command name the table does not hold.
Error command_not_found(std::string_view name);

// A failed answer as a transport carries it: {"ok": false, "error": text, "errorKind": code, "errorParams":
// {name: value}}. The text is the error string every caller reads; the kind and its parameters let the interface
// word it in its own language.
json error_envelope(const Error& error);

}  // namespace kalvenor
