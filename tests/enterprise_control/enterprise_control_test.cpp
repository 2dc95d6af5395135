// The master service through the dispatcher and over raw TLS on loopback: the record of the settings file, the
// envelope and reading rules, the handler table, pairing, the node secret and the signed session.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "commercial/store_fixture.hpp"
#include "enterprise_control/commands.hpp"
#include "enterprise_control/enterprise_control.hpp"
#include "enterprise_control/service.hpp"
#include "platform/files.hpp"
#include "platform/encoding.hpp"
#include "platform/uuid.hpp"
#include "support/captured_output.hpp"
#include "support/command_calls.hpp"
#include "support/temp_dir.hpp"

namespace kalvenor::enterprise_control {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Reply {
  int status = 0;
  std::string head;
  json body;
  std::string raw_body;
  crypto::Bytes served_key;
};

// One request over a fresh TLS connection from the loopback address `source`; `close_after` closes the sending
// side after the bytes, so the service sees the end of the request there.
Reply exchange(std::uint16_t port, const std::vector<std::string>& pieces, bool close_after = false,
               const char* source = "127.0.0.1") {
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> stream(io, ctx);
  stream.lowest_layer().open(tcp::v4());
  stream.lowest_layer().bind(tcp::endpoint(asio::ip::make_address(source), 0));
  stream.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  timeval tv{20, 0};
  ::setsockopt(stream.lowest_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  stream.handshake(asio::ssl::stream_base::client);
  Reply reply;
  if (X509* cert = SSL_get1_peer_certificate(stream.native_handle())) {
    reply.served_key.resize(32);
    std::size_t size = 32;
    EVP_PKEY_get_raw_public_key(X509_get0_pubkey(cert), reply.served_key.data(), &size);
    X509_free(cert);
  }
  for (const auto& piece : pieces) {
    asio::write(stream, asio::buffer(piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (close_after) stream.lowest_layer().shutdown(tcp::socket::shutdown_send);
  std::string response;
  boost::system::error_code ec;
  std::array<char, 4096> chunk{};
  for (int i = 0; i < 100000 && !ec; ++i) {
    auto n = stream.read_some(asio::buffer(chunk), ec);
    response.append(chunk.data(), n);
  }
  auto split = response.find("\r\n\r\n");
  if (split == std::string::npos) return reply;
  reply.head = response.substr(0, split);
  reply.raw_body = response.substr(split + 4);
  reply.status = std::stoi(reply.head.substr(9, 3));
  reply.body = json::parse(reply.raw_body, nullptr, false);
  return reply;
}

std::string http(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: master\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Node {
  std::string id;
  std::string secret;
  std::string session;  // base64 of the session's JSON, once signed in
  std::string headers() const {
    return "X-Kalvenor-Node-Id: " + id + "\r\nX-Kalvenor-Node-Secret: " + secret + "\r\n" +
           (session.empty() ? "" : "X-Kalvenor-Session: " + session + "\r\n");
  }
};

std::string session_header(const json& session) { return encoding::base64_encode(session.dump()); }

class MasterTest : public commercial::test::StoreTest, protected test::CommandCalls {
 protected:
  MasterTest() : test::CommandCalls(test::command_table(register_enterprise_control_commands)) {}

  void SetUp() override {
    StoreTest::SetUp();
    reset_attempt_limits();
    auto started = enterprise_control_start(0, "127.0.0.1");
    ASSERT_TRUE(started) << started.error().message;
    port_ = started->port;
  }
  void TearDown() override {
    enterprise_control_stop();
    StoreTest::TearDown();
  }

  json record() {
    std::ifstream in(*store_path());
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str())["enterpriseModeConfig"];
  }
  void write_record(const json& value) { std::ofstream(*store_path()) << json{{"enterpriseModeConfig", value}}.dump(); }
  json master_record(json codes = json::array(), json nodes = json::array()) {
    return {{"customerMode", "enterprise"},
            {"nodeRole", "master"},
            {"syncPolicy",
             {{"devices", true},
              {"connectionTemplates", false},
              {"commandTemplates", false},
              {"ipam", true},
              {"ipamSources", false},
              {"appSettings", false}}},
            {"approvalPolicy", {{"batchDeploymentRequiresMasterApproval", true}}},
            {"pairingCodes", std::move(codes)},
            {"childNodes", std::move(nodes)}};
  }
  static json code(const std::string& value, int minutes = 30) {
    return {{"code", value},
            {"createdAt", interface_time(timeutil::now())},
            {"expiresAt", interface_time(timeutil::now() + std::chrono::minutes(minutes))},
            {"usedByNodeId", nullptr}};
  }
  Reply post(const std::string& path, const json& body, const Node& node = {}, const char* source = "127.0.0.1") {
    return exchange(port_, {http("POST", path, body.dump(), node.id.empty() ? "" : node.headers())}, false, source);
  }
  Reply get(const std::string& target, const Node& node = {}) {
    return exchange(port_, {http("GET", target, "", node.id.empty() ? "" : node.headers())});
  }
  Node registered(const std::string& name, const std::string& pairing_code) {
    auto r = post("/api/pairing/register", {{"nodeName", name}, {"pairingCode", pairing_code}});
    EXPECT_EQ(r.status, 200) << r.raw_body;
    return {r.body["node"]["id"].get<std::string>(), r.body["nodeSecret"].get<std::string>(), {}};
  }
  // Signs "alice" in through `node`; answers the node carrying the session.
  Node signed_in(Node node, const std::string& name) {
    if (!alice_seeded_) add_user("alice", commercial::kOperatorRoleId);
    alice_seeded_ = true;
    auto r = post("/api/auth/login",
                  {{"username", "alice"}, {"password", commercial::test::kPassword}, {"nodeName", name}}, node);
    EXPECT_EQ(r.status, 200) << r.raw_body;
    node.session = session_header(r.body["session"]);
    return node;
  }
  void set_status(const std::string& node_id, const std::string& status) {
    auto rec = record();
    for (auto& n : rec["childNodes"]) {
      if (n["id"] == node_id) n["status"] = status;
    }
    write_record(rec);
  }
  static void expect_error(const Reply& r, int status, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.raw_body;
    EXPECT_EQ(r.body["message"], message) << r.raw_body;
    EXPECT_EQ(r.body["ok"], false);
    // A refusal carries its kind and parameters, so the node words it in its own language: the kind's text filled
    // with the parameters is the message.
    ASSERT_TRUE(r.body.contains("kind") && r.body["kind"].is_string()) << r.raw_body;
    const auto kind =
        std::ranges::find_if(all_error_kinds(), [&](const ErrorKind& k) { return k.code == r.body["kind"]; });
    ASSERT_NE(kind, all_error_kinds().end()) << r.raw_body;
    ErrorParams params;
    for (const auto& [name, value] : r.body["params"].items()) params.emplace_back(name, value.get<std::string>());
    EXPECT_EQ(error_kind_text(*kind, params), message) << r.raw_body;
  }

  std::uint16_t port_ = 0;
  bool alice_seeded_ = false;
};

// ---- The record ------------------------------------------------------------------------------------------------

TEST_F(MasterTest, RecordLoadsByTheValueRulesAndSavesPrettySortedOwnerOnly) {
  auto missing = load_config();
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->policy_version);
  EXPECT_FALSE(missing->is_master());

  std::ofstream(*store_path()) << "{not json";
  EXPECT_FALSE(load_config());

  // Each breaks one rule: the whole record falls back to the defaults, version "local".
  for (auto broken :
       {json{{"syncPolicy", nullptr}}, json{{"masterPort", 70000}},
        json{{"childNodes", {{{"id", "n"}, {"nodeName", "a"}, {"status", "approved"}, {"createdAt", "t"}}}}}}) {
    auto rec = master_record();
    rec.update(broken);
    write_record(rec);
    auto loaded = load_config();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->is_master()) << broken.dump();
    EXPECT_EQ(loaded->policy_version, "local");
  }
  auto rec = master_record();
  rec["batchDeploymentApprovals"] = json::array({{{"id", "a"},
                                                  {"requestKey", "k"},
                                                  {"nodeName", "n"},
                                                  {"operation", "script"},
                                                  {"targetCount", 2.5},
                                                  {"summary", "s"},
                                                  {"status", "pending"},
                                                  {"createdAt", "t"},
                                                  {"updatedAt", "t"}}});
  write_record(rec);
  EXPECT_FALSE(load_config()->is_master());

  rec = master_record();
  rec["cachedSession"] = {{"user", "x"}};
  rec["nodeName"] = "总部";
  write_record(rec);
  auto loaded = load_config();
  ASSERT_TRUE(loaded && loaded->is_master());
  ASSERT_TRUE(save_config(*loaded));
  std::ifstream in(*store_path());
  std::stringstream text;
  text << in.rdbuf();
  const auto saved = text.str();
  EXPECT_EQ(saved.find("cachedSession"), std::string::npos);
  EXPECT_NE(saved.find("\"nodeName\": \"总部\""), std::string::npos);
  EXPECT_NE(saved.find("\"policyVersion\": \"local\""), std::string::npos);
  EXPECT_TRUE(saved.starts_with("{\n  \"enterpriseModeConfig\": {\n    \"approvalPolicy\": {"));
  EXPECT_FALSE(saved.ends_with("\n"));
  struct stat st {};
  ASSERT_EQ(::stat(store_path()->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  bump_policy_version(*loaded);
  EXPECT_TRUE(std::regex_match(*loaded->policy_version, std::regex("master-[0-9]{13}")));

  // A hard link made before a save, outside the data directory, keeps nothing of the record it held (pairing codes,
  // node secrets).
  kalvenor::test::TempDir outside;
  const auto link = outside.path() / "record-copy.json";
  std::filesystem::create_hard_link(*store_path(), link);
  ASSERT_TRUE(save_config(*loaded));
  EXPECT_EQ(std::filesystem::file_size(link), 0u);
  EXPECT_NE(files::read_file(*store_path())->find("\"nodeName\": \"总部\""), std::string::npos);
}

TEST(EnterpriseTimes, BothFormsOfTheClock) {
  const auto base = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + std::chrono::hours(8);
  EXPECT_EQ(master_time(base), "2026-12-14T08:00:00+00:00");
  EXPECT_EQ(master_time(base + std::chrono::milliseconds(500)), "2026-12-14T08:00:00.500+00:00");
  EXPECT_EQ(master_time(base + std::chrono::microseconds(1)), "2026-12-14T08:00:00.000001+00:00");
  EXPECT_EQ(interface_time(base), "2026-12-14T08:00:00.000Z");
}

// ---- Reading rules ---------------------------------------------------------------------------------------------

TEST(EnterpriseReading, ContentLengthAndQueryRules) {
  struct Case {
    std::string text;
    bool complete;
  };
  for (const auto& c : std::vector<Case>{
           {"POST / HTTP/1.1\r\ncontent-LENGTH: +5\r\n\r\nabcd", false},
           {"POST / HTTP/1.1\r\ncontent-LENGTH: +5\r\n\r\nabcde", true},
           {"POST / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", true},
           {"POST / HTTP/1.1\r\nContent-Length: x\r\nContent-Length: 3\r\n\r\nab", false},
           {"GET / HTTP/1.1\r\n", false},
       }) {
    auto complete = request_complete(c.text);
    ASSERT_TRUE(complete) << c.text;
    EXPECT_EQ(*complete, c.complete) << c.text;
  }
  EXPECT_FALSE(request_complete("POST / HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n"));
  EXPECT_FALSE(request_complete(std::string(kMaxRequestBytes + 1, 'a')));

  EXPECT_EQ(parse_request("").error().message, "空请求");
  EXPECT_EQ(parse_request("\r\n\r\nbody").error().message, "空请求");
  EXPECT_EQ(parse_request("   \r\n\r\n").error().message, "请求方法缺失");
  EXPECT_EQ(parse_request("GET\r\n\r\n").error().message, "请求路径缺失");
  auto parsed = parse_request("POST  /x?y  HTTP/1.1\r\nX-Kalvenor-Node-Id: n1\r\n\r\n{}extra");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->target, "/x?y");
  EXPECT_EQ(parsed->body, "{}extra");
  EXPECT_EQ(parsed->node_id, "n1");

  for (auto [target, expected] :
       std::vector<std::pair<std::string, std::string>>{{"/a?nodeName=branch+one", "branch one"},
                                                        {"/a?nodeName=branch%20one", "branch one"},
                                                        {"/a?nodeName=%E5%88%86%E9%83%A8", "分部"},
                                                        {"/a?nodeName=first&nodeName=second", "first"},
                                                        {"/a?NodeName=x", ""},
                                                        {"/a?nodeName=100%", "100%"},
                                                        {"/a", ""}}) {
    EXPECT_EQ(query_parameter(target, "nodeName"), expected) << target;
  }
}

TEST_F(MasterTest, EnvelopeAndRouteTableOverTls) {
  auto options = exchange(port_, {http("OPTIONS", "/anything")});
  EXPECT_EQ(options.status, 204);
  EXPECT_EQ(options.raw_body, "{}");
  EXPECT_NE(options.head.find("Content-Length: 2\r\n"), std::string::npos);
  EXPECT_NE(options.head.find("Access-Control-Allow-Origin: *"), std::string::npos);
  EXPECT_EQ(options.served_key.size(), 32u);

  auto health = exchange(port_, {http("GET", "/api/health?probe=1")});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.raw_body, R"({"ok":true,"role":"master"})");
  EXPECT_NE(health.head.find("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"),
            std::string::npos);

  for (auto request : {http("GET", "/api/health/"), http("get", "/api/health"), http("HEAD", "/api/health")}) {
    expect_error(exchange(port_, {request}), 404, "接口不存在。");
  }
  // A body split over reads, a character cut between them, and a close without any request.
  const std::string body = R"({"nodeName":"分部","pairingCode":"ZZZZZZ"})";
  const auto whole = http("POST", "/api/pairing/register", body);
  const auto cut = whole.size() - body.size() + 13;
  expect_error(exchange(port_, {whole.substr(0, cut), whole.substr(cut)}), 403, "当前节点不是企业主控。");
  expect_error(exchange(port_, {}, true), 400, "空请求");
  auto partial = exchange(port_, {"GET /api/health HTTP/1.1\r\nHost: x"}, true);
  EXPECT_EQ(partial.status, 200);
  auto invalid = exchange(port_, {http("POST", "/api/auth/login", "\xff\xfe")});
  EXPECT_EQ(invalid.status, 400);
  expect_error(exchange(port_, {"POST /api/auth/login HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n"}), 400,
               "请求超过 1 MiB。");
}

TEST_F(MasterTest, ConnectionsBeyondTheLimitAreClosed) {
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  std::vector<std::unique_ptr<asio::ssl::stream<tcp::socket>>> idle;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    auto& stream = *idle.emplace_back(std::make_unique<asio::ssl::stream<tcp::socket>>(io, ctx));
    stream.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    timeval tv{20, 0};
    ::setsockopt(stream.lowest_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A finished handshake is the service serving this connection: it holds one of the slots, asking nothing.
    stream.handshake(asio::ssl::stream_base::client);
  }
  EXPECT_THROW(exchange(port_, {http("GET", "/api/health")}), boost::system::system_error);
  idle.clear();
  // The slots come free as the service sees the idle connections end.
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (status != 200 && std::chrono::steady_clock::now() < deadline) {
    try {
      status = exchange(port_, {http("GET", "/api/health")}).status;
    } catch (const boost::system::system_error&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_EQ(status, 200);
}

// ---- Commands ----------------------------------------------------------------------------------------------

TEST_F(MasterTest, CommandsNeedSettingsManageAndReportTheState) {
  enterprise_control_stop();
  EXPECT_EQ(error("enterprise_control_start", {{"port", 0}}), "请先登录后再操作。");
  act_as(add_user("viewer", commercial::kViewerRoleId), "viewer", {"device.read"});
  EXPECT_EQ(error("enterprise_control_stop"), "当前用户缺少权限: settings.manage");
  act_as(add_user("admin", commercial::kAdminRoleId), "admin", {"settings.manage"});

  // A port already taken: the start fails and nothing is stored.
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("0.0.0.0"), 0));
  const auto busy = taken.local_endpoint().port();
  EXPECT_TRUE(error("enterprise_control_start", {{"port", busy}}).starts_with("主控服务启动失败: "));
  EXPECT_EQ(ok("enterprise_control_status"),
            json({{"running", false}, {"address", nullptr}, {"port", 18765}, {"fingerprint", nullptr}}));

  auto started = ok("enterprise_control_start", {{"port", 0}});
  EXPECT_EQ(started["running"], true);
  EXPECT_TRUE(started["address"].get<std::string>().starts_with("https://"));
  const auto served = exchange(started["port"].get<std::uint16_t>(), {http("GET", "/api/health")}).served_key;
  EXPECT_EQ(started["fingerprint"], encoding::hex_encode(crypto::sha256(served)));
  EXPECT_EQ(ok("enterprise_control_start", {{"port", busy}}), started);
  EXPECT_EQ(ok("enterprise_control_status"), started);
  EXPECT_EQ(ok("enterprise_control_stop"),
            json({{"running", false}, {"address", nullptr}, {"port", started["port"]}, {"fingerprint", nullptr}}));
  EXPECT_EQ(ok("enterprise_control_stop"),
            json({{"running", false}, {"address", nullptr}, {"port", 18765}, {"fingerprint", nullptr}}));
  // A stop frees the port before it answers: the console's stop and start on the same port never race.
  for (int round = 0; round < 20; ++round) {
    auto again = ok("enterprise_control_start", {{"port", started["port"]}});
    ASSERT_EQ(again["running"], true) << round;
    ok("enterprise_control_stop");
  }
  EXPECT_TRUE(ok("get_default_master_address", {{"port", 4000}}).get<std::string>().ends_with(":4000"));

  // The key is made once, owner-only, and served again after a restart.
  struct stat st {};
  ASSERT_EQ(::stat(master_key_path()->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(ok("enterprise_control_start", {{"port", 0}})["fingerprint"], started["fingerprint"]);
}

// ---- Handlers ------------------------------------------------------------------------------------------------

// A refusal that quotes a cause sends the cause beside its text with its own kind, so the node words it too.
TEST_F(MasterTest, ARefusalSendsItsQuotedCauseWithItsKind) {
  write_record(master_record({code("ABC123")}));
  struct Case {
    const char* path;
    json body;
    const char* kind;
    const char* cause_kind;
    const char* field;
  };
  const std::vector<Case> cases = {
      {"/api/pairing/register",
       {{"nodeName", "x"}},
       "enterprise.badBindRequest",
       "enterprise.fieldMissing",
       "pairingCode"},
      {"/api/pairing/register",
       {{"nodeName", "x"}, {"pairingCode", 7}},
       "enterprise.badBindRequest",
       "enterprise.fieldNotText",
       "pairingCode"},
      {"/api/auth/login", {{"password", "p"}}, "enterprise.badLoginRequest", "enterprise.fieldMissing", "username"},
  };
  for (const auto& c : cases) {
    const auto r = post(c.path, c.body);
    EXPECT_EQ(r.status, 400) << r.raw_body;
    EXPECT_EQ(r.body["kind"], c.kind) << r.raw_body;
    ASSERT_TRUE(r.body.contains("causes")) << r.raw_body;
    const json& cause = r.body["causes"]["reason"];
    EXPECT_EQ(cause["kind"], c.cause_kind) << r.raw_body;
    EXPECT_EQ(cause["params"], json({{"field", c.field}})) << r.raw_body;
    EXPECT_EQ(cause["text"], r.body["params"]["reason"]) << r.raw_body;
  }
  // A refusal quoting nothing sends no causes.
  const auto plain = post("/api/pairing/register", {{"nodeName", "x"}, {"pairingCode", "WRONG1"}});
  EXPECT_EQ(plain.body["kind"], "enterprise.pairingCodeInvalid") << plain.raw_body;
  EXPECT_FALSE(plain.body.contains("causes")) << plain.raw_body;
}

// A failure of the master's own is logged here; the node hears that the master failed, with a cause only where it
// names no path of the master's (a failing disk), never the master's file or its words about it.
TEST_F(MasterTest, AFailureOfTheMastersOwnReachesTheNodeWithoutItsPaths) {
  write_record(master_record({code("OWN001"), code("OWN002")}));
  auto node = registered("branch", "OWN001");
  set_status(node.id, "approved");
  node = signed_in(node, "branch");
  const auto kept = record();
  const std::string folder = std::filesystem::path(*store_path()).parent_path().string();
  const json approval = {
      {"nodeName", "branch"}, {"requestKey", "k"}, {"operation", "script"}, {"targetCount", 1}, {"summary", "s"}};
  const std::vector<std::function<Reply()>> calls = {
      [&] {
        return post("/api/pairing/register", {{"nodeName", "second"}, {"pairingCode", "OWN002"}});
      },
      [&] {
        return post("/api/auth/login",
                    {{"username", "alice"}, {"password", commercial::test::kPassword}, {"nodeName", "branch"}}, node);
      },
      [&] { return get("/api/sync/policy?nodeName=branch", node); },
      [&] { return get("/api/sync/data?nodeName=branch", node); },
      [&] { return post("/api/batch-approvals/request", approval, node); },
  };
  // `cause`: the text of the cause the node hears, of the kind `cause_kind`; none where empty.
  const auto expect_master_failed = [&](const Reply& r, const std::string& cause_kind, const std::string& cause) {
    EXPECT_EQ(r.raw_body.find(folder), std::string::npos) << r.raw_body;
    if (cause_kind.empty()) return expect_error(r, 500, "企业主控处理请求时出错（详情已写入主控日志）。");
    expect_error(r, 500, "企业主控处理请求时出错：" + cause + "（详情已写入主控日志）。");
    EXPECT_EQ(r.body["causes"]["reason"]["kind"], cause_kind) << r.raw_body;
  };

  // The settings file unreadable: a folder in its place.
  const std::string settings = store_path()->string();
  std::filesystem::remove(settings);
  std::filesystem::create_directory(settings);
  for (const auto& call : calls) {
    std::string log;
    {
      test::CapturedOutput output;
      expect_master_failed(call(), "", "");
      log = output.text_so_far();
    }
    EXPECT_NE(log.find(settings), std::string::npos) << log;
  }
  std::filesystem::remove(settings);
  write_record(kept);

  // The users database unreadable (a folder in its place) with the settings file sound: the sign-in and the session
  // check fail at the master's own store; a wrong password is refused as before, not checked against the store.
  expect_error(post("/api/auth/login", {{"username", "alice"}, {"password", "wrong"}, {"nodeName", "branch"}}, node),
               401, make_error(error_kind("badCredentials"), {}).message);
  const auto users = *paths::data_dir() / "commercial.db";
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (std::filesystem::exists(users.string() + suffix)) {
      std::filesystem::rename(users.string() + suffix, users.string() + suffix + ".kept");
    }
  }
  std::filesystem::create_directory(users);
  for (const auto& call : {calls[1], calls[2]}) {
    std::string log;
    {
      test::CapturedOutput output;
      const auto r = call();
      expect_master_failed(r, "", "");
      EXPECT_EQ(r.raw_body.find(users.string()), std::string::npos) << r.raw_body;
      log = output.text_so_far();
    }
    // The master's own log keeps the failure (the store's open failure names no file).
    EXPECT_NE(log.find("database.openFailed"), std::string::npos) << log;
  }
  std::filesystem::remove(users);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (std::filesystem::exists(users.string() + suffix + ".kept")) {
      std::filesystem::rename(users.string() + suffix + ".kept", users.string() + suffix);
    }
  }

  // The settings file not written: the disk fails under the write.
  struct FailingSyncs {
    FailingSyncs() {
      files::fail_syncs([](const std::filesystem::path&) { return true; });
    }
    ~FailingSyncs() { files::fail_syncs(nullptr); }
  } failing;
  const std::string disk = "数据文件读写失败（磁盘 I/O 错误），数据未能写入：请检查磁盘后重试。";
  expect_master_failed(post("/api/pairing/register", {{"nodeName", "second"}, {"pairingCode", "OWN002"}}), "diskFailed",
                       disk);
  expect_master_failed(post("/api/batch-approvals/request", approval, node), "diskFailed", disk);
}

TEST_F(MasterTest, PairingCodesAreExactSingleUseAndUnexpired) {
  write_record(master_record({code("ABC123"), code("OLD999", -1), code("ABC123")}));
  expect_error(post("/api/pairing/register", {{"nodeName", "branch"}, {"pairingCode", "abc123"}}), 403,
               "配对码无效或已过期。");
  expect_error(post("/api/pairing/register", {{"nodeName", "branch"}, {"pairingCode", "OLD999"}}), 403,
               "配对码无效或已过期。");
  expect_error(post("/api/pairing/register", {{"nodeName", "  "}, {"pairingCode", "ABC123"}}), 400,
               "节点名称不能为空。");
  EXPECT_EQ(post("/api/pairing/register", {{"nodeName", "x"}})
                .body["message"]
                .get<std::string>()
                .rfind("绑定请求格式错误: ", 0),
            0u);
  EXPECT_EQ(post("/api/pairing/register", json::object()).status, 400);
  EXPECT_EQ(exchange(port_, {http("POST", "/api/pairing/register",
                                  R"({"nodeName":"a","nodeName":"b","pairingCode":"ABC123"})")})
                .status,
            400);

  auto first = post("/api/pairing/register", {{"nodeName", " branch "}, {"pairingCode", " ABC123 "}});
  ASSERT_EQ(first.status, 200) << first.raw_body;
  EXPECT_EQ(first.body["status"], "pending");
  EXPECT_EQ(first.body["message"], "绑定申请已提交，请等待主控批准。");
  EXPECT_EQ(first.body["node"]["nodeName"], "branch");
  EXPECT_FALSE(first.body["node"].contains("secretHash"));
  const auto secret = first.body["nodeSecret"].get<std::string>();
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}")));

  // The same name again with the second equal code is a node of its own; the first code stays used.
  auto second = post("/api/pairing/register", {{"nodeName", "branch"}, {"pairingCode", "ABC123"}});
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(second.body["node"]["id"], first.body["node"]["id"]);
  expect_error(post("/api/pairing/register", {{"nodeName", "other"}, {"pairingCode", "ABC123"}}), 403,
               "配对码无效或已过期。");

  auto rec = record();
  ASSERT_EQ(rec["childNodes"].size(), 2u);
  EXPECT_EQ(rec["childNodes"][0]["id"], second.body["node"]["id"]);
  EXPECT_EQ(rec["pairingCodes"][0]["usedByNodeId"], first.body["node"]["id"]);
  EXPECT_EQ(rec["childNodes"][1]["secretHash"], crypto::sha256_hex(secret));
  EXPECT_EQ(rec.dump().find(secret), std::string::npos);
  EXPECT_TRUE(rec["policyVersion"].get<std::string>().starts_with("master-"));
}

TEST_F(MasterTest, OneCodeRegisteredTwiceAtOnceServesOne) {
  write_record(master_record({code("RACE42")}));
  std::vector<std::future<Reply>> racing;
  for (int i = 0; i < 4; ++i) {
    racing.push_back(std::async(std::launch::async, [this, i] {
      return post("/api/pairing/register", {{"nodeName", "node" + std::to_string(i)}, {"pairingCode", "RACE42"}});
    }));
  }
  int served = 0;
  for (auto& r : racing) served += r.get().status == 200;
  EXPECT_EQ(served, 1);
  EXPECT_EQ(record()["childNodes"].size(), 1u);
}

TEST(EnterpriseAttempts, SourcesAreAddressesAndIpv6Slash64s) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // IPv4 reaching a dual-stack socket
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},  // the same host picking another address
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"", ""},
  };
  for (const auto& [peer, source] : cases) EXPECT_EQ(attempt_source(peer), source) << peer;
}

