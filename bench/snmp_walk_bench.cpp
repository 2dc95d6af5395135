// Walk speed of our SNMP client beside net-snmp's snmpwalk (GETNEXT, as ours walks) and snmpbulkwalk, on the
// same loopback snmpd, in one run. The walked subtree is a table of fixed size that the bench's own agent serves
// (200 rows of 5 columns under the net-snmp playpen arc), so every walk reads the same 1,000 values. Rounds
// alternate the sides, rotating which goes first; each line prints min / median / max ms per walk and the ratio
// of its median to snmpwalk's (below 1.0: ours is faster), with the load average before and after.
//
//
// Then a chassis of 10,000 interfaces (the test peer's served ifTable: descriptions, states and octet counters,
// 50,000 values): both collections through the real functions beside snmpbulkwalk and snmpwalk of the same
// ifTable on the same agent, rounds alternating likewise.
//
//   build/bench/bench_snmp_walk [rounds] [chassis rounds]
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "peers/snmpd/snmpd_peer.hpp"
#include "snmp_collector/snmp_collector.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

using namespace kalvenor;
using namespace kalvenor::snmp_collector;

constexpr const char* kProgram = "bench_snmp_walk";
constexpr const char* kTableText = "1.3.6.1.4.1.8072.9999.9999.1";
const Oid kTable = {1, 3, 6, 1, 4, 1, 8072, 9999, 9999, 1};
constexpr int kRows = 200;
constexpr int kColumns = 5;
constexpr std::size_t kValues = kRows * kColumns;

// The fixed table: an index, a name, a counter, a status and a description per row.
std::string fixed_table() {
  std::string conf;
  for (int row = 1; row <= kRows; ++row) {
    const std::string entry = fmt::format(".{}.1", kTableText);
    conf += fmt::format("override {}.1.{} integer {}\n", entry, row, row);
    conf += fmt::format("override {}.2.{} octet_str GigabitEthernet0/{}\n", entry, row, row);
    conf += fmt::format("override {}.3.{} counter {}\n", entry, row, row * 104729);
    conf += fmt::format("override {}.4.{} integer {}\n", entry, row, 1 + row % 2);
    conf += fmt::format("override {}.5.{} octet_str uplink-to-core-{:03}\n", entry, row, row);
  }
  return conf;
}

// One walk by a net-snmp tool, its state and configuration in `home` so /var/lib/snmp is never touched;
// answers the rows it printed.
std::size_t tool_walk(const std::string& tool, const std::vector<std::string>& args, const test::TempDir& home) {
  const std::string out_file = (home.path() / "walk.out").string();
  std::vector<std::string> env_text = {"SNMP_PERSISTENT_DIR=" + home.path().string(),
                                       "SNMPCONFPATH=" + home.path().string(),
                                       "MIBS=", "MIBDIRS=" + home.path().string()};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {tool};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    std::exit(bench::fail_with(kProgram, "cannot start " + tool));
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(bench::fail_with(kProgram, tool + " failed"));
  std::ifstream in(out_file);
  std::size_t rows = 0;
  for (std::string line; std::getline(in, line);) ++rows;
  return rows;
}

std::size_t our_walk(SnmpSession& session) {
  auto rows = walk_table(session, kTable, 1000000);
  if (!rows) std::exit(bench::fail_with(kProgram, "walk: " + rows.error().message));
  return rows->rows.size();
}

SnmpSession open_session(const SnmpConfig& config) {
  auto session = create_session(config);
  if (!session) std::exit(bench::fail_with(kProgram, "session: " + session.error().message));
  return std::move(*session);
}

struct Side {
  std::string name;
  std::function<std::size_t()> walk;
  std::vector<double> ms;
};

