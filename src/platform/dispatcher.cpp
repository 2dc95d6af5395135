#include "platform/dispatcher.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include "platform/error_kinds.hpp"
#include "platform/exception_fault.hpp"
#include "platform/kinded_lines.hpp"
#include "platform/log.hpp"
#include "platform/record_reader.hpp"
#include "platform/runtime.hpp"
#include "platform/wiped_json.hpp"

namespace kalvenor {

namespace detail {

namespace {

// The JSON reader's name of a form (its `type_name()`) in the core's words; empty for a name it never gives.
std::string_view form_named(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kForms[] = {
      {"object", "JSON 对象"}, {"array", "列表"},        {"string", "字符串"}, {"boolean", "布尔值"},
      {"number", "数字"},      {"binary", "二进制数据"}, {"null", "空值"},
  };
  for (const auto& [reader, ours] : kForms) {
    if (reader == name) return ours;
  }
  return {};
}

// The text between `before` and `after` in `text`; empty where either is missing.
std::string_view between(std::string_view text, std::string_view before, std::string_view after) {
  const auto start = text.find(before);
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start + before.size());
  const auto end = after.empty() ? text.size() : text.find(after);
  return end == std::string_view::npos ? std::string_view{} : text.substr(0, end);
}

// The record reader's name of an expected form ("a string", "u16", "struct Login", "a sequence") in the core's
// words; empty for one that has none (a unit, an untagged enumeration).
std::string_view expected_form_named(std::string_view expected) {
  for (std::string_view article : {"a ", "an "}) {
    if (expected.starts_with(article)) expected.remove_prefix(article.size());
  }
  const auto starts = [&](std::initializer_list<std::string_view> heads) {
    return std::ranges::any_of(heads, [&](std::string_view head) { return expected.starts_with(head); });
  };
  if (starts({"string", "text"})) return "字符串";
  if (starts({"bool"})) return "布尔值";
  if (starts({"u8", "u16", "u32", "u64", "i8", "i16", "i32", "i64", "f32", "f64", "integer", "number", "float"})) {
    return "数字";
  }
  if (starts({"struct", "map", "object"})) return "JSON 对象";
  if (starts({"sequence", "array", "list"})) return "列表";
  return {};
}

// The form of the value a record reader's "invalid type: {value}, …" names, in the core's words; read from the
// head only (the value itself follows it): `integer `5``, `string "x"`, `sequence`, or a JSON kind named plainly.
std::string_view refused_form_named(std::string_view described) {
  static constexpr std::pair<std::string_view, std::string_view> kHeads[] = {
      {"null", "空值"},     {"boolean", "布尔值"},   {"integer", "数字"},  {"floating point", "数字"},
      {"number", "数字"},   {"string", "字符串"},    {"sequence", "列表"}, {"array", "列表"},
      {"map", "JSON 对象"}, {"object", "JSON 对象"},
  };
  for (const auto& [head, ours] : kHeads) {
    if (described.starts_with(head)) return ours;
  }
  return {};
}

// A record reader's names of the choices it offers ("`a`, `b`") joined as the core joins choices ("a、b").
std::string choices_named(std::string_view listed) {
  std::string choices;
  while (true) {
    const auto open = listed.find('`');
    if (open == std::string_view::npos) break;
    const auto close = listed.find('`', open + 1);
    if (close == std::string_view::npos) break;
    if (!choices.empty()) choices += "、";
    choices += listed.substr(open + 1, close - open - 1);
    listed.remove_prefix(close + 1);
  }
  return choices;
}

// A refused argument `key` of `command`, or its member below `within` (the argument itself where empty), said by kind.
class Refusal {
 public:
  Refusal(std::string_view key, std::string_view command, std::string_view within)
      : at_{{"command", std::string(command)}, {"key", std::string(key)}}, within_(within) {}

  // The path of `member` (a path below the value read; empty: the value itself) within the argument.
  std::string path(std::string_view member) const {
    if (within_.empty() || member.empty()) return within_.empty() ? std::string(member) : within_;
    return fmt::format("{}{}{}", within_, member.starts_with('[') ? "" : ".", member);
  }