TEST_F(MasterTest, WrongPairingCodesSlowTheirSourceAndNeverBurnACode) {
  timeutil::ScopedClockOverride clock(timeutil::now());
  struct Case {
    std::string label;
    int wrong_from_a;
    int a_waits;  // seconds A is told to wait after its wrong codes; 0 when it is not slowed
  };
  const std::vector<Case> cases = {
      {"four wrong codes are free", 4, 0},
      {"the fifth sets a wait", 5, 1},
      {"each further one doubles it", 7, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    reset_attempt_limits();
    write_record(master_record({code("GOOD01"), code("GOOD02")}));
    auto from = [&](const char* source, const std::string& pairing_code) {
      return post("/api/pairing/register", {{"nodeName", "n"}, {"pairingCode", pairing_code}}, {}, source);
    };
    for (int i = 0; i < c.wrong_from_a; ++i) {
      if (i > 4) clock.advance(std::chrono::seconds(1 << (i - 5)));  // each wait is over before the next guess
      expect_error(from("127.0.0.1", "BAD" + std::to_string(i)), 403, "配对码无效或已过期。");
    }
    // No code was burnt: both are still unused.
    for (const auto& stored : record()["pairingCodes"]) EXPECT_TRUE(stored["usedByNodeId"].is_null());

    if (c.a_waits > 0) {
      // While A waits it is refused unchecked, even with a right code.
      expect_error(from("127.0.0.1", "GOOD02"), 429, "尝试次数过多，请在 " + std::to_string(c.a_waits) + " 秒后重试。");
    }
    // Another source registers with the right code at once.
    EXPECT_EQ(from("127.0.0.2", "GOOD01").status, 200);
    clock.advance(std::chrono::seconds(c.a_waits));
    EXPECT_EQ(from("127.0.0.1", "GOOD02").status, 200);
    EXPECT_EQ(record()["childNodes"].size(), 2u);
  }
}

// Twenty children registering at once from one address, each with a valid code of its own: all are taken (a
// registration still running never counts as a wrong code).
TEST_F(MasterTest, ValidRegistrationsMadeAtOnceAreAllTaken) {
  json codes = json::array();
  for (int i = 0; i < 20; ++i) codes.push_back(code(fmt::format("OK{:04}", i)));
  write_record(master_record(codes));
  std::vector<std::future<Reply>> racing;
  for (int i = 0; i < 20; ++i) {
    racing.push_back(std::async(std::launch::async, [this, i] {
      return post("/api/pairing/register",
                  {{"nodeName", fmt::format("n{}", i)}, {"pairingCode", fmt::format("OK{:04}", i)}});
    }));
  }
  for (auto& r : racing) {
    const auto reply = r.get();
    EXPECT_EQ(reply.status, 200) << reply.raw_body;
  }
  EXPECT_EQ(record()["childNodes"].size(), 20u);
}

// Wrong codes are bounded over all sources too, however many there are: once a code's life's budget is spent,
// every source waits, the right code too, until a share has come back; a success spends nothing.
TEST_F(MasterTest, WrongPairingCodesAreBoundedOverAllSources) {
  timeutil::ScopedClockOverride clock(timeutil::now());
  write_record(master_record({code("GOOD01", 120), code("GOOD02", 120)}));
  EXPECT_EQ(post("/api/pairing/register", {{"nodeName", "first"}, {"pairingCode", "GOOD01"}}, {}, "127.3.0.1").status,
            200);
  for (int i = 0; i < 256; ++i) {
    const auto source = fmt::format("127.2.{}.{}", i / 200, i % 200 + 1);
    expect_error(post("/api/pairing/register", {{"nodeName", "n"}, {"pairingCode", "BAD999"}}, {}, source.c_str()), 403,
                 "配对码无效或已过期。");
  }
  // 30 minutes over 256 shares: one comes back every 7.03 s.
  expect_error(post("/api/pairing/register", {{"nodeName", "n"}, {"pairingCode", "GOOD02"}}, {}, "127.3.0.2"), 429,
               "尝试次数过多，请在 8 秒后重试。");
  clock.advance(std::chrono::seconds(8));
  EXPECT_EQ(post("/api/pairing/register", {{"nodeName", "n"}, {"pairingCode", "GOOD02"}}, {}, "127.3.0.2").status, 200);
  EXPECT_EQ(record()["childNodes"].size(), 2u);
}

TEST_F(MasterTest, WrongRemoteSignInsSlowTheAccountForPeersOnly) {
  timeutil::ScopedClockOverride clock(timeutil::now());
  write_record(master_record({code("SIGN01")}));
  const auto node = registered("branch", "SIGN01");
  set_status(node.id, "approved");
  add_user("alice", commercial::kOperatorRoleId);
  const json wrong = {{"username", "alice"}, {"password", "nope"}, {"nodeName", "branch"}};
  const json right = {{"username", "alice"}, {"password", commercial::test::kPassword}, {"nodeName", "branch"}};
  for (int i = 0; i < 5; ++i) expect_error(post("/api/auth/login", wrong, node), 401, "用户名或密码错误");
  expect_error(post("/api/auth/login", right, node, "127.0.0.2"), 401, "尝试次数过多，请在 1 秒后重试。");
  // The same account signs in at the master itself meanwhile.
  EXPECT_TRUE(commercial::authenticate_user("alice", commercial::test::kPassword, false, "window:main"));
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(post("/api/auth/login", right, node, "127.0.0.2").status, 200);
}

TEST_F(MasterTest, NodeCallsNeedTheirSecretTheirNameAndApproval) {
  write_record(master_record({code("CODE01"), code("CODE02")}));
  const auto branch = registered("branch", "CODE01");
  const auto other = registered("other", "CODE02");
  set_status(other.id, "approved");

  const Node wrong{branch.id, std::string(64, '0'), {}};
  const Node nameless{branch.id, "", {}};
  struct Case {
    Node node;
    std::string name;
    int status;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{{}, "branch", 401, "子客户端认证失败。"},
                                         {wrong, "branch", 401, "子客户端认证失败。"},
                                         {nameless, "branch", 401, "子客户端认证失败。"},
                                         {branch, "other", 401, "子客户端认证失败。"},
                                         {other, "branch", 401, "子客户端认证失败。"},
                                         {branch, "branch", 403, "该子客户端尚未被主控批准。"}}) {
    expect_error(get("/api/sync/policy?nodeName=" + c.name, c.node), c.status, c.message);
    expect_error(get("/api/sync/data?nodeName=" + c.name, c.node), c.status, c.message);
    expect_error(post("/api/auth/login", {{"username", "u"}, {"password", "p"}, {"nodeName", c.name}}, c.node),
                 c.status, c.message);
    expect_error(
        post("/api/batch-approvals/request",
             {{"nodeName", c.name}, {"requestKey", "k"}, {"operation", "script"}, {"targetCount", 1}, {"summary", "s"}},
             c.node),
        c.status, c.message);
  }
  expect_error(get("/api/sync/data?nodeName=other", other), 401, "企业主控会话已失效，请重新登录。");
  auto data = get("/api/sync/data?nodeName=other", signed_in(other, "other"));
  ASSERT_EQ(data.status, 200) << data.raw_body;
  EXPECT_EQ(data.body["snapshot"], json::object());
  EXPECT_EQ(data.body["syncPolicy"]["devices"], true);
  EXPECT_TRUE(data.body["lastSyncAt"].get<std::string>().ends_with("+00:00"));
}

