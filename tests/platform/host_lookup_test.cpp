// Host name lookups against a resolver that never answers: every caller that connects out by name ends at its own
// limit (not the resolver's 30 s), with its failure saying so; a name the resolver hangs on holds no other name's
// lookup; and once 16 lookups of one family of callers still wait on the resolver, that family's callers are
// refused at once while every other family's names are still looked up.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_monitor/device_monitor.hpp"
#include "device_probe/device_probe.hpp"
#include "enterprise_control/child.hpp"
#include "ipam/scan_probe.hpp"
#include "platform/host_lookup.hpp"
#include "platform/http_client.hpp"
#include "platform/runtime.hpp"
#include "platform/tcp_connect.hpp"
#include "smart_monitor/smart_monitor.hpp"
#include "smtp_notification/smtp_notification.hpp"
#include "snmp_collector/snmp_collector.hpp"
#include "ssh_executor/batch_ssh.hpp"
#include "ssh_executor/ssh_connection.hpp"
#include "support/manual_clock.hpp"
#include "support/silent_resolver.hpp"

namespace kalvenor {
namespace {

using Clock = std::chrono::steady_clock;
using net::LookupFamily;
using test::kLocallyResolvedName;
using test::kSilentlyResolvedName;
using test::quit_child;

// What one caller answered: its failure's kind (or "ok") and text.
struct Answer {
  std::string kind;
  std::string text;
};

Answer ssh_open() {
  ssh_executor::SshTarget target;
  target.ip = kSilentlyResolvedName;
  target.username = "u";
  target.password = "p";
  ssh_executor::SessionOptions options;
  options.connect_timeout = std::chrono::seconds(1);
  auto session = ssh_executor::open_authenticated_session(target, "SSH", options);
  if (session) return {"ok", ""};
  return {session.error().error.kind, session.error().error.message};
}

Answer snmp_collect() {
  snmp_collector::SnmpConfig config;
  config.version = "v2c";
  config.host = kSilentlyResolvedName;
  config.timeout = 1;
  config.community = "public";
  auto response = snmp_collector::collect_snmp(config, {.time = std::chrono::seconds(1)});
  if (response) return {"ok", ""};
  return {response.error().kind, response.error().message};
}

Answer http_get_from(const std::string& url) {
  http::Request request;
  request.method = "GET";
  request.url = url;
  request.connect_timeout = std::chrono::seconds(1);
  request.total_timeout = std::chrono::seconds(2);
  auto response = http::perform(request);
  if (response) return {"ok", ""};
  return {"http", response.error().description};
}

Answer http_get() { return http_get_from(fmt::format("http://{}:9/", kSilentlyResolvedName)); }

Answer master_call() {
  auto endpoint = enterprise_control::parse_master_address(fmt::format("{}:18765", kSilentlyResolvedName));
  if (!endpoint) return {endpoint.error().kind, endpoint.error().message};
  enterprise_control::MasterCall call;
  call.method = "GET";
  call.target = "/";
  auto answer = enterprise_control::call_master(*endpoint, call);
  if (answer) return {"ok", ""};
  return {answer.error().kind, answer.error().message};
}

Answer mail_send() {
  smtp_notification::SendSmtpNotificationRequest request;
  request.host = kSilentlyResolvedName;
  request.port = 25;
  request.from = "kalvenor@example.net";
  request.to = "noc@example.net";
  request.subject = "s";
  request.body = "b";
  auto sent = smtp_notification::send_smtp_notification(request);
  if (sent) return {"ok", ""};
  return {sent.error().kind, sent.error().message};
}

// The connect every probe, monitor and IPAM scan makes, on the runtime's loop.
net::ConnectResult loop_connect(const std::string& target, Clock::duration limit) {
  std::promise<net::ConnectResult> connected;
  auto answer = connected.get_future();
  net::async_tcp_connect(Runtime::instance().io(), target, limit,
                         [&connected](net::ConnectResult result) { connected.set_value(std::move(result)); });
  return answer.get();
}

Answer probe_connect() {
  auto result = loop_connect(fmt::format("{}:22", kSilentlyResolvedName), std::chrono::seconds(1));
  if (result.outcome == net::ConnectOutcome::Connected) return {"ok", ""};
  return {result.lookup_kind.empty() ? "connect" : result.lookup_kind, result.error};
}

struct Caller {
  std::string name;
  LookupFamily family;
  std::function<Answer()> call;
  std::chrono::seconds limit;
  Answer at_limit;  // its failure, the text from its start (curl's names the milliseconds taken)
  Answer refused;   // what it answers at once while 16 lookups of its family wait
};

const std::string kName = kSilentlyResolvedName;

// A port on 127.0.0.1 that takes connections (into its backlog).
std::uint16_t listening_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    quit_child(2, "no listening port");
  }
  return ntohs(at.sin_port);
}