  // The value at `member` is of the form `given` where `required` is read; a list argument's element (its path
  // "[3]") is said as an item.
  Error wrong_type(std::string_view member, std::string_view required, std::string_view given) && {
    at_.emplace_back("required", std::string(required));
    at_.emplace_back("given", std::string(given));
    const std::string where = path(member);
    if (where.empty()) return make_error(error_kind("argument.wrongType"), std::move(at_));
    if (where.starts_with('[') && where.find_first_of(".[", 1) == std::string::npos) {
      return make_error(error_kind("argument.itemWrongType"), std::move(at_));
    }
    at_.emplace_back("member", where);
    return make_error(error_kind("argument.memberWrongType"), std::move(at_));
  }
  // A list argument's element of the wrong form, which one not known.
  Error item_wrong_type(std::string_view required, std::string_view given) && {
    if (!within_.empty()) return std::move(*this).unreadable({});
    at_.emplace_back("required", std::string(required));
    at_.emplace_back("given", std::string(given));
    return make_error(error_kind("argument.itemWrongType"), std::move(at_));
  }
  Error missing(std::string_view member) && {
    at_.emplace_back("member", path(member));
    return make_error(error_kind("argument.memberMissing"), std::move(at_));
  }
  Error not_one_of(std::string_view member, std::string choices) && {
    at_.emplace_back("choices", std::move(choices));
    const std::string where = path(member);
    if (where.empty()) return make_error(error_kind("argument.notOneOf"), std::move(at_));
    at_.emplace_back("member", where);
    return make_error(error_kind("argument.memberNotOneOf"), std::move(at_));
  }
  // Out of range, of the wrong length, none of a set of forms: the details are in the log.
  Error unreadable(std::string_view member) && {
    const std::string where = path(member);
    if (where.empty()) return make_error(error_kind("argument.unreadable"), std::move(at_));
    at_.emplace_back("member", where);
    return make_error(error_kind("argument.memberUnreadable"), std::move(at_));
  }

