// Capability run snapshots with optimistic revisions, and the recovery lease that one owner at a time may hold.
#include <limits>

#include "memory_database/memory_store.hpp"
#include "memory_database/store_support.hpp"
#include "platform/error_kinds.hpp"

namespace kalvenor::memory_database {

namespace {

Result<std::optional<WorkbenchCapabilityRunSnapshotRecord>> read_snapshot(MemoryDatabase& store,
                                                                          const std::string& run_id) {
  return first_row(store.query("SELECT run_id, snapshot_json, revision, lease_owner, lease_expires_at, created_at, "
                               "updated_at FROM workbench_capability_run_snapshots WHERE run_id = ?1",
                               run_id),
                   [](sqlite::Statement& row) {
                     return WorkbenchCapabilityRunSnapshotRecord{
                         row.text(0),           row.text(1),  row.int64(2), row.optional_text(3),
                         row.optional_int64(4), row.int64(5), row.int64(6)};
                   });
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::int64_t>::max();
  return sum;
}

}  // namespace

Result<WorkbenchCapabilityRunSnapshotRecord> put_capability_run_snapshot(
    const WorkbenchCapabilityRunSnapshotPayload& p) {
  MEMORY_TRY(store, MemoryDatabase::open());
  std::int64_t now = now_millis();
  // The revision test and the increment are one statement: of two writers naming one revision, one wins.
  auto changed = p.expected_revision == 0
                     ? store->execute(
                           "INSERT OR IGNORE INTO workbench_capability_run_snapshots (run_id, "
                           "snapshot_json, revision, created_at, updated_at) VALUES (?1, ?2, 1, ?3, ?4)",
                           p.run_id, p.snapshot_json, now, now)
                     : store->execute(
                           "UPDATE workbench_capability_run_snapshots SET snapshot_json = ?2, revision = "
                           "revision + 1, updated_at = ?3 WHERE run_id = ?1 AND revision = ?4",
                           p.run_id, p.snapshot_json, now, p.expected_revision);
  if (!changed) return std::unexpected(changed.error());
  if (*changed != 1) return fail(error_kind("memory.snapshotStale"));
  MEMORY_TRY(stored, read_snapshot(*store, p.run_id));
  if (!*stored) return fail(error_kind("memory.snapshotStale"));
  return std::move(**stored);
}

Result<std::optional<WorkbenchCapabilityRunSnapshotRecord>> get_capability_run_snapshot(const std::string& run_id) {
  MEMORY_TRY(store, MemoryDatabase::open());
  return read_snapshot(*store, run_id);
}

Result<WorkbenchCapabilityRunLeaseResult> acquire_capability_run_lease(const WorkbenchCapabilityRunLeasePayload& p) {
  MEMORY_TRY(store, MemoryDatabase::open());
  // The core's clock decides whether a lease has run out; a caller's clock could steal a live lease.
  std::int64_t now = now_millis();
  std::int64_t expires_at = saturating_add(now, std::max<std::int64_t>(p.ttl_ms, 1));
  MEMORY_TRY(changed, store->execute("UPDATE workbench_capability_run_snapshots SET lease_owner = ?2, "
                                     "lease_expires_at = ?3, updated_at = ?4 WHERE run_id = ?1 AND (lease_owner IS "
                                     "NULL OR lease_owner = ?2 OR lease_expires_at IS NULL OR lease_expires_at <= ?4)",
                                     p.run_id, p.owner_id, expires_at, now));
  MEMORY_TRY(stored, read_snapshot(*store, p.run_id));
  if (!*stored) return fail(error_kind("memory.snapshotStale"));
  return WorkbenchCapabilityRunLeaseResult{*changed == 1, (*stored)->lease_owner, (*stored)->lease_expires_at};
}

}  // namespace kalvenor::memory_database
