// Walk speed of our SNMP client against net-snmp's snmpwalk and snmpbulkwalk, on the same loopback snmpd,
// in one run. Prints milliseconds per walk and the ratio to snmpwalk (below 1.0: ours is faster).
//
//   build/bench/bench_snmp_walk [iterations]
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "peers/snmpd/snmpd_peer.hpp"
#include "snmp_collector/snmp_collector.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

using namespace kalvenor;
using namespace kalvenor::snmp_collector;
using Clock = std::chrono::steady_clock;

struct Figure {
  double ms_per_walk = 0;
  std::size_t rows = 0;
};

// Runs a net-snmp tool with its state and configuration in `home`, so /var/lib/snmp is never touched.
Figure run_tool(const std::string& tool, const std::vector<std::string>& args, const test::TempDir& home, int iterations) {
  const std::string out_file = (home.path() / "walk.out").string();
  std::vector<std::string> env_text = {"SNMP_PERSISTENT_DIR=" + home.path().string(),
                                       "SNMPCONFPATH=" + home.path().string(), "MIBS=",
                                       "MIBDIRS=" + home.path().string()};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {tool};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  Figure figure;
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
      fmt::print(stderr, "cannot start {}\n", tool);
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  figure.ms_per_walk = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / iterations;
  std::ifstream in(out_file);
  std::string line;
  while (std::getline(in, line)) ++figure.rows;
  return figure;
}

Figure run_ours(const SnmpConfig& config, const Oid& subtree, int iterations, bool include_session) {
  Figure figure;
  auto session = create_session(config);
  if (!session) {
    fmt::print(stderr, "session: {}\n", session.error().message);
    std::exit(1);
  }
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) {
    if (include_session) {
      session = create_session(config);
      if (!session) std::exit(1);
    }
    auto rows = walk_table(*session, subtree, 1000000);
    if (!rows) {
      fmt::print(stderr, "walk: {}\n", rows.error().message);
      std::exit(1);
    }
    figure.rows = rows->size();
  }
  figure.ms_per_walk = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / iterations;
  return figure;
}

void compare(const std::string& title, const SnmpConfig& config, const std::vector<std::string>& tool_auth,
             const std::string& subtree_text, const Oid& subtree, int iterations, const test::TempDir& home,
             std::uint16_t port) {
  const std::string target = fmt::format("127.0.0.1:{}", port);
  std::vector<std::string> args = tool_auth;
  args.insert(args.end(), {"-On", "-Oq", "-r", "0", "-t", "5", target, subtree_text});
  // snmpwalk pays a process start and a session set-up per walk; ours is measured both ways.
  const Figure ours_warm = run_ours(config, subtree, iterations, false);
  const Figure ours_cold = run_ours(config, subtree, iterations, true);
  const Figure walk = run_tool("/usr/bin/snmpwalk", args, home, iterations);
  const Figure bulk = run_tool("/usr/bin/snmpbulkwalk", args, home, iterations);
  fmt::print("{} ({} iterations)\n", title, iterations);
  fmt::print("  ours, open session      {:9.3f} ms/walk  {:6} rows\n", ours_warm.ms_per_walk, ours_warm.rows);
  fmt::print("  ours, session per walk  {:9.3f} ms/walk  {:6} rows\n", ours_cold.ms_per_walk, ours_cold.rows);
  fmt::print("  snmpwalk (GETNEXT)      {:9.3f} ms/walk  {:6} rows\n", walk.ms_per_walk, walk.rows);
  fmt::print("  snmpbulkwalk (GETBULK)  {:9.3f} ms/walk  {:6} rows\n", bulk.ms_per_walk, bulk.rows);
  fmt::print("  ratio ours/snmpwalk: {:.3f} (open session), {:.3f} (session per walk)\n\n",
             ours_warm.ms_per_walk / walk.ms_per_walk, ours_cold.ms_per_walk / walk.ms_per_walk);
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  auto peer = test::SnmpdPeer::start();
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
  const std::vector<std::string> v3_args = {"-v3", "-l", "authPriv", "-u", "kal-sha256-aes192", "-a", "SHA-256", "-A",
                                            test::SnmpdPeer::kAuthPassword, "-x", "AES192", "-X",
                                            test::SnmpdPeer::kPrivPassword};

  const Oid if_table = {1, 3, 6, 1, 2, 1, 2, 2};
  const Oid mib2 = {1, 3, 6, 1, 2, 1};
  compare("ifTable, SNMPv2c", v2c, v2c_args, "1.3.6.1.2.1.2.2", if_table, iterations, home, peer->port());
  compare("ifTable, SNMPv3 authPriv SHA-256/AES-192", v3, v3_args, "1.3.6.1.2.1.2.2", if_table, iterations, home,
          peer->port());
  compare("all of MIB-2, SNMPv2c", v2c, v2c_args, "1.3.6.1.2.1", mib2, std::max(1, iterations / 10), home, peer->port());
  return 0;
}
