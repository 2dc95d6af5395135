// Context memories of the workbench (opaque JSON records under a type and an id), their dependency rows, and the
// audit of which memories a turn used.
#include <algorithm>

#include "memory_database/memory_store.hpp"
#include "memory_database/store_support.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"

namespace kalvenor::memory_database {

namespace {

bool tracks_dependencies(const std::string& record_type) {
  return record_type == "environment_memory_v21" || record_type == "memory_candidate";
}

// Rewrites the dependency rows of an environment memory from its record's `dependencyRefs`.
Result<void> replace_dependencies(MemoryDatabase& store, const std::string& memory_id, const std::string& record_json,
                                  std::int64_t now) {
  MEMORY_TRY(deleted, store.execute("DELETE FROM workbench_v21_memory_dependencies WHERE memory_id = ?1", memory_id));
  auto parsed = parse_json(record_json);
  if (!parsed || !parsed->is_object()) return {};
  const json& record = *parsed;
  auto refs = record.find("dependencyRefs");
  if (refs == record.end() || !refs->is_array()) return {};
  for (const auto& ref : *refs) {
    if (!ref.is_object()) continue;
    auto type = ref.find("dependencyType");
    auto id = ref.find("dependencyId");
    if (type == ref.end() || id == ref.end() || !type->is_string() || !id->is_string()) continue;
    auto version = ref.find("dependencyVersion");
    auto mode = ref.find("invalidationMode");
    OptText dependency_version =
        version != ref.end() && version->is_string() ? OptText(version->get<std::string>()) : std::nullopt;
    std::string invalidation_mode = mode != ref.end() && mode->is_string() ? mode->get<std::string>() : "stale";
    MEMORY_TRY(stored, store.execute("INSERT INTO workbench_v21_memory_dependencies (memory_id, dependency_type, "
                                     "dependency_id, dependency_version, invalidation_mode, created_at) VALUES (?1, "
                                     "?2, ?3, ?4, ?5, ?6) ON CONFLICT(memory_id, dependency_type, dependency_id) DO "
                                     "UPDATE SET dependency_version=excluded.dependency_version, "
                                     "invalidation_mode=excluded.invalidation_mode",
                                     memory_id, type->get<std::string>(), id->get<std::string>(), dependency_version,
                                     invalidation_mode, now));
  }
  return {};
}

WorkbenchMemoryUsageAuditPayload usage_from_row(sqlite::Statement& row) {
  return {row.text(0), row.text(1), row.text(2),       row.optional_text(3), row.text(4),
          row.text(5), row.text(6), row.int64(7) != 0, row.int64(8) != 0,    row.text(9)};
}

}  // namespace

Result<void> upsert_context_memory(const WorkbenchContextMemoryPayload& p) {
  // The store takes a record only as JSON text: one that is none is refused by the reader's kind, where it is at
  // fault, before anything is written (SQLite would refuse it in its own words).
  if (auto parsed = parse_json(p.record_json); !parsed) return std::unexpected(parsed.error());
  MEMORY_TRY(store, MemoryDatabase::open());
  std::int64_t now = now_millis();
  MEMORY_TRY(stored, store->execute("INSERT INTO workbench_v21_context_memories (record_type, record_id, thread_id, "
                                    "record_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5) ON "
                                    "CONFLICT(record_type, record_id) DO UPDATE SET thread_id=excluded.thread_id, "
                                    "record_json=excluded.record_json, updated_at=excluded.updated_at",
                                    p.record_type, p.record_id, p.thread_id, p.record_json, now));
  if (!tracks_dependencies(p.record_type)) return {};
  return replace_dependencies(*store, p.record_id, p.record_json, now);
}

Result<std::optional<std::string>> get_context_memory(const std::string& record_type, const std::string& record_id) {
  MEMORY_TRY(store, MemoryDatabase::open());
  return first_row(store->query("SELECT record_json FROM workbench_v21_context_memories WHERE record_type = ?1 AND "
                                "record_id = ?2",
                                record_type, record_id),
                   [](sqlite::Statement& row) { return row.text(0); });
}

Result<std::vector<std::string>> list_context_memories(const std::string& record_type) {
  MEMORY_TRY(store, MemoryDatabase::open());
  return collect_rows(store->query("SELECT record_json FROM workbench_v21_context_memories WHERE record_type = ?1 "
                                   "ORDER BY updated_at DESC, record_id ASC",
                                   record_type),
                      [](sqlite::Statement& row) { return row.text(0); });
}

Result<std::vector<std::string>> query_context_memories(const std::string& record_type,
                                                        const std::vector<std::string>& scope_refs,
                                                        std::optional<std::int64_t> limit) {
  MEMORY_TRY(store, MemoryDatabase::open());
  std::string requested = json(scope_refs).dump(-1, ' ', false, json::error_handler_t::replace);
  std::int64_t effective_limit = std::clamp<std::int64_t>(limit.value_or(50), 1, 200);
  // Expiry is judged by the core's clock, like every other time of the store.
  std::string now = timeutil::format_utc(timeutil::now(), "%Y-%m-%d %H:%M:%S");
  return collect_rows(
      store->query(
          "SELECT memory.record_json FROM workbench_v21_context_memories memory WHERE memory.record_type = ?1 AND "
          "json_extract(memory.record_json, '$.verificationStatus') = 'verified' AND ( "
          "json_array_length(json_extract(memory.record_json, '$.scope.refs')) = 0 OR NOT EXISTS ( SELECT 1 FROM "
          "json_each(json_extract(memory.record_json, '$.scope.refs')) memory_scope WHERE memory_scope.value NOT IN ( "
          "SELECT requested_scope.value FROM json_each(?2) requested_scope ) ) ) AND ( "
          "json_extract(memory.record_json, '$.expiresAt') IS NULL OR datetime(json_extract(memory.record_json, "
          "'$.expiresAt')) > datetime(?4) ) ORDER BY memory.updated_at DESC, memory.record_id ASC LIMIT ?3",
          record_type, requested, effective_limit, now),
      [](sqlite::Statement& row) { return row.text(0); });
}

Result<void> append_memory_usage_audit(const WorkbenchMemoryUsageAuditPayload& p) {
  MEMORY_TRY(store, MemoryDatabase::open());
  return done(store->execute(
      "INSERT INTO workbench_v21_memory_usage_audit (id, thread_id, run_id, message_id, memory_id, memory_type, "
      "recall_reason, injected_into_model, used_in_conclusion, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
      "?9, ?10) ON CONFLICT(id) DO NOTHING",
      p.id, p.thread_id, p.run_id, p.message_id, p.memory_id, p.memory_type, p.recall_reason, p.injected_into_model,
      p.used_in_conclusion, p.created_at));
}

Result<std::vector<WorkbenchMemoryUsageAuditPayload>> list_memory_usage_audit(const std::string& thread_id) {
  MEMORY_TRY(store, MemoryDatabase::open());
  return collect_rows(store->query("SELECT id, thread_id, run_id, message_id, memory_id, memory_type, recall_reason, "
                                   "injected_into_model, used_in_conclusion, created_at FROM "
                                   "workbench_v21_memory_usage_audit WHERE thread_id = ?1 ORDER BY created_at DESC, "
                                   "id ASC LIMIT 200",
                                   thread_id),
                      usage_from_row);
}

}  // namespace kalvenor::memory_database
