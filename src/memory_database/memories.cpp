// Chat thread snapshots and the environment and incident memories (never removed: deleting marks the status).
#include <fmt/format.h>

#include "memory_database/memory_store.hpp"
#include "memory_database/store_support.hpp"
#include "platform/error_kinds.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace kalvenor::memory_database {

namespace {

Result<std::string_view> memory_table(const std::string& kind) {
  if (kind == "environment") return "workbench_v2_environment_memories";
  if (kind == "incident") return "workbench_v2_incident_memories";
  return fail(error_kind("memory.unsupportedKind"), {{"kind", kind}});
}

// Candidates seeded from the old facts table hold the old fact, not a memory record. One that was never rewritten
// in the memory record's shape (an object carrying its own id) would make every reader of the list fail.
bool fits_memory_record(const std::string& id, const std::string& source, const std::string& record_json) {
  if (source != "legacy_fact") return true;
  auto record = parse_json(record_json);
  return record && record->is_object() && record->contains("id") && record->at("id") == id;
}

}  // namespace

Result<void> upsert_memory(const WorkbenchMemoryPayload& p) {
  MEMORY_TRY(store, MemoryDatabase::open());
  MEMORY_TRY(table, memory_table(p.kind));
  std::int64_t now = now_millis();
  if (p.kind == "incident") {
    if (!p.incident_run_id) return fail(error_kind("memory.incidentRunNeeded"));
    return done(store->execute(
        fmt::format("INSERT INTO {} (id, incident_run_id, scope_json, source, source_ref, status, last_verified_at, "
                    "expires_at, invalidation_rule, superseded_by, record_json, created_at, updated_at, deleted_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12, ?13) ON CONFLICT(id) DO UPDATE "
                    "SET incident_run_id=excluded.incident_run_id, scope_json=excluded.scope_json, "
                    "source=excluded.source, source_ref=excluded.source_ref, status=excluded.status, "
                    "last_verified_at=excluded.last_verified_at, expires_at=excluded.expires_at, "
                    "invalidation_rule=excluded.invalidation_rule, superseded_by=excluded.superseded_by, "
                    "record_json=excluded.record_json, updated_at=excluded.updated_at, deleted_at=excluded.deleted_at",
                    *table),
        p.id, p.incident_run_id, p.scope_json, p.source, p.source_ref, p.status, p.last_verified_at, p.expires_at,
        p.invalidation_rule, p.superseded_by, p.record_json, now, p.deleted_at));
  }
  if (!p.statement) return fail(error_kind("memory.statementNeeded"));
  return done(store->execute(
      fmt::format("INSERT INTO {} (id, scope_json, source, source_ref, statement, status, last_verified_at, "
                  "expires_at, invalidation_rule, superseded_by, record_json, created_at, updated_at, deleted_at) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12, ?13) ON CONFLICT(id) DO UPDATE SET "
                  "scope_json=excluded.scope_json, source=excluded.source, source_ref=excluded.source_ref, "
                  "statement=excluded.statement, status=excluded.status, last_verified_at=excluded.last_verified_at, "
                  "expires_at=excluded.expires_at, invalidation_rule=excluded.invalidation_rule, "
                  "superseded_by=excluded.superseded_by, record_json=excluded.record_json, "
                  "updated_at=excluded.updated_at, deleted_at=excluded.deleted_at",
                  *table),
      p.id, p.scope_json, p.source, p.source_ref, p.statement, p.status, p.last_verified_at, p.expires_at,
      p.invalidation_rule, p.superseded_by, p.record_json, now, p.deleted_at));
}

Result<std::vector<std::string>> list_memories(const std::string& kind, bool include_deleted) {
  MEMORY_TRY(store, MemoryDatabase::open());
  MEMORY_TRY(table, memory_table(kind));
  struct Row {
    std::string id, source, record_json;
  };
  MEMORY_TRY(rows, collect_rows(store->query(fmt::format("SELECT id, source, record_json FROM {} {} ORDER BY "
                                                         "updated_at DESC, id ASC",
                                                         *table, include_deleted ? "" : "WHERE status <> 'deleted'")),
                                [](sqlite::Statement& row) {
                                  return Row{row.text(0), row.text(1), row.text(2)};
                                }));
  std::vector<std::string> records;
  std::vector<std::string> skipped;
  for (auto& row : *rows) {
    if (fits_memory_record(row.id, row.source, row.record_json)) {
      records.push_back(std::move(row.record_json));
    } else {
      skipped.push_back(std::move(row.id));
    }
  }
  if (!skipped.empty()) {
    log::info("[Memory]", "{} legacy fact candidate(s) left out of the {} memory list until reviewed: {}",
              skipped.size(), kind, fmt::join(skipped, ", "));
  }
  return records;
}

Result<void> upsert_thread(const WorkbenchThreadPayload& p) {
  MEMORY_TRY(store, MemoryDatabase::open());
  return done(store->execute(
      "INSERT INTO workbench_v2_threads (thread_id, snapshot_json, source_version, created_at, updated_at) VALUES "
      "(?1, ?2, ?3, ?4, ?4) ON CONFLICT(thread_id) DO UPDATE SET snapshot_json = excluded.snapshot_json, "
      "source_version = excluded.source_version, updated_at = excluded.updated_at",
      p.thread_id, p.snapshot_json, p.source_version, now_millis()));
}