// `url` fetched with `proxy` and `no_proxy` in the environment (an empty one unset).
Answer http_get_with(const std::string& proxy, const std::string& no_proxy, const std::string& url) {
  ::setenv("http_proxy", proxy.c_str(), 1);
  if (!no_proxy.empty()) ::setenv("no_proxy", no_proxy.c_str(), 1);
  auto answer = http_get_from(url);
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  return answer;
}

// Through a proxy the HTTP client looks the target up itself, to refuse a name that points into a refused range:
// that lookup waits no longer than the connection would, and spends the connection's time.
Answer http_get_through_proxy() { return http_get_with("http://127.0.0.1:9", "", fmt::format("http://{}:9/", kName)); }

// The proxy's own name is looked up in the same bounded share, within the connect time-out.
Answer http_get_through_a_named_proxy() {
  return http_get_with(fmt::format("http://{}:3128", kName), "", "http://127.0.0.1:9/");
}

// A target no_proxy exempts is reached directly: the proxy's name is not looked up at all.
Answer http_get_exempt_from_a_named_proxy() {
  return http_get_with(fmt::format("http://{}:3128", kName), "localhost,127.0.0.0/8", "http://127.0.0.1:9/");
}

// A SOCKS4 or SOCKS5 proxy is handed the target's address: the name is looked up here, in the bounded share, and
// never by libcurl itself (SOCKS4 would look it up once connected to the proxy, which takes the connection).
const std::string kSocks4Target = "socks4-target.kalvenor.test";
const std::string kSocks5Target = "socks5-target.kalvenor.test";

std::pair<Answer, Clock::duration> timed(const Caller& caller) {
  const auto start = Clock::now();
  auto answer = caller.call();
  return {std::move(answer), Clock::now() - start};
}

void check(const Caller& caller, const Answer& answer, const Answer& expected, Clock::duration took,
           Clock::duration within) {
  if (answer.kind != expected.kind) quit_child(1, caller.name + ": kind " + answer.kind + ": " + answer.text);
  if (!answer.text.starts_with(expected.text)) quit_child(1, caller.name + ": " + answer.text);
  if (took > within) {
    quit_child(1, fmt::format("{}: {} ms, past {} ms", caller.name,
                              std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
                              std::chrono::duration_cast<std::chrono::milliseconds>(within).count()));
  }
}

const std::string kPending = "16 host name lookups are still waiting for the resolver; try again later";

const std::vector<Caller>& callers() {
  static const std::vector<Caller> all = {
      {"SSH session",
       LookupFamily::Ssh,
       ssh_open,
       std::chrono::seconds(1),
       {"hostLookupTimedOut", "cannot resolve \"" + kName + "\" within 1 s"},
       {"hostLookupsPending", kPending}},
      {"SNMP collection",
       LookupFamily::Snmp,
       snmp_collect,
       std::chrono::seconds(1),
       {"snmpSessionFailed", "创建 SNMPv2c 会话失败: cannot resolve \"" + kName + "\" within 1 s"},
       {"snmpSessionFailed", "创建 SNMPv2c 会话失败: " + kPending}},
      {"HTTP client",
       LookupFamily::HttpAndMail,
       http_get,
       std::chrono::seconds(1),
       {"http", "cannot resolve \"" + kName + "\" within 1 s"},
       {"http", kPending}},
      {"mail client",
       LookupFamily::HttpAndMail,
       mail_send,
       std::chrono::seconds(15),
       {"smtp.unreachable", "发送邮件失败: 无法连接到邮件服务器（cannot resolve \"" + kName + "\" within 15 s）"},
       {"smtp.unreachable", "发送邮件失败: 无法连接到邮件服务器（" + kPending + "）"}},
      // Its exchange as a whole ends at 15 s, and a step cut short there is said as the time-out.
      {"master of an enterprise child",
       LookupFamily::MasterClient,
       master_call,
       std::chrono::seconds(15),
       {"enterprise.masterUnreachable", "无法连接企业主控: 15 秒内没有完成"},
       {"enterprise.masterUnreachable", "无法连接企业主控: " + kPending}},
      {"connect of probes, monitors and IPAM scans",
       LookupFamily::ProbesAndMonitors,
       probe_connect,
       std::chrono::seconds(1),
       {"hostLookupTimedOut", "cannot resolve \"" + kName + "\" within 1 s"},
       {"hostLookupsPending", kPending}},
  };
  return all;
}

