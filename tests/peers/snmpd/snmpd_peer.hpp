// A real Debian snmpd for the tests: started on 127.0.0.1 with a random UDP port and a configuration of its
// own (communities, views, one SNMPv3 user per security level and protocol pair), its persistent state in a
// temporary directory, and stopped when the peer is destroyed. It never reads the system's snmpd
// configuration nor writes under /var/lib/snmp.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kalvenor::test {

struct SnmpdUser {
  std::string name;
  std::string security_level;  // as the request record spells it
  std::string auth_protocol;   // request names: md5, sha1, ... (empty for noAuthNoPriv)
  std::string priv_protocol;   // des, aes128, aes192, aes256 (empty without privacy)
};

class SnmpdPeer {
 public:
  static constexpr const char* kCommunity = "kal-public";
  static constexpr const char* kSystemOnlyCommunity = "kal-system-only";   // sees only the system group
  static constexpr const char* kNoHostResourcesCommunity = "kal-no-host";  // no HOST-RESOURCES-MIB
  static constexpr const char* kAuthPassword = "kalvenor-auth-pass";
  static constexpr const char* kPrivPassword = "kalvenor-priv-pass";
  // A large chassis: a community that sees the system group and the interface table only, as further
  // configuration for start() with served interface rows.
  static constexpr const char* kChassisCommunity = "kal-chassis";
  static constexpr const char* kChassisConfiguration =
      "view chassis included .1.3.6.1.2.1.1\nview chassis included .1.3.6.1.2.1.2\n"
      "rocommunity kal-chassis 127.0.0.1 -V chassis\n";
  // Processor loads the agent serves (the real ones appear only after a minute of sampling).
  static constexpr int kProcessorLoads[3] = {10, 20, 60};

  // Every SNMPv3 user of the configuration.
  static const std::vector<SnmpdUser>& users();

  // Starts the agent and waits until it answers; aborts the test program with a message when it cannot.
  // `extra_configuration`: further snmpd.conf lines, after the peer's own. `interface_rows` > 0: the interface
  // table is that many rows served by a pass_persist script instead of the machine's interfaces (ifIndex 1 to
  // N, see interface_row), as a large chassis has them.
  static std::unique_ptr<SnmpdPeer> start(const std::string& extra_configuration = {}, int interface_rows = 0);

  // A served interface row: its description, whether it is down (every fourth), its octet counters.
  struct InterfaceRow {
    std::string description;
    bool down;
    std::uint64_t in_octets;
    std::uint64_t out_octets;
  };
  static InterfaceRow interface_row(int index);
  ~SnmpdPeer();

  std::uint16_t port() const { return port_; }
  std::string log() const;

  // Stops the agent and starts it again on the same port and configuration, as a device reboots: with its
  // persistent state it comes back as the same engine one boot later; without, as a new engine. Aborts the test
  // program when it does not come back.
  void restart(bool keep_state);

 private:
  SnmpdPeer() = default;
  bool launch(std::uint16_t port, const std::string& extra_configuration, int interface_rows);
  void stop();

  TempDir dir_;
  std::string extra_configuration_;
  int interface_rows_ = 0;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace kalvenor::test