// While an answer streams, the page saves only the text that arrived since its last save: SQLite's JSON functions
// put it after the content of the message with that id, leaving the rest of the snapshot as it was. The content
// must still be the `offset` bytes the page last had stored; any other state of the row (another snapshot written
// meanwhile, no such message, content that is not text) writes nothing and answers false, and the page then
// writes the whole session. The check and the write are one statement.
//
// At the turn's end the answer's status, tokens and timings and the session's own fields change too: they come as
// the message without its content and the session without its messages, and replace the stored ones around the
// stored content and messages. A new turn's first write adds its question and its answer to come after the stored
// messages, when the stored session still holds the number of messages the page last wrote and none of their ids.
// The snapshot stays one whole session, as every reader of it expects.
Result<bool> append_thread_text(const WorkbenchThreadAppendPayload& p) {
  // A turn adds two messages; anything else the page writes whole.
  constexpr std::size_t kMostAdded = 2;
  if (p.added_messages_json.size() > kMostAdded || (!p.added_messages_json.empty() && !p.message_count)) return false;
  MEMORY_TRY(store, MemoryDatabase::open());
  MEMORY_TRY(path, first_row(store->query("SELECT m.fullkey FROM workbench_v2_threads t, json_each(CASE WHEN "
                                          "json_valid(t.snapshot_json) THEN t.snapshot_json ELSE '{}' END, "
                                          "'$.messages') m WHERE t.thread_id = ?1 AND m.type = 'object' AND "
                                          "json_extract(m.value, '$.id') = ?2 LIMIT 1",
                                          p.thread_id, p.message_id),
                             [](sqlite::Statement& row) { return row.text(0); }));
  if (!*path) return false;
  const auto added = [&](std::size_t i) {
    return i < p.added_messages_json.size() ? OptText(p.added_messages_json[i]) : OptText();
  };
  // ?3 the message, ?4 the text, ?7 its content, ?8 the message's fields, ?9 the session's. The fields are only
  // ever bound, never part of the statement; only which of the fixed forms runs depends on what was sent.
  const std::string_view grown_content = "json_extract(snapshot_json, ?7) || ?4";
  std::string message =
      p.message_json ? fmt::format("json_set(snapshot_json, ?3, json_set(json(?8), '$.content', {}))", grown_content)
                     : fmt::format("json_set(snapshot_json, ?7, {})", grown_content);
  // ?11 and ?12 the added messages, in order, after the last stored one.
  for (std::size_t i = 0; i < p.added_messages_json.size(); ++i)
    message = fmt::format("json_insert({}, '$.messages[#]', json(?{}))", message, 11 + i);
  const std::string snapshot =
      p.session_json ? fmt::format("json_set(json(?9), '$.messages', json(json_extract({}, '$.messages')))", message)
                     : message;
  // An added message's id is new to the session and differs from the other added one's: two messages sharing an
  // id would leave every later save of that id to whichever comes first.
  const auto added_id = [](int parameter) {
    return fmt::format("(CASE WHEN json_valid(?{0}) THEN json_extract(?{0}, '$.id') END)", parameter);
  };
  const std::string_view stored_snapshot = "(CASE WHEN json_valid(snapshot_json) THEN snapshot_json ELSE '{}' END)";
  MEMORY_TRY(changed, store->execute(
                          fmt::format("UPDATE workbench_v2_threads SET snapshot_json = {3}, updated_at = ?5 WHERE "
                                      "thread_id = ?1 AND json_valid(snapshot_json) AND json_extract(snapshot_json, "
                                      "?6) = ?2 AND json_type(snapshot_json, ?7) = 'text' AND "
                                      "length(CAST(json_extract(snapshot_json, ?7) AS BLOB)) = ?10 AND (?8 IS NULL "
                                      "OR (json_valid(?8) AND json_type(?8) = 'object' AND json_extract(?8, '$.id') "
                                      "= ?2)) AND (?9 IS NULL OR (json_valid(?9) AND json_type(?9) = 'object' AND "
                                      "json_extract(?9, '$.id') = ?1)) AND (?13 IS NULL OR "
                                      "json_array_length(snapshot_json, '$.messages') = ?13) AND (?11 IS NULL OR "
                                      "(json_valid(?11) AND json_type(?11) = 'object' AND json_type(?11, '$.id') = "
                                      "'text')) AND (?12 IS NULL OR (json_valid(?12) AND json_type(?12) = 'object' "
                                      "AND json_type(?12, '$.id') = 'text')) AND (?12 IS NULL OR {0} IS NOT {1}) "
                                      "AND (?11 IS NULL OR NOT EXISTS (SELECT 1 FROM json_each({2}, '$.messages') s, "
                                      "json_each(CASE WHEN s.type = 'object' THEN s.value ELSE '{{}}' END) f WHERE "
                                      "f.key = 'id' AND f.value IN ({0}, {1})))",
                                      added_id(11), added_id(12), stored_snapshot, snapshot),
                          p.thread_id, p.message_id, **path, p.text, now_millis(), **path + ".id", **path + ".content",
                          p.message_json, p.session_json, p.offset, added(0), added(1), p.message_count));
  return *changed == 1;
}

Result<std::vector<std::string>> list_threads() {
  MEMORY_TRY(store, MemoryDatabase::open());
  return collect_rows(
      store->query("SELECT snapshot_json FROM workbench_v2_threads ORDER BY updated_at DESC, thread_id ASC"),
      [](sqlite::Statement& row) { return row.text(0); });
}

}  // namespace kalvenor::memory_database
