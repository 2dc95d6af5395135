// Walk speed of our SNMP client beside net-snmp's snmpwalk (GETNEXT, as ours walks) and snmpbulkwalk, on the
// same loopback snmpd, in one run. The walked subtree is a table of fixed size that the bench's own agent serves
// (200 rows of 5 columns under the net-snmp playpen arc), so every walk reads the same 1,000 values. Rounds
// alternate the sides, rotating which goes first; each line prints min / median / max ms per walk and the ratio
// of its median to snmpwalk's (below 1.0: ours is faster), with the load average before and after.
//
//   build/bench/bench_snmp_walk [rounds]
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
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

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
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
  return 0;
}