TEST_F(MasterTest, RemoteSignInAnswersASessionSignedWithTheServedKey) {
  write_record(master_record({code("SIGN01")}));
  const auto node = registered("branch", "SIGN01");
  set_status(node.id, "approved");
  add_user("alice", commercial::kOperatorRoleId);
  ASSERT_FALSE(commercial::current_session());

  expect_error(post("/api/auth/login", {{"username", "alice"}, {"password", "nope"}, {"nodeName", "branch"}}, node),
               401, "用户名或密码错误");
  auto signed_in =
      post("/api/auth/login",
           {{"username", "alice"}, {"password", commercial::test::kPassword}, {"nodeName", "branch"}}, node);
  ASSERT_EQ(signed_in.status, 200) << signed_in.raw_body;
  EXPECT_FALSE(commercial::current_session());
  const auto session = signed_in.body["session"];
  EXPECT_EQ(session["username"], "alice");
  EXPECT_EQ(session["node_id"], node.id);
  EXPECT_TRUE(session["session_id"].get<std::string>().starts_with("session-"));
  auto signature = encoding::base64_decode(session["signature"].get<std::string>());
  ASSERT_TRUE(signature);
  EXPECT_TRUE(crypto::ed25519_verify(signed_in.served_key, session_signing_text(session), *signature));
  auto altered = session;
  altered["expires_at"] = session["expires_at"].get<std::int64_t>() + 3600;
  EXPECT_FALSE(crypto::ed25519_verify(signed_in.served_key, session_signing_text(altered), *signature));
  EXPECT_FALSE(record()["childNodes"][0]["lastSeenAt"].is_null());

  expect_error(post("/api/auth/login", {{"username", "alice"}, {"password", "x"}, {"nodeName", "  "}}, node), 400,
               "缺少子客户端节点名称。");
  EXPECT_EQ(exchange(port_, {http("POST", "/api/auth/login", "{} trailing", node.headers())}).status, 400);
}