[[noreturn]] void connect_out_through_a_silent_resolver() {
  const int server = test::enter_silent_resolver();
  // All at once: the test lasts as long as the longest limit.
  std::vector<std::future<std::pair<Answer, Clock::duration>>> runs;
  for (const auto& caller : callers()) runs.push_back(std::async(std::launch::async, timed, std::cref(caller)));
  for (std::size_t i = 0; i < callers().size(); ++i) {
    auto [answer, took] = runs[i].get();
    check(callers()[i], answer, callers()[i].at_limit, took, callers()[i].limit + std::chrono::seconds(2));
  }
  // One after the other: the proxy is named in the process's environment. The SOCKS proxies take the
  // connection and never answer.
  const std::uint16_t socks = listening_port();
  const std::vector<Caller> proxied = {
      {"HTTP client through a proxy",
       LookupFamily::HttpAndMail,
       http_get_through_proxy,
       std::chrono::seconds(1),
       {"http", "cannot resolve \"" + kName + "\" within 1 s"},
       {"http", kPending}},
      {"HTTP client through a proxy named by a host name",
       LookupFamily::HttpAndMail,
       http_get_through_a_named_proxy,
       std::chrono::seconds(1),
       {"http", "cannot resolve \"" + kName + "\" within 1 s"},
       {"http", kPending}},
      {"HTTP client to a target no_proxy exempts from a proxy named by a host name",
       LookupFamily::HttpAndMail,
       http_get_exempt_from_a_named_proxy,
       std::chrono::seconds(0),
       {"http", "Couldn't connect to server (Failed to connect to 127.0.0.1 port 9 after "},
       {"http", kPending}},
      {"HTTP client through a SOCKS5h proxy named by a host name",
       LookupFamily::HttpAndMail,
       [] { return http_get_with(fmt::format("socks5h://{}", kName), "", "http://127.0.0.1:9/"); },
       std::chrono::seconds(1),
       {"http", "cannot resolve \"" + kName + "\" within 1 s"},
       {"http", kPending}},
      {"HTTP client through a SOCKS4 proxy",
       LookupFamily::HttpAndMail,
       [socks] {
         return http_get_with(fmt::format("socks4://127.0.0.1:{}", socks), "",
                              fmt::format("http://{}:9/", kSocks4Target));
       },
       std::chrono::seconds(1),
       {"http", "cannot resolve \"" + kSocks4Target + "\" within 1 s"},
       {"http", kPending}},
      {"HTTP client through a SOCKS5 proxy",
       LookupFamily::HttpAndMail,
       [socks] {
         return http_get_with(fmt::format("socks5://127.0.0.1:{}", socks), "",
                              fmt::format("http://{}:9/", kSocks5Target));
       },
       std::chrono::seconds(1),
       {"http", "cannot resolve \"" + kSocks5Target + "\" within 1 s"},
       {"http", kPending}},
  };
  for (const auto& caller : proxied) {
    auto [answer, took] = timed(caller);
    check(caller, answer, caller.at_limit, took, caller.limit + std::chrono::seconds(2));
  }
  // One lookup's queries (IPv4 and IPv6) for each SOCKS proxy's target: libcurl asked nothing of its own.
  const auto taken = test::queries(server);
  for (const auto& target : {kSocks4Target, kSocks5Target}) {
    const auto asked = test::naming(taken, target);
    if (asked < 1 || asked > 2) quit_child(1, fmt::format("{} queries for {}", asked, target));
  }
  if (!net::lookup_host(LookupFamily::Ssh, "127.0.0.1", 22, SOCK_STREAM, Clock::now(), std::chrono::milliseconds(0))) {
    quit_child(1, "a numeric address waited for a lookup");
  }
  std::_Exit(0);
}

