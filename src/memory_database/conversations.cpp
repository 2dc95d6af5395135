// Chat messages, key-value facts and session summaries (times in Unix seconds).
#include <fmt/format.h>

#include <algorithm>

#include "memory_database/memory_store.hpp"
#include "memory_database/store_support.hpp"
#include "platform/error_kinds.hpp"

namespace kalvenor::memory_database {

namespace {

ConversationRecord conversation_from_row(sqlite::Statement& row) {
  return {row.int64(0), row.text(1), row.text(2), row.text(3), row.text(4), row.text(5), row.text(6), row.int64(7)};
}

FactRecord fact_from_row(sqlite::Statement& row) {
  return {row.int64(0), row.text(1), row.text(2), row.text(3), static_cast<float>(row.real(4)),
          row.int64(5), row.int64(6)};
}

SessionSummary summary_from_row(sqlite::Statement& row) {
  return {row.int64(0), row.text(1), row.text(2), static_cast<std::int32_t>(row.int64(3)), row.int64(4)};
}

}  // namespace

Result<std::int64_t> insert_conversation(const std::string& session_id, const std::string& role,
                                         const std::string& content, const std::string& model_provider,
                                         const std::string& knowledge_folders, const std::string& intent) {
  MEMORY_TRY(store, MemoryDatabase::open());
  MEMORY_TRY(inserted,
             store->execute("INSERT INTO conversations (session_id, role, content, model_provider, "
                            "knowledge_folders, intent, timestamp) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                            session_id, role, content, model_provider, knowledge_folders, intent, now_seconds()));
  return store->last_insert_rowid();
}

Result<std::vector<ConversationRecord>> get_conversation_history(const std::string& session_id,
                                                                 std::optional<std::int32_t> limit) {
  MEMORY_TRY(store, MemoryDatabase::open());
  // Messages of one second keep their insertion order through the id.
  std::string sql =
      "SELECT id, session_id, role, content, model_provider, knowledge_folders, intent, timestamp "
      "FROM conversations WHERE session_id = ?1 ORDER BY timestamp DESC, id DESC";
  if (limit) sql += " LIMIT ?2";
  auto stmt = limit ? store->query(sql, session_id, *limit) : store->query(sql, session_id);
  MEMORY_TRY(newest_first, collect_rows(std::move(stmt), conversation_from_row));
  std::reverse(newest_first->begin(), newest_first->end());
  return std::move(*newest_first);
}

Result<void> upsert_fact(const std::string& fact_key, const std::string& fact_value, const std::string& source,
                         float confidence) {
  MEMORY_TRY(store, MemoryDatabase::open());
  std::int64_t now = now_seconds();
  double stored_confidence = static_cast<double>(confidence);
  MEMORY_TRY(updated, store->execute("UPDATE facts SET fact_value = ?1, source = ?2, confidence = ?3, updated_at = ?4 "
                                     "WHERE fact_key = ?5",
                                     fact_value, source, stored_confidence, now, fact_key));
  if (*updated > 0) return {};
  return done(
      store->execute("INSERT INTO facts (fact_key, fact_value, source, confidence, created_at, updated_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                     fact_key, fact_value, source, stored_confidence, now, now));
}

Result<std::vector<FactRecord>> get_all_facts() {
  MEMORY_TRY(store, MemoryDatabase::open());
  return collect_rows(store->query("SELECT id, fact_key, fact_value, source, confidence, created_at, updated_at "
                                   "FROM facts ORDER BY updated_at DESC, id DESC"),
                      fact_from_row);
}

Result<std::optional<FactRecord>> get_fact(const std::string& fact_key) {
  MEMORY_TRY(store, MemoryDatabase::open());
  return first_row(store->query("SELECT id, fact_key, fact_value, source, confidence, created_at, updated_at "
                                "FROM facts WHERE fact_key = ?1",
                                fact_key),
                   fact_from_row);
}

Result<void> delete_fact(const std::string& fact_key) {
  MEMORY_TRY(store, MemoryDatabase::open());
  return matched_some(store->execute("DELETE FROM facts WHERE fact_key = ?1", fact_key), error_kind("factMissing"),
                      {{"factKey", fact_key}});
}

Result<std::int64_t> insert_session_summary(const std::string& session_id, const std::string& summary,
                                            std::int32_t message_count) {
  MEMORY_TRY(store, MemoryDatabase::open());
  MEMORY_TRY(inserted, store->execute("INSERT INTO session_summaries (session_id, summary, message_count, created_at) "
                                      "VALUES (?1, ?2, ?3, ?4)",
                                      session_id, summary, static_cast<std::int64_t>(message_count), now_seconds()));
  return store->last_insert_rowid();
}

Result<std::optional<SessionSummary>> get_session_summary(const std::string& session_id) {
  MEMORY_TRY(store, MemoryDatabase::open());
  return first_row(store->query("SELECT id, session_id, summary, message_count, created_at FROM session_summaries "
                                "WHERE session_id = ?1 ORDER BY created_at DESC, id DESC LIMIT 1",
                                session_id),
                   summary_from_row);
}

Result<std::int32_t> get_conversation_count(const std::string& session_id) {
  MEMORY_TRY(store, MemoryDatabase::open());
  MEMORY_TRY(count, first_row(store->query("SELECT COUNT(*) FROM conversations WHERE session_id = ?1", session_id),
                              [](sqlite::Statement& row) { return static_cast<std::int32_t>(row.int64(0)); }));
  return count->value_or(0);
}

}  // namespace kalvenor::memory_database