TEST_F(MasterTest, SyncReadsNeedASessionThisMasterSignedForThatNode) {
  write_record(master_record({code("SESS01"), code("SESS02")}));
  auto branch = registered("branch", "SESS01");
  auto other = registered("other", "SESS02");
  set_status(branch.id, "approved");
  set_status(other.id, "approved");
  branch = signed_in(branch, "branch");
  other = signed_in(other, "other");
  ASSERT_EQ(get("/api/sync/policy?nodeName=branch", branch).status, 200);

  auto key = MasterKey::load_or_create();
  ASSERT_TRUE(key);
  const auto bytes = encoding::base64_decode(branch.session).value();
  const auto session = json::parse(std::string(bytes.begin(), bytes.end()));
  const auto resign = [&](json s) {
    s["signature"] = encoding::base64_encode(key->sign(session_signing_text(s)));
    return session_header(s);
  };
  auto altered = session;
  altered["permissions"] = json::array({"settings.manage"});
  auto expired = session;
  expired["expires_at"] = timeutil::unix_seconds() - 1;
  auto forged = session;
  forged["signature"] = encoding::base64_encode(crypto::random_bytes(64));
  for (const auto& header :
       {session_header(altered), session_header(forged), resign(expired), other.session, std::string("not base64!")}) {
    Node caller = branch;
    caller.session = header;
    expect_error(get("/api/sync/data?nodeName=branch", caller), 401, "企业主控会话已失效，请重新登录。");
  }
}

