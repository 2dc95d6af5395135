// Approvals of risky actions and the device grants that a chat session holds.
#include <fmt/format.h>

#include "memory_database/memory_store.hpp"
#include "platform/error_kinds.hpp"
#include "memory_database/store_support.hpp"

namespace kalvenor::memory_database {

namespace {

constexpr const char* kApprovalColumns =
    "approval_id, run_id, task_id, title, description, status, risk_level, action_type, payload_json, "
    "decision_note, created_at, updated_at, resolved_at";

bool is_final_decision(const std::string& decision) {
  return decision == "approved" || decision == "rejected" || decision == "cancelled";
}

}  // namespace

AgentApprovalRecord approval_from_row(sqlite::Statement& row) {
  return {row.text(0),   row.text(1),   row.text(2),           row.text(3), row.text(4),
          row.text(5),   row.text(6),   row.text(7),           row.text(8), row.optional_text(9),
          row.int64(10), row.int64(11), row.optional_int64(12)};
}

AgentSessionGrantRecord grant_from_row(sqlite::Statement& row) {
  return {row.int64(0),         row.text(1),          row.text(2),  row.optional_text(3), row.text(4),
          row.optional_text(5), row.optional_text(6), row.int64(7), row.int64(8)};
}

Result<void> create_agent_approval(MemoryDatabase& store, const AgentApprovalCreatePayload& p) {
  MEMORY_TRY(tx, StoreTransaction::begin(store));
  MEMORY_TRY(run, require_run(store, p.run_id));
  // An approval of the same id is refined only while it is pending in the same run: moved to another run or
  // created again after its decision, the decision would be lost or land on the wrong run.
  MEMORY_TRY(existing, get_agent_approval(store, p.approval_id));
  if (*existing && (*existing)->run_id != p.run_id) {
    return fail(error_kind("approvalOfOtherRun"),
                {{"approvalId", p.approval_id}, {"otherRunId", (*existing)->run_id}, {"runId", p.run_id}});
  }
  if (*existing && (*existing)->status != "pending") {
    return fail(error_kind("approvalDecided"), {{"approvalId", p.approval_id}, {"status", (*existing)->status}});
  }
  MEMORY_TRY(
      stored,
      store.execute(
          "INSERT OR REPLACE INTO agent_approvals (approval_id, run_id, task_id, title, description, status, "
          "risk_level, "
          "action_type, payload_json, decision_note, created_at, updated_at, resolved_at) VALUES (?1, ?2, ?3, ?4, ?5, "
          "?6, "
          "?7, ?8, ?9, COALESCE((SELECT decision_note FROM agent_approvals WHERE approval_id = ?1), NULL), "
          "COALESCE((SELECT created_at FROM agent_approvals WHERE approval_id = ?1), ?10), ?10, COALESCE((SELECT "
          "resolved_at FROM agent_approvals WHERE approval_id = ?1), NULL))",
          p.approval_id, p.run_id, p.task_id, p.title, p.description, p.status, p.risk_level, p.action_type,
          p.payload_json, now_millis()));
  return tx->commit();
}

Result<std::optional<AgentApprovalRecord>> get_agent_approval(MemoryDatabase& store, const std::string& approval_id) {
  return first_row(
      store.query(fmt::format("SELECT {} FROM agent_approvals WHERE approval_id = ?1 LIMIT 1", kApprovalColumns),
                  approval_id),
      approval_from_row);
}

Result<void> create_approval(const AgentApprovalCreatePayload& payload) {
  MEMORY_TRY(store, MemoryDatabase::open());
  return create_agent_approval(*store, payload);
}

Result<std::optional<AgentApprovalRecord>> resume_approval(const std::string& run_id, const std::string& approval_id,
                                                           const std::string& decision, const OptText& decision_note) {
  MEMORY_TRY(store, MemoryDatabase::open());
  std::int64_t now = now_millis();
  // Only a pending approval of this run takes a decision; anything else is refused below, never reported as done.
  MEMORY_TRY(changed, store->execute("UPDATE agent_approvals SET status = ?3, decision_note = COALESCE(?4, "
                                     "decision_note), updated_at = ?5, resolved_at = CASE WHEN ?6 THEN ?5 ELSE "
                                     "resolved_at END WHERE run_id = ?1 AND approval_id = ?2 AND status = 'pending'",
                                     run_id, approval_id, decision, decision_note, now, is_final_decision(decision)));
  MEMORY_TRY(approval, get_agent_approval(*store, approval_id));
  if (*changed == 0 && !*approval) return fail(error_kind("approvalMissing"), {{"approvalId", approval_id}});
  if (*changed == 0) {
    if ((*approval)->run_id != run_id) {
      return fail(error_kind("memory.approvalOfOtherRun"),
                  {{"approvalId", approval_id}, {"owner", (*approval)->run_id}, {"runId", run_id}});
    }
    return fail(error_kind("memory.approvalNotPending"),
                {{"approvalId", approval_id}, {"status", (*approval)->status}});
  }
  return approval;
}

Result<void> upsert_session_grant(const AgentSessionGrantUpsertPayload& p) {
  MEMORY_TRY(store, MemoryDatabase::open());
  return done(store->execute(
      "INSERT INTO agent_session_grants (session_id, device_id, device_name, grant_type, approval_id, payload_json, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) ON CONFLICT(session_id, device_id, "
      "grant_type) DO UPDATE SET device_name = COALESCE(excluded.device_name, agent_session_grants.device_name), "
      "approval_id = COALESCE(excluded.approval_id, agent_session_grants.approval_id), payload_json = "
      "COALESCE(excluded.payload_json, agent_session_grants.payload_json), updated_at = excluded.updated_at",
      p.session_id, p.device_id, p.device_name, p.grant_type, p.approval_id, p.payload_json, now_millis()));
}

Result<std::optional<AgentSessionGrantRecord>> get_session_grant(const std::string& session_id,
                                                                 const std::string& device_id,
                                                                 const std::string& grant_type) {
  MEMORY_TRY(store, MemoryDatabase::open());
  return first_row(store->query("SELECT id, session_id, device_id, device_name, grant_type, approval_id, "
                                "payload_json, created_at, updated_at FROM agent_session_grants WHERE session_id = ?1 "
                                "AND device_id = ?2 AND grant_type = ?3 LIMIT 1",
                                session_id, device_id, grant_type),
                   grant_from_row);
}

}  // namespace kalvenor::memory_database