 private:
  ErrorParams at_;
  std::string within_;
};

// The values under `value`, the value itself included, of the form `form` (in the core's words): how many there
// are and the path of the last one ("to.port", "tags[2]"; empty for the value itself). A reader that names only
// the forms can be pinned to a member only where one value is of the form it met.
struct FormMatch {
  int count = 0;
  std::string path;
};

FormMatch values_of_form(const json& value, std::string_view form) {
  FormMatch match;
  const auto walk = [&](const auto& self, const json& node, const std::string& path) -> void {
    if (match.count > 1) return;
    if (json_form_word(node) == form) {
      ++match.count;
      match.path = path;
    }
    if (node.is_object()) {
      for (const auto& [name, member] : node.items()) self(self, member, path.empty() ? name : path + "." + name);
    } else if (node.is_array()) {
      for (std::size_t index = 0; index < node.size(); ++index) {
        self(self, node[index], fmt::format("{}[{}]", path, index));
      }
    }
  };
  walk(walk, value, {});
  return match;
}

// A record reader's refusal said by kind: which field, what form it asks for and what form came, never the value
// (a password sent as a number is not shown back). The reader's words, without the value, go to the log.
Error record_refusal(Refusal refusal, const json& value, const RecordError& caught) {
  const std::string_view text = caught.what();
  const auto* at_field = dynamic_cast<const RecordFieldError*>(&caught);
  const std::string field = at_field ? at_field->field() : std::string();
  const auto below = [&](std::string_view member) {
    if (field.empty() || member.empty()) return field.empty() ? std::string(member) : field;
    return fmt::format("{}.{}", field, member);
  };

  if (text.starts_with("missing field `"))
    return std::move(refusal).missing(below(between(text, "missing field `", "`")));
  if (text.starts_with("unknown variant ")) {
    if (const auto listed = text.rfind(", expected one of "); listed != std::string_view::npos) {
      return std::move(refusal).not_one_of(field, choices_named(text.substr(listed)));
    }
  }
  if (text.starts_with("invalid type: ")) {
    const auto expected_at = text.rfind(", expected ");
    if (expected_at != std::string_view::npos) {
      std::string_view expected = text.substr(expected_at + std::string_view(", expected ").size());
      // "… for `url`": the older records name their field in the text.
      std::string named_field;
      if (const auto for_at = expected.find(" for "); for_at != std::string_view::npos) {
        named_field = between(expected.substr(for_at), "`", "`");
        expected = expected.substr(0, for_at);
      }
      const auto required = expected_form_named(expected);
      // A value that is no object or list is itself of the wrong form, whatever the parameter reads it as.
      const bool itself = !value.is_object() && !value.is_array();
      const auto given =
          itself ? json_form_word(value) : refused_form_named(text.substr(std::string_view("invalid type: ").size()));
      // Forms the core's words cannot tell apart (a fraction where a whole number is asked) are unreadable.
      if (!required.empty() && !given.empty() && required != given) {
        if (itself) return std::move(refusal).wrong_type({}, required, given);
        // A field named in the text sits inside the field the reader was in ("headers" then header `X`).
        const std::string member = named_field.empty() || field == named_field || field.ends_with("." + named_field)
                                       ? field
                                       : below(named_field);
        if (!member.empty()) return std::move(refusal).wrong_type(member, required, given);
        // Refused where the argument's own form was met: the argument itself where nothing inside shares it.
        if (given == json_form_word(value)) {
          if (values_of_form(value, given).count == 1) return std::move(refusal).wrong_type({}, required, given);
          return std::move(refusal).unreadable({});
        }
        if (value.is_array()) return std::move(refusal).item_wrong_type(required, given);
        return std::move(refusal).unreadable({});
      }
    }
  }
  return std::move(refusal).unreadable(field);
}

}  // namespace

std::string_view json_form_word(const json& value) {
  const std::string_view form = form_named(value.type_name());
  return form.empty() ? "空值" : form;
}

Error unreadable_argument(std::string_view key, std::string_view command, std::string_view form, const json& value,
                          const std::exception& caught, std::string_view within) {
  Refusal refusal(key, command, within);
  if (const auto* record = dynamic_cast<const RecordError*>(&caught)) {
    log::info("[command]", "{}: argument {} refused: {}", command, key, refusal_without_value(caught.what()));
    return record_refusal(std::move(refusal), value, *record);
  }
  // The log has the reader's error number only: a reader's words may quote the value, a password perhaps.
  const auto* reader = dynamic_cast<const json::exception*>(&caught);
  log::info("[command]", "{}: argument {} unreadable (JSON reader error {})", command, key, reader ? reader->id : 0);
  const std::string_view given = json_form_word(value);
  if (!form.empty() && form != given) return std::move(refusal).wrong_type({}, form, given);
  // Deeper in the value: the JSON reader's error number tells what it met; the forms and the key it names are
  // its fixed names, read into our words.
  const std::string_view text = caught.what();
  if (const auto* type = dynamic_cast<const json::type_error*>(&caught); type && type->id == 302) {
    const auto met_name = between(text, ", but is ", "");
    const auto required = form_named(between(text, "type must be ", ", but is "));
    const auto met = form_named(met_name);
    if (!required.empty() && !met.empty()) {
      // A value that is no object or list is itself of the wrong form (a password sent as a number), not a member.
      if (!value.is_object() && !value.is_array()) return std::move(refusal).wrong_type({}, required, given);
      // The reader names the forms only: the member is the one value of the form it met (the argument itself
      // among them), where only one is; where the argument itself and a value inside are, none can be named.
      const auto match = values_of_form(value, met);
      if (match.count == 1) return std::move(refusal).wrong_type(match.path, required, met);
      if (json_form_word(value) == met) return std::move(refusal).unreadable({});
      if (value.is_array()) return std::move(refusal).item_wrong_type(required, met);
    }
  }
  if (const auto* range = dynamic_cast<const json::out_of_range*>(&caught); range && range->id == 403) {
    if (const auto member = between(text, "key '", "' not found"); !member.empty()) {
      return std::move(refusal).missing(member);
    }
  }
  return std::move(refusal).unreadable({});
}

void bad_registration(std::string_view name, std::string_view why) {
  std::fprintf(stderr, "command table: %.*s: %.*s\n", static_cast<int>(name.size()), name.data(),
               static_cast<int>(why.size()), why.data());
  std::abort();
}

}  // namespace detail