TEST(HostLookup, EveryCallerEndsAtItsOwnLimitThroughASilentResolver) {
  EXPECT_EXIT(connect_out_through_a_silent_resolver(), ::testing::ExitedWithCode(0), "");
}

constexpr LookupFamily kFamilies[] = {LookupFamily::Ssh, LookupFamily::Snmp, LookupFamily::HttpAndMail,
                                      LookupFamily::MasterClient, LookupFamily::ProbesAndMonitors};

Result<net::AddressList> look_up_at_once(LookupFamily family, const std::string& name) {
  return net::lookup_host(family, name, 22, SOCK_STREAM, Clock::now() + std::chrono::milliseconds(500),
                          std::chrono::milliseconds(500));
}

// Sixteen lookups of `filled` left waiting on the resolver: its callers are refused at once, even for a name the
// hosts file answers, while every other family still has the hosts file's name looked up.
[[noreturn]] void fill_one_familys_share(LookupFamily filled) {
  test::enter_silent_resolver();
  // Names of their own: lookups of one name would be one lookup.
  for (int i = 0; i < net::kPendingLookupsPerFamily; ++i) {
    auto waiting = net::lookup_host(filled, fmt::format("filler-{}.kalvenor.test", i), 22, SOCK_STREAM, Clock::now(),
                                    std::chrono::milliseconds(0));
    if (waiting || waiting.error().kind != "hostLookupTimedOut") quit_child(1, "a filling lookup did not time out");
  }
  auto refused = look_up_at_once(filled, kLocallyResolvedName);
  if (refused || refused.error().kind != "hostLookupsPending") quit_child(1, "a 17th lookup was not refused");
  for (const auto& caller : callers()) {
    if (caller.family != filled) continue;
    auto [answer, took] = timed(caller);
    check(caller, answer, caller.refused, took, std::chrono::milliseconds(500));
  }
  for (const auto other : kFamilies) {
    if (other == filled) continue;
    auto served = look_up_at_once(other, kLocallyResolvedName);
    if (!served) quit_child(1, "another family was not served: " + served.error().message);
    const auto* address = reinterpret_cast<const sockaddr_in*>(served->get()->ai_addr);
    if (served->get()->ai_family != AF_INET || address->sin_addr.s_addr != htonl(INADDR_LOOPBACK))
      quit_child(1, "another family was served something else than the hosts file's address");
  }
  std::_Exit(0);
}

TEST(HostLookup, AFamilyThatFillsItsShareLeavesTheOthersServed) {
  for (const auto family : kFamilies) {
    SCOPED_TRACE(static_cast<int>(family));
    EXPECT_EXIT(fill_one_familys_share(family), ::testing::ExitedWithCode(0), "");
  }
}

// Whether a way of reaching a host got through, or why not.
struct Reached {
  bool connected = false;
  std::string text;  // a failure's text
};

Reached of(const net::ConnectResult& result) {
  return {result.outcome == net::ConnectOutcome::Connected, result.error};
}

const std::string kHungText = "cannot resolve \"" + kName + "\" within 3 s";

struct Reach {
  std::string name;
  std::function<Reached(const std::string& host, std::uint16_t port, std::chrono::seconds limit)> reach;
  std::function<std::string(std::uint16_t port)> hung_text;  // what it says of the name that hung
};

