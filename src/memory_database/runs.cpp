// Agent runs, their steps and artifacts, and the run detail that reads them back together.
#include "memory_database/memory_store.hpp"
#include "platform/error_kinds.hpp"
#include "memory_database/store_support.hpp"

namespace kalvenor::memory_database {

namespace {

constexpr const char* kCancelledSummary = "运行已取消";

bool is_final_status(const std::string& status) {
  return status == "completed" || status == "failed" || status == "cancelled";
}

AgentRunRecord run_from_row(sqlite::Statement& row) {
  return {row.text(0),          row.text(1),  row.text(2),          row.text(3),
          row.text(4),          row.text(5),  row.optional_text(6), row.optional_text(7),
          row.optional_text(8), row.int64(9), row.int64(10),        row.optional_int64(11)};
}

AgentStepRecord step_from_row(sqlite::Statement& row) {
  AgentStepRecord step;
  step.id = row.int64(0);
  step.run_id = row.text(1);
  step.step_key = row.text(2);
  step.title = row.text(3);
  step.status = row.text(4);
  step.tool_name = row.text(5);
  step.risk_level = row.text(6);
  step.agent_name = row.optional_text(7);
  step.step_kind = row.optional_text(8);
  step.approval_id = row.optional_text(9);
  step.depends_on = row.optional_text(10);
  step.timeout_ms = row.optional_int64(11);
  step.input_json = row.optional_text(12);
  step.output_json = row.optional_text(13);
  step.error_text = row.optional_text(14);
  step.evidence_refs = row.optional_text(15);
  step.artifact_ids = row.optional_text(16);
  step.duration_ms = row.optional_int64(17);
  step.started_at = row.int64(18);
  step.completed_at = row.optional_int64(19);
  return step;
}

AgentArtifactRecord artifact_from_row(sqlite::Statement& row) {
  return {row.int64(0), row.text(1), row.text(2), row.text(3), row.text(4), row.text(5), row.int64(6)};
}

}  // namespace

Result<void> create_run(const std::string& run_id, const std::string& session_id, const std::string& query,
                        const std::string& intent, const std::string& framework, const std::string& status) {
  MEMORY_TRY(store, MemoryDatabase::open());
  return done(store->execute(
      "INSERT OR REPLACE INTO agent_runs (run_id, session_id, query, intent, framework, status, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, COALESCE((SELECT created_at FROM agent_runs WHERE run_id = ?1), "
      "?7), ?7)",
      run_id, session_id, query, intent, framework, status, now_millis()));
}

Result<void> require_run(MemoryDatabase& store, const std::string& run_id) {
  MEMORY_TRY(found, first_row(store.query("SELECT 1 FROM agent_runs WHERE run_id = ?1", run_id),
                              [](sqlite::Statement&) { return true; }));
  if (!*found) return fail(error_kind("runMissing"), {{"runId", run_id}});
  return {};
}

namespace {
Result<void> update_run_on(MemoryDatabase& store, const std::string& run_id, const std::string& status,
                           const OptText& summary, const OptText& diagnosis_json, const OptText& result_json,
                           bool keep_final_status) {
  std::int64_t now = now_millis();
  OptInt completed_at = is_final_status(status) ? OptInt(now) : std::nullopt;
  std::string sql =
      "UPDATE agent_runs SET status = ?2, summary = COALESCE(?3, summary), diagnosis_json = COALESCE(?4, "
      "diagnosis_json), result_json = COALESCE(?5, result_json), updated_at = ?6, completed_at = COALESCE(?7, "
      "completed_at) WHERE run_id = ?1";
  if (keep_final_status) sql += " AND status NOT IN ('completed', 'failed', 'cancelled')";
  MEMORY_TRY(changed, store.execute(sql, run_id, status, summary, diagnosis_json, result_json, now, completed_at));
  if (*changed > 0) return {};
  // Nothing changed: a run that already ended (kept as it is) or one that does not exist, which is no success.
  return require_run(store, run_id);
}
}  // namespace

Result<void> update_run(const std::string& run_id, const std::string& status, const OptText& summary,
                        const OptText& diagnosis_json, const OptText& result_json) {
  MEMORY_TRY(store, MemoryDatabase::open());
  return update_run_on(*store, run_id, status, summary, diagnosis_json, result_json, false);
}

Result<void> cancel_run(const std::string& run_id) {
  MEMORY_TRY(store, MemoryDatabase::open());
  // A run that already ended keeps its outcome: a late stop button must not turn "completed" into "cancelled".
  return update_run_on(*store, run_id, "cancelled", std::string(kCancelledSummary), std::nullopt, std::nullopt, true);
}

Result<void> upsert_step(const AgentStepUpsertPayload& p) {
  MEMORY_TRY(store, MemoryDatabase::open());
  MEMORY_TRY(tx, StoreTransaction::begin(*store));
  MEMORY_TRY(run, require_run(*store, p.run_id));
  MEMORY_TRY(
      stored,
      store->execute(
          "INSERT INTO agent_steps (run_id, step_key, title, status, tool_name, risk_level, agent_name, step_kind, "
          "approval_id, depends_on, timeout_ms, input_json, output_json, error_text, evidence_refs, artifact_ids, "
          "duration_ms, started_at, completed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
          "?15, ?16, ?17, ?18, ?19) ON CONFLICT(run_id, step_key) DO UPDATE SET title = excluded.title, status = "
          "excluded.status, tool_name = excluded.tool_name, risk_level = excluded.risk_level, agent_name = "
          "COALESCE(excluded.agent_name, agent_steps.agent_name), step_kind = COALESCE(excluded.step_kind, "
          "agent_steps.step_kind), approval_id = COALESCE(excluded.approval_id, agent_steps.approval_id), depends_on = "
          "COALESCE(excluded.depends_on, agent_steps.depends_on), timeout_ms = COALESCE(excluded.timeout_ms, "
          "agent_steps.timeout_ms), input_json = COALESCE(excluded.input_json, agent_steps.input_json), output_json = "
          "COALESCE(excluded.output_json, agent_steps.output_json), error_text = COALESCE(excluded.error_text, "
          "agent_steps.error_text), evidence_refs = COALESCE(excluded.evidence_refs, agent_steps.evidence_refs), "
          "artifact_ids = COALESCE(excluded.artifact_ids, agent_steps.artifact_ids), duration_ms = "
          "COALESCE(excluded.duration_ms, agent_steps.duration_ms), started_at = agent_steps.started_at, completed_at "
          "= "
          "COALESCE(excluded.completed_at, agent_steps.completed_at)",
          p.run_id, p.step_key, p.title, p.status, p.tool_name, p.risk_level, p.agent_name, p.step_kind, p.approval_id,
          p.depends_on, p.timeout_ms, p.input_json, p.output_json, p.error_text, p.evidence_refs, p.artifact_ids,
          p.duration_ms, p.started_at, p.completed_at));
  return tx->commit();
}

Result<std::int64_t> insert_artifact(const AgentArtifactCreatePayload& p) {
  MEMORY_TRY(store, MemoryDatabase::open());
  MEMORY_TRY(tx, StoreTransaction::begin(*store));
  MEMORY_TRY(run, require_run(*store, p.run_id));
  MEMORY_TRY(inserted,
             store->execute("INSERT INTO agent_artifacts (run_id, step_key, artifact_type, title, content_json, "
                            "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                            p.run_id, p.step_key, p.artifact_type, p.title, p.content_json, now_millis()));
  const std::int64_t id = store->last_insert_rowid();
  MEMORY_TRY(committed, tx->commit());
  return id;
}

Result<std::optional<AgentRunDetail>> get_run_detail(const std::string& run_id) {
  MEMORY_TRY(store, MemoryDatabase::open());
  MEMORY_TRY(run, first_row(store->query("SELECT run_id, session_id, query, intent, framework, status, summary, "
                                         "diagnosis_json, result_json, created_at, updated_at, completed_at FROM "
                                         "agent_runs WHERE run_id = ?1 LIMIT 1",
                                         run_id),
                            run_from_row));
  if (!*run) return std::optional<AgentRunDetail>();

  AgentRunDetail detail;
  detail.run = std::move(**run);
  MEMORY_TRY(steps, collect_rows(store->query("SELECT id, run_id, step_key, title, status, tool_name, risk_level, "
                                              "agent_name, step_kind, approval_id, depends_on, timeout_ms, "
                                              "input_json, output_json, error_text, evidence_refs, artifact_ids, "
                                              "duration_ms, started_at, completed_at FROM agent_steps WHERE run_id = "
                                              "?1 ORDER BY started_at ASC, id ASC",
                                              run_id),
                                 step_from_row));
  MEMORY_TRY(artifacts, collect_rows(store->query("SELECT id, run_id, step_key, artifact_type, title, content_json, "
                                                  "created_at FROM agent_artifacts WHERE run_id = ?1 ORDER BY id ASC",
                                                  run_id),
                                     artifact_from_row));
  MEMORY_TRY(approvals,
             collect_rows(store->query("SELECT approval_id, run_id, task_id, title, description, status, risk_level, "
                                       "action_type, payload_json, decision_note, created_at, updated_at, "
                                       "resolved_at FROM agent_approvals WHERE run_id = ?1 ORDER BY created_at ASC, "
                                       "rowid ASC",
                                       run_id),
                          approval_from_row));
  MEMORY_TRY(grants, collect_rows(store->query("SELECT id, session_id, device_id, device_name, grant_type, "
                                               "approval_id, payload_json, created_at, updated_at FROM "
                                               "agent_session_grants WHERE session_id = ?1 ORDER BY updated_at DESC, "
                                               "id DESC",
                                               detail.run.session_id),
                                  grant_from_row));
  detail.steps = std::move(*steps);
  detail.artifacts = std::move(*artifacts);
  detail.approvals = std::move(*approvals);
  detail.session_grants = std::move(*grants);
  return std::optional<AgentRunDetail>(std::move(detail));
}

}  // namespace kalvenor::memory_database