TEST_F(MasterTest, ApprovalRequestsKeepTheOperatorsDecision) {
  write_record(master_record({code("APPR01")}));
  auto node = registered("branch", "APPR01");
  set_status(node.id, "approved");
  node = signed_in(node, "branch");
  const json ask = {{"nodeName", "branch"},
                    {"requestKey", "deploy-1"},
                    {"operation", "script"},
                    {"username", "root"},
                    {"targetCount", 3},
                    {"summary", "show version"},
                    {"masterAddress", "ignored"},
                    {"detail", "display version\nsave"},
                    {"targetNames", {"core-1", "core-2", "edge-1"}}};
  auto created = post("/api/batch-approvals/request", ask, node);
  ASSERT_EQ(created.status, 200) << created.raw_body;
  EXPECT_EQ(created.body["approval"]["status"], "pending");
  EXPECT_EQ(created.body["approval"]["username"], "alice");
  for (const json& names : {json("core-1"), json::array({1})}) {
    auto bad = ask;
    bad["requestKey"] = "names";
    bad["targetNames"] = names;
    EXPECT_EQ(post("/api/batch-approvals/request", bad, node).status, 400) << names.dump();
  }
  auto rec = record();
  rec["batchDeploymentApprovals"][0]["status"] = "approved";
  write_record(rec);
  const auto version = record()["policyVersion"];

  auto again = ask;
  again["summary"] = "changed";
  auto repeated = post("/api/batch-approvals/request", again, node);
  EXPECT_EQ(repeated.body["approval"]["status"], "approved");
  EXPECT_EQ(repeated.body["approval"]["summary"], "show version");
  EXPECT_EQ(repeated.body["approval"]["detail"], "display version\nsave");
  EXPECT_EQ(record()["policyVersion"], version);
  expect_error(
      post("/api/batch-approvals/request",
           {{"nodeName", "branch"}, {"requestKey", " "}, {"operation", "script"}, {"targetCount", 1}, {"summary", ""}},
           node),
      400, "节点名称和申请标识不能为空。");
  EXPECT_EQ(
      post("/api/batch-approvals/request",
           {{"nodeName", "branch"}, {"requestKey", "k"}, {"operation", "script"}, {"targetCount", -1}, {"summary", ""}},
           node)
          .status,
      400);
}