void compare(const std::string& title, const SnmpConfig& config, const std::vector<std::string>& tool_auth, int rounds,
             const test::TempDir& home, std::uint16_t port) {
  std::vector<std::string> args = tool_auth;
  args.insert(args.end(), {"-On", "-Oq", "-r", "0", "-t", "5", fmt::format("127.0.0.1:{}", port), kTableText});
  SnmpSession open = open_session(config);
  // snmpwalk pays a process start and a session set-up per walk; ours is measured both ways.
  std::vector<Side> sides = {
      {"snmpwalk (GETNEXT)", [&] { return tool_walk("/usr/bin/snmpwalk", args, home); }, {}},
      {"snmpbulkwalk (GETBULK)", [&] { return tool_walk("/usr/bin/snmpbulkwalk", args, home); }, {}},
      {"ours, open session", [&] { return our_walk(open); }, {}},
      {"ours, session per walk",
       [&] {
         SnmpSession fresh = open_session(config);
         return our_walk(fresh);
       },
       {}},
  };
  const std::string load_before = bench::load_average();
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t turn = 0; turn < sides.size(); ++turn) {
      Side& side = sides[(turn + static_cast<std::size_t>(round)) % sides.size()];
      std::size_t rows = 0;
      side.ms.push_back(bench::seconds([&] { rows = side.walk(); }) * 1000.0);
      if (rows != kValues) {
        std::exit(bench::fail_with(kProgram, fmt::format("{} read {} values, not {}", side.name, rows, kValues)));
      }
    }
  }
  fmt::print("{}: {} values a walk, {} rounds alternating, ms a walk\n", title, kValues, rounds);
  const double reference = bench::spread(sides.front().ms).median;
  for (const auto& side : sides) {
    const auto s = bench::spread(side.ms);
    bench::print_spread(side.name, s, " ms", fmt::format("  {:5.2f}x snmpwalk", s.median / reference), 24);
  }
  fmt::print("  load average before {}, after {}\n\n", load_before, bench::load_average());
}

// CPU seconds (user and system) of a process, from /proc; 0 when it is gone.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text;
  std::getline(in, text);
  const auto after_name = text.rfind(')');
  if (after_name == std::string::npos) return 0;
  std::istringstream fields(text.substr(after_name + 2));
  std::string field;
  double ticks = 0;
  // Fields 3 to 15: utime and stime are the 14th and 15th.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The agent's CPU seconds so far: the snmpd this bench started and the table script it runs.
