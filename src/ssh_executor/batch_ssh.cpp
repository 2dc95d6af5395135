#include "ssh_executor/batch_ssh.hpp"

#include <algorithm>
#include <atomic>
#include <future>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/error_kinds.hpp"
#include "platform/log.hpp"
#include "platform/kinded_lines.hpp"
#include "platform/runtime.hpp"
#include "platform/record_reader.hpp"
#include "ssh_executor/ssh_executor.hpp"

namespace kalvenor::ssh_executor {

void from_json(const json& j, BatchDeployRequest& request) {
  RecordReader read(j, "BatchDeployRequest", 5);
  request.ips = read.texts("ips");
  request.username = read.text("username");
  request.password = read.optional_text("password");
  request.private_key = read.optional_text("private_key");
  request.command = read.text("command");
  read.finish();
}

std::vector<SshConfig> build_batch_configs(const BatchDeployRequest& request) {
  std::vector<SshConfig> configs;
  configs.reserve(request.ips.size());
  for (const auto& ip : request.ips) {
    SshConfig config;
    config.ip = ip;
    config.username = request.username;
    config.password = request.password;
    config.private_key = request.private_key;
    config.command = request.command;
    configs.push_back(std::move(config));
  }
  return configs;
}

std::string batch_started_line() { return "开始批量执行 SSH 命令...\n"; }

std::string batch_connecting_line(const std::string& ip) { return fmt::format("[连接中] {}: 正在连接...\n", ip); }

std::string batch_result_line(const device_cli::DeviceCommandResult& result) {
  if (result.success) return fmt::format("[成功] {}: {}\n", result.ip, result.output);
  return fmt::format("[失败] {}: {}\n", result.ip, result.error ? result.error->message : result.output);
}

std::string batch_finished_line(std::size_t result_count) {
  return fmt::format("批量执行完成！共处理 {} 台设备\n", result_count);
}

device_cli::DeviceCommandResult batch_failure_result(const std::string& ip, Error reason) {
  device_cli::DeviceCommandResult result;
  result.ip = ip;
  result.success = false;
  result.error = std::move(reason);
  result.timestamp = device_cli::result_timestamp();
  return result;
}

namespace {

// A progress line that cannot be delivered is dropped; the batch goes on.
void send(const BatchProgress& progress, const std::string& line) {
  try {
    progress(line);
  } catch (...) {
  }
}

device_cli::DeviceCommandResult run_one(const SshConfig& config, const BatchJob& job,
                                        const net::LookupCaller& lookups) {
  try {
    auto result = [&] {
      if (job) return job(config);
      SessionOptions options = device_session_options(config.timeout);
      options.lookups = lookups;
      return execute_ssh_command(config, options);
    }();
    if (result) return std::move(*result);
    return batch_failure_result(config.ip,
                                error_with_cause(error_kind("batchConnectFailed"), {}, "reason", result.error()));
  } catch (const std::exception& e) {
    // A fault of the program, not of the device: its own words go to the log only.
    log::info("[Batch SSH]", "the job for {} stopped on an exception: {}", config.ip, e.what());
  } catch (...) {
    log::info("[Batch SSH]", "the job for {} stopped on an exception of no known type", config.ip);
  }
  return batch_failure_result(config.ip, make_error(error_kind("batchJobFailed"), {}));
}

}  // namespace

std::vector<device_cli::DeviceCommandResult> run_batch_ssh(const BatchDeployRequest& request,
                                                           const BatchProgress& progress, const BatchJob& job,
                                                           std::size_t parallelism) {
  std::vector<SshConfig> configs = build_batch_configs(request);
  send(progress, batch_started_line());

  // A few pool jobs take the addresses one after another: never a thread per address.
  std::vector<std::optional<device_cli::DeviceCommandResult>> slots(configs.size());
  std::atomic<std::size_t> next{0};
  // However many addresses run at once, the batch's names take no more than one operation's share of lookups.
  const net::LookupCaller lookups;
  const auto worker = [&] {
    for (std::size_t i = next++; i < configs.size(); i = next++) {
      send(progress, batch_connecting_line(configs[i].ip));
      device_cli::DeviceCommandResult result = run_one(configs[i], job, lookups);
      send(progress, batch_result_line(result));
      slots[i] = std::move(result);
    }
  };
  const std::size_t workers = std::min(configs.size(), std::max<std::size_t>(parallelism, 1));
  std::vector<std::future<void>> running;
  running.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w)
    running.push_back(Runtime::instance().run_blocking(BlockingFamily::Batch, worker));
  // Every worker is awaited before the shared state above goes out of scope.
  for (auto& future : running) {
    try {
      future.get();
    } catch (...) {
    }
  }

  // The per-address copies of the shared secrets go with the batch.
  for (auto& config : configs) {
    if (config.password) crypto::secure_zero(*config.password);
    if (config.private_key) crypto::secure_zero(*config.private_key);
  }

  std::vector<device_cli::DeviceCommandResult> results;
  results.reserve(slots.size());
  for (auto& slot : slots) {
    if (slot) results.push_back(std::move(*slot));
  }
  send(progress, batch_finished_line(results.size()));
  return results;
}

}  // namespace kalvenor::ssh_executor
