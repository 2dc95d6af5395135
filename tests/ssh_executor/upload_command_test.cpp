// upload_file_via_ssh through the Dispatcher against the real OpenSSH server: SCP, SFTP, the automatic fallback
// to SFTP on a server that refuses SCP, failures that keep the file's size, and requests refused before any
// contact.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "ssh_test_support.hpp"
#include "support/device_command_harness.hpp"
#include "sshd_fixture.hpp"
#include "support/credential_vault_writer.hpp"
#include "support/entry_swapper.hpp"
#include "support/kinded_lines.hpp"
#include "support/temp_dir.hpp"

namespace kalvenor::ssh_executor {
namespace {

namespace fs = std::filesystem;
using test::AccountDirectory;
using test::ConnectionCounter;
using test::DeviceCommandTest;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A server like a device that speaks SFTP but has no SCP: every session other than the SFTP subsystem is
// refused.
// A server that speaks SFTP only; `denied` names SFTP requests its SFTP server refuses ("fstat,stat").
test::SshdOptions sftp_only(const fs::path& script_dir, const std::string& denied = {}) {
  const fs::path script = script_dir / "sftp-only";
  const std::string server = "/usr/lib/openssh/sftp-server" + (denied.empty() ? "" : " -P " + denied);
  write_text(script,
             "#!/bin/sh\n"
             "case \"$SSH_ORIGINAL_COMMAND\" in\n"
             "  internal-sftp|*/sftp-server) exec " +
                 server +
                 " ;;\n"
                 "esac\n"
                 "echo 'This service allows sftp connections only.'\n"
                 "exit 1\n");
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  test::SshdOptions options;
  options.force_command = {script.string()};
  return options;
}

// A server that runs SCP and SFTP as usual and writes the process id of each transfer's remote side to the file
// given, so that a test can kill it in the middle of a transfer.
test::SshdOptions telling_its_pid(const fs::path& script_dir, const fs::path& pid_file) {
  const fs::path script = script_dir / "telling-pid";
  write_text(script,
             "#!/bin/sh\n"
             "echo $$ > \"$1\"\n"
             "case \"$SSH_ORIGINAL_COMMAND\" in\n"
             "  internal-sftp|*/sftp-server) exec /usr/lib/openssh/sftp-server ;;\n"
             "esac\n"
             "eval \"exec $SSH_ORIGINAL_COMMAND\"\n");
  test::SshdOptions options;
  options.force_command = {script.string(), pid_file.string()};
  return options;
}

// A small file system of its own, as a device's nearly full flash: it takes `bytes` and no more.
class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes) {
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                fmt::format("size={},mode=0777", bytes).c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const fs::path& path() const { return dir_.path(); }