namespace {
bool is_snake_case(std::string_view name) {
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Runs an operation; a stray exception from a library becomes an error naming the command instead of crossing the
// command boundary.
Answer run_guarded(const CommandEntry& entry, const CommandArgs& args, const CallContext& ctx) {
  try {
    return entry.run(args, ctx);
  } catch (...) {
    return std::unexpected(current_exception_fault(entry.name));
  }
}
}  // namespace

Error command_not_found(std::string_view name) {
  return make_error(error_kind("commandUnknown"), {{"name", std::string(name)}});
}

json error_envelope(const Error& error) {
  json envelope{
      {"ok", false}, {"error", error.message}, {"errorKind", error.kind}, {"errorParams", error_params_json(error)}};
  if (!error.causes.empty()) envelope["errorCauses"] = error_causes_json(error);
  return envelope;
}

void CommandTable::insert(CommandEntry entry) {
  const auto length = entry.name.size();
  if (length < kMinNameLength || length > kMaxNameLength) {
    detail::bad_registration(entry.name, "command names are 8 to 44 bytes long");
  }
  if (!is_snake_case(entry.name)) detail::bad_registration(entry.name, "command names are ASCII snake_case");
  if (find(entry.name)) detail::bad_registration(entry.name, "registered twice");
  by_length_[length].push_back(std::move(entry));
}

void CommandTable::guard_all_except(const std::vector<std::string_view>& open, Gate gate) {
  for (auto& bucket : by_length_) {
    for (auto& entry : bucket) {
      if (std::find(open.begin(), open.end(), entry.name) != open.end()) continue;
      entry.run = [gate, run = std::move(entry.run)](const CommandArgs& args, const CallContext& ctx) -> Answer {
        if (auto passed = gate(); !passed) return fail(std::move(passed.error()));
        return run(args, ctx);
      };
    }
  }
}

void CommandTable::admit_after_arguments(std::string_view name, Gate gate) {
  const auto* entry = find(name);
  if (entry == nullptr || !entry->admission) detail::bad_registration(name, "an admission names an unknown command");
  *entry->admission = std::move(gate);
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  const auto length = name.size();
  if (length < kMinNameLength || length > kMaxNameLength) return nullptr;
  for (const auto& entry : by_length_[length]) {
    if (std::memcmp(entry.name.data(), name.data(), length) == 0) return &entry;
  }
  return nullptr;
}

std::size_t CommandTable::size() const {
  std::size_t n = 0;
  for (const auto& bucket : by_length_) n += bucket.size();
  return n;
}

std::vector<const CommandEntry*> CommandTable::entries() const {
  std::vector<const CommandEntry*> out;
  for (const auto& bucket : by_length_) {
    for (const auto& entry : bucket) out.push_back(&entry);
  }
  return out;
}

Dispatcher::Dispatcher(std::shared_ptr<const CommandTable> table, std::shared_ptr<EventSink> events,
                       std::shared_ptr<SharedState> state)
    : table_(std::move(table)),
      events_(events ? std::move(events) : std::make_shared<NullEventSink>()),
      state_(state ? std::move(state) : make_startup_state()),
      serial_thread_([this] { serial_loop(); }) {}

Dispatcher::~Dispatcher() {
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  queue_ready_.notify_all();
  serial_thread_.join();
}

void Dispatcher::serial_loop() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(queue_mutex_);
      queue_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything queued has been answered
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

namespace {

// The arguments of one call, owned by it: their texts (passwords, passphrases, recovery and pairing codes, keys and
// tokens, a terminal's typed input) are overwritten before the call answers, whether the command ran or the call
// was refused, and at the latest when the last holder lets them go (a call dropped unrun).
class CallArguments {
 public:
  explicit CallArguments(CommandArgs args) : args_(std::move(args)) {}
  ~CallArguments() { wipe(); }
  CallArguments(const CallArguments&) = delete;
  CallArguments& operator=(const CallArguments&) = delete;
  CommandArgs& get() { return args_; }
  void wipe() { wipe_strings(args_.value); }

