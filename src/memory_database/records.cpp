#include "memory_database/records.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string>

#include "platform/record_reader.hpp"

namespace kalvenor::memory_database {

namespace {
// A 32-bit float written in the shortest form that reads back as that float (0.9, not 0.8999999761581421).
json float_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  return std::stod(fmt::format("{}", value));
}
}  // namespace

void to_json(json& j, const ConversationRecord& r) {
  j = {{"id", r.id},
       {"session_id", r.session_id},
       {"role", r.role},
       {"content", r.content},
       {"model_provider", r.model_provider},
       {"knowledge_folders", r.knowledge_folders},
       {"intent", r.intent},
       {"timestamp", r.timestamp}};
}

void to_json(json& j, const FactRecord& r) {
  j = {{"id", r.id},
       {"fact_key", r.fact_key},
       {"fact_value", r.fact_value},
       {"source", r.source},
       {"confidence", float_json(r.confidence)},
       {"created_at", r.created_at},
       {"updated_at", r.updated_at}};
}

void to_json(json& j, const SessionSummary& r) {
  j = {{"id", r.id},
       {"session_id", r.session_id},
       {"summary", r.summary},
       {"message_count", r.message_count},
       {"created_at", r.created_at}};
}

void to_json(json& j, const AgentRunRecord& r) {
  j = {{"run_id", r.run_id},         {"session_id", r.session_id},         {"query", r.query},
       {"intent", r.intent},         {"framework", r.framework},           {"status", r.status},
       {"summary", r.summary},       {"diagnosis_json", r.diagnosis_json}, {"result_json", r.result_json},
       {"created_at", r.created_at}, {"updated_at", r.updated_at},         {"completed_at", r.completed_at}};
}

void to_json(json& j, const AgentStepRecord& r) {
  j = {{"id", r.id},
       {"run_id", r.run_id},
       {"step_key", r.step_key},
       {"title", r.title},
       {"status", r.status},
       {"tool_name", r.tool_name},
       {"risk_level", r.risk_level},
       {"agent_name", r.agent_name},
       {"step_kind", r.step_kind},
       {"approval_id", r.approval_id},
       {"depends_on", r.depends_on},
       {"timeout_ms", r.timeout_ms},
       {"input_json", r.input_json},
       {"output_json", r.output_json},
       {"error_text", r.error_text},
       {"evidence_refs", r.evidence_refs},
       {"artifact_ids", r.artifact_ids},
       {"duration_ms", r.duration_ms},
       {"started_at", r.started_at},
       {"completed_at", r.completed_at}};
}

void to_json(json& j, const AgentArtifactRecord& r) {
  j = {{"id", r.id},
       {"run_id", r.run_id},
       {"step_key", r.step_key},
       {"artifact_type", r.artifact_type},
       {"title", r.title},
       {"content_json", r.content_json},
       {"created_at", r.created_at}};
}

void to_json(json& j, const AgentApprovalRecord& r) {
  j = {{"approval_id", r.approval_id},   {"run_id", r.run_id},
       {"task_id", r.task_id},           {"title", r.title},
       {"description", r.description},   {"status", r.status},
       {"risk_level", r.risk_level},     {"action_type", r.action_type},
       {"payload_json", r.payload_json}, {"decision_note", r.decision_note},
       {"created_at", r.created_at},     {"updated_at", r.updated_at},
       {"resolved_at", r.resolved_at}};
}

void to_json(json& j, const AgentSessionGrantRecord& r) {
  j = {{"id", r.id},
       {"session_id", r.session_id},
       {"device_id", r.device_id},
       {"device_name", r.device_name},
       {"grant_type", r.grant_type},
       {"approval_id", r.approval_id},
       {"payload_json", r.payload_json},
       {"created_at", r.created_at},
       {"updated_at", r.updated_at}};
}

void to_json(json& j, const AgentRunDetail& r) {
  j = {{"run", r.run},
       {"steps", r.steps},
       {"artifacts", r.artifacts},
       {"approvals", r.approvals},
       {"session_grants", r.session_grants}};
}

void to_json(json& j, const AgentToolGatewayResult& r) {
  j = {{"ok", r.ok}, {"mode", r.mode}, {"approval", r.approval}};
}

void to_json(json& j, const WorkbenchRecordPayload& r) { j = {{"id", r.id}, {"recordJson", r.record_json}}; }

