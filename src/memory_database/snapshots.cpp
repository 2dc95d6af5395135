// Workbench run snapshots: the run's state columns in agent_runs and its semantic records in five tables, saved
// in one transaction and read back whole.
#include <fmt/format.h>

#include <array>
#include <utility>

#include "memory_database/memory_store.hpp"
#include "memory_database/store_support.hpp"

namespace kalvenor::memory_database {

namespace {

using RecordList = std::vector<WorkbenchRecordPayload> WorkbenchSnapshotPayload::*;

// The record tables in the order a save writes and a read fills them.
constexpr std::array<std::pair<std::string_view, RecordList>, 5> kRecordLists = {{
    {"workbench_v2_facts", &WorkbenchSnapshotPayload::facts},
    {"workbench_v2_evidence", &WorkbenchSnapshotPayload::evidence},
    {"workbench_v2_knowledge_references", &WorkbenchSnapshotPayload::knowledge_references},
    {"workbench_v2_hypotheses", &WorkbenchSnapshotPayload::hypotheses},
    {"workbench_v2_contradictions", &WorkbenchSnapshotPayload::contradictions},
}};

Result<void> replace_workbench_records(MemoryDatabase& store, std::string_view table, const std::string& run_id,
                                       const std::vector<WorkbenchRecordPayload>& records, std::int64_t now) {
  MEMORY_TRY(deleted, store.execute(fmt::format("DELETE FROM {} WHERE run_id = ?1", table), run_id));
  for (const auto& record : records) {
    MEMORY_TRY(inserted, store.execute(fmt::format("INSERT INTO {} (id, run_id, record_json, created_at, updated_at) "
                                                   "VALUES (?1, ?2, ?3, ?4, ?4)",
                                                   table),
                                       record.id, run_id, record.record_json, now));
  }
  return {};
}

Result<std::vector<WorkbenchRecordPayload>> get_workbench_records(MemoryDatabase& store, std::string_view table,
                                                                  const std::string& run_id) {
  return collect_rows(
      store.query(fmt::format("SELECT id, record_json FROM {} WHERE run_id = ?1 ORDER BY id ASC", table), run_id),
      [](sqlite::Statement& row) {
        return WorkbenchRecordPayload{row.text(0), row.text(1)};
      });
}

}  // namespace

Result<void> save_snapshot(const WorkbenchSnapshotPayload& p) {
  MEMORY_TRY(store, MemoryDatabase::open());
  std::int64_t now = now_millis();
  MEMORY_TRY(tx, StoreTransaction::begin(*store));
  MEMORY_TRY(run, store->execute(
                      "INSERT INTO agent_runs (run_id, session_id, query, intent, framework, status, created_at, "
                      "updated_at, selected_mode, effective_mode, request_type, knowledge_policy, state_json, "
                      "state_version, iteration, waiting_reason) VALUES (?1, ?2, ?3, ?4, 'langgraph-workbench', ?5, "
                      "?6, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) ON CONFLICT(run_id) DO UPDATE SET status = "
                      "excluded.status, updated_at = excluded.updated_at, selected_mode = excluded.selected_mode, "
                      "effective_mode = excluded.effective_mode, request_type = excluded.request_type, "
                      "knowledge_policy = excluded.knowledge_policy, state_json = excluded.state_json, state_version "
                      "= excluded.state_version, iteration = excluded.iteration, waiting_reason = "
                      "excluded.waiting_reason",
                      p.run_id, p.session_id, p.query, p.request_type.value_or("unresolved"), p.status, now,
                      p.selected_mode, p.effective_mode, p.request_type, p.knowledge_policy, p.state_json,
                      p.state_version, p.iteration, p.waiting_reason));
  for (const auto& [table, list] : kRecordLists) {
    MEMORY_TRY(replaced, replace_workbench_records(*store, table, p.run_id, p.*list, now));
  }
  // Anything that failed above rolls the whole save back when the transaction goes out of scope.
  return tx->commit();
}

Result<std::optional<WorkbenchSnapshotRecord>> get_snapshot(const std::string& run_id) {
  MEMORY_TRY(store, MemoryDatabase::open());
  MEMORY_TRY(state, first_row(store->query("SELECT run_id, session_id, query, status, selected_mode, effective_mode, "
                                           "request_type, knowledge_policy, state_json, state_version, iteration, "
                                           "waiting_reason FROM agent_runs WHERE run_id = ?1 AND selected_mode IS "
                                           "NOT NULL AND state_json IS NOT NULL LIMIT 1",
                                           run_id),
                              [](sqlite::Statement& row) {
                                WorkbenchSnapshotRecord r;
                                r.run_id = row.text(0);
                                r.session_id = row.text(1);
                                r.query = row.text(2);
                                r.status = row.text(3);
                                r.selected_mode = row.text(4);
                                r.effective_mode = row.optional_text(5);
                                r.request_type = row.optional_text(6);
                                r.knowledge_policy = row.text(7);
                                r.state_json = row.text(8);
                                r.state_version = row.int64(9);
                                r.iteration = row.int64(10);
                                r.waiting_reason = row.optional_text(11);
                                return r;
                              }));
  if (!*state) return std::optional<WorkbenchSnapshotRecord>();
  WorkbenchSnapshotRecord snapshot = std::move(**state);
  for (const auto& [table, list] : kRecordLists) {
    MEMORY_TRY(records, get_workbench_records(*store, table, run_id));
    snapshot.*list = std::move(*records);
  }
  return std::optional<WorkbenchSnapshotRecord>(std::move(snapshot));
}

}  // namespace kalvenor::memory_database
