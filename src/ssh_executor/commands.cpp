// Every device command runs in one order: the dispatcher reads the arguments, the permission is checked, the
// audit entry is written before any device is contacted (a failed write does not stop the command), and then
// one blocking-pool job fills the secrets the request lacks from the credential vault and does the work.
#include "ssh_executor/commands.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "commercial/commercial.hpp"
#include "device_credentials/device_credentials.hpp"
#include "platform/crypto.hpp"
#include "platform/runtime.hpp"
#include "ssh_executor/batch_ssh.hpp"
#include "ssh_executor/file_upload.hpp"
#include "ssh_executor/ssh_executor.hpp"

namespace kalvenor::ssh_executor {

namespace {

// Runs `job` (answering a Result) on the blocking pool and waits for it; a job that throws answers an error.
template <class Job>
auto run_job(Job job) -> std::invoke_result_t<Job&> {
  auto future = Runtime::instance().run_blocking(std::move(job));
  try {
    return future.get();
  } catch (const std::exception& e) {
    return fail(fmt::format("blocking job failed: {}", e.what()));
  } catch (...) {
    return fail("blocking job failed");
  }
}

std::optional<std::int64_t> port_of(const std::optional<std::uint16_t>& port) {
  if (!port) return std::nullopt;
  return *port;
}

void scrub(std::optional<std::string>& secret) {
  if (secret) crypto::secure_zero(*secret);
}

// The job's copies of the login secrets are wiped when the job ends.
struct ScrubSecrets {
  std::optional<std::string>& password;
  std::optional<std::string>& private_key;
  std::optional<std::string>* enable_password = nullptr;
  ~ScrubSecrets() {
    scrub(password);
    scrub(private_key);
    if (enable_password) scrub(*enable_password);
  }
};

Result<SshResult> execute_single_ssh(SshConfig config, std::optional<std::string> device_id,
                                     std::optional<bool> use_device_enable_password) {
  if (auto session = commercial::require_permission("ssh.execute"); !session) {
    return std::unexpected(session.error());
  }
  (void)commercial::record_audit("system", "ssh.execute", "device", {{"host", config.ip}});
  const bool with_enable = use_device_enable_password.value_or(false);
  return run_job([config = std::move(config), device_id = std::move(device_id), with_enable]() mutable
                 -> Result<SshResult> {
    ScrubSecrets scrub_on_exit{config.password, config.private_key, &config.enable_password};
    auto filled = device_credentials::fill_ssh(device_id, config.ip, port_of(config.port), config.username,
                                               config.password, config.private_key,
                                               with_enable ? &config.enable_password : nullptr);
    if (!filled) return std::unexpected(filled.error());
    return execute_ssh_command(config);
  });
}

Result<FileUploadResult> upload_file(FileUploadRequest request, std::optional<std::string> device_id) {
  if (auto session = commercial::require_permission("batch.execute"); !session) {
    return std::unexpected(session.error());
  }
  // A path that names no file is refused before any work is queued.
  if (auto path = check_remote_path(request.remote_path); !path) return std::unexpected(path.error());
  return run_job([request = std::move(request), device_id = std::move(device_id)]() mutable
                 -> Result<FileUploadResult> {
    SshFileTransferConfig& target = request.ssh_config;
    ScrubSecrets scrub_on_exit{target.password, target.private_key};
    auto filled = device_credentials::fill_ssh(device_id, target.ip, port_of(target.port), target.username,
                                               target.password, target.private_key);
    if (!filled) return std::unexpected(filled.error());
    return upload_file_via_ssh(request);
  });
}

Result<std::vector<SshResult>> execute_batch(BatchDeployRequest request, const CallContext& ctx) {
  if (auto session = commercial::require_permission("batch.execute"); !session) {
    return std::unexpected(session.error());
  }
  (void)commercial::record_audit("system", "batch.execute", "ssh", {{"target_count", request.ips.size()}});
  ScrubSecrets scrub_on_exit{request.password, request.private_key};
  return run_batch_ssh(request, [&ctx](const std::string& line) { ctx.emit_to_caller("ssh-log", line); });
}

}  // namespace

void register_ssh_executor_commands(CommandTable& table) {
  table.async("execute_single_ssh", {"config", "deviceId", "useDeviceEnablePassword"}, execute_single_ssh);
  table.async("upload_file_via_ssh", {"request", "deviceId"}, upload_file);
  table.async("execute_batch_ssh", {"request"}, execute_batch);
}

}  // namespace kalvenor::ssh_executor