const std::vector<Reach> kReaches = {
    {"device probe",
     [](const std::string& host, std::uint16_t port, std::chrono::seconds limit) {
       auto probed = device_probe::probe_icmp_then_tcp(host, {port}, static_cast<std::uint64_t>(limit.count()));
       return Reached{probed.status == "online", probed.message.message};
     },
     // Its answer names the ports alone; the lookup's text is in its line for the port.
     [](std::uint16_t port) { return fmt::format("端口 {} 均无响应", port); }},
    {"monitor's port walk",
     [](const std::string& host, std::uint16_t port, std::chrono::seconds limit) {
       std::promise<net::ConnectResult> walked;
       auto answer = walked.get_future();
       net::async_try_ports(
           Runtime::instance().io(), host, {port}, limit, [](const net::PortAttempt&) { return true; },
           [&walked](std::optional<net::PortAttempt> taken) { walked.set_value(std::move(taken->result)); });
       return of(answer.get());
     },
     [](std::uint16_t) { return kHungText; }},
    {"IPAM scan's connect",
     [](const std::string& host, std::uint16_t port, std::chrono::seconds limit) {
       std::promise<net::ConnectResult> connected;
       auto answer = connected.get_future();
       ipam::connect_past_shortage(Runtime::instance().io(), fmt::format("{}:{}", host, port), limit,
                                   [&connected](net::ConnectResult result) { connected.set_value(std::move(result)); });
       return of(answer.get());
     },
     [](std::uint16_t) { return kHungText; }},
};

// While one name hangs in the resolver, another name is looked up and its host reached at once; the hung one ends
// at its own limit, saying that the name was not looked up in time.
[[noreturn]] void one_hung_name_holds_no_other() {
  test::enter_silent_resolver();
  const std::uint16_t port = listening_port();
  const auto hung_limit = std::chrono::seconds(3);
  for (const auto& way : kReaches) {
    const auto started = Clock::now();
    auto hung = std::async(std::launch::async, [&] { return way.reach(kSilentlyResolvedName, port, hung_limit); });
    // The hung lookup goes first (a single lookup thread would take it first and stay on it).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto second_started = Clock::now();
    const auto reached = way.reach(kLocallyResolvedName, port, std::chrono::seconds(2));
    const auto second_took = Clock::now() - second_started;
    if (!reached.connected) quit_child(1, way.name + ": the second name was not reached: " + reached.text);
    if (second_took > std::chrono::milliseconds(1000)) quit_child(1, way.name + ": the second name waited");
    const auto ended = hung.get();
    const auto hung_took = Clock::now() - started;
    if (ended.connected || ended.text != way.hung_text(port))
      quit_child(1, way.name + ": the hung name ended with " + ended.text);
    if (hung_took < hung_limit - std::chrono::milliseconds(100) || hung_took > hung_limit + std::chrono::seconds(1))
      quit_child(1, way.name + ": the hung name did not end at its limit");
  }
  std::_Exit(0);
}

TEST(HostLookup, OneHungNameHoldsNoOtherNamesLookup) {
  EXPECT_EXIT(one_hung_name_holds_no_other(), ::testing::ExitedWithCode(0), "");
}

