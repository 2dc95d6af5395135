// The prefix discovery scan: the prefix row first, then a bounded number of host probes on the runtime's loop,
// progress events from the scan's own task in the order probes finish, and the live hosts written at the end.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "ipam/ipam.hpp"
#include "platform/error_kinds.hpp"
#include "ipam/scan_probe.hpp"
#include "platform/record_reader.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace kalvenor::ipam {

namespace {

constexpr std::string_view kScanMark = "扫描探测:";
constexpr std::uint64_t kDefaultConcurrency = 20;
constexpr std::uint64_t kMaxConcurrency = 50;
constexpr std::size_t kShownActive = 6;
// A probe ends within about 5 s, or 20 s when every socket it opens first meets a local shortage. When no probe
// at all finishes for this long, the running ones are counted as failed rather than waited for without end.
constexpr auto kProbePatience = std::chrono::seconds(60);

std::string format_ipv4(std::uint32_t value) {
  return fmt::format("{}.{}.{}.{}", value >> 24, (value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff);
}

// What one probe gave the scan: its answer, or none when it failed.
struct ScanTaskOutcome {
  std::string address;
  std::optional<ScanProbeAnswer> answer;
};

// The probes of one scan: started from the scan's task, finished on the loop, collected by the task. The
// probes' handlers hold the queue, so a probe that finishes after the scan gave up on it harms nothing.
class ProbeQueue : public std::enable_shared_from_this<ProbeQueue> {
 public:
  void start(const std::string& address) {
    async_probe_ip_auto(Runtime::instance().io(), address, ScanProbeLimits{},
                        [self = shared_from_this(), address](ScanProbeAnswer answer) {
                          {
                            std::lock_guard lock(self->mutex_);
                            self->finished_.push_back({address, std::move(answer)});
                          }
                          self->changed_.notify_one();
                        });
  }

  // The next probe to finish, or none when none finished within the patience.
  std::optional<ScanTaskOutcome> next() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kProbePatience, [this] { return !finished_.empty(); })) return std::nullopt;
    ScanTaskOutcome outcome = std::move(finished_.front());
    finished_.pop_front();
    return outcome;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ScanTaskOutcome> finished_;
};

void enqueue_scan_probe(ProbeQueue& probes, std::vector<std::string>& active, const std::string& address) {
  active.push_back(address);
  probes.start(address);
}

}  // namespace

void from_json(const json& j, IpamScanRequest& request) {
  // Only `concurrency` may be null.
  if (j.is_object()) {
    for (const char* key : {"prefix_cidr", "device_links"}) {
      if (auto it = j.find(key); it != j.end() && it->is_null()) {
        refuse_type(*it, std::string_view(key) == "prefix_cidr" ? "a string" : "a sequence");
      }
    }
  }
  RecordReader read(j, "IpamScanRequest", 3);
  request.prefix_cidr = read.text("prefix_cidr");
  if (auto concurrency = read.optional_value("concurrency")) {
    request.concurrency = concurrency->get<Unsigned<std::uint64_t>>().value;
  }
  if (auto links = read.optional_value("device_links")) request.device_links = links->get<std::vector<DeviceLink>>();
  read.finish();
}

void to_json(json& j, const IpamScanProgressEvent& e) {
  j = json{{"job_id", e.job_id},
           {"prefix_cidr", e.prefix_cidr},
           {"scanned", e.scanned},
           {"total", e.total},
           {"alive", e.alive},
           {"failed", e.failed},
           {"concurrency", e.concurrency},
           {"in_flight", e.in_flight},
           {"active_ips", e.active_ips},
           {"current_ip", e.current_ip ? json(*e.current_ip) : json(nullptr)}};
}

IpamScanProgressEvent build_scan_progress_event(std::string_view job_id, std::string_view prefix, std::uint64_t scanned,
                                                std::uint64_t total, std::uint64_t alive, std::uint64_t failed,
                                                std::uint64_t concurrency, std::span<const std::string> active,
                                                std::optional<std::string> current_ip) {
  IpamScanProgressEvent event;
  event.job_id = job_id;
  event.prefix_cidr = prefix;
  event.scanned = scanned;
  event.total = total;
  event.alive = alive;
  event.failed = failed;
  event.concurrency = concurrency;
  event.in_flight = active.size();
  event.active_ips.assign(active.begin(),
                          active.begin() + static_cast<std::ptrdiff_t>(std::min(active.size(), kShownActive)));
  event.current_ip = std::move(current_ip);
  return event;
}

std::uint64_t effective_scan_concurrency(std::optional<std::uint64_t> requested) {
  if (!requested) return kDefaultConcurrency;
  return std::clamp<std::uint64_t>(*requested, 1, kMaxConcurrency);
}