TEST_F(MasterTest, ANodesOpenApprovalRequestsAndTheirSizeAreBounded) {
  write_record(master_record({code("APPR02")}));
  auto node = registered("branch", "APPR02");
  set_status(node.id, "approved");
  node = signed_in(node, "branch");
  const auto ask = [](std::string key) {
    return json{{"nodeName", "branch"},
                {"requestKey", std::move(key)},
                {"operation", "script"},
                {"targetCount", 1},
                {"summary", "show version"}};
  };
  // Too large a request is refused whole, whichever field carries the size.
  const std::string big(64 * 1024 + 1, 'x');
  for (const char* field : {"requestKey", "operation", "summary", "detail"}) {
    auto bad = ask("big");
    bad[field] = big;
    const auto answer = post("/api/batch-approvals/request", bad, node);
    expect_error(answer, 400, fmt::format("审批请求格式错误: 字段 `{}` 超过 65536 字节", field));
  }
  auto many = ask("many");
  many["targetNames"] = json::array();
  for (int i = 0; i < 1025; ++i) many["targetNames"].push_back("sw-" + std::to_string(i));
  EXPECT_EQ(post("/api/batch-approvals/request", many, node).status, 400);
  EXPECT_TRUE(record()["batchDeploymentApprovals"].empty());

  // 64 open requests, then new keys are refused until the operator decides one; a known key still updates.
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(post("/api/batch-approvals/request", ask("k" + std::to_string(i)), node).status, 200) << i;
  }
  expect_error(post("/api/batch-approvals/request", ask("k64"), node), 429,
               "节点 branch 待审批的申请已达 64 条，请等待主控处理后再提交。");
  auto again = ask("k3");
  again["summary"] = "changed";
  EXPECT_EQ(post("/api/batch-approvals/request", again, node).status, 200);
  auto rec = record();
  ASSERT_EQ(rec["batchDeploymentApprovals"].size(), 64U);
  rec["batchDeploymentApprovals"][0]["status"] = "approved";
  write_record(rec);
  EXPECT_EQ(post("/api/batch-approvals/request", ask("k64"), node).status, 200);
  EXPECT_EQ(record()["batchDeploymentApprovals"].size(), 65U);
}

}  // namespace
}  // namespace kalvenor::enterprise_control
