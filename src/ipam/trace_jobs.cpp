// Terminal-trace job records: the trace runs in the interface; its progress, result and error are kept here so
// that they outlive the page and a job can be cancelled from anywhere. A finished job never changes again.
#include <fmt/format.h>

#include <algorithm>

#include "ipam/ipam.hpp"
#include "platform/error_kinds.hpp"
#include "platform/record_reader.hpp"
#include "platform/text.hpp"

namespace kalvenor::ipam {

namespace {

constexpr const ErrorKind& kTraceJobMissing = error_kind("ipam.traceJobMissing");

constexpr std::string_view kJobColumns =
    "id, query_ip, status, progress_current, progress_total, progress_message, result_json, error_message, "
    "created_at, updated_at, finished_at";

TerminalTraceJobRecord job_from_row(const sqlite::Statement& row) {
  return TerminalTraceJobRecord{row.text(0),
                                row.text(1),
                                row.text(2),
                                row.int64(3),
                                row.int64(4),
                                row.optional_text(5),
                                parse_stored_json(row.optional_text(6)),
                                row.optional_text(7),
                                row.text(8),
                                row.text(9),
                                row.optional_text(10)};
}

// Compact JSON text of a result; none stays none.
std::optional<std::string> result_text(const json& value) {
  if (value.is_null()) return std::nullopt;
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<void> require_id(std::string_view id) {
  if (trim_white_space(id).empty()) return fail(error_kind("ipam.idRequired"));
  return {};
}

}  // namespace

Result<std::string> terminal_trace_address(std::string_view query_ip) {
  std::string address = trim_white_space(query_ip);
  auto parsed = parse_ip(address);
  if (!parsed || parsed->family != 4) return fail(error_kind("ipam.badTraceAddress"));
  return address;
}

Result<std::optional<TerminalTraceJobRecord>> get_terminal_trace_job(IpamDatabase& db, std::string_view id) {
  return db.read_row(fmt::format("SELECT {} FROM terminal_trace_jobs WHERE id = ?1", kJobColumns), job_from_row, id);
}

Result<TerminalTraceJobRecord> create_terminal_trace_job(IpamDatabase& db, std::string_view address) {
  const std::string now = store_time();
  const std::string id = new_id();
  auto inserted = db.execute(
      "INSERT INTO terminal_trace_jobs (id, query_ip, status, progress_current, progress_total, progress_message, "
      "created_at, updated_at) VALUES (?1, ?2, 'queued', 0, 0, ?3, ?4, ?4)",
      id, address, "已创建终端溯源任务", now);
  if (!inserted) return std::unexpected(inserted.error());
  auto job = get_terminal_trace_job(db, id);
  if (!job) return std::unexpected(job.error());
  if (!*job) return fail(error_kind("ipam.traceJobNotReadBack"));
  return std::move(**job);
}

Result<TerminalTraceJobUpdate> update_terminal_trace_job(IpamDatabase& db,
                                                         const TerminalTraceJobUpdateRequest& request) {
  if (auto id = require_id(request.id); !id) return std::unexpected(id.error());
  auto stored = get_terminal_trace_job(db, request.id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return fail(kTraceJobMissing, {{"id", request.id}});
  const TerminalTraceJobRecord& job = **stored;
  if (job.finished_at) return TerminalTraceJobUpdate{job, false};

  const std::string now = store_time();
  // The condition on finished_at leaves a job that another caller finished since the read as that caller wrote it.
  auto written = db.execute(
      "UPDATE terminal_trace_jobs SET status = ?2, progress_current = ?3, progress_total = ?4, progress_message = ?5, "
      "result_json = ?6, error_message = ?7, updated_at = ?8, finished_at = ?9 WHERE id = ?1 AND finished_at IS NULL",
      request.id, request.status.value_or(job.status), request.progress_current.value_or(job.progress_current),
      request.progress_total.value_or(job.progress_total),
      request.progress_message ? request.progress_message : job.progress_message,
      result_text(request.result_json.value_or(job.result_json)),
      request.error_message ? request.error_message : job.error_message, now,
      request.finished ? std::optional<std::string>(now) : std::nullopt);
  if (!written) return std::unexpected(written.error());
  auto updated = get_terminal_trace_job(db, request.id);
  if (!updated) return std::unexpected(updated.error());
  if (!*updated) return fail(error_kind("ipam.updatedTraceJobNotReadBack"));
  return TerminalTraceJobUpdate{std::move(**updated), *written > 0};
}

Result<std::vector<TerminalTraceJobRecord>> list_terminal_trace_jobs(IpamDatabase& db,
                                                                     std::optional<std::int64_t> limit) {
  const std::int64_t rows = std::clamp<std::int64_t>(limit.value_or(20), 1, 100);
  return db.read_rows(fmt::format("SELECT {} FROM terminal_trace_jobs ORDER BY created_at DESC LIMIT ?1", kJobColumns),
                      job_from_row, rows);
}

Result<void> delete_terminal_trace_job(IpamDatabase& db, std::string_view id) {
  if (auto given = require_id(id); !given) return given;
  return matched_some(db.execute("DELETE FROM terminal_trace_jobs WHERE id = ?1", id), kTraceJobMissing,
                      {{"id", std::string(id)}});
}

void to_json(json& j, const TerminalTraceJobRecord& r) {
  j = json{{"id", r.id},
           {"query_ip", r.query_ip},
           {"status", r.status},
           {"progress_current", r.progress_current},
           {"progress_total", r.progress_total},
           {"progress_message", r.progress_message},
           {"result_json", r.result_json},
           {"error_message", r.error_message},
           {"created_at", r.created_at},
           {"updated_at", r.updated_at},
           {"finished_at", r.finished_at}};
}

void from_json(const json& j, TerminalTraceJobCreateRequest& request) {
  RecordReader read(j, "IpamTerminalTraceJobCreateRequest", 1);
  request.query_ip = read.text("query_ip");
  read.finish();
}

void from_json(const json& j, TerminalTraceJobUpdateRequest& request) {
  RecordReader read(j, "IpamTerminalTraceJobUpdateRequest", 8);
  request.id = read.text("id");
  request.status = read.optional_text("status");
  request.progress_current = read.optional_int64("progress_current");
  request.progress_total = read.optional_int64("progress_total");
  request.progress_message = read.optional_text("progress_message");
  request.result_json = read.optional_value("result_json");
  request.error_message = read.optional_text("error_message");
  request.finished = read.optional_bool("finished").value_or(false);
  read.finish();
}

}  // namespace kalvenor::ipam
