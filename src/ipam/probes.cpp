// The address ping and the full TCP port scan of one stored address. Both run as asynchronous operations on the
// runtime's loop; the command's task only waits for the outcome.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "ipam/ipam.hpp"
#include "platform/error_kinds.hpp"
#include "platform/kinded_lines.hpp"
#include "ipam/scan_probe.hpp"
#include "platform/icmp.hpp"
#include "platform/record_reader.hpp"
#include "platform/runtime.hpp"
#include "platform/tcp_connect.hpp"
#include "platform/text.hpp"

namespace kalvenor::ipam {

namespace {

constexpr std::string_view kPortScanMark = "端口扫描:";
constexpr auto kPingLimit = std::chrono::seconds(2);
struct PatientConnect : std::enable_shared_from_this<PatientConnect> {
  boost::asio::io_context& io;
  std::string target;
  std::chrono::nanoseconds limit;
  std::function<void(net::ConnectResult)> done;
  int retries = 0;

  PatientConnect(boost::asio::io_context& io, std::string target, std::chrono::nanoseconds limit,
                 std::function<void(net::ConnectResult)> done)
      : io(io), target(std::move(target)), limit(limit), done(std::move(done)) {}

  void attempt() {
    net::async_tcp_connect(io, target, limit, [self = shared_from_this()](net::ConnectResult result) {
      if (!net::local_shortage(result) || self->retries >= kShortageRetries) return self->done(std::move(result));
      ++self->retries;
      auto timer = std::make_shared<boost::asio::steady_timer>(self->io, kShortageWait);
      timer->async_wait([self, timer](const boost::system::error_code&) { self->attempt(); });
    });
  }
};

boost::asio::ip::address to_asio(const IpAddress& address) {
  if (address.family == 4) return boost::asio::ip::address_v4(address.v4);
  return boost::asio::ip::address_v6(address.v6);
}

// The sweep's shared state: the next port to start, the probes running and the ports found.
struct Sweep : std::enable_shared_from_this<Sweep> {
  std::string address;
  PortScanSettings settings;
  std::mutex mutex;
  std::uint32_t next_port = 1;
  std::size_t running = 0;
  std::vector<std::uint16_t> open;
  std::promise<void> finished;

  // Starts probes until the limit of probes in flight is reached or no port is left.
  void fill() {
    while (true) {
      std::uint16_t port = 0;
      {
        std::lock_guard lock(mutex);
        if (running >= settings.in_flight || next_port > settings.last_port) return;
        port = static_cast<std::uint16_t>(next_port++);
        ++running;
      }
      probe(port);
    }
  }

  void probe(std::uint16_t port) {
    connect_past_shortage(Runtime::instance().io(), fmt::format("[{}]:{}", address, port), settings.connect_limit,
                          [self = shared_from_this(), port](net::ConnectResult result) {
                            const bool connected = result.outcome == net::ConnectOutcome::Connected;
                            // A connect to a local address whose port is in the ephemeral range can meet itself
                            // (simultaneous open): that is no listener.
                            const bool itself =
                                connected && result.local && result.peer && *result.local == *result.peer;
                            if (connected) {
                              boost::system::error_code ignored;
                              result.socket->close(ignored);
                            }
                            self->done(port, connected && !itself);
                          });
  }

