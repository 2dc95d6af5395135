#include "platform/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <system_error>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "platform/error_kinds.hpp"
#include "platform/exception_fault.hpp"
#include "platform/secret_json.hpp"
#include "platform/json_text.hpp"
#include "platform/kinded_lines.hpp"
#include "platform/record_reader.hpp"
#include "platform/runtime.hpp"
#include "platform/wiping_allocator.hpp"
#include "support/captured_output.hpp"
#include "support/core_errors.hpp"

#if KALVENOR_WIPES_RELEASED_BLOCKS
// While a text is watched, every block released through operator delete is searched for it: what a call releases
// must not hold a secret it was handed.
namespace {
std::atomic<const std::string*> g_watched{nullptr};
std::atomic<int> g_released_holding{0};

void search_released(const void* block, std::size_t size) {
  const std::string* watched = g_watched.load();
  if (watched == nullptr || block == watched->data()) return;
  if (::memmem(block, size, watched->data(), watched->size()) != nullptr) ++g_released_holding;
}
}  // namespace
#endif

namespace kalvenor {
namespace {

// An argument the command cannot read, of `kind`: it names the command and the argument, and `more` says what was
// asked and what came.
Answer bad_argument(const ErrorKind& kind, std::string key, std::string command, ErrorParams more = {}) {
  return std::unexpected(test::argument_error(kind, std::move(key), std::move(command), std::move(more)));
}

struct Login {
  std::string user;
  int attempts = 0;
};
void from_json(const json& j, Login& l) {
  j.at("user").get_to(l.user);
  l.attempts = j.value("attempts", 0);
}

// A record read as the commands' own records are: by the record reader, with a name from a list.
enum class Transport { Ssh, Telnet };
constexpr std::array<std::pair<std::string_view, Transport>, 2> kTransports = {
    {{"ssh", Transport::Ssh}, {"telnet", Transport::Telnet}}};
struct Target {
  std::string host;
  std::optional<std::uint16_t> port;
  Transport transport = Transport::Ssh;
};
void from_json(const json& j, Target& t) {
  RecordReader read(j, "Target", 3);
  t.host = read.text("host");
  t.port = read.optional_port("port");
  t.transport = read.enumeration("transport", kTransports, Transport::Ssh);
  read.finish();
}

// A record holding a record and a list, read by the record reader: a refusal deep inside names its path.
struct Route {
  Target to;
  std::vector<std::string> tags;
};
void from_json(const json& j, Route& r) {
  RecordReader read(j, "Route", 2);
  r.to = read.record("to", [](const json& to) { return to.get<Target>(); });
  r.tags = read.texts("tags");
  read.finish();
}

// A table of test-only commands that exercise every shape the production commands use.
std::shared_ptr<CommandTable> test_table() {
  auto table = std::make_shared<CommandTable>();
  table->sync("test_login", {"username", "password"},
              [](std::string username, crypto::SecretString password) -> Result<json> {
                if (password.str() != "secret") return fail("用户名或密码错误");
                return json{{"username", username}};
              });
  table->sync("test_optional", {"limit", "filter"}, [](std::optional<int> limit, std::optional<std::string> filter) {
    return json{{"limit", limit}, {"filter", filter}};
  });
  table->sync("test_record", {"login"}, [](Login login) { return login.user + ":" + std::to_string(login.attempts); });
  table->sync("test_target", {"target"}, [](Target target) { return target.host; });
  table->sync("test_route", {"route"}, [](Route route) { return route.to.host; });
  table->sync("test_secret", {"password"}, [](crypto::SecretString) { return true; });
  table->sync("test_port", {"port"}, [](Unsigned<std::uint16_t> port) { return port.value; });
  table->sync("test_no_params", {}, []() -> Result<void> { return {}; });
  table->sync("test_echo", {"value"}, [](json value) { return value; });
  table->sync("test_context", {"tag"}, [](const CallContext& ctx, std::string tag) {
    ctx.emit_to_caller("test-event", tag);
    return ctx.window;
  });
  table->async("test_async_fail", {}, []() -> Result<int> { return fail("device unreachable"); });
  return table;
}

class RecordingSink : public EventSink {
 public:
  void emit_all(const std::string& event, const json& payload) override { events.push_back({"*", event, payload}); }
  void emit_to(const std::string& window, const std::string& event, const json& payload) override {
    events.push_back({window, event, payload});
  }
  struct Event {
    std::string window, name;
    json payload;
  };
  std::vector<Event> events;
};

// An error of a kind keeps the text its catalogue entry words, and crosses the dispatcher with its kind and
// parameters beside that text; a free-worded error is of the kind "other".
TEST(Dispatcher, AnswersAnErrorWithItsKind) {
  auto table = std::make_shared<CommandTable>();
  table->sync("test_kind_fail", {"address"}, [](std::string address) -> Result<void> {
    return fail(error_kind("badAddress"), {{"address", address}});
  });
  table->sync("test_free_fail", {}, []() -> Result<void> { return fail("磁盘已满"); });
  Dispatcher d(table, nullptr, nullptr);

  const auto kinded = d.call("test_kind_fail", {{"address", "10.0.0.300:22"}});
  ASSERT_FALSE(kinded);
  EXPECT_EQ(error_envelope(kinded.error()), (json{{"ok", false},
                                                  {"error", "无效的地址 10.0.0.300:22"},
                                                  {"errorKind", "badAddress"},
                                                  {"errorParams", {{"address", "10.0.0.300:22"}}}}));
  const auto free = d.call("test_free_fail");
  EXPECT_EQ(error_envelope(free.error()),
            (json{{"ok", false}, {"error", "磁盘已满"}, {"errorKind", "other"}, {"errorParams", json::object()}}));
  // A quoted cause crosses as a member of its own, with its kind and parameters, however deep; its text stays in
  // its place among the parameters (for a reader of words only), and a free-worded cause is a line of the kind
  // "other"; the text still reads as the catalogue words it.
  const Error disk = make_error(error_kind("diskFull"), {});
  const Error saving = error_with_cause(error_kind("store.saveFailed"), {{"name", "devices.json"}}, "reason", disk);
  const Error migrating = error_with_cause(error_kind("kb.scanFailed"), {}, "reason", saving);
  const json disk_line{{"text", disk.message}, {"kind", "diskFull"}, {"params", json::object()}};
  const json saving_line{{"text", saving.message},
                         {"kind", "store.saveFailed"},
                         {"params", {{"name", "devices.json"}, {"reason", disk.message}}},
                         {"causes", {{"reason", disk_line}}}};
  EXPECT_EQ(error_envelope(migrating), (json{{"ok", false},
                                             {"error", migrating.message},
                                             {"errorKind", "kb.scanFailed"},
                                             {"errorParams", {{"reason", saving.message}}},
                                             {"errorCauses", {{"reason", saving_line}}}}));
  EXPECT_EQ(migrating.message, error_kind_text(error_kind("kb.scanFailed"), {{"reason", saving.message}}));
  EXPECT_EQ(
      error_envelope(error_with_cause(error_kind("mcp.llmFailed"), {}, "reason", Error{"磁盘已满"}))["errorCauses"],
      (json{{"reason", {{"text", "磁盘已满"}, {"kind", "other"}, {"params", json::object()}}}}));
  // A copy of an error keeps its causes; an error without any writes no member for them.
  const Error copied = migrating;
  ASSERT_EQ(copied.causes.size(), 1u);
  EXPECT_EQ(copied.causes.front().error.causes.front().error, disk);
  EXPECT_FALSE(error_envelope(disk).contains("errorCauses"));
  // A cause quoting a device's answer in another encoding, or cut inside a character, still explains its error:
  // the answer written out holds U+FFFD for the bytes that are no UTF-8.
  const auto written = parse_json(json_text(error_envelope(
      error_with_cause(error_kind("mcp.llmFailed"), {}, "reason", Error{"scp: \xb4\xc5\xc5\xcc \xe4\xb8"}))));
  ASSERT_TRUE(written);
  EXPECT_EQ(
      (*written)["errorCauses"],
      (json{{"reason",
             {{"text", "scp: \uFFFD\uFFFD\uFFFD\uFFFD \uFFFD"}, {"kind", "other"}, {"params", json::object()}}}}));
  // An argument that is missing is the caller's input, of its own kind; so is a command that is not there.
  EXPECT_EQ(d.call("test_kind_fail").error(), test::missing_argument("address", "test_kind_fail"));
  EXPECT_EQ(d.call("no_such_command").error(), make_error(error_kind("commandUnknown"), {{"name", "no_such_command"}}));
}

TEST(Dispatcher, AnswersByTable) {
  auto sink = std::make_shared<RecordingSink>();
  Dispatcher d(test_table(), sink, nullptr);
  struct Case {
    std::string name;
    json args;
    Answer expected;
  };
  const std::vector<Case> cases = {
      {"test_login", {{"username", "ops"}, {"password", "secret"}}, json{{"username", "ops"}}},
      {"test_login", {{"username", "ops"}, {"password", "nope"}}, fail("用户名或密码错误")},
      // Exact matching: case, trailing blank, prefix, lengths outside 8..44.
      {"TEST_LOGIN", json::object(), fail(error_kind("commandUnknown"), {{"name", "TEST_LOGIN"}})},
      {"test_login ", json::object(), fail(error_kind("commandUnknown"), {{"name", "test_login "}})},
      {"test_log", json::object(), fail(error_kind("commandUnknown"), {{"name", "test_log"}})},
      {"test", json::object(), fail(error_kind("commandUnknown"), {{"name", "test"}})},
      {std::string(45, 'a'), json::object(), fail(error_kind("commandUnknown"), {{"name", std::string(45, 'a')}})},
      // Only the first missing key is reported, as an input of its own kind.
      {"test_login", json::object(), bad_argument(error_kind("argument.missing"), "username", "test_login")},
      {"test_login", {{"username", "ops"}}, bad_argument(error_kind("argument.missing"), "password", "test_login")},
      // Null optional = absent = missing; unknown keys are ignored.
      {"test_optional", {{"limit", nullptr}, {"extra", 1}}, json{{"limit", nullptr}, {"filter", nullptr}}},
      {"test_optional", {{"limit", 3}, {"filter", "x"}}, json{{"limit", 3}, {"filter", "x"}}},
      {"test_record", {{"login", {{"user", "a"}}}}, json("a:0")},
      {"test_no_params", json::object(), json(nullptr)},
      {"test_async_fail", json::object(), fail("device unreachable")},
  };
  for (const auto& c : cases) {
    std::string log;
    {
      test::CapturedOutput output;
      EXPECT_EQ(d.call(c.name, c.args), c.expected) << c.name << " " << c.args.dump();
      log = output.text_so_far();
    }
    // The reader's words may reach the log, the value sent never.
    for (std::string_view sent : {"10.0.0.1"}) {
      EXPECT_EQ(log.find(sent), std::string::npos) << c.args.dump() << ": " << log;
    }
  }
}

TEST(ExceptionFault, AnAnswerToAPeerNamesNoPath) {
  const std::filesystem::filesystem_error failed("open", "/home/ops/.local/share/kalvenor/pairing.json",
                                                 std::make_error_code(std::errc::directory_not_empty));
  const Error local = exception_fault("企业管控请求", failed);
  EXPECT_EQ(local.kind, error_kind("internalFileFailed").code);
  const Error remote = exception_fault_for_peer("企业管控请求", failed);
  EXPECT_EQ(remote, error_with_cause(error_kind("internalSystemFailed"), {{"step", "企业管控请求"}}, "reason",
                                     make_error(error_kind("os.notEmpty"), {})));
  EXPECT_EQ(error_envelope(remote).dump().find("/home/ops"), std::string::npos);
}

// An argument of the wrong form is said in our words, whole: which argument of which command, the form asked and
// the form that came, or the member missing in it; where the reader's error tells neither, that it is not valid.
// Never the JSON reader's English.
TEST(Dispatcher, AMalformedArgumentSaysWhichAndWhatWasAsked) {
  auto table = test_table();
  table->sync("test_forms", {"names", "flag", "counts"},
              [](std::vector<std::string> names, std::optional<bool> flag, std::optional<std::map<std::string, int>>) {
                return json{{"names", names}, {"flag", flag}};
              });
  Dispatcher d(table, nullptr, nullptr);
  const auto wrong = [](std::string key, std::string command, std::string required, std::string given) {
    return Answer(std::unexpected(
        test::wrong_argument(std::move(key), std::move(command), std::move(required), std::move(given))));
  };
  // Where the reader names only the forms, the member is the one value of the form it met; where more than one is,
  // a list's element is said as an item and a record's member as not valid.
  const auto wrong_within = [](std::string key, std::string command, std::string member, std::string required,
                               std::string given) {
    return Answer(std::unexpected(test::wrong_member(std::move(key), std::move(command), std::move(member),
                                                     std::move(required), std::move(given))));
  };
  const auto wrong_item = [](std::string key, std::string command, std::string required, std::string given) {
    return Answer(
        std::unexpected(test::wrong_item(std::move(key), std::move(command), std::move(required), std::move(given))));
  };
  struct Case {
    std::string name;
    json args;
    Answer expected;
  };
  const std::vector<Case> cases = {
      {"test_login", {{"username", 5}, {"password", "x"}}, wrong("username", "test_login", "字符串", "数字")},
      {"test_login", {{"username", {1}}, {"password", "x"}}, wrong("username", "test_login", "字符串", "列表")},
      {"test_optional", {{"limit", "3"}}, wrong("limit", "test_optional", "数字", "字符串")},
      {"test_forms", {{"names", "a"}}, wrong("names", "test_forms", "列表", "字符串")},
      {"test_forms", {{"names", {"a", 3}}}, wrong_item("names", "test_forms", "字符串", "数字")},
      {"test_forms", {{"names", {"a", nullptr}}}, wrong_item("names", "test_forms", "字符串", "空值")},
      {"test_forms", {{"names", {"a", 3, 4}}}, wrong_item("names", "test_forms", "字符串", "数字")},
      {"test_forms", {{"names", {"a"}}, {"flag", 1}}, wrong("flag", "test_forms", "布尔值", "数字")},
      {"test_forms", {{"names", {"a"}}, {"counts", {1, 2}}}, wrong("counts", "test_forms", "JSON 对象", "列表")},
      {"test_forms",
       {{"names", {"a"}}, {"counts", {{"x", "1"}}}},
       wrong_within("counts", "test_forms", "x", "数字", "字符串")},
      // A record: a member missing by its name, a member of the wrong form, a record that is no object at all.
      {"test_record",
       {{"login", {{"attempts", 2}}}},
       bad_argument(error_kind("argument.memberMissing"), "login", "test_record", {{"member", "user"}})},
      {"test_record", {{"login", {{"user", true}}}}, wrong_within("login", "test_record", "user", "字符串", "布尔值")},
      {"test_record",
       {{"login", {{"user", true}, {"admin", false}}}},
       bad_argument(error_kind("argument.unreadable"), "login", "test_record")},
      {"test_record", {{"login", "ops"}}, bad_argument(error_kind("argument.unreadable"), "login", "test_record")},
      // A value that is no object or list is itself of the wrong form, whatever the parameter reads it as.
      {"test_secret", {{"password", 123}}, wrong("password", "test_secret", "字符串", "数字")},
      {"test_target", {{"target", "10.0.0.1"}}, wrong("target", "test_target", "JSON 对象", "字符串")},
      {"test_target", {{"target", 7}}, wrong("target", "test_target", "JSON 对象", "数字")},
      // A parameter read with no known form, refused as a whole: the argument itself is named where nothing inside
      // shares its form, and nothing is named where something does (a key inside a password is never shown).
      {"test_secret", {{"password", json::array({"pw"})}}, wrong("password", "test_secret", "字符串", "列表")},
      {"test_secret",
       {{"password", {{"hunter2", json::object()}}}},
       bad_argument(error_kind("argument.unreadable"), "password", "test_secret")},
      {"test_port", {{"port", json::array({22})}}, wrong("port", "test_port", "数字", "列表")},
      {"test_port",
       {{"port", json::array({json::array({22})})}},
       bad_argument(error_kind("argument.unreadable"), "port", "test_port")},
  };
  for (const auto& c : cases) {
    const auto answer = d.call(c.name, c.args);
    EXPECT_EQ(answer, c.expected) << c.name << " " << c.args.dump();
    if (!answer) {
      EXPECT_EQ(answer.error().message.find("hunter2"), std::string::npos) << answer.error().message;
    }
  }
}

// A field of a record argument the record reader refuses is said by its kind and its path, in the core's words,
// never by the value sent; the reader's words without the value go to the log.
TEST(Dispatcher, ARefusedRecordFieldIsNamedByItsPathAndNeverByItsValue) {
  Dispatcher d(test_table(), nullptr, nullptr);
  struct Case {
    std::string command;
    json args;
    std::string value;  // what the reader's own words would quote
    Error expected;
  };
  const std::vector<Case> cases = {
      {"test_target", {{"target", {{"port", 22}}}}, "", test::missing_member("target", "test_target", "host")},
      {"test_target",
       {{"target", {{"host", "h"}, {"port", "x22"}}}},
       "x22",
       test::wrong_member("target", "test_target", "port", "数字", "字符串")},
      {"test_target",
       {{"target", {{"host", "h"}, {"port", 70123}}}},
       "70123",
       test::unreadable_argument("target", "test_target", "port")},
      {"test_target",
       {{"target", {{"host", "h"}, {"transport", "rdp-x"}}}},
       "rdp-x",
       test::member_not_one_of("target", "test_target", "transport", "ssh、telnet")},
      {"test_target",
       {{"target", json::array({"h", 22, "ssh", "extra-x"})}},
       "extra-x",
       test::unreadable_argument("target", "test_target")},
      // Deeper: the path runs through the record that holds the field.
      {"test_route",
       {{"route", {{"to", {{"port", 22}}}, {"tags", json::array()}}}},
       "",
       test::missing_member("route", "test_route", "to.host")},
      {"test_route",
       {{"route", {{"to", {{"host", "h"}, {"port", true}}}, {"tags", json::array()}}}},
       "true",
       test::wrong_member("route", "test_route", "to.port", "数字", "布尔值")},
      {"test_route",
       {{"route", {{"to", {{"host", "h"}}}, {"tags", {"a", 31337}}}}},
       "31337",
       test::wrong_member("route", "test_route", "tags[1]", "字符串", "数字")},
      {"test_route",
       {{"route", {{"to", {{"host", "h"}}}, {"tags", "tag-x"}}}},
       "tag-x",
       test::wrong_member("route", "test_route", "tags", "列表", "字符串")},
      {"test_route",
       {{"route", {{"to", {{"host", "h"}, {"transport", {{"ssh", "s3cret"}}}}}, {"tags", json::array()}}}},
       "s3cret",
       test::unreadable_argument("route", "test_route", "to.transport")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    Answer answer = json(nullptr);
    std::string log;
    {
      test::CapturedOutput output;
      answer = d.call(c.command, c.args);
      log = output.text_so_far();
    }
    EXPECT_EQ(answer, Answer(std::unexpected(c.expected)));
    EXPECT_NE(log.find(c.command + ": argument " + c.expected.params[1].second + " refused: "), std::string::npos)
        << log;
    if (c.value.empty()) continue;
    ASSERT_FALSE(answer);
    EXPECT_EQ(error_envelope(answer.error()).dump().find(c.value), std::string::npos);
    EXPECT_EQ(log.find(c.value), std::string::npos) << log;
  }
}

TEST(Dispatcher, BytesPayloadAndCallingWindow) {
  auto sink = std::make_shared<RecordingSink>();
  Dispatcher d(test_table(), sink, nullptr);
  std::promise<Answer> answer;
  d.dispatch("test_login", CommandArgs{json::object(), true}, "main", [&](Answer a) { answer.set_value(a); });
  EXPECT_EQ(answer.get_future().get(), bad_argument(error_kind("argument.notJson"), "username", "test_login"));
  // A command without JSON parameters does not care about the payload kind.
  std::promise<Answer> none;
  d.dispatch("test_no_params", CommandArgs{json::object(), true}, "main", [&](Answer a) { none.set_value(a); });
  EXPECT_EQ(none.get_future().get(), Answer(json(nullptr)));

  EXPECT_EQ(d.call("test_context", {{"tag", "t1"}}, "second"), Answer(json("second")));
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].window, "second");
  EXPECT_EQ(sink->events[0].name, "test-event");
}

// `levels` arrays or objects around 1, built outside in by moves: nothing here recurses per level.
json nested(std::size_t levels, bool objects) {
  json value = 1;
  for (std::size_t i = 0; i < levels; ++i) {
    json outer = objects ? json::object() : json::array();
    if (objects) {
      outer["a"] = std::move(value);
    } else {
      outer.push_back(std::move(value));
    }
    value = std::move(outer);
  }
  return value;
}

TEST(Dispatcher, ArgumentsNestedPastTheBoundAreRefusedBeforeAnythingReadsThem) {
  Dispatcher d(test_table(), nullptr, nullptr);
  struct Case {
    std::size_t levels;  // of the value; the arguments object adds one
    bool objects;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {66000, true, false},
      {19000, false, false},
      {kMaxJsonDepth, false, false},
      {kMaxJsonDepth - 1, false, true},
      {kMaxJsonDepth - 1, true, true},
  };
  for (const Case& c : cases) {
    json args = json::object();
    args["value"] = nested(c.levels, c.objects);
    auto answer = d.call("test_echo", std::move(args));
    if (c.accepted) {
      ASSERT_TRUE(answer) << c.levels;
      EXPECT_EQ(*answer, nested(c.levels, c.objects));
    } else {
      EXPECT_EQ(answer, Answer(fail(error_kind("json.tooDeep"), {{"limit", "128"}}))) << c.levels;
    }
  }
}

// The arguments of a call are its own: once the command ran, every text in them (a sign-in password, a backup's
// passphrase inside a request, codes in a list) is overwritten, before the reply, whether the command succeeded or
// not; the answer is the command's own. A call its terminal's full lane refuses unrun (typed input, a password
// perhaps) has its texts overwritten before the refusal alike.
TEST(Dispatcher, TheArgumentsTextsAreWipedOnceTheCallRan) {
  const auto zero = [](std::string_view bytes) { return bytes.find_first_not_of('\0') == std::string_view::npos; };
  struct Row {
    std::string name;
    std::string command;
    json args;
    bool answered = true;  // the command's own answer, not a refusal
  };
  const std::string password = "correct horse battery staple";
  const std::vector<Row> rows = {
      {"a sign-in's password", "held_login", {{"username", "root"}, {"password", password}}},
      {"a passphrase inside a request",
       "held_request",
       {{"request", {{"inputPath", "/tmp/b.zip"}, {"password", password}}}}},
      {"codes in a list", "held_request", {{"request", {{"codes", json::array({password, password})}}}}},
      {"a short key", "held_login", {{"username", "root"}, {"password", "pw-12345"}}},
      {"a refused call", "held_refused", {{"password", password}}, false},
      {"input refused by its full lane", "held_input", {{"sessionId", "s1"}, {"input", password}}, false},
  };
  // Where each text of the arguments lay, as the command saw them.
  std::vector<std::string_view> held;
  const auto hold = [&](const json& value, const auto& self) -> void {
    if (value.is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      held.emplace_back(text.data(), text.capacity());
    }
    if (value.is_structured()) {
      for (const auto& inner : value) self(inner, self);
    }
  };
  auto table = std::make_shared<CommandTable>();
  table->sync("held_login", {"username", "password"},
              [](const std::string& username, const crypto::SecretString&) { return json(username); });
  table->async("held_request", {"request"}, [](const json& request) { return json(request.size()); });
  table->async("held_refused", {"password"},
               [](const crypto::SecretString&) -> Result<void> { return fail("用户名或密码错误"); });
  // A terminal's input lane, held busy by its first call until the table's rows are done.
  std::promise<void> release_lane;
  auto lane_released = release_lane.get_future().share();
  table->async_ordered("held_input", {"sessionId", "input"}, "sessionId",
                       [lane_released](const std::string&, const std::string& input) {
                         if (input == "first") lane_released.wait();
                       });
  // Each command as registered, seen from the dispatcher's side: the arguments it is handed.
  for (const char* name : {"held_login", "held_request", "held_refused"}) {
    auto* entry = const_cast<CommandEntry*>(table->find(name));
    entry->run = [&hold, run = entry->run](const CommandArgs& args, const CallContext& ctx) {
      hold(args.value, hold);
      return run(args, ctx);
    };
  }
  Dispatcher dispatcher(table, std::make_shared<NullEventSink>(), std::make_shared<SharedState>());
  // The lane filled: one call running, as many waiting as it takes.
  std::vector<std::future<Answer>> filling;
  for (std::size_t i = 0; i <= Dispatcher::kMaxWaitingPerLane; ++i) {
    auto answered = std::make_shared<std::promise<Answer>>();
    filling.push_back(answered->get_future());
    dispatcher.dispatch("held_input", CommandArgs{{{"sessionId", "s1"}, {"input", i == 0 ? "first" : "next"}}}, "main",
                        [answered](Answer answer) { answered->set_value(std::move(answer)); });
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    held.clear();
    CommandArgs args{row.args};
    // A call refused unrun is seen by no command: its texts are noted where they lie as it is handed over.
    if (row.command == "held_input") hold(args.value, hold);
    std::promise<bool> wiped;
    std::promise<Answer> answered;
    dispatcher.dispatch(row.command, std::move(args), "main", [&](Answer answer) {
      // The arguments still live while the reply is made.
      wiped.set_value(!held.empty() && std::all_of(held.begin(), held.end(), zero));
      answered.set_value(std::move(answer));
    });
    EXPECT_TRUE(wiped.get_future().get());
    const Answer answer = answered.get_future().get();
    EXPECT_EQ(answer.has_value(), row.answered);
    if (row.command == "held_input") {
      EXPECT_EQ(answer.error().kind, error_kind("commandQueueFull").code);
    }
  }
  release_lane.set_value();
  for (auto& answered : filling) EXPECT_TRUE(answered.get());
  Runtime::instance().wait_idle();
}

#if KALVENOR_WIPES_RELEASED_BLOCKS
// The copies a command reads its arguments into are its own: whatever their type (a text by reference, a request
// object, an optional text, a list, a SecretString), none is released with a secret in it once the call is over,
// answered or refused.
TEST(Dispatcher, TheCopiesACallReadsItsArgumentsIntoAreReleasedWiped) {
  const std::string secret = "sk-the-call-s-own-0123456789abcdefghijklmnopqrstuvwxyz";
  auto table = std::make_shared<CommandTable>();
  table->async("copy_by_reference", {"text"}, [](const std::string& text) { return json(text.size()); });
  table->async("copy_as_request", {"request"}, [](const json& request) { return json(request.size()); });
  table->async("copy_as_optional", {"text"}, [](const std::optional<std::string>& text) { return json(text->size()); });
  table->async("copy_as_list", {"texts"}, [](const std::vector<std::string>& texts) { return json(texts.size()); });
  table->async("copy_as_secret", {"apiKey"}, [](crypto::SecretString key) { return json(key.str().size()); });
  table->async("copy_then_refused", {"request"}, [](const json&) -> Result<void> { return fail("用户名或密码错误"); });
  Dispatcher dispatcher(table, std::make_shared<NullEventSink>(), std::make_shared<SharedState>());
  struct Row {
    const char* command;
    json args;
  };
  const std::vector<Row> rows = {
      {"copy_by_reference", {{"text", secret}}},
      {"copy_as_request", {{"request", {{"host", "mail.example"}, {"password", secret}}}}},
      {"copy_as_optional", {{"text", secret}}},
      {"copy_as_list", {{"texts", json::array({secret, secret})}}},
      {"copy_as_secret", {{"apiKey", secret}}},
      {"copy_then_refused", {{"request", {{"token", secret}}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    CommandArgs args{row.args};
    g_released_holding = 0;
    g_watched = &secret;
    wiping::watch_releases(&search_released);
    std::promise<Answer> answered;
    dispatcher.dispatch(row.command, std::move(args), "main", [&](Answer answer) { answered.set_value(answer); });
    const Answer answer = answered.get_future().get();
    Runtime::instance().wait_idle();
    wiping::watch_releases(nullptr);
    g_watched = nullptr;
    EXPECT_EQ(answer.has_value(), std::string_view(row.command) != "copy_then_refused");
    EXPECT_EQ(g_released_holding.load(), 0);
  }
}
#endif

// A command that would read a secret argument as plain text is refused at registration: the start stops.
TEST(DispatcherDeathTest, ASecretArgumentReadAsPlainTextStopsTheRegistration) {
  CommandTable table;
  EXPECT_DEATH(table.async("plain_api_key", {"model", "apiKey"}, [](std::string, std::string) {}),
               "the secret argument apiKey is not read as a SecretString");
  EXPECT_DEATH(table.async("plain_request", {"password"}, [](const std::optional<std::string>&) {}),
               "the secret argument password is not read as a SecretString");
}

TEST(Dispatcher, UnknownNameIsNotHandled) {
  Dispatcher d(test_table(), nullptr, nullptr);
  bool replied = false;
  EXPECT_FALSE(d.invoke("show_main", {}, "main", [&](Answer) { replied = true; }));
  EXPECT_FALSE(replied);
}

TEST(Dispatcher, SynchronousCallsNeverOverlapAsynchronousOnesDo) {
  auto table = std::make_shared<CommandTable>();
  std::atomic<int> active{0}, peak{0};
  auto body = [&] {
    int now = ++active;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    --active;
    return 1;
  };
  std::vector<int> order;
  std::mutex order_mutex;
  table->sync("test_sync_slow", {"n"}, [&](int n) {
    body();
    std::lock_guard lock(order_mutex);
    order.push_back(n);
    return n;
  });
  table->async("test_async_slow", {}, [&]() { return body(); });
  Dispatcher d(table, nullptr, nullptr);

  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < 5; ++i) {
    auto p = std::make_shared<std::promise<Answer>>();
    answers.push_back(p->get_future());
    d.dispatch("test_sync_slow", CommandArgs{json{{"n", i}}}, "main", [p](Answer a) { p->set_value(a); });
  }
  for (auto& f : answers) f.get();
  EXPECT_EQ(peak.load(), 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));

  peak = 0;
  answers.clear();
  for (int i = 0; i < 5; ++i) {
    auto p = std::make_shared<std::promise<Answer>>();
    answers.push_back(p->get_future());
    d.dispatch("test_async_slow", {}, "main", [p](Answer a) { p->set_value(a); });
  }
  for (auto& f : answers) f.get();
  EXPECT_GT(peak.load(), 1);
  Runtime::instance().wait_idle();
}

TEST(Dispatcher, OrderedCallsRunOneAfterAnotherPerKeyValue) {
  auto table = std::make_shared<CommandTable>();
  std::mutex mutex;
  std::map<std::string, std::string> delivered;
  std::map<std::string, int> active;
  int overlaps = 0;
  std::promise<void> release_slow;
  auto slow_released = release_slow.get_future().share();
  table->async_ordered("test_ordered_input", {"deviceId", "input"}, "deviceId",
                       [&](std::string device, std::string input) {
                         {
                           std::lock_guard lock(mutex);
                           if (++active[device] > 1) ++overlaps;
                         }
                         if (device == "slow") slow_released.wait();
                         // A varying pause lets a later call overtake an earlier one unless they are ordered.
                         std::this_thread::sleep_for(std::chrono::microseconds((input[0] * 37) % 300));
                         std::lock_guard lock(mutex);
                         delivered[device] += input;
                         --active[device];
                       });
  Dispatcher d(table, nullptr, nullptr);

  auto send = [&](const std::string& device, const std::string& input) {
    auto p = std::make_shared<std::promise<Answer>>();
    d.dispatch("test_ordered_input", CommandArgs{json{{"deviceId", device}, {"input", input}}}, "main",
               [p](Answer a) { p->set_value(std::move(a)); });
    return p->get_future();
  };
  std::vector<std::future<Answer>> answers;
  answers.push_back(send("slow", "S"));
  const std::string typed = "the quick brown fox jumps over the lazy dog 0123456789";
  for (char c : typed) {
    answers.push_back(send("a", std::string(1, c)));
    answers.push_back(send("b", std::string(1, c)));
  }
  // The other terminals finish while the first call of "slow" still waits.
  for (std::size_t i = 1; i < answers.size(); ++i) {
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(20)), std::future_status::ready) << i;
    EXPECT_TRUE(answers[i].get());
  }
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(delivered["a"], typed);
    EXPECT_EQ(delivered["b"], typed);
    EXPECT_EQ(delivered["slow"], "");
  }

  // Behind a stuck call, one lane holds a bounded number of waiting calls and refuses the next one at once.
  std::vector<std::future<Answer>> queued;
  for (std::size_t i = 0; i < Dispatcher::kMaxWaitingPerLane; ++i) queued.push_back(send("slow", "s"));
  auto refused = send("slow", "x");
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(refused.get(),
            Answer(fail(error_kind("commandQueueFull"), {{"command", "test_ordered_input"}, {"lane", "deviceId"}})));
  release_slow.set_value();
  EXPECT_TRUE(answers[0].get());
  for (auto& f : queued) EXPECT_TRUE(f.get());
  Runtime::instance().wait_idle();
  std::lock_guard lock(mutex);
  EXPECT_EQ(delivered["slow"], "S" + std::string(Dispatcher::kMaxWaitingPerLane, 's'));
  EXPECT_EQ(overlaps, 0);
}