double agent_cpu_seconds() {
  const auto parent_of = [](const std::filesystem::path& stat) {
    std::ifstream in(stat);
    std::string text;
    std::getline(in, text);
    const auto after_name = text.rfind(')');
    if (after_name == std::string::npos) return std::pair<std::string, pid_t>();
    const auto open = text.find('(');
    std::istringstream rest(text.substr(after_name + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    return std::pair(text.substr(open + 1, after_name - open - 1), parent);
  };
  double seconds = 0;
  std::vector<pid_t> agents;
  std::vector<std::pair<pid_t, pid_t>> others;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto [command, parent] = parent_of(entry.path() / "stat");
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (command == "snmpd" && parent == ::getpid())
      agents.push_back(pid);
    else
      others.emplace_back(pid, parent);
  }
  for (pid_t agent : agents) {
    seconds += process_cpu_seconds(agent);
    for (const auto& [pid, parent] : others) {
      if (parent == agent) seconds += process_cpu_seconds(pid);
    }
  }
  return seconds;
}

// The large chassis: every side reads the same 10,000 rows of 5 columns.
void compare_chassis(int rounds, const test::TempDir& home) {
  constexpr int kChassisRows = 10000;
  constexpr std::size_t kChassisValues = 5 * kChassisRows;
  auto peer = test::SnmpdPeer::start(test::SnmpdPeer::kChassisConfiguration, kChassisRows);
  SnmpConfig config;
  config.version = "v2c";
  config.host = "127.0.0.1";
  config.port = peer->port();
  config.community = test::SnmpdPeer::kChassisCommunity;
  const std::vector<std::string> args = {"-v2c",
                                         "-c",
                                         test::SnmpdPeer::kChassisCommunity,
                                         "-On",
                                         "-Oq",
                                         "-r",
                                         "0",
                                         "-t",
                                         "5",
                                         fmt::format("127.0.0.1:{}", peer->port()),
                                         ".1.3.6.1.2.1.2.2"};
  // A collection counts its interfaces; it must have read them all, with nothing said missing.
  const auto counted = [](const auto& response, const std::string& name) {
    if (!response) std::exit(bench::fail_with(kProgram, name + ": " + response.error().message));
    if (!response->errors.empty()) std::exit(bench::fail_with(kProgram, name + ": " + response->errors[0].message));
    return response->interfaces.size() * 5;
  };
  std::vector<Side> sides = {
      {"snmpbulkwalk (GETBULK)", [&] { return tool_walk("/usr/bin/snmpbulkwalk", args, home); }, {}},
      {"snmpwalk (GETNEXT)", [&] { return tool_walk("/usr/bin/snmpwalk", args, home); }, {}},
      {"collect_snmp_device", [&] { return counted(collect_snmp(config), "device"); }, {}},
      {"collect_snmp_topology_interfaces", [&] { return counted(collect_snmp_interfaces(config), "topology"); }, {}},
  };
  // Where the time goes: the agent's CPU seconds (snmpd and its table script) during each side's reads.
  std::vector<std::vector<double>> agent_ms(sides.size());
  const std::string load_before = bench::load_average();
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t turn = 0; turn < sides.size(); ++turn) {
      const std::size_t at = (turn + static_cast<std::size_t>(round)) % sides.size();
      Side& side = sides[at];
      std::size_t values = 0;
      const double agent_before = agent_cpu_seconds();
      side.ms.push_back(bench::seconds([&] { values = side.walk(); }) * 1000.0);
      agent_ms[at].push_back((agent_cpu_seconds() - agent_before) * 1000.0);
      // The tools print whatever the agent serves under ifTable beyond the five served columns.
      if (values < kChassisValues) {
        std::exit(
            bench::fail_with(kProgram, fmt::format("{} read {} values, not {}", side.name, values, kChassisValues)));
      }
    }
  }
  fmt::print("chassis of {} interfaces, SNMPv2c: {} values a read, {} rounds alternating, ms a read\n", kChassisRows,
             kChassisValues, rounds);
  const double reference = bench::spread(sides.front().ms).median;
  for (std::size_t at = 0; at < sides.size(); ++at) {
    const auto s = bench::spread(sides[at].ms);
    bench::print_spread(sides[at].name, s, " ms",
                        fmt::format("  {:5.2f}x snmpbulkwalk; agent CPU median {:8.2f} ms", s.median / reference,
                                    bench::spread(agent_ms[at]).median),
                        32);
  }
  fmt::print("  load average before {}, after {}\n\n", load_before, bench::load_average());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const int chassis_rounds = argc > 2 ? std::max(0, std::atoi(argv[2])) : 5;
  auto peer = test::SnmpdPeer::start(fixed_table());
  test::TempDir home;

  SnmpConfig v2c;
  v2c.version = "v2c";
  v2c.host = "127.0.0.1";
  v2c.port = peer->port();
  v2c.community = test::SnmpdPeer::kCommunity;

  SnmpConfig v3 = v2c;
  v3.version = "v3";
  v3.community.reset();
  v3.username = "kal-sha256-aes192";
  v3.security_level = "authPriv";
  v3.auth_protocol = "sha256";
  v3.auth_password = test::SnmpdPeer::kAuthPassword;
  v3.priv_protocol = "aes192";
  v3.priv_password = test::SnmpdPeer::kPrivPassword;
  const std::vector<std::string> v2c_args = {"-v2c", "-c", test::SnmpdPeer::kCommunity};
  const std::vector<std::string> v3_args = {"-v3",
                                            "-l",
                                            "authPriv",
                                            "-u",
                                            "kal-sha256-aes192",
                                            "-a",
                                            "SHA-256",
                                            "-A",
                                            test::SnmpdPeer::kAuthPassword,
                                            "-x",
                                            "AES192",
                                            "-X",
                                            test::SnmpdPeer::kPrivPassword};

  compare("fixed table, SNMPv2c", v2c, v2c_args, rounds, home, peer->port());
  compare("fixed table, SNMPv3 authPriv SHA-256/AES-192", v3, v3_args, rounds, home, peer->port());
  if (chassis_rounds > 0) compare_chassis(chassis_rounds, home);
  return 0;
}