 private:
  test::TempDir dir_;
  bool mounted_ = false;
  std::string why_;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class UploadCommand : public DeviceCommandTest {
 protected:
  json request(const test::SshdServer& server, const fs::path& local, const std::string& remote,
               std::optional<std::string> mode, std::optional<std::string> password,
               std::optional<int> timeout = std::nullopt) const {
    json ssh = {{"ip", "127.0.0.1"}, {"port", server.port()}, {"username", server.account().username}};
    if (password) ssh["password"] = *password;
    if (timeout) ssh["timeout"] = *timeout;
    json r = {{"sshConfig", ssh}, {"localPath", local.string()}, {"remotePath", remote}};
    if (mode) r["transferMode"] = *mode;
    return r;
  }
  fs::path local_file(const std::string& name, const std::string& content) const {
    const fs::path path = picked_dir() / name;
    write_text(path, content);
    return path;
  }
};

TEST_F(UploadCommand, CopiesByScpSftpOrAutomaticallyToTheTrimmedPath) {
  test::SshdServer server;
  KALVENOR_REQUIRE_SERVER(server);
  AccountDirectory remote(server.account().username);
  sign_in_admin();
  const std::string content =
      "sysname core-1\ninterface Vlanif10\n ip address 10.0.0.1 24\n" + std::string(200000, 'x');
  const fs::path local = local_file("startup.cfg", content);
  const fs::path empty = local_file("empty.cfg", "");

  struct Case {
    std::string label;
    fs::path local;
    std::string remote_as_sent;
    std::string remote_used;
    std::optional<std::string> mode;
    std::string used_mode;
  };
  const std::string dir = remote.path().string();
  const std::vector<Case> cases = {
      {"scp", local, dir + "/by-scp.cfg", dir + "/by-scp.cfg", "scp", "scp"},
      {"sftp", local, dir + "/by-sftp.cfg", dir + "/by-sftp.cfg", "sftp", "sftp"},
      {"auto takes scp first", local, dir + "/by-auto.cfg", dir + "/by-auto.cfg", std::nullopt, "scp"},
      {"blanks around the path", local, "  " + dir + "/with blanks.cfg \t", dir + "/with blanks.cfg", "sftp", "sftp"},
      {"blanks around the path by scp", local, " " + dir + "/it's here.cfg ", dir + "/it's here.cfg", "scp", "scp"},
      {"empty file by scp", empty, dir + "/empty-scp.cfg", dir + "/empty-scp.cfg", "scp", "scp"},
      {"empty file by sftp", empty, dir + "/empty-sftp.cfg", dir + "/empty-sftp.cfg", "sftp", "sftp"},
  };
  for (const Case& c : cases) {
    auto answer = call("upload_file_via_ssh",
                       {{"request", request(server, c.local, c.remote_as_sent, c.mode, server.account().password)}});
    ASSERT_TRUE(answer) << c.label << ": " << answer.error().message;
    const json& r = *answer;
    EXPECT_EQ(r["success"], true) << c.label << ": " << r.dump();
    EXPECT_EQ(r["error"], nullptr) << c.label;
    EXPECT_EQ(r["ip"], "127.0.0.1");
    EXPECT_EQ(r["local_path"], c.local.string());
    EXPECT_EQ(r["remote_path"], c.remote_used) << c.label;
    EXPECT_EQ(r["transfer_mode"], c.used_mode) << c.label;
    EXPECT_EQ(r["bytes"], fs::file_size(c.local)) << c.label;
    EXPECT_TRUE(r["duration_ms"].is_number_unsigned());
    EXPECT_EQ(r["timestamp"].get<std::string>().size(), 19u);
    ASSERT_TRUE(fs::exists(c.remote_used)) << c.label;
    EXPECT_EQ(read_text(c.remote_used), read_text(c.local)) << c.label;
  }
  // Uploads leave no audit entry of their own.
  EXPECT_TRUE(audit("upload").empty());
  EXPECT_TRUE(audit("ssh.execute").empty());
  EXPECT_TRUE(audit("batch.execute").empty());
}

// An upload from a picked folder puts back what an act cut short there left set aside, where the name is free, once
// the copy reached the device; an upload the device refused changes nothing in the folder.
TEST_F(UploadCommand, AnUploadThatSucceededPutsBackWhatWasSetAsideInItsFolder) {
  test::SshdServer server;
  KALVENOR_REQUIRE_SERVER(server);
  AccountDirectory remote(server.account().username);
  sign_in_admin();
  const fs::path local = local_file("startup.cfg", "sysname core-1\n");
  const fs::path aside = picked_dir() / ".kept.cfg.0123456789ab.aside";
  write_text(aside, "set aside");
  const std::string target = (remote.path() / "startup.cfg").string();

  auto refused = call("upload_file_via_ssh", {{"request", request(server, local, target, "sftp", "not-the-password")}});
  EXPECT_TRUE(!refused || (*refused)["success"] == false);
  EXPECT_TRUE(fs::exists(aside));
  EXPECT_FALSE(fs::exists(picked_dir() / "kept.cfg"));

  auto uploaded =
      call("upload_file_via_ssh", {{"request", request(server, local, target, "sftp", server.account().password)}});
  ASSERT_TRUE(uploaded) << uploaded.error().message;
  EXPECT_EQ((*uploaded)["success"], true) << uploaded->dump();
  EXPECT_EQ(read_text(picked_dir() / "kept.cfg"), "set aside");
  EXPECT_FALSE(fs::exists(aside));
}

TEST_F(UploadCommand, AutoFallsBackToSftpWhereScpIsRefused) {
  test::TempDir scripts;
  test::SshdServer server(sftp_only(scripts.path()));
  KALVENOR_REQUIRE_SERVER(server);
  AccountDirectory remote(server.account().username);
  sign_in_admin();
  const fs::path local = local_file("acl.txt", "rule 5 permit source 10.0.0.0 0.0.0.255\n");
  const std::string target = remote.path().string() + "/acl.txt";

  auto by_auto =
      call("upload_file_via_ssh", {{"request", request(server, local, target, "auto", server.account().password)}});
  ASSERT_TRUE(by_auto) << by_auto.error().message;
  EXPECT_EQ((*by_auto)["success"], true) << by_auto->dump();
  EXPECT_EQ((*by_auto)["transfer_mode"], "sftp");
  EXPECT_EQ(read_text(target), read_text(local));

  auto by_scp = call(
      "upload_file_via_ssh",
      {{"request", request(server, local, remote.path().string() + "/scp.txt", "scp", server.account().password)}});
  ASSERT_TRUE(by_scp) << by_scp.error().message;
  EXPECT_EQ((*by_scp)["success"], false);
  EXPECT_EQ((*by_scp)["transfer_mode"], "scp");
  // Refused before a byte of the file went out: none was acknowledged.
  EXPECT_EQ((*by_scp)["bytes"], 0u);
  const std::string scp_target = remote.path().string() + "/scp.txt";
  EXPECT_EQ((*by_scp)["error"], (json{{"text", "Failed to open remote SCP target: " + scp_target},
                                      {"kind", "scpTargetFailed"},
                                      {"params", {{"path", scp_target}}}}));
  EXPECT_FALSE(fs::exists(remote.path() / "scp.txt"));
}

// A server that refuses to tell the size of an open file (no FSTAT) is asked by the file's path; one that answers
// neither question has acknowledged every write, and that count is what the device holds.
TEST_F(UploadCommand, AnSftpServerWithoutFstatStillConfirmsAWholeUpload) {
  sign_in_admin();
  const fs::path local = local_file("image.bin", std::string(300000, 'v'));
  for (const std::string denied : {"fstat", "fstat,stat,lstat"}) {
    SCOPED_TRACE(denied);
    test::TempDir scripts;
    test::SshdServer server(sftp_only(scripts.path(), denied));
    KALVENOR_REQUIRE_SERVER(server);
    AccountDirectory remote(server.account().username);
    const std::string target = remote.path().string() + "/image.bin";
    auto answer =
        call("upload_file_via_ssh", {{"request", request(server, local, target, "sftp", server.account().password)}});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["success"], true) << answer->dump();
    EXPECT_EQ((*answer)["bytes"], fs::file_size(local));
    EXPECT_EQ(read_text(target), read_text(local));
  }
}

// A file of the system's own in place of a picked file (a bind mount): sysfs files claim 4096 bytes, and some fail
// every read ("speed" of the loopback interface) or hold fewer bytes than they claim ("address").
class SystemFileInPlace {
 public:
  SystemFileInPlace(const fs::path& system_file, const fs::path& in_place) : in_place_(in_place) {
    write_text(in_place_, "");
    if (::mount(system_file.c_str(), in_place_.c_str(), nullptr, MS_BIND, nullptr) == 0) {
      mounted_ = true;
    } else {
      why_ = "cannot bind " + system_file.string() + ": " + std::strerror(errno);
    }
  }
  ~SystemFileInPlace() {
    if (mounted_) ::umount2(in_place_.c_str(), MNT_DETACH);
  }
  SystemFileInPlace(const SystemFileInPlace&) = delete;
  SystemFileInPlace& operator=(const SystemFileInPlace&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  fs::path in_place_;
  bool mounted_ = false;
  std::string why_;
};

// A local file whose read fails, or that ends before the size it had when the copy began, fails the copy by either
// method, naming the file as the operator picked it and the cause; the device is not blamed for it.
TEST_F(UploadCommand, ALocalFileThatCannotBeReadWholeSaysSoByName) {
  test::SshdServer server;
  KALVENOR_REQUIRE_SERVER(server);
  AccountDirectory remote(server.account().username);
  sign_in_admin();
  const fs::path unreadable = picked_dir() / "unreadable.bin";
  const fs::path short_file = picked_dir() / "short.bin";
  SystemFileInPlace failing_reads("/sys/class/net/lo/speed", unreadable);
  ASSERT_TRUE(failing_reads.mounted()) << failing_reads.why();
  SystemFileInPlace fewer_bytes("/sys/class/net/lo/address", short_file);
  ASSERT_TRUE(fewer_bytes.mounted()) << fewer_bytes.why();
  ASSERT_EQ(fs::file_size(short_file), 4096u);
  const std::string held = read_text(short_file);
  ASSERT_LT(held.size(), 4096u);

  struct Case {
    fs::path local;
    std::string kind;
    std::string error;
  };
  const std::vector<Case> cases = {
      {unreadable, "localReadFailed", "Failed to read local file " + unreadable.string() + ": 系统错误 EINVAL（22）"},
      {short_file, "localFileShrank",
       fmt::format("Local file {} ended after {} of its 4096 bytes: it changed during the upload", short_file.string(),
                   held.size())},
  };
  for (const auto& c : cases) {
    for (const std::string mode : {"scp", "sftp"}) {
      SCOPED_TRACE(c.kind + " by " + mode);
      const std::string target = remote.path().string() + "/" + mode + ".bin";
      auto answer =
          call("upload_file_via_ssh", {{"request", request(server, c.local, target, mode, server.account().password)}});
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ((*answer)["success"], false);
      EXPECT_EQ((*answer)["error"]["text"], c.error);
      EXPECT_EQ((*answer)["error"]["kind"], c.kind);
    }
  }
}

// A result with its time fields checked and dropped, so the rest compares as a whole.
json without_times(json r) {
  EXPECT_TRUE(r["duration_ms"].is_number_unsigned()) << r.dump();
  EXPECT_EQ(r["timestamp"].get<std::string>().size(), 19u) << r.dump();
  r.erase("duration_ms");
  r.erase("timestamp");
  return r;
}

// The failure of an SCP copy that had begun: SCP confirms nothing before its verdict, so it counts no landed byte,
// and names what the device's SFTP server says the partial file holds.
json scp_copy_failed(const fs::path& target, const json& cause, std::uint64_t total, std::uint64_t held) {
  return test::kinded(
      fmt::format("Failed to copy file to remote path: {} ({}; SCP confirms no byte before the end of "
                  "the file; asked by SFTP, the device holds {} of its {} bytes in the partial file "
                  "left there)",
                  target.string(), cause["text"].get<std::string>(), held, total),
      "uploadScpLeft",
      {{"path", target.string()}, {"total", std::to_string(total)}, {"held", std::to_string(held)}, {"cause", cause}});
}

// The failure of an SFTP copy that had begun: every write the device acknowledged counts.
json sftp_copy_failed(const fs::path& target, const json& cause, std::uint64_t acknowledged, std::uint64_t total) {
  return test::kinded(fmt::format("Failed to copy file to remote path: {} ({}; the device had acknowledged {} of {} "
                                  "bytes, and a partial file is left there)",
                                  target.string(), cause["text"].get<std::string>(), acknowledged, total),
                      "uploadInterrupted",
                      {{"path", target.string()},
                       {"acknowledged", std::to_string(acknowledged)},
                       {"total", std::to_string(total)},
                       {"cause", cause}});
}

// Uploads that fail part way, to a device whose disk fills up and to one whose transfer process is killed: `bytes`
// is only what the device acknowledged (none by SCP, which confirms nothing before its verdict), the text says what
// the device said and, after SCP, what its SFTP server says is left there; a cut transfer ends within the device's
// time-out.
TEST_F(UploadCommand, AFailedUploadCountsOnlyWhatTheDeviceAcknowledgedAndSaysWhatIsLeft) {
  test::TempDir scripts;
  AccountDirectory home(test::ensure_test_account().value_or(test::TestAccount{}).username);
  const fs::path pid_file = home.path() / "remote.pid";
  test::SshdServer server(telling_its_pid(scripts.path(), pid_file));
  KALVENOR_REQUIRE_SERVER(server);
  // A device with 5 MB free, sent a 20 MB image.
  constexpr std::uint64_t kFree = 5 * 1024 * 1024;
  SmallDisk disk(kFree);
  ASSERT_TRUE(disk.mounted()) << disk.why();
  sign_in_admin();
  const fs::path firmware = local_file("firmware.bin", std::string(20 * 1024 * 1024, 'f'));
  // Large enough that the copy is still running when its remote side is killed; sparse, so it costs no disk.
  const fs::path image = picked_dir() / "image.bin";
  write_text(image, "");
  fs::resize_file(image, std::uint64_t{1} << 30);
  constexpr int kTimeoutSeconds = 3;

  // A killed transfer ends as the connection shows it: closed, or a device that took no more data.
  const json closed = test::kinded("the device closed the connection", "uploadDeviceClosed");
  const json stalled = test::kinded(fmt::format("the device took no data for {} s", kTimeoutSeconds),
                                    "uploadDeviceStalled", {{"seconds", std::to_string(kTimeoutSeconds)}});
  const auto cut = [&](const json& said) { return said == stalled ? stalled : closed; };
  const json sftp_full = test::kinded("the device answered \"failure\" (SFTP status 4)", "uploadSftpStatus",
                                      {{"answer", "failure"}, {"status", "4"}});
  const auto scp_full = [](const fs::path& target) {
    const std::string answer = "scp: " + target.string() + ": No space left on device";
    return test::kinded("the device answered \"" + answer + "\"", "uploadDeviceAnswered", {{"answer", answer}});
  };
  // What landed: the file's size on the device after the call, and the result's `bytes` where only the device
  // knows how many of the bytes it wrote it had answered for.
  struct Landed {
    std::uint64_t on_device;
    std::uint64_t bytes;
    json cause;  // the failure's cause as the result gives it
  };
  struct Case {
    std::string mode;
    bool killed;  // the transfer's remote side is killed once 4 MB landed; else the disk fills up
    std::function<json(const fs::path& target, std::uint64_t total, const Landed&)> error;
    std::function<std::uint64_t(const Landed&)> bytes;
  };
  const auto none = [](const Landed&) { return std::uint64_t{0}; };
  const auto all_free = [&](const Landed&) { return kFree; };
  const std::vector<Case> cases = {
      {"scp", false,
       [&](const fs::path& t, std::uint64_t total, const Landed&) {
         return scp_copy_failed(t, scp_full(t), total, kFree);
       },
       none},
      {"sftp", false,
       [&](const fs::path& t, std::uint64_t total, const Landed&) {
         return sftp_copy_failed(t, sftp_full, kFree, total);
       },
       all_free},
      // By auto the SFTP attempt, the last to write the file, gives `bytes`.
      {"auto", false,
       [&](const fs::path& t, std::uint64_t total, const Landed&) {
         const json by_scp = scp_copy_failed(t, scp_full(t), total, kFree);
         const json by_sftp = sftp_copy_failed(t, sftp_full, kFree, total);
         return test::kinded(fmt::format("SCP failed: {}; SFTP failed: {}", by_scp["text"].get<std::string>(),
                                         by_sftp["text"].get<std::string>()),
                             "uploadBothFailed", {{"scp", by_scp}, {"sftp", by_sftp}});
       },
       all_free},
      {"scp", true,
       [&](const fs::path& t, std::uint64_t total, const Landed& landed) {
         return scp_copy_failed(t, cut(landed.cause), total, landed.on_device);
       },
       none},
      {"sftp", true,
       [&](const fs::path& t, std::uint64_t total, const Landed& landed) {
         return sftp_copy_failed(t, cut(landed.cause), landed.bytes, total);
       },
       [](const Landed& landed) { return landed.bytes; }},
  };
  for (const Case& c : cases) {
    const std::string label = c.mode + (c.killed ? " killed" : " full disk");
    const fs::path target = c.killed ? home.path() / (c.mode + "-cut.bin") : disk.path() / (c.mode + ".bin");
    const fs::path& local = c.killed ? image : firmware;
    if (!c.killed) {
      // The device already holds a file of that name.
      write_text(target, "previous image\n");
      fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    }
    fs::remove(pid_file);
    std::atomic<bool> killed = false;
    std::thread killer([&] {
      for (int i = 0; c.killed && i < 10000 && !killed; ++i) {
        std::error_code ec;
        if (fs::exists(pid_file, ec) && fs::file_size(target, ec) >= 4u * 1024 * 1024 && !ec) {
          const pid_t pid = static_cast<pid_t>(std::stol(read_text(pid_file)));
          killed = ::kill(pid, SIGKILL) == 0;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const auto started = std::chrono::steady_clock::now();
    auto answer = call(
        "upload_file_via_ssh",
        {{"request", request(server, local, target.string(), c.mode, server.account().password, kTimeoutSeconds)}});
    const auto took = std::chrono::steady_clock::now() - started;
    killer.join();
    ASSERT_EQ(killed.load(), c.killed) << label << ": the remote side was not killed mid-transfer";
    ASSERT_TRUE(answer) << label << ": " << answer.error().message;
    const json r = without_times(*answer);
    const std::uint64_t total = fs::file_size(local);
    const Landed landed{
        fs::file_size(target), r["bytes"].is_number_unsigned() ? r["bytes"].get<std::uint64_t>() : 0,
        r["error"].is_object() ? r["error"].value("causes", json::object()).value("cause", json()) : json()};
    const json expected = {{"ip", "127.0.0.1"},
                           {"success", false},
                           {"local_path", local.string()},
                           {"remote_path", target.string()},
                           {"transfer_mode", c.mode},
                           {"bytes", c.bytes(landed)},
                           {"error", c.error(target, total, landed)}};
    EXPECT_EQ(r, expected) << label << "\n" << r.dump(2) << "\n" << expected.dump(2);
    if (c.killed) {
      // Acknowledged bytes landed; the device may hold a write it had not yet answered for.
      EXPECT_GT(landed.on_device, 0u) << label;
      EXPECT_LE(landed.bytes, landed.on_device) << label;
      EXPECT_LT(landed.on_device, total) << label;
      // A stalled transfer gives up after the device's time-out, once; the closing steps add only moments.
      EXPECT_LT(took, std::chrono::seconds(4 * kTimeoutSeconds)) << label;
    } else {
      EXPECT_EQ(landed.on_device, kFree) << label;
    }
    fs::remove(target);
  }
}

TEST_F(UploadCommand, FailedAttemptsReportTheRequestedModeAndNoAcknowledgedByte) {
  test::SshdServer server;
  KALVENOR_REQUIRE_SERVER(server);
  sign_in_admin();
  const fs::path local = local_file("banner.txt", "authorised access only\n");
  const std::string refused_text = "Password authentication failed for 127.0.0.1";
  const json refused = {{"text", refused_text}, {"kind", "sshPasswordFailed"}, {"params", {{"address", "127.0.0.1"}}}};
  struct Case {
    std::optional<std::string> mode;
    std::string requested;
    json error;
  };
  // Each attempt's failure rides in its place with its own kind, so the page words it in its language.
  const std::vector<Case> cases = {
      {std::nullopt, "auto",
       test::kinded(fmt::format("SCP failed: {}; SFTP failed: {}", refused_text, refused_text), "uploadBothFailed",
                    {{"scp", refused}, {"sftp", refused}})},
      {"scp", "scp", refused},
      {"sftp", "sftp", refused},
  };
  for (const Case& c : cases) {
    auto answer =
        call("upload_file_via_ssh", {{"request", request(server, local, "/tmp/banner.txt", c.mode, "wrong-password")}});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["success"], false);
    EXPECT_EQ((*answer)["transfer_mode"], c.requested);
    EXPECT_EQ((*answer)["error"], c.error);
    EXPECT_EQ((*answer)["bytes"], 0u);
  }
}

TEST_F(UploadCommand, TheLoginSecretComesFromTheVaultForANamedDevice) {
  test::SshdServer server;
  KALVENOR_REQUIRE_SERVER(server);
  AccountDirectory remote(server.account().username);
  test::CredentialVaultWriter vault(data_dir());
  const std::string target = test::ssh_target(fmt::format("127.0.0.1:{}", server.port()), server.account().username);
  const json connection = {
      {"host", "127.0.0.1"},
      {"port", server.port()},
      {"username", server.account().username},
      {"authMethod", "password"},
      {"password", test::ready_reference(vault.add_secret("ssh_password", target, server.account().password))}};
  test::write_device_store(data_dir(), json::array({{{"id", "sw-9"}, {"name", "sw-9"}, {"sshConfig", connection}}}));
  sign_in_admin();
  const fs::path local = local_file("motd.txt", "welcome\n");
  const std::string remote_file = remote.path().string() + "/motd.txt";

  auto answer = call("upload_file_via_ssh",
                     {{"request", request(server, local, remote_file, "sftp", std::nullopt)}, {"deviceId", "sw-9"}});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["success"], true) << answer->dump();
  EXPECT_EQ(read_text(remote_file), "welcome\n");

  // Without the device id nothing is filled: the request has no secret of its own.
  auto anonymous =
      call("upload_file_via_ssh", {{"request", request(server, local, remote_file, "sftp", std::nullopt)}});
  ASSERT_TRUE(anonymous) << anonymous.error().message;
  EXPECT_EQ((*anonymous)["error"], (json{{"text", "No authentication method provided"},
                                         {"kind", "sshNoAuthentication"},
                                         {"params", json::object()}}));
}

TEST_F(UploadCommand, UnusableRequestsAreRefusedBeforeAnyContact) {
  ConnectionCounter device;
  sign_in_admin();
  const fs::path local = local_file("ok.txt", "x");
  fs::create_directory(picked_dir() / "folder");
  fs::create_directory_symlink(data_dir(), picked_dir() / "data");
  fs::create_hard_link(data_dir() / "commercial.db", picked_dir() / "users.db");
  const test::TempDir unpicked;
  write_text(unpicked.path() / "ok.txt", "x");
  struct Case {
    fs::path local;
    std::string remote;
    std::string error;
  };
  const std::vector<Case> cases = {
      {local, "   ", "Remote path cannot be empty"},
      {local, "/tmp/", "Remote path must include a file name"},
      {local, "/tmp/..", "Remote path must include a valid file name"},
      {local, "/tmp/a\nb.cfg", "Remote path contains invalid characters"},
      {picked_dir() / "folder", "/tmp/x.cfg", "读取文件 " + (picked_dir() / "folder").string() + " 失败：不是普通文件"},
      // Cut at the NUL, the path would name the readable ok.txt.
      {local.string() + std::string("\0.bak", 5), "/tmp/x.cfg", "Local path contains a NUL byte"},
      {"ok.txt", "/tmp/x.cfg", "Local path must be an absolute path: ok.txt"},
      {picked_dir() / "missing.cfg", "/tmp/x.cfg",
       "读取文件 " + (picked_dir() / "missing.cfg").string() + " 失败：文件或目录不存在"},
      // Only what the operator picked, and never a file of the data directory, named or reached through a link.
      {unpicked.path() / "ok.txt", "/tmp/x.cfg", "不允许访问该路径: " + (unpicked.path() / "ok.txt").string()},
      {data_dir() / "commercial.db", "/tmp/x.cfg", "不允许访问该路径: " + (data_dir() / "commercial.db").string()},
      {picked_dir() / "data" / "commercial.db", "/tmp/x.cfg",
       "不允许访问该路径: " + (picked_dir() / "data" / "commercial.db").string()},
      // A hard link is the file it links, whatever folder its name is in.
      {picked_dir() / "users.db", "/tmp/x.cfg", "不允许访问该路径: " + (picked_dir() / "users.db").string()},
  };
  for (const Case& c : cases) {
    const json ssh = {{"ip", "127.0.0.1"}, {"port", device.port()}, {"username", "admin"}, {"password", "p"}};
    auto answer = call("upload_file_via_ssh",
                       {{"request", {{"sshConfig", ssh}, {"localPath", c.local.string()}, {"remotePath", c.remote}}}});
    ASSERT_FALSE(answer) << c.local << " " << c.remote;
    EXPECT_EQ(answer.error().message, c.error);
  }
  EXPECT_EQ(device.accepted(), 0);
}

// A folder below the picked one swapped for a link to a folder outside and back, as fast as it can be, while a file in
// it is uploaded: what reaches the device is the file that was decided on and opened, never what the link leads to.
TEST_F(UploadCommand, AFolderSwappedForALinkNeverUploadsAFileOutside) {
  test::SshdServer server;
  KALVENOR_REQUIRE_SERVER(server);
  AccountDirectory remote(server.account().username);
  sign_in_admin();
  fs::create_directories(picked_dir() / "sub");
  write_text(picked_dir() / "sub" / "startup.cfg", "inside");
  test::TempDir core;
  write_text(core.path() / "startup.cfg", "CORE-SECRET");
  fs::create_directory_symlink(core.path(), picked_dir() / "swap");

  test::EntrySwapper swapper(picked_dir() / "sub", picked_dir() / "swap");
  long escapes = 0;
  long uploaded = 0;
  // Four seconds of swapping, longer (within a bound) until one upload got through on a loaded machine.
  const auto started = std::chrono::steady_clock::now();
  const auto going = [&] {
    const auto took = std::chrono::steady_clock::now() - started;
    return took < std::chrono::seconds(4) || (uploaded == 0 && took < std::chrono::seconds(30));
  };
  for (int round = 0; round < 400 && going(); ++round) {
    const std::string target = fmt::format("{}/r{}.cfg", remote.path().string(), round);
    auto answer =
        call("upload_file_via_ssh", {{"request", request(server, picked_dir() / "sub" / "startup.cfg", target,
                                                         round % 2 == 0 ? "scp" : "sftp", server.account().password)}});
    if (!answer || (*answer)["success"] != true) continue;
    const std::string sent = read_text(target);
    if (has(sent, "CORE-SECRET")) ++escapes;
    if (sent == "inside") ++uploaded;
  }
  swapper.stop();
  EXPECT_EQ(escapes, 0);
  EXPECT_GT(swapper.swaps(), 100);
  EXPECT_GT(uploaded, 0);
}

}  // namespace
}  // namespace kalvenor::ssh_executor
