// Graph checkpoints of the workbench's agent graph and their pending writes. Values stay opaque text.
#include <algorithm>
#include <map>

#include "memory_database/memory_store.hpp"
#include "memory_database/store_support.hpp"
#include "platform/error_kinds.hpp"

namespace kalvenor::memory_database {

namespace {

constexpr const char* kCheckpointColumns =
    "SELECT thread_id, checkpoint_namespace, checkpoint_id, parent_checkpoint_id, checkpoint_type, checkpoint_data, "
    "metadata_type, metadata_data, created_at FROM workbench_v21_graph_checkpoints ";

// Above every id whose first character lies below U+10FFFF.
constexpr const char* kNoUpperBound = "\xF4\x8F\xBF\xBF";

Result<std::vector<WorkbenchGraphWritePayload>> get_workbench_graph_writes(MemoryDatabase& store,
                                                                           const WorkbenchGraphCheckpointRecord& cp) {
  // Oldest call first; within a call by task, then in the order the task wrote them.
  return collect_rows(store.query("SELECT task_id, channel, value_type, value_data FROM workbench_v21_graph_writes "
                                  "WHERE thread_id = ?1 AND checkpoint_namespace = ?2 AND checkpoint_id = ?3 ORDER BY "
                                  "created_at ASC, task_id ASC, write_index ASC",
                                  cp.thread_id, cp.checkpoint_namespace, cp.checkpoint_id),
                      [](sqlite::Statement& row) {
                        return WorkbenchGraphWritePayload{row.text(0), row.text(1), row.text(2), row.text(3)};
                      });
}

WorkbenchGraphCheckpointRecord checkpoint_from_row(sqlite::Statement& row) {
  return {row.text(0), row.text(1), row.text(2), row.optional_text(3), row.text(4),
          row.text(5), row.text(6), row.text(7), row.int64(8),         {}};
}

// Reads the selected checkpoints and then each one's pending writes.
Result<std::vector<WorkbenchGraphCheckpointRecord>> checkpoints_with_writes(MemoryDatabase& store,
                                                                            Result<sqlite::Statement> selected) {
  MEMORY_TRY(checkpoints, collect_rows(std::move(selected), checkpoint_from_row));
  for (auto& checkpoint : *checkpoints) {
    MEMORY_TRY(writes, get_workbench_graph_writes(store, checkpoint));
    checkpoint.writes = std::move(*writes);
  }
  return std::move(*checkpoints);
}

}  // namespace

Result<void> put_graph_checkpoint(const WorkbenchGraphCheckpointPayload& p) {
  MEMORY_TRY(store, MemoryDatabase::open());
  return done(store->execute(
      "INSERT INTO workbench_v21_graph_checkpoints (thread_id, checkpoint_namespace, checkpoint_id, "
      "parent_checkpoint_id, checkpoint_type, checkpoint_data, metadata_type, metadata_data, created_at) VALUES (?1, "
      "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(thread_id, checkpoint_namespace, checkpoint_id) DO UPDATE SET "
      "parent_checkpoint_id = excluded.parent_checkpoint_id, checkpoint_type = excluded.checkpoint_type, "
      "checkpoint_data = excluded.checkpoint_data, metadata_type = excluded.metadata_type, metadata_data = "
      "excluded.metadata_data",
      p.thread_id, p.checkpoint_namespace, p.checkpoint_id, p.parent_checkpoint_id, p.checkpoint_type,
      p.checkpoint_data, p.metadata_type, p.metadata_data, now_millis()));
}

Result<std::optional<WorkbenchGraphCheckpointRecord>> get_graph_checkpoint(const WorkbenchGraphCheckpointQuery& q) {
  MEMORY_TRY(store, MemoryDatabase::open());
  auto selected =
      q.checkpoint_id
          ? store->query(std::string(kCheckpointColumns) +
                             "WHERE thread_id = ?1 AND checkpoint_namespace = ?2 AND checkpoint_id = ?3 LIMIT 1",
                         q.thread_id, q.checkpoint_namespace, *q.checkpoint_id)
          : store->query(std::string(kCheckpointColumns) +
                             "WHERE thread_id = ?1 AND checkpoint_namespace = ?2 ORDER BY checkpoint_id DESC LIMIT 1",
                         q.thread_id, q.checkpoint_namespace);
  MEMORY_TRY(found, checkpoints_with_writes(*store, std::move(selected)));
  if (found->empty()) return std::optional<WorkbenchGraphCheckpointRecord>();
  return std::optional<WorkbenchGraphCheckpointRecord>(std::move(found->front()));
}

Result<std::vector<WorkbenchGraphCheckpointRecord>> list_graph_checkpoints(const WorkbenchGraphCheckpointListQuery& q) {
  MEMORY_TRY(store, MemoryDatabase::open());
  std::int64_t limit = std::clamp<std::int64_t>(q.limit.value_or(100), 1, 500);
  return checkpoints_with_writes(
      *store, store->query(std::string(kCheckpointColumns) +
                               "WHERE thread_id = ?1 AND checkpoint_namespace = ?2 AND checkpoint_id < ?3 ORDER BY "
                               "checkpoint_id DESC LIMIT ?4",
                           q.thread_id, q.checkpoint_namespace.value_or(""),
                           q.before_checkpoint_id.value_or(kNoUpperBound), limit));
}

Result<void> put_graph_writes(const WorkbenchGraphWritesPayload& p) {
  MEMORY_TRY(store, MemoryDatabase::open());
  MEMORY_TRY(tx, StoreTransaction::begin(*store));
  std::int64_t now = now_millis();
  // One row per task and channel: a later write of a task to a channel replaces the earlier value and keeps its
  // place. A task's writes are numbered on from its earlier calls, so they read back in the order it wrote them.
  std::map<std::string, std::int64_t> next_index;
  for (const auto& write : p.writes) {
    auto next = next_index.find(write.task_id);
    if (next == next_index.end()) {
      MEMORY_TRY(after, first_row(store->query("SELECT COALESCE(MAX(write_index) + 1, 0) FROM "
                                               "workbench_v21_graph_writes WHERE thread_id = ?1 AND "
                                               "checkpoint_namespace = ?2 AND checkpoint_id = ?3 AND task_id = ?4",
                                               p.thread_id, p.checkpoint_namespace, p.checkpoint_id, write.task_id),
                                  [](sqlite::Statement& row) { return row.int64(0); }));
      next = next_index.emplace(write.task_id, after->value_or(0)).first;
    }
    MEMORY_TRY(stored, store->execute(
                           "INSERT INTO workbench_v21_graph_writes (thread_id, checkpoint_namespace, checkpoint_id, "
                           "task_id, write_index, channel, value_type, value_data, created_at) VALUES (?1, ?2, ?3, ?4, "
                           "?5, ?6, ?7, ?8, ?9) ON CONFLICT(thread_id, checkpoint_namespace, checkpoint_id, task_id, "
                           "channel) DO UPDATE SET value_type = excluded.value_type, value_data = excluded.value_data",
                           p.thread_id, p.checkpoint_namespace, p.checkpoint_id, write.task_id, next->second++,
                           write.channel, write.value_type, write.value_data, now));
  }
  return tx->commit();
}

Result<void> delete_graph_thread(const std::string& thread_id) {
  MEMORY_TRY(store, MemoryDatabase::open());
  MEMORY_TRY(tx, StoreTransaction::begin(*store));
  MEMORY_TRY(writes, store->execute("DELETE FROM workbench_v21_graph_writes WHERE thread_id = ?1", thread_id));
  MEMORY_TRY(checkpoints,
             store->execute("DELETE FROM workbench_v21_graph_checkpoints WHERE thread_id = ?1", thread_id));
  if (*writes + *checkpoints == 0) return fail(error_kind("graphThreadMissing"), {{"threadId", thread_id}});
  return tx->commit();
}

}  // namespace kalvenor::memory_database
