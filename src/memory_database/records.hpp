// The records of the agent store: what the commands read from their arguments and what they answer.
// Answers carry every key on every record, null for a missing value; JSON documents travel as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace kalvenor::memory_database {

using OptText = std::optional<std::string>;
using OptInt = std::optional<std::int64_t>;

// Conversations, facts and session summaries (times in Unix seconds).
struct ConversationRecord {
  std::int64_t id = 0;
  std::string session_id, role, content, model_provider, knowledge_folders, intent;
  std::int64_t timestamp = 0;
};
struct FactRecord {
  std::int64_t id = 0;
  std::string fact_key, fact_value, source;
  float confidence = 0;
  std::int64_t created_at = 0, updated_at = 0;
};
struct SessionSummary {
  std::int64_t id = 0;
  std::string session_id, summary;
  std::int32_t message_count = 0;
  std::int64_t created_at = 0;
};

// Agent runs, steps, artifacts, approvals and session grants (times in Unix milliseconds).
struct AgentRunRecord {
  std::string run_id, session_id, query, intent, framework, status;
  OptText summary, diagnosis_json, result_json;
  std::int64_t created_at = 0, updated_at = 0;
  OptInt completed_at;
};
struct AgentStepUpsertPayload {
  std::string run_id, step_key, title, status, tool_name, risk_level;
  OptText agent_name, step_kind, approval_id, depends_on;
  OptInt timeout_ms;
  OptText input_json, output_json, error_text, evidence_refs, artifact_ids;
  OptInt duration_ms;
  std::int64_t started_at = 0;
  OptInt completed_at;
};
// A stored step: the fields of its upsert and the row id the database gave it.
struct AgentStepRecord : AgentStepUpsertPayload {
  std::int64_t id = 0;
};
struct AgentArtifactCreatePayload {
  std::string run_id, step_key, artifact_type, title, content_json;
};
struct AgentArtifactRecord {
  std::int64_t id = 0;
  std::string run_id, step_key, artifact_type, title, content_json;
  std::int64_t created_at = 0;
};
struct AgentApprovalCreatePayload {
  std::string approval_id, run_id, task_id, title, description, status, risk_level, action_type, payload_json;
};
struct AgentApprovalRecord {
  std::string approval_id, run_id, task_id, title, description, status, risk_level, action_type, payload_json;
  OptText decision_note;
  std::int64_t created_at = 0, updated_at = 0;
  OptInt resolved_at;
};
struct AgentSessionGrantUpsertPayload {
  std::string session_id, device_id;
  OptText device_name;
  std::string grant_type;
  OptText approval_id, payload_json;
};
struct AgentSessionGrantRecord {
  std::int64_t id = 0;
  std::string session_id, device_id;
  OptText device_name;
  std::string grant_type;
  OptText approval_id, payload_json;
  std::int64_t created_at = 0, updated_at = 0;
};
struct AgentRunDetail {
  AgentRunRecord run;
  std::vector<AgentStepRecord> steps;
  std::vector<AgentArtifactRecord> artifacts;
  std::vector<AgentApprovalRecord> approvals;
  std::vector<AgentSessionGrantRecord> session_grants;
};

// Tool gateway.
struct AgentToolGatewayRequest {
  std::string run_id, task_id, title, description, mode, risk_level, action_type;
  OptText payload_json;
};
struct AgentToolGatewayResult {
  bool ok = true;
  std::string mode;
  std::optional<AgentApprovalRecord> approval;
};

// Run snapshots.
struct WorkbenchRecordPayload {
  std::string id, record_json;
};
struct WorkbenchSnapshotPayload {
  std::string run_id, session_id, query, status, selected_mode;
  OptText effective_mode, request_type;
  std::string knowledge_policy, state_json;
  std::int64_t state_version = 1, iteration = 0;
  OptText waiting_reason;
  std::vector<WorkbenchRecordPayload> facts, evidence, knowledge_references, hypotheses, contradictions;
};
using WorkbenchSnapshotRecord = WorkbenchSnapshotPayload;

// Threads and environment and incident memories.
struct WorkbenchMemoryPayload {
  std::string kind, id, scope_json, source, source_ref, status;
  OptText last_verified_at, expires_at, invalidation_rule, superseded_by, deleted_at, statement, incident_run_id;
  std::string record_json;
};
struct WorkbenchThreadPayload {
  std::string thread_id, snapshot_json, source_version;
};
// Text added to the end of one message's content in a stored thread: `offset` is the content's length in bytes of
// UTF-8 that the text goes after. With `message_json` (an object) the message's other fields become its fields, and
// with `session_json` (an object) the session's fields besides its messages become its fields: a turn's end then
// writes only what changed.
struct WorkbenchThreadAppendPayload {
  std::string thread_id, message_id;
  std::int64_t offset = 0;
  std::string text;
  OptText message_json, session_json;
  // Messages a new turn puts after the stored ones (its question and the answer to come), each a JSON object
  // with an id of its own that the stored session does not hold, with how many messages it holds before them.
  std::vector<std::string> added_messages_json;
  std::optional<std::int64_t> message_count;
};