void to_json(json& j, const WorkbenchSnapshotPayload& r) {
  j = {{"runId", r.run_id},
       {"sessionId", r.session_id},
       {"query", r.query},
       {"status", r.status},
       {"selectedMode", r.selected_mode},
       {"effectiveMode", r.effective_mode},
       {"requestType", r.request_type},
       {"knowledgePolicy", r.knowledge_policy},
       {"stateJson", r.state_json},
       {"stateVersion", r.state_version},
       {"iteration", r.iteration},
       {"waitingReason", r.waiting_reason},
       {"facts", r.facts},
       {"evidence", r.evidence},
       {"knowledgeReferences", r.knowledge_references},
       {"hypotheses", r.hypotheses},
       {"contradictions", r.contradictions}};
}

void to_json(json& j, const WorkbenchGraphWritePayload& r) {
  j = {{"taskId", r.task_id}, {"channel", r.channel}, {"valueType", r.value_type}, {"valueData", r.value_data}};
}

void to_json(json& j, const WorkbenchGraphCheckpointRecord& r) {
  j = {{"threadId", r.thread_id},
       {"checkpointNamespace", r.checkpoint_namespace},
       {"checkpointId", r.checkpoint_id},
       {"parentCheckpointId", r.parent_checkpoint_id},
       {"checkpointType", r.checkpoint_type},
       {"checkpointData", r.checkpoint_data},
       {"metadataType", r.metadata_type},
       {"metadataData", r.metadata_data},
       {"createdAt", r.created_at},
       {"writes", r.writes}};
}

void to_json(json& j, const WorkbenchMemoryUsageAuditPayload& r) {
  j = {{"id", r.id},
       {"threadId", r.thread_id},
       {"runId", r.run_id},
       {"messageId", r.message_id},
       {"memoryId", r.memory_id},
       {"memoryType", r.memory_type},
       {"recallReason", r.recall_reason},
       {"injectedIntoModel", r.injected_into_model},
       {"usedInConclusion", r.used_in_conclusion},
       {"createdAt", r.created_at}};
}

void to_json(json& j, const WorkbenchCapabilityRunSnapshotRecord& r) {
  j = {{"runId", r.run_id},           {"snapshotJson", r.snapshot_json},      {"revision", r.revision},
       {"leaseOwner", r.lease_owner}, {"leaseExpiresAt", r.lease_expires_at}, {"createdAt", r.created_at},
       {"updatedAt", r.updated_at}};
}

void to_json(json& j, const WorkbenchCapabilityRunLeaseResult& r) {
  j = {{"acquired", r.acquired}, {"ownerId", r.owner_id}, {"expiresAt", r.expires_at}};
}

void from_json(const json& j, AgentStepUpsertPayload& p) {
  RecordReader f(j, "AgentStepUpsertPayload", 19);
  p.run_id = f.text("runId");
  p.step_key = f.text("stepKey");
  p.title = f.text("title");
  p.status = f.text("status");
  p.tool_name = f.text("toolName");
  p.risk_level = f.text("riskLevel");
  p.agent_name = f.optional_text("agentName");
  p.step_kind = f.optional_text("stepKind");
  p.approval_id = f.optional_text("approvalId");
  p.depends_on = f.optional_text("dependsOn");
  p.timeout_ms = f.optional_int64("timeoutMs");
  p.input_json = f.optional_text("inputJson");
  p.output_json = f.optional_text("outputJson");
  p.error_text = f.optional_text("errorText");
  p.evidence_refs = f.optional_text("evidenceRefs");
  p.artifact_ids = f.optional_text("artifactIds");
  p.duration_ms = f.optional_int64("durationMs");
  p.started_at = f.int64("startedAt");
  p.completed_at = f.optional_int64("completedAt");
  f.finish();
}

void from_json(const json& j, AgentArtifactCreatePayload& p) {
  RecordReader f(j, "AgentArtifactCreatePayload", 5);
  p.run_id = f.text("runId");
  p.step_key = f.text("stepKey");
  p.artifact_type = f.text("artifactType");
  p.title = f.text("title");
  p.content_json = f.text("contentJson");
  f.finish();
}