  void done(std::uint16_t port, bool open_port) {
    bool last = false;
    {
      std::lock_guard lock(mutex);
      if (open_port) open.push_back(port);
      --running;
      last = running == 0 && next_port > settings.last_port;
    }
    if (last) return finished.set_value();
    fill();
  }
};

}  // namespace

void from_json(const json& j, HostAddress& host) {
  if (!j.is_string()) refuse_type(j, "IP address");
  auto parsed = parse_ip(j.get_ref<const std::string&>());
  if (!parsed) throw RecordError(parsed.error().message);
  host.address = *parsed;
}

void connect_past_shortage(boost::asio::io_context& io, std::string target, std::chrono::nanoseconds limit,
                           std::function<void(net::ConnectResult)> done) {
  std::make_shared<PatientConnect>(io, std::move(target), limit, std::move(done))->attempt();
}

Result<IpamPingResult> ping_address(const IpAddress& address) {
  std::promise<net::EchoResult> answered;
  auto outcome = answered.get_future();
  net::async_icmp_echo(Runtime::instance().io(), to_asio(address), net::random_echo_identifier(), 0, kPingLimit,
                       [&answered](net::EchoResult result) { answered.set_value(std::move(result)); });
  const net::EchoResult echo = outcome.get();
  switch (echo.outcome) {
    case net::EchoOutcome::Reply:
      return IpamPingResult{"reply", std::chrono::duration<double, std::milli>(echo.round_trip).count()};
    case net::EchoOutcome::NotEcho:
      return IpamPingResult{"no_echo_reply", std::nullopt};
    case net::EchoOutcome::TimedOut:
      return IpamPingResult{"timeout", std::nullopt};
    // No place among the echoes under way came free in time: nothing was sent, so nothing was learnt of the address
    // (neither up nor down), as every other reader of an echo answers.
    case net::EchoOutcome::NoPlace:
      return IpamPingResult{"unmeasured", std::nullopt};
    case net::EchoOutcome::Failed:
    case net::EchoOutcome::NoSocket:
    case net::EchoOutcome::NotAddress:
      break;
  }
  return fail(error_with_cause(error_kind("ipam.pingFailed"), {}, "reason", echo.reason));
}

std::vector<std::uint16_t> scan_all_tcp_ports(const std::string& address, const PortScanSettings& settings) {
  if (settings.last_port == 0) return {};
  auto sweep = std::make_shared<Sweep>();
  sweep->address = address;
  sweep->settings = settings;
  sweep->settings.in_flight = std::max<std::size_t>(settings.in_flight, 1);
  auto finished = sweep->finished.get_future();
  sweep->fill();
  finished.wait();
  std::lock_guard lock(sweep->mutex);
  std::sort(sweep->open.begin(), sweep->open.end());
  return sweep->open;
}

// The lines of a description, each ended by a line feed, without blank ones and without those a probe wrote
// before (they start with its mark): what a probe keeps of a description before adding its own line.
std::string lines_without_mark(const std::optional<std::string>& current, std::string_view mark) {
  std::string kept;
  std::string_view rest = current ? std::string_view(*current) : std::string_view();
  while (true) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const std::string trimmed = trim_white_space(line);
    if (!trimmed.empty() && !trimmed.starts_with(mark)) kept.append(line).push_back('\n');
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return kept;
}

std::string merge_port_scan_description(const std::optional<std::string>& current,
                                        std::span<const std::uint16_t> open_ports) {
  const std::string finding = open_ports.empty() ? fmt::format("{} 未发现开放 TCP 端口", kPortScanMark)
                                                 : fmt::format("{} 开放 TCP {}（共 {} 个）", kPortScanMark,
                                                               fmt::join(open_ports, ","), open_ports.size());
  std::string merged = lines_without_mark(current, kPortScanMark);
  merged += finding;
  return trim_white_space(merged);
}

Result<IpamPortScanResponse> scan_ip_ports(const IpamPortScanRequest& request, const PortScanSettings& settings) {
  std::string host_ip;
  {
    auto db = IpamDatabase::open();
    if (!db) return std::unexpected(db.error());
    auto detail = get_ip_address_detail(*db, request.id);
    if (!detail) return std::unexpected(detail.error());
    if (!*detail) return fail(error_kind("ipam.noAddressRecord"));
    host_ip = (*detail)->ip.host_ip;
  }
  // The store is not held during the sweep, which may last half a minute.
  std::vector<std::uint16_t> open_ports = scan_all_tcp_ports(host_ip, settings);

  auto db = IpamDatabase::open();
  if (!db) return std::unexpected(db.error());
  {
    // The description as it is now, so that an edit made during the sweep is kept.
    auto tx = sqlite::Transaction::begin(db->raw());
    if (!tx) return std::unexpected(sqlite::plain_error(tx.error()));
    auto current = db->read_row(
        "SELECT description FROM ip_addresses WHERE id = ?1",
        [](const sqlite::Statement& row) { return row.optional_text(0); }, request.id);
    if (!current) return std::unexpected(current.error());
    // Deleted during the sweep: the finding has nowhere to go, and the answer must not say it was kept.
    auto written = matched_some(
        db->execute("UPDATE ip_addresses SET description = ?2, updated_at = ?3 WHERE id = ?1", request.id,
                    merge_port_scan_description(current->value_or(std::nullopt), open_ports), store_time()),
        error_kind("ipam.noAddressRecord"), {});
    if (!written) return std::unexpected(written.error());
    if (auto committed =
            commit_with_audit(*db, *tx, "ipam.ports_scanned",
                              {{"id", request.id}, {"address", host_ip}, {"open_ports", open_ports.size()}});
        !committed) {
      return std::unexpected(committed.error());
    }
  }
  IpamPortScanResponse response;
  response.id = request.id;
  response.host_ip = host_ip;
  response.scanned_ports = settings.last_port;
  response.message = open_ports.empty()
                         ? make_error(error_kind("ipam.portScanNone"), {{"address", host_ip}})
                         : make_error(error_kind("ipam.portScanFound"),
                                      {{"count", std::to_string(open_ports.size())}, {"address", host_ip}});
  response.open_ports = std::move(open_ports);
  return response;
}

void to_json(json& j, const IpamPingResult& r) {
  j = json{{"status", r.status}};
  if (r.latency_ms) j["latency_ms"] = *r.latency_ms;
}

void from_json(const json& j, IpamPortScanRequest& request) {
  RecordReader read(j, "IpamPortScanRequest", 1);
  request.id = read.text("id");
  read.finish();
}

void to_json(json& j, const IpamPortScanResponse& r) {
  j = json{{"success", r.success},
           {"id", r.id},
           {"host_ip", r.host_ip},
           {"open_ports", r.open_ports},
           {"scanned_ports", r.scanned_ports},
           {"message", kinded_line(r.message)}};
}

}  // namespace kalvenor::ipam