TEST(Dispatcher, StartupStateHoldsBothTerminalTablesEmpty) {
  auto state = make_startup_state();
  ASSERT_NE(state->get<SshSessionMap>(), nullptr);
  ASSERT_NE(state->get<TelnetSessionMap>(), nullptr);
  EXPECT_TRUE(state->get<SshSessionMap>()->sessions.empty());
  EXPECT_TRUE(state->get<TelnetSessionMap>()->sessions.empty());
}

// A stray exception is answered in our words, naming the command: out of memory, a system error by errno's kind
// (a full disk by its own), a file act by its path and errno's kind, JSON the command could not read as such, any
// other as an internal fault. The exception's own words never reach the answer.
TEST(Dispatcher, AStrayExceptionIsSaidByWhatItMeansNeverByItsWords) {
  const ErrorParams step = {{"step", "test_throws"}};
  const auto with_cause = [&](const ErrorKind& kind, ErrorParams params, const Error& cause) {
    return Answer(std::unexpected(error_with_cause(kind, std::move(params), "reason", cause)));
  };
  ErrorParams at_path = step;
  at_path.emplace_back("path", "/var/lib/kalvenor/x");
  struct Case {
    std::string what;
    std::function<void()> raise;
    Answer expected;
    std::string logged;  // what the one log line holds
  };
  const std::vector<Case> cases = {
      {"runtime_error", [] { throw std::runtime_error("library failure"); }, fail(error_kind("internalFault"), step),
       "library failure"},
      {"logic_error", [] { throw std::out_of_range("vector::_M_range_check"); },
       fail(error_kind("internalFault"), step), "vector::_M_range_check"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, fail(error_kind("internalOutOfMemory"), step), "bad_alloc"},
      {"system_error EMFILE", [] { throw std::system_error(EMFILE, std::generic_category(), "accept"); },
       with_cause(error_kind("internalSystemFailed"), step, make_error(error_kind("os.tooManyOpen"), {})), "accept"},
      {"system_error ENOSPC", [] { throw std::system_error(ENOSPC, std::system_category(), "write"); },
       with_cause(error_kind("internalSystemFailed"), step, make_error(error_kind("diskFull"), {})), "write"},
      {"system_error EPROTO", [] { throw std::system_error(EPROTO, std::generic_category()); },
       with_cause(error_kind("internalSystemFailed"), step,
                  make_error(error_kind("os.error"), {{"name", "EPROTO"}, {"code", std::to_string(EPROTO)}})),
       "Protocol error"},
      {"filesystem_error",
       [] {
         throw std::filesystem::filesystem_error("remove", "/var/lib/kalvenor/x",
                                                 std::make_error_code(std::errc::directory_not_empty));
       },
       with_cause(error_kind("internalFileFailed"), at_path, make_error(error_kind("os.notEmpty"), {})),
       "remove: Directory not empty [/var/lib/kalvenor/x]"},
      // Without a path the file act is said by errno's kind alone, never with an empty place.
      {"filesystem_error without a path",
       [] { throw std::filesystem::filesystem_error("remove", std::make_error_code(std::errc::directory_not_empty)); },
       with_cause(error_kind("internalSystemFailed"), step, make_error(error_kind("os.notEmpty"), {})),
       "remove: Directory not empty"},
      {"json parse", [] { [[maybe_unused]] const json parsed = json::parse("{\"a\":"); },
       fail(error_kind("internalDataUnreadable"), step), "JSON error 101"},
      {"json type", [] { [[maybe_unused]] const auto text = json(5).get<std::string>(); },
       fail(error_kind("internalDataUnreadable"), step), "JSON error 302"},
      // The record reader quotes the value it refused: only the field reaches the log.
      {"record field", [] { throw RecordFieldError("invalid type: string \"hunter2\", expected u16", "port"); },
       fail(error_kind("internalFault"), step), "record refused at port"},
      {"no std::exception", [] { throw 42; }, fail(error_kind("internalFault"), step), "no std::exception"},
  };
  for (const Case& c : cases) {
    auto table = std::make_shared<CommandTable>();
    table->sync("test_throws", {}, [&c]() -> int {
      c.raise();
      return 0;
    });
    Dispatcher d(table, nullptr, nullptr);
    std::string log;
    Answer answer = json(nullptr);
    {
      test::CapturedOutput output;
      answer = d.call("test_throws");
      log = output.text_so_far();
    }
    EXPECT_EQ(answer, c.expected) << c.what;
    ASSERT_FALSE(answer) << c.what;
    for (std::string_view words :
         {"library failure", "_M_range_check", "accept", "remove", "parse_error", "type must", "hunter2"}) {
      EXPECT_EQ(json(answer.error().message).dump().find(words), std::string::npos) << c.what;
    }
    // The exception's words go to the log once, on one line.
    EXPECT_EQ(std::ranges::count(log, '\n'), 1) << c.what << ": " << log;
    EXPECT_TRUE(log.starts_with("[fault] test_throws: ")) << c.what << ": " << log;
    EXPECT_NE(log.substr(0, log.find('\n')).find(c.logged), std::string::npos) << c.what << ": " << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << c.what << ": " << log;
  }
}

}  // namespace
}  // namespace kalvenor