// Graph checkpoints and pending writes.
struct WorkbenchGraphCheckpointPayload {
  std::string thread_id, checkpoint_namespace, checkpoint_id;
  OptText parent_checkpoint_id;
  std::string checkpoint_type, checkpoint_data, metadata_type, metadata_data;
};
struct WorkbenchGraphCheckpointQuery {
  std::string thread_id, checkpoint_namespace;
  OptText checkpoint_id;
};
struct WorkbenchGraphCheckpointListQuery {
  std::string thread_id;
  OptText checkpoint_namespace, before_checkpoint_id;
  OptInt limit;
};
struct WorkbenchGraphWritePayload {
  std::string task_id, channel, value_type, value_data;
};
struct WorkbenchGraphWritesPayload {
  std::string thread_id, checkpoint_namespace, checkpoint_id;
  std::vector<WorkbenchGraphWritePayload> writes;
};
struct WorkbenchGraphCheckpointRecord {
  std::string thread_id, checkpoint_namespace, checkpoint_id;
  OptText parent_checkpoint_id;
  std::string checkpoint_type, checkpoint_data, metadata_type, metadata_data;
  std::int64_t created_at = 0;
  std::vector<WorkbenchGraphWritePayload> writes;
};

// Context memories and the memory-usage audit.
struct WorkbenchContextMemoryPayload {
  std::string record_type, record_id;
  OptText thread_id;
  std::string record_json, updated_at;
};
struct WorkbenchMemoryUsageAuditPayload {
  std::string id, thread_id, run_id;
  OptText message_id;
  std::string memory_id, memory_type, recall_reason;
  bool injected_into_model = false, used_in_conclusion = false;
  std::string created_at;
};

// Capability run snapshots and leases.
struct WorkbenchCapabilityRunSnapshotPayload {
  std::string run_id, snapshot_json;
  std::int64_t expected_revision = 0;
};
struct WorkbenchCapabilityRunLeasePayload {
  std::string run_id, owner_id;
  std::int64_t ttl_ms = 0;
};
struct WorkbenchCapabilityRunSnapshotRecord {
  std::string run_id, snapshot_json;
  std::int64_t revision = 0;
  OptText lease_owner;
  OptInt lease_expires_at;
  std::int64_t created_at = 0, updated_at = 0;
};
struct WorkbenchCapabilityRunLeaseResult {
  bool acquired = false;
  OptText owner_id;
  OptInt expires_at;
};

void to_json(json& j, const ConversationRecord& r);
void to_json(json& j, const FactRecord& r);
void to_json(json& j, const SessionSummary& r);
void to_json(json& j, const AgentRunRecord& r);
void to_json(json& j, const AgentStepRecord& r);
void to_json(json& j, const AgentArtifactRecord& r);
void to_json(json& j, const AgentApprovalRecord& r);
void to_json(json& j, const AgentSessionGrantRecord& r);
void to_json(json& j, const AgentRunDetail& r);
void to_json(json& j, const AgentToolGatewayResult& r);
void to_json(json& j, const WorkbenchRecordPayload& r);
void to_json(json& j, const WorkbenchSnapshotPayload& r);
void to_json(json& j, const WorkbenchGraphWritePayload& r);
void to_json(json& j, const WorkbenchGraphCheckpointRecord& r);
void to_json(json& j, const WorkbenchMemoryUsageAuditPayload& r);
void to_json(json& j, const WorkbenchCapabilityRunSnapshotRecord& r);
void to_json(json& j, const WorkbenchCapabilityRunLeaseResult& r);

void from_json(const json& j, AgentStepUpsertPayload& p);
void from_json(const json& j, AgentArtifactCreatePayload& p);
void from_json(const json& j, AgentApprovalCreatePayload& p);
void from_json(const json& j, AgentSessionGrantUpsertPayload& p);
void from_json(const json& j, AgentToolGatewayRequest& p);
void from_json(const json& j, WorkbenchRecordPayload& p);
void from_json(const json& j, WorkbenchSnapshotPayload& p);
void from_json(const json& j, WorkbenchMemoryPayload& p);
void from_json(const json& j, WorkbenchThreadPayload& p);
void from_json(const json& j, WorkbenchThreadAppendPayload& p);
void from_json(const json& j, WorkbenchGraphCheckpointPayload& p);
void from_json(const json& j, WorkbenchGraphCheckpointQuery& p);
void from_json(const json& j, WorkbenchGraphCheckpointListQuery& p);
void from_json(const json& j, WorkbenchGraphWritePayload& p);
void from_json(const json& j, WorkbenchGraphWritesPayload& p);
void from_json(const json& j, WorkbenchContextMemoryPayload& p);
void from_json(const json& j, WorkbenchMemoryUsageAuditPayload& p);
void from_json(const json& j, WorkbenchCapabilityRunSnapshotPayload& p);
void from_json(const json& j, WorkbenchCapabilityRunLeasePayload& p);

}  // namespace kalvenor::memory_database