Result<std::vector<std::string>> enumerate_scan_targets(std::string_view prefix) {
  auto bounds = cidr_bounds(prefix);
  if (!bounds) return std::unexpected(bounds.error());
  std::uint64_t first = bounds->first;
  std::uint64_t last = bounds->last;
  // Up to /30 the network and broadcast addresses are no hosts; /31 and /32 have nothing else.
  if (bounds->size > 2) {
    ++first;
    --last;
  }
  std::vector<std::string> targets;
  targets.reserve(static_cast<std::size_t>(last - first + 1));
  for (std::uint64_t value = first; value <= last; ++value) {
    targets.push_back(format_ipv4(static_cast<std::uint32_t>(value)));
  }
  return targets;
}

Result<void> ensure_scanned_prefix_exists(IpamDatabase& db, std::string_view prefix) {
  const std::string now = store_time();
  auto family = ip_family_for_cidr(prefix);
  if (!family) return std::unexpected(family.error());
  // A scan probes from this host, so what it reaches is the global table's; a record holding the block under any
  // text is the one it marks seen. The look-up and the write are one transaction.
  auto transaction = sqlite::Transaction::begin(db.raw());
  if (!transaction) return std::unexpected(sqlite::plain_error(transaction.error()));
  auto existing = db.prefix_holding_block(prefix, "");
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    auto updated = db.execute(
        "UPDATE prefixes SET last_seen_at = ?2, updated_at = ?2, source_status = CASE WHEN source_status = 'local' "
        "THEN 'local' ELSE 'scanned' END WHERE id = ?1",
        (*existing)->id, now);
    if (!updated) return std::unexpected(updated.error());
    return commit_with_audit(db, *transaction, "ipam.scanned_prefix_recorded", {{"prefix", prefix}, {"added", false}});
  }
  auto inserted = db.execute(
      "INSERT INTO prefixes (id, prefix_cidr, family, description, source_status, review_status, last_seen_at, "
      "created_at, updated_at)\n"
      "VALUES (?1, ?2, ?3, '扫描导入地址段', 'scanned', 'approved', ?4, ?4, ?4)",
      new_id(), prefix, *family, now);
  if (!inserted) return std::unexpected(inserted.error());
  return commit_with_audit(db, *transaction, "ipam.scanned_prefix_recorded", {{"prefix", prefix}, {"added", true}});
}

std::string merge_scanner_description(const std::optional<std::string>& current, const AliveHostScan& host) {
  std::vector<std::string> findings;
  if (host.echo_reply) findings.emplace_back("ICMP EchoReply");
  if (!host.open_ports.empty()) findings.push_back(fmt::format("开放 TCP {}", fmt::join(host.open_ports, ",")));
  std::string merged = lines_without_mark(current, kScanMark);
  merged += fmt::format("{} {}", kScanMark, fmt::join(findings, "，"));
  return trim_white_space(merged);
}

Result<ScanPersistCounts> persist_scanned_alive_hosts(IpamDatabase& db, std::span<const AliveHostScan> alive,
                                                      const DeviceMap& devices) {
  struct Existing {
    std::string id;
    std::optional<std::string> description;
  };
  ScanPersistCounts counts;
  for (const auto& host : alive) {
    const std::string now = store_time();
    const std::string host_text = host.address + "/32";
    auto existing = db.read_row(
        "SELECT id, description FROM ip_addresses WHERE vrf = '' AND (host_ip = ?1 OR address_cidr = ?2)",
        [](const sqlite::Statement& row) {
          return Existing{row.text(0), row.optional_text(1)};
        },
        host.address, host_text);
    if (!existing) return std::unexpected(existing.error());
    std::optional<std::string> device_id;
    if (auto it = devices.find(host.address); it != devices.end()) device_id = it->second;
    if (*existing) {
      auto updated = db.execute(
          "UPDATE ip_addresses SET last_seen_at = ?2, updated_at = ?2, description = ?3,\n"
          "review_status = 'pending', source_status = 'scanned', discovered_by = 'scanner',\n"
          "device_id = COALESCE(?4, device_id) WHERE id = ?1",
          (*existing)->id, now, merge_scanner_description((*existing)->description, host), device_id);
      if (!updated) return std::unexpected(updated.error());
      ++counts.updated;
    } else {
      auto inserted = db.execute(
          "INSERT INTO ip_addresses (id, address_cidr, host_ip, description, status, device_id, source_status, "
          "review_status, discovered_by, last_seen_at, created_at, updated_at, mask_unknown)\n"
          "VALUES (?1, ?2, ?3, ?4, 'alive', ?5, 'scanned', 'pending', 'scanner', ?6, ?6, ?6, 1)",
          new_id(), host_text, host.address, merge_scanner_description(std::nullopt, host), device_id, now);
      if (!inserted) return std::unexpected(inserted.error());
      ++counts.inserted;
    }
  }
  return counts;
}