// A probe of 64 ports on a name the resolver hangs on: its attempts join one lookup (one query for each address
// type), so the family's other callers are still served, a name the hosts file answers as well as another hung
// name; every attempt ends at its own limit.
[[noreturn]] void many_ports_of_one_hung_name() {
  const int server = test::enter_silent_resolver();
  const std::uint16_t port = listening_port();
  const std::string hung = "many-ports.kalvenor.test";
  std::vector<std::uint16_t> ports;
  for (std::uint16_t p = 1000; p < 1064; ++p) ports.push_back(p);
  const auto started = Clock::now();
  auto probed = std::async(std::launch::async, [&] { return device_probe::probe_icmp_then_tcp(hung, ports, 1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto served = loop_connect(fmt::format("{}:{}", kLocallyResolvedName, port), std::chrono::seconds(1));
  if (served.outcome != net::ConnectOutcome::Connected)
    quit_child(1, "the other caller was not served: " + served.error);
  auto other = net::lookup_host(LookupFamily::ProbesAndMonitors, "another-hung.kalvenor.test", 22, SOCK_STREAM,
                                Clock::now(), std::chrono::milliseconds(0));
  if (other || other.error().kind != "hostLookupTimedOut") quit_child(1, "another hung name was not looked up");
  const auto result = probed.get();
  if (result.status != "offline") quit_child(1, "the probe answered " + result.status);
  // Its attempts run 16 at a time, each to its own limit.
  if (Clock::now() - started > std::chrono::milliseconds(64 / 16 * 1000 + 1500))
    quit_child(1, "the probe's attempts did not end at their limits");
  const auto asked = test::naming(test::queries(server), hung);
  if (asked < 1 || asked > 2) quit_child(1, fmt::format("{} queries for the probed name", asked));
  std::_Exit(0);
}

TEST(HostLookup, AProbeOfManyPortsOnOneHungNameMakesOneLookup) {
  EXPECT_EXIT(many_ports_of_one_hung_name(), ::testing::ExitedWithCode(0), "");
}

// A batch or a monitor's sweep over 12 hung names, all at once, holds no more than one operation's places in its
// family: the family's other callers still get their lookups made (12 more hung names, none refused), and the batch's
// names beyond its places are never asked about, each of its jobs ending at its own limit.
struct Batch {
  std::string name;
  LookupFamily family;
  std::function<void(const std::vector<std::string>& names)> run;  // fails the child unless every job failed
  std::chrono::seconds ends_within;
};

const std::vector<Batch> kBatches = {
    {"probe batch", LookupFamily::ProbesAndMonitors,
     [](const std::vector<std::string>& names) {
       for (const auto& result : device_probe::probe_devices_batch(names, {22}, 2, names.size())) {
         if (result.status != "offline") quit_child(1, result.ip + " answered " + result.status);
       }
     },
     std::chrono::seconds(4)},
    // The periodic callers: each monitor's sweep is one operation, however many devices it probes at once.
    {"device monitor's sweep", LookupFamily::ProbesAndMonitors,
     [](const std::vector<std::string>& names) {
       device_monitor::MonitorConfig config;
       config.probe_timeout = 2;
       config.concurrency = names.size();
       config.clock = test::ManualClock::create();
       auto service = device_monitor::DeviceMonitorService::create(config);
       auto receiver = service->updates()->subscribe();
       std::vector<device_monitor::MonitoredDevice> devices;
       for (const auto& name : names) devices.push_back({name, std::vector<std::uint16_t>{22}, true});
       service->start(devices);
       std::size_t offline = 0;
       for (int wait = 0; wait < 500 && offline < names.size(); ++wait) {
         auto received = receiver->try_receive();
         if (received.kind != device_monitor::UpdateChannel::Received::Kind::Value) {
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
         } else if (received.value->status != "offline") {
           quit_child(1, received.value->ip + " answered " + received.value->status);
         } else {
           ++offline;
         }
       }
       service->stop();
       if (offline != names.size()) quit_child(1, fmt::format("{} devices were swept", offline));
     },
     std::chrono::seconds(5)},
    {"smart monitor's sweep (TCP)", LookupFamily::ProbesAndMonitors,
     [](const std::vector<std::string>& names) {
       auto clock = test::ManualClock::create();
       smart_monitor::SmartMonitorConfig config;
       config.ping_timeout = 2;
       config.concurrency = names.size();
       config.probe_mode = smart_monitor::ProbeMode::Tcp;
       config.clock = clock;
       auto monitor = smart_monitor::create_smart_monitor(config);
       std::vector<ReachTarget> targets;
       for (const auto& name : names) targets.push_back({name, {22}, true});
       monitor->start(targets);
       // The sweep is over once the monitor waits on its clock for the next one.
       const bool swept = clock->wait_for_pending(1, std::chrono::seconds(10));
       monitor->stop();
       if (!swept) quit_child(1, "the sweep did not end");
     },
     std::chrono::seconds(7)},
    // Its jobs connect within the devices' default time-out of 10 s.
    {"SSH batch", LookupFamily::Ssh,
     [](const std::vector<std::string>& names) {
       ssh_executor::BatchDeployRequest request;
       request.ips = names;
       request.username = "u";
       request.password = "p";
       request.command = "show version";
       for (const auto& result : ssh_executor::run_batch_ssh(request, [](const std::string&) {})) {
         if (result.success) quit_child(1, result.ip + " succeeded");
       }
     },
     std::chrono::seconds(12)},
};

[[noreturn]] void a_batch_over_many_hung_names(const Batch& batch) {
  const int server = test::enter_silent_resolver();
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back(fmt::format("batch-{}.kalvenor.test", i));
  const auto started = Clock::now();
  auto ran = std::async(std::launch::async, [&] { batch.run(names); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < net::kPendingLookupsPerFamily - net::kPendingLookupsPerCaller; ++i) {
    auto other = net::lookup_host(batch.family, fmt::format("other-{}.kalvenor.test", i), 22, SOCK_STREAM, Clock::now(),
                                  std::chrono::milliseconds(0));
    if (other || other.error().kind != "hostLookupTimedOut")
      quit_child(1, fmt::format("the other caller's lookup {} was not made: {}", i,
                                other ? std::string("answered") : other.error().message));
  }
  ran.get();
  if (Clock::now() - started > batch.ends_within) quit_child(1, "the batch did not end at its jobs' limit");
  const auto taken = test::queries(server);
  const auto asked =
      std::count_if(names.begin(), names.end(), [&](const auto& name) { return test::naming(taken, name) > 0; });
  if (asked != net::kPendingLookupsPerCaller)
    quit_child(1, fmt::format("{} of the batch's names were asked about", asked));
  std::_Exit(0);
}

TEST(HostLookup, ABatchOverManyHungNamesHoldsOneOperationsPlaces) {
  for (const auto& batch : kBatches) {
    SCOPED_TRACE(batch.name);
    EXPECT_EXIT(a_batch_over_many_hung_names(batch), ::testing::ExitedWithCode(0), "");
  }
}

// With a resolver that answers after 1.5 s, a request keeps its limits over looking names up, connecting and
// waiting for the answer, directly and through each kind of proxy (each peer accepts and never answers): the
// whole request ends at 2.5 s, or at the connect limit of 2 s where the SOCKS handshake is part of connecting.
[[noreturn]] void lookups_count_against_the_request() {
  const int server = test::enter_silent_resolver();
  test::answer_after(server, std::chrono::milliseconds(1500));
  const std::uint16_t port = listening_port();
  struct Row {
    std::string name;
    std::string proxy;  // empty: none
    std::string url;
    std::chrono::milliseconds ends_at;
  };
  const std::vector<Row> rows = {
      {"direct to a named target", "", fmt::format("http://slow-target.kalvenor.test:{}/", port),
       std::chrono::milliseconds(2500)},
      {"through an HTTP proxy named by a host name", fmt::format("http://slow-proxy.kalvenor.test:{}", port),
       "http://127.0.0.1:9/", std::chrono::milliseconds(2500)},
      {"through an HTTP proxy to a named target", fmt::format("http://127.0.0.1:{}", port),
       "http://slow-target-2.kalvenor.test/", std::chrono::milliseconds(2500)},
      {"through a SOCKS5 proxy to a named target", fmt::format("socks5://127.0.0.1:{}", port),
       "http://slow-target-3.kalvenor.test/", std::chrono::milliseconds(2000)},
  };
  for (const auto& row : rows) {
    if (!row.proxy.empty()) ::setenv("http_proxy", row.proxy.c_str(), 1);
    http::Request request;
    request.method = "GET";
    request.url = row.url;
    request.connect_timeout = std::chrono::seconds(2);
    request.total_timeout = std::chrono::milliseconds(2500);
    const auto started = Clock::now();
    auto answer = http::perform(request);
    const auto took = Clock::now() - started;
    ::unsetenv("http_proxy");
    if (answer) quit_child(1, row.name + ": answered");
    if (!answer.error().description.starts_with("Timeout was reached"))
      quit_child(1, row.name + ": " + answer.error().description);
    if (took < row.ends_at - std::chrono::milliseconds(200) || took > row.ends_at + std::chrono::milliseconds(500)) {
      quit_child(1, fmt::format("{}: ended after {} ms", row.name,
                                std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    }
  }
  std::_Exit(0);
}

TEST(HostLookup, ARequestsLookupsCountAgainstItsOneLimit) {
  EXPECT_EXIT(lookups_count_against_the_request(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kalvenor
