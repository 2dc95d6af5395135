// The one-time migrations of files of earlier releases: the vectors stored once, as blobs, and the full-text
// rows rewritten with their Chinese, Japanese and Korean text in bigrams. Both run in short write transactions.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "knowledge_base/store.hpp"
#include "knowledge_base/store_internal.hpp"

namespace kalvenor::knowledge_base {

using detail::changed;
using detail::single_count;

Result<FullTextMigrationReport> KnowledgeDatabase::index_cjk_once(const VectorMigrationSettings& settings) {
  FullTextMigrationReport report;
  auto form = single_count(*this, "SELECT cjk_bigrams FROM knowledge_full_text_form WHERE id = 1");
  if (!form) return std::unexpected(form.error());
  if (*form != 0) {
    report.already_done = report.finished = true;
    return report;
  }
  const auto batch_rows = static_cast<std::int64_t>(std::max<std::size_t>(1, settings.rows_per_batch));
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  while (true) {
    const auto started = std::chrono::steady_clock::now();
    bool last_batch = false;
    // Only the full-text rows change: no chunk, document or generation does, so the vectors in memory stay
    // valid. A row written meanwhile already holds bigrams; writing its form again changes nothing.
    auto done = in_transaction([&]() -> Result<void> {
      std::vector<std::pair<std::int64_t, std::string>> rows;
      {
        auto scan = query("SELECT rowid, content FROM knowledge_chunks_fts WHERE rowid > ?1 ORDER BY rowid LIMIT ?2",
                          after, batch_rows);
        if (!scan) return std::unexpected(scan.error());
        while (true) {
          auto ready = next(*scan);
          if (!ready) return std::unexpected(ready.error());
          if (!*ready) break;
          rows.emplace_back(scan->int64(0), scan->is_null(1) ? std::string() : scan->text(1));
        }
      }
      last_batch = static_cast<std::int64_t>(rows.size()) < batch_rows;
      if (!rows.empty()) after = rows.back().first;
      auto rewrite = query("UPDATE knowledge_chunks_fts SET content = ?1 WHERE rowid = ?2");
      if (!rewrite) return std::unexpected(rewrite.error());
      for (const auto& [rowid, content] : rows) {
        std::string indexed = full_text_form(content);
        if (indexed == content) continue;
        rewrite->reset();
        rewrite->bind_all(indexed, rowid);
        if (auto written = rewrite->run(); !written) return std::unexpected(sqlite::plain_error(written.error()));
        ++report.rows_rewritten;
      }
      if (last_batch) return changed(execute("UPDATE knowledge_full_text_form SET cjk_bigrams = 1 WHERE id = 1"));
      return {};
    });
    if (!done) return std::unexpected(done.error());
    ++report.batches;
    if (last_batch) {
      report.finished = true;
      return report;
    }
    if (settings.after_batch && !settings.after_batch()) return report;
    // As long a pause as the batch took: other writers get their turn.
    std::this_thread::sleep_for(std::chrono::steady_clock::now() - started);
  }
}

Result<FullTextMigrationReport> KnowledgeDatabase::link_full_text_rows_once() {
  FullTextMigrationReport report;
  // The rebuild holds the write lock for seconds on a large store, past SQLite's busy time-out: the writers of
  // this process wait at the gate meanwhile, as they do for a compaction. With writers still at work, the next
  // start tries again.
  if (!gate_->shut(std::chrono::steady_clock::now() + CompactionSettings{}.writers_finish_wait)) return report;
  struct Reopen {
    WriterGate& gate;
    ~Reopen() { gate.open(); }
  } reopen{*gate_};
  auto tx = sqlite::Transaction::begin(db());
  if (!tx) return std::unexpected(sqlite::plain_error(tx.error()));
  auto done = [&]() -> Result<void> {
    auto linked = single_count(*this, "SELECT rowids_linked FROM knowledge_full_text_form WHERE id = 1");
    if (!linked) return std::unexpected(linked.error());
    if (*linked != 0) {
      report.already_done = true;
      return {};
    }
    // The rows go into a new table in rowid order (FTS5 writes rows given in order straight into its segments),
    // which then takes the old one's name. Nothing outside the full-text rows changes, so the generation stays.
    for (const char* sql :
         {"CREATE VIRTUAL TABLE knowledge_chunks_fts_linked USING " KALVENOR_FULL_TEXT_COLUMNS,
          "INSERT INTO knowledge_chunks_fts_linked (rowid, id, document_id, content) "
          "SELECT coalesce(linked, -row_number() OVER (PARTITION BY linked IS NULL ORDER BY old)) "
          "AS new_rowid, id, document_id, content FROM ("
          "SELECT f.rowid AS old, f.id, f.document_id, f.content, CASE WHEN row_number() OVER "
          "(PARTITION BY c.rowid ORDER BY f.content = c.content DESC, f.rowid DESC) = 1 THEN c.rowid END AS linked "
          "FROM knowledge_chunks_fts f LEFT JOIN knowledge_chunks c ON c.id = f.id) "
          "ORDER BY new_rowid"}) {
      auto run = execute(sql);
      if (!run) return std::unexpected(run.error());
      report.rows_rewritten = static_cast<std::size_t>(*run);
    }
    for (const char* sql :
         {"DROP TABLE knowledge_chunks_fts", "ALTER TABLE knowledge_chunks_fts_linked RENAME TO knowledge_chunks_fts",
          "UPDATE knowledge_full_text_form SET rowids_linked = 1 WHERE id = 1"}) {
      if (auto run = execute(sql); !run) return std::unexpected(run.error());
    }
    report.batches = 1;
    return {};
  }();
  if (!done) return std::unexpected(done.error());
  if (auto committed = tx->commit(); !committed) return std::unexpected(sqlite::plain_error(committed.error()));
  report.finished = true;
  return report;
}

namespace {

// One row of a migration batch: where the vector is now, and the text when there is no blob to keep.
struct RowToMigrate {
  std::int64_t rowid = 0;
  std::string id;
  std::int64_t blob_bytes = 0;
  std::string text;
};

struct BatchOutcome {
  std::size_t texts_dropped = 0;
  std::size_t texts_packed = 0;
  std::vector<std::string> left;
  std::int64_t last_rowid = 0;
  bool last_batch = false;
};

}  // namespace

Result<VectorMigrationReport> KnowledgeDatabase::store_vectors_once(const VectorMigrationSettings& settings) {
  VectorMigrationReport report;
  auto version = single_count(*this, "PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  if (*version >= kVectorsStoredOnce) {
    report.already_done = report.finished = true;
    return report;
  }
  const auto batch_rows = static_cast<std::int64_t>(std::max<std::size_t>(1, settings.rows_per_batch));
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  while (true) {
    const auto started = std::chrono::steady_clock::now();
    BatchOutcome batch;
    auto done = in_transaction([&]() -> Result<void> {
      // The rows are read first, so no update runs while the scan is open. The text is read only where there is
      // no blob to keep.
      std::vector<RowToMigrate> rows;
      {
        auto scan = query(
            "SELECT rowid, id, CASE WHEN typeof(embedding_blob) = 'blob' THEN length(embedding_blob) ELSE 0 END, "
            "CASE WHEN typeof(embedding_blob) = 'blob' AND length(embedding_blob) > 0 THEN NULL ELSE embedding END "
            "FROM knowledge_chunks WHERE rowid > ?1 AND embedding <> '' ORDER BY rowid LIMIT ?2",
            after, batch_rows);
        if (!scan) return std::unexpected(scan.error());
        while (true) {
          auto ready = next(*scan);
          if (!ready) return std::unexpected(ready.error());
          if (!*ready) break;
          rows.push_back({scan->int64(0), scan->text(1), scan->int64(2), scan->is_null(3) ? "" : scan->text(3)});
        }
      }
      batch.last_batch = static_cast<std::int64_t>(rows.size()) < batch_rows;
      if (!rows.empty()) batch.last_rowid = rows.back().rowid;
      // What the row readers read never changes here, so the generation the update trigger bumps for a packed
      // text is put back: the in-memory vectors of a search stay valid through the migration. (The documents it
      // records stay recorded: a copy catching up later merely reads them again.)
      auto generation = single_count(*this, "SELECT value FROM knowledge_generation WHERE id = 1");
      if (!generation) return std::unexpected(generation.error());
      auto pack = query("UPDATE knowledge_chunks SET embedding_blob = ?1, embedding = '' WHERE rowid = ?2");
      if (!pack) return std::unexpected(pack.error());
      for (const auto& row : rows) {
        if (row.blob_bytes > 0 && row.blob_bytes % static_cast<std::int64_t>(sizeof(float)) == 0) {
          if (auto done = changed(execute("UPDATE knowledge_chunks SET embedding = '' WHERE rowid = ?1", row.rowid));
              !done) {
            return done;
          }
          ++batch.texts_dropped;
          continue;
        }
        // A blob that is not a whole number of floats is read as it is, but the text may be the sound copy.
        auto vector = row.blob_bytes == 0 ? parse_embedding_text(row.text) : std::nullopt;
        if (!vector) {
          batch.left.push_back(row.id);
          continue;
        }
        const auto blob = pack_embedding(*vector);
        pack->reset();
        pack->bind_blob(1, blob.data(), blob.size());
        pack->bind(2, row.rowid);
        if (auto done = pack->run(); !done) return std::unexpected(sqlite::plain_error(done.error()));
        ++batch.texts_packed;
      }
      if (auto done = changed(execute("UPDATE knowledge_generation SET value = ?1 WHERE id = 1", *generation)); !done) {
        return done;
      }
      if (batch.last_batch) return changed(execute(fmt::format("PRAGMA user_version = {}", kVectorsStoredOnce)));
      return {};
    });
    if (!done) return std::unexpected(done.error());
    ++report.batches;
    report.texts_dropped += batch.texts_dropped;
    report.texts_packed += batch.texts_packed;
    report.rows_left += batch.left.size();
    for (auto& id : batch.left) {
      if (report.left_ids.size() < VectorMigrationReport::kMaxReportedIds) report.left_ids.push_back(std::move(id));
    }
    after = batch.last_rowid;
    if (batch.last_batch) {
      report.finished = true;
      return report;
    }
    if (settings.after_batch && !settings.after_batch()) return report;
    std::this_thread::sleep_for(std::chrono::steady_clock::now() - started);
  }
}

}  // namespace kalvenor::knowledge_base