void from_json(const json& j, AgentApprovalCreatePayload& p) {
  RecordReader f(j, "AgentApprovalCreatePayload", 9);
  p.approval_id = f.text("approvalId");
  p.run_id = f.text("runId");
  p.task_id = f.text("taskId");
  p.title = f.text("title");
  p.description = f.text("description");
  p.status = f.text("status");
  p.risk_level = f.text("riskLevel");
  p.action_type = f.text("actionType");
  p.payload_json = f.text("payloadJson");
  f.finish();
}

void from_json(const json& j, AgentSessionGrantUpsertPayload& p) {
  RecordReader f(j, "AgentSessionGrantUpsertPayload", 6);
  p.session_id = f.text("sessionId");
  p.device_id = f.text("deviceId");
  p.device_name = f.optional_text("deviceName");
  p.grant_type = f.text("grantType");
  p.approval_id = f.optional_text("approvalId");
  p.payload_json = f.optional_text("payloadJson");
  f.finish();
}

void from_json(const json& j, AgentToolGatewayRequest& p) {
  RecordReader f(j, "AgentToolGatewayRequest", 8);
  p.run_id = f.text("runId");
  p.task_id = f.text("taskId");
  p.title = f.text("title");
  p.description = f.text("description");
  p.mode = f.text("mode");
  p.risk_level = f.text("riskLevel");
  p.action_type = f.text("actionType");
  p.payload_json = f.optional_text("payloadJson");
  f.finish();
}

void from_json(const json& j, WorkbenchRecordPayload& p) {
  RecordReader f(j, "WorkbenchRecordPayload", 2);
  p.id = f.text("id");
  p.record_json = f.text("recordJson");
  f.finish();
}

void from_json(const json& j, WorkbenchSnapshotPayload& p) {
  RecordReader f(j, "WorkbenchSnapshotPayload", 17);
  p.run_id = f.text("runId");
  p.session_id = f.text("sessionId");
  p.query = f.text("query");
  p.status = f.text("status");
  p.selected_mode = f.text("selectedMode");
  p.effective_mode = f.optional_text("effectiveMode");
  p.request_type = f.optional_text("requestType");
  p.knowledge_policy = f.text("knowledgePolicy");
  p.state_json = f.text("stateJson");
  p.state_version = f.int64("stateVersion");
  p.iteration = f.int64("iteration");
  p.waiting_reason = f.optional_text("waitingReason");
  p.facts = f.list<WorkbenchRecordPayload>("facts");
  p.evidence = f.list<WorkbenchRecordPayload>("evidence");
  p.knowledge_references = f.list<WorkbenchRecordPayload>("knowledgeReferences");
  p.hypotheses = f.list<WorkbenchRecordPayload>("hypotheses");
  p.contradictions = f.list<WorkbenchRecordPayload>("contradictions");
  f.finish();
}

void from_json(const json& j, WorkbenchMemoryPayload& p) {
  RecordReader f(j, "WorkbenchMemoryPayload", 14);
  p.kind = f.text("kind");
  p.id = f.text("id");
  p.scope_json = f.text("scopeJson");
  p.source = f.text("source");
  p.source_ref = f.text("sourceRef");
  p.status = f.text("status");
  p.last_verified_at = f.optional_text("lastVerifiedAt");
  p.expires_at = f.optional_text("expiresAt");
  p.invalidation_rule = f.optional_text("invalidationRule");
  p.superseded_by = f.optional_text("supersededBy");
  p.deleted_at = f.optional_text("deletedAt");
  p.statement = f.optional_text("statement");
  p.incident_run_id = f.optional_text("incidentRunId");
  p.record_json = f.text("recordJson");
  f.finish();
}

void from_json(const json& j, WorkbenchThreadPayload& p) {
  RecordReader f(j, "WorkbenchThreadPayload", 3);
  p.thread_id = f.text("threadId");
  p.snapshot_json = f.text("snapshotJson");
  p.source_version = f.text("sourceVersion");
  f.finish();
}

void from_json(const json& j, WorkbenchThreadAppendPayload& p) {
  RecordReader f(j, "WorkbenchThreadAppendPayload", 8);
  p.thread_id = f.text("threadId");
  p.message_id = f.text("messageId");
  p.offset = f.int64("offset");
  p.text = f.text("text");
  p.message_json = f.optional_text("messageJson");
  p.session_json = f.optional_text("sessionJson");
  p.added_messages_json = f.optional_texts("addedMessagesJson").value_or(std::vector<std::string>{});
  p.message_count = f.optional_int64("messageCount");
  f.finish();
}