Result<IpamScanResponse> scan_prefix(const IpamScanRequest& request,
                                     const std::function<void(const IpamScanProgressEvent&)>& progress) {
  std::string prefix;
  std::vector<std::string> targets;
  {
    auto db = IpamDatabase::open();
    if (!db) return std::unexpected(db.error());
    auto normalized = normalize_cidr(request.prefix_cidr);
    if (!normalized) return std::unexpected(normalized.error());
    prefix = std::move(*normalized);
    auto bounds = cidr_bounds(prefix);
    if (!bounds) return std::unexpected(bounds.error());
    if (bounds->size > kMaxScanAddresses) {
      return fail(error_kind("ipam.scanTooLarge"),
                  {{"size", fmt::to_string(bounds->size)}, {"limit", fmt::to_string(kMaxScanAddresses)}});
    }
    if (auto ensured = ensure_scanned_prefix_exists(*db, prefix); !ensured) return std::unexpected(ensured.error());
    auto listed = enumerate_scan_targets(prefix);
    if (!listed) return std::unexpected(listed.error());
    targets = std::move(*listed);
  }
  // The store is not held while probing, which may take minutes.
  const std::string job_id = new_id();
  const std::uint64_t concurrency = effective_scan_concurrency(request.concurrency);
  const DeviceMap devices = build_device_map(request.device_links);
  const std::uint64_t total = targets.size();

  auto probes = std::make_shared<ProbeQueue>();
  std::vector<std::string> active;
  std::vector<AliveHostScan> alive;
  std::uint64_t scanned = 0;
  std::uint64_t failed = 0;
  std::size_t cursor = 0;
  auto emit = [&](std::optional<std::string> current_ip) {
    progress(build_scan_progress_event(job_id, prefix, scanned, total, alive.size(), failed, concurrency, active,
                                       std::move(current_ip)));
  };
  auto count = [&](ScanTaskOutcome outcome) {
    std::erase(active, outcome.address);
    ++scanned;
    // A host whose echo was never sent and that offered no port was not probed: a failure, never a free address.
    if (!outcome.answer || (!outcome.answer->echo_sent && outcome.answer->open_ports.empty())) {
      ++failed;
    } else if (outcome.answer->echo_reply || !outcome.answer->open_ports.empty()) {
      alive.push_back({outcome.address, outcome.answer->echo_reply, std::move(outcome.answer->open_ports)});
    }
    if (cursor < targets.size()) enqueue_scan_probe(*probes, active, targets[cursor++]);
    emit(std::move(outcome.address));
  };

  while (active.size() < concurrency && cursor < targets.size()) enqueue_scan_probe(*probes, active, targets[cursor++]);
  emit(std::nullopt);
  while (!active.empty()) {
    if (auto outcome = probes->next()) {
      // A probe already given up on may still come back late.
      if (std::find(active.begin(), active.end(), outcome->address) != active.end()) count(std::move(*outcome));
      continue;
    }
    // Nothing finished for far longer than any probe may take: the running ones are failures.
    const std::vector<std::string> stuck = active;
    for (const auto& address : stuck) count({address, std::nullopt});
  }

  auto db = IpamDatabase::open();
  if (!db) return std::unexpected(db.error());
  // The hosts of one scan, its run record and its audit entry commit together: one sync for the whole burst, and
  // an entry that cannot be written leaves none of it.
  auto tx = sqlite::Transaction::begin(db->raw());
  if (!tx) return std::unexpected(sqlite::plain_error(tx.error()));
  auto written = persist_scanned_alive_hosts(*db, alive, devices);
  if (!written) return std::unexpected(written.error());

  IpamScanResponse response;
  response.success = failed == 0;
  response.job_id = job_id;
  response.discovered = written->inserted;
  response.updated = written->updated;
  response.failed = static_cast<std::int64_t>(failed);
  response.message = make_error(error_kind("ipam.scanDone"), {{"added", std::to_string(response.discovered)},
                                                              {"updated", std::to_string(response.updated)},
                                                              {"failed", std::to_string(response.failed)}});
  if (auto recorded = db->record_scan_job(prefix, response); !recorded) return std::unexpected(recorded.error());
  if (auto committed = commit_with_audit(*db, *tx, "ipam.prefix_scanned",
                                         {{"job_id", job_id},
                                          {"prefix", prefix},
                                          {"added", response.discovered},
                                          {"updated", response.updated},
                                          {"failed", response.failed}});
      !committed) {
    return std::unexpected(committed.error());
  }
  emit(std::nullopt);
  return response;
}

}  // namespace kalvenor::ipam