 private:
  CommandArgs args_;
};

}  // namespace

bool Dispatcher::invoke(std::string_view name, CommandArgs args, std::string window, Reply reply) {
  auto call = std::make_shared<CallArguments>(std::move(args));
  // Every answer, the command's own or a refusal, is made once the arguments are wiped.
  auto answer_with = [call, reply = std::make_shared<Reply>(std::move(reply))](Answer answer) {
    call->wipe();
    (*reply)(std::move(answer));
  };
  const CommandEntry* entry = table_->find(name);
  if (!entry) return false;
  // Refused before anything reads the arguments: reading copies values, and copying recurses per level.
  if (auto bounded = check_json_depth(call->get().value); !bounded) {
    answer_with(fail(std::move(bounded.error())));
    return true;
  }
  CallContext ctx{entry->name, std::move(window), events_, state_};
  auto job = [entry, call, ctx = std::move(ctx), answer_with]() { answer_with(run_guarded(*entry, call->get(), ctx)); };
  if (entry->mode == CommandMode::Async && !entry->ordered_by.empty()) {
    // Either the call runs (and answers) or the full lane refuses it.
    run_in_lane(*entry, call->get(), std::move(job), answer_with);
  } else if (entry->mode == CommandMode::Sync) {
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back(std::move(job));
    }
    queue_ready_.notify_one();
  } else {
    Runtime::instance().spawn(std::move(job));
  }
  return true;
}

void Dispatcher::run_in_lane(const CommandEntry& entry, const CommandArgs& args, std::function<void()> job,
                             const std::function<void(Answer)>& refuse) {
  // The lane is the command and the key's value as JSON text (a missing key or a bytes payload is a lane of
  // its own; the command then refuses its arguments in turn).
  std::string lane = entry.name + '\n';
  if (!args.bytes_payload && args.value.is_object()) {
    auto it = args.value.find(entry.ordered_by);
    if (it != args.value.end()) lane += it->dump();
  }
  {
    std::lock_guard lock(lanes_->mutex);
    auto [waiting, idle] = lanes_->waiting.try_emplace(lane);
    if (!idle) {
      if (waiting->second.size() < kMaxWaitingPerLane) {
        waiting->second.push_back(std::move(job));
        return;
      }
      job = nullptr;
    }
  }
  if (!job) {
    refuse(fail(error_kind("commandQueueFull"), {{"command", entry.name}, {"lane", entry.ordered_by}}));
    return;
  }
  // One task per busy lane: it runs the calls that queued behind it and ends when the lane is empty. Every
  // round takes one queued call, and the queue is bounded, so the task ends once callers stop.
  Runtime::instance().spawn([lanes = lanes_, lane = std::move(lane), job = std::move(job)]() mutable {
    while (job) {
      job();
      std::lock_guard lock(lanes->mutex);
      auto waiting = lanes->waiting.find(lane);
      if (waiting->second.empty()) {
        lanes->waiting.erase(waiting);
        job = nullptr;
      } else {
        job = std::move(waiting->second.front());
        waiting->second.pop_front();
      }
    }
  });
}

void Dispatcher::dispatch(std::string_view name, CommandArgs args, std::string window, Reply reply) {
  // The reply is kept by this frame until invoke() has taken it, so an unknown name can still be answered.
  auto shared_reply = std::make_shared<Reply>(std::move(reply));
  if (!invoke(name, std::move(args), std::move(window), [shared_reply](Answer a) { (*shared_reply)(std::move(a)); })) {
    (*shared_reply)(fail(command_not_found(name)));
  }
}

Answer Dispatcher::call(std::string_view name, json args, std::string window) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  dispatch(name, CommandArgs{std::move(args), false}, std::move(window),
           [promise](Answer a) { promise->set_value(std::move(a)); });
  return future.get();
}

}  // namespace kalvenor