void from_json(const json& j, WorkbenchGraphCheckpointPayload& p) {
  RecordReader f(j, "WorkbenchGraphCheckpointPayload", 8);
  p.thread_id = f.text("threadId");
  p.checkpoint_namespace = f.text("checkpointNamespace");
  p.checkpoint_id = f.text("checkpointId");
  p.parent_checkpoint_id = f.optional_text("parentCheckpointId");
  p.checkpoint_type = f.text("checkpointType");
  p.checkpoint_data = f.text("checkpointData");
  p.metadata_type = f.text("metadataType");
  p.metadata_data = f.text("metadataData");
  f.finish();
}

void from_json(const json& j, WorkbenchGraphCheckpointQuery& p) {
  RecordReader f(j, "WorkbenchGraphCheckpointQuery", 3);
  p.thread_id = f.text("threadId");
  p.checkpoint_namespace = f.text("checkpointNamespace");
  p.checkpoint_id = f.optional_text("checkpointId");
  f.finish();
}

void from_json(const json& j, WorkbenchGraphCheckpointListQuery& p) {
  RecordReader f(j, "WorkbenchGraphCheckpointListQuery", 4);
  p.thread_id = f.text("threadId");
  p.checkpoint_namespace = f.optional_text("checkpointNamespace");
  p.before_checkpoint_id = f.optional_text("beforeCheckpointId");
  p.limit = f.optional_int64("limit");
  f.finish();
}

void from_json(const json& j, WorkbenchGraphWritePayload& p) {
  RecordReader f(j, "WorkbenchGraphWritePayload", 4);
  p.task_id = f.text("taskId");
  p.channel = f.text("channel");
  p.value_type = f.text("valueType");
  p.value_data = f.text("valueData");
  f.finish();
}

void from_json(const json& j, WorkbenchGraphWritesPayload& p) {
  RecordReader f(j, "WorkbenchGraphWritesPayload", 4);
  p.thread_id = f.text("threadId");
  p.checkpoint_namespace = f.text("checkpointNamespace");
  p.checkpoint_id = f.text("checkpointId");
  p.writes = f.list<WorkbenchGraphWritePayload>("writes");
  f.finish();
}

void from_json(const json& j, WorkbenchContextMemoryPayload& p) {
  RecordReader f(j, "WorkbenchContextMemoryPayload", 5);
  p.record_type = f.text("recordType");
  p.record_id = f.text("recordId");
  p.thread_id = f.optional_text("threadId");
  p.record_json = f.text("recordJson");
  p.updated_at = f.text("updatedAt");
  f.finish();
}

void from_json(const json& j, WorkbenchMemoryUsageAuditPayload& p) {
  RecordReader f(j, "WorkbenchMemoryUsageAuditPayload", 10);
  p.id = f.text("id");
  p.thread_id = f.text("threadId");
  p.run_id = f.text("runId");
  p.message_id = f.optional_text("messageId");
  p.memory_id = f.text("memoryId");
  p.memory_type = f.text("memoryType");
  p.recall_reason = f.text("recallReason");
  p.injected_into_model = f.boolean("injectedIntoModel");
  p.used_in_conclusion = f.boolean("usedInConclusion");
  p.created_at = f.text("createdAt");
  f.finish();
}

void from_json(const json& j, WorkbenchCapabilityRunSnapshotPayload& p) {
  RecordReader f(j, "WorkbenchCapabilityRunSnapshotPayload", 3);
  p.run_id = f.text("runId");
  p.snapshot_json = f.text("snapshotJson");
  p.expected_revision = f.int64("expectedRevision");
  f.finish();
}

void from_json(const json& j, WorkbenchCapabilityRunLeasePayload& p) {
  RecordReader f(j, "WorkbenchCapabilityRunLeasePayload", 4);
  p.run_id = f.text("runId");
  p.owner_id = f.text("ownerId");
  // A caller's `now` is still read (so a malformed one is refused) but the lease is judged by the core's clock.
  (void)f.optional_int64("now");
  p.ttl_ms = f.int64("ttlMs");
  f.finish();
}

}  // namespace kalvenor::memory_database
