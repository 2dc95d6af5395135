// knowledge.db's tables, indexes and triggers, and the upgrade of files of earlier releases to them.
#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge_base/store.hpp"
#include "knowledge_base/store_internal.hpp"
#include "platform/text.hpp"

namespace kalvenor::knowledge_base {

using detail::exec;

namespace {

constexpr std::array<std::string_view, 3> kTables = {
    "CREATE TABLE IF NOT EXISTS knowledge_documents (document_id TEXT PRIMARY KEY, document_name TEXT NOT NULL, "
    "document_type TEXT NOT NULL, upload_time TEXT NOT NULL, folder_id TEXT NOT NULL, "
    "source_type TEXT NOT NULL DEFAULT 'legacy', relative_path TEXT, absolute_path TEXT, source_mtime INTEGER, "
    "content_hash TEXT, is_generated INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS knowledge_source_settings (source_type TEXT PRIMARY KEY, vault_root TEXT NOT NULL, "
    "output_dir TEXT NOT NULL, last_sync_at TEXT)",
    "CREATE TABLE IF NOT EXISTS knowledge_chunks (id TEXT PRIMARY KEY, document_id TEXT NOT NULL, "
    "chunk_index INTEGER NOT NULL, content TEXT NOT NULL, embedding TEXT NOT NULL, token_count INTEGER, "
    "embedding_blob BLOB, metadata_json TEXT, FOREIGN KEY (document_id) REFERENCES knowledge_documents(document_id))",
};

// Files of earlier releases lack these columns; on a current file each fails with "duplicate column name".
// Columns an earlier file may lack: table, column, declaration.
struct AddedColumn {
  std::string_view table;
  std::string_view column;
  std::string_view declaration;
};
constexpr std::array<AddedColumn, 8> kUpgrades = {{
    {"knowledge_chunks", "embedding_blob", "BLOB"},
    {"knowledge_chunks", "metadata_json", "TEXT"},
    {"knowledge_documents", "source_type", "TEXT NOT NULL DEFAULT 'legacy'"},
    {"knowledge_documents", "relative_path", "TEXT"},
    {"knowledge_documents", "absolute_path", "TEXT"},
    {"knowledge_documents", "source_mtime", "INTEGER"},
    {"knowledge_documents", "content_hash", "TEXT"},
    {"knowledge_documents", "is_generated", "INTEGER NOT NULL DEFAULT 0"},
}};

constexpr std::array<std::string_view, 7> kIndexesAndFullText = {
    "CREATE INDEX IF NOT EXISTS idx_knowledge_chunks_document_id ON knowledge_chunks(document_id)",
    "CREATE INDEX IF NOT EXISTS idx_knowledge_documents_folder_id ON knowledge_documents(folder_id)",
    "CREATE INDEX IF NOT EXISTS idx_knowledge_documents_relative_path ON knowledge_documents(relative_path)",
    "CREATE INDEX IF NOT EXISTS idx_knowledge_documents_source_type ON knowledge_documents(source_type)",
    "CREATE VIRTUAL TABLE IF NOT EXISTS knowledge_chunks_fts USING " KALVENOR_FULL_TEXT_COLUMNS,
    // Whether the full-text rows hold their Chinese, Japanese and Korean text in bigrams (full_text_form). A
    // new file does from its start; a file of an earlier release with rows gets there by index_cjk_once.
    // And whether each full-text row has its chunk's rowid (link_full_text_rows_once).
    "CREATE TABLE IF NOT EXISTS knowledge_full_text_form (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "cjk_bigrams INTEGER NOT NULL, rowids_linked INTEGER NOT NULL DEFAULT 0)",
    "INSERT OR IGNORE INTO knowledge_full_text_form (id, cjk_bigrams) "
    "SELECT 1, NOT EXISTS (SELECT 1 FROM knowledge_chunks_fts)",
};

// A file of an earlier release lacks the column; on a current file it fails with "duplicate column name". An
// empty index is linked whatever the file says.
constexpr AddedColumn kLinkedColumn{"knowledge_full_text_form", "rowids_linked", "INTEGER NOT NULL DEFAULT 0"};
constexpr std::string_view kEmptyIndexLinked =
    "UPDATE knowledge_full_text_form SET rowids_linked = 1 WHERE rowids_linked = 0 "
    "AND NOT EXISTS (SELECT 1 FROM knowledge_chunks_fts)";

// Every committed change the in-memory copy of the vectors depends on (chunks added, removed or given other
// vectors, places or documents; documents renamed, moved, removed, or added over chunks that lacked theirs)
// bumps the generation, whichever connection or process wrote it, so the copy knows when it is stale; other
// writes leave it valid. Each such change also records its documents in knowledge_vector_changes with the
// generation it made, so a copy catches up by reading those documents alone. `file_id` tells a replaced file
// from the old. A vector text beside a blob is never read, so changing it alone changes nothing.
#define KALVENOR_BUMP "UPDATE knowledge_generation SET value = value + 1 WHERE id = 1; "
#define KALVENOR_RECORD(document)                                                   \
  "INSERT INTO knowledge_vector_changes (document_id, generation) SELECT " document \
  ", value "                                                                        \
  "FROM knowledge_generation WHERE id = 1 ON CONFLICT(document_id) DO UPDATE SET generation = excluded.generation; "
// The chunk triggers also delete the chunk's codes (knowledge_chunk_codes) when the chunk goes or its id, place or
// vector changes, and before a chunk is written under an id, so a row of codes always encodes its chunk's vector
// as the row readers read it. An earlier release keeps these triggers (they record the documents), so its writes
// remove codes they make stale too.
#define KALVENOR_FORGET_CODES(ids) "DELETE FROM knowledge_chunk_codes WHERE id IN (" ids "); "
constexpr std::array<std::string_view, 6> kGenerationTriggers = {
    "CREATE TRIGGER IF NOT EXISTS knowledge_chunks_insert_generation AFTER INSERT ON knowledge_chunks "
    "BEGIN " KALVENOR_FORGET_CODES("NEW.id") KALVENOR_BUMP KALVENOR_RECORD("NEW.document_id") "END",
    "CREATE TRIGGER IF NOT EXISTS knowledge_chunks_vector_update_generation AFTER UPDATE ON knowledge_chunks "
    "WHEN OLD.id IS NOT NEW.id OR OLD.document_id IS NOT NEW.document_id OR OLD.chunk_index IS NOT NEW.chunk_index "
    "OR OLD.embedding_blob IS NOT NEW.embedding_blob OR (OLD.embedding IS NOT NEW.embedding AND "
    "NOT (typeof(NEW.embedding_blob) = 'blob' AND length(NEW.embedding_blob) > 0)) "
    "BEGIN " KALVENOR_FORGET_CODES("OLD.id, NEW.id") KALVENOR_BUMP KALVENOR_RECORD("OLD.document_id")
        KALVENOR_RECORD("NEW.document_id") "END",
    "CREATE TRIGGER IF NOT EXISTS knowledge_chunks_delete_generation AFTER DELETE ON knowledge_chunks "
    "BEGIN " KALVENOR_FORGET_CODES("OLD.id") KALVENOR_BUMP KALVENOR_RECORD("OLD.document_id") "END",
    "CREATE TRIGGER IF NOT EXISTS knowledge_documents_insert_over_chunks_generation AFTER INSERT ON "
    "knowledge_documents WHEN EXISTS (SELECT 1 FROM knowledge_chunks WHERE document_id = NEW.document_id) "
    "BEGIN " KALVENOR_BUMP KALVENOR_RECORD("NEW.document_id") "END",
    "CREATE TRIGGER IF NOT EXISTS knowledge_documents_path_update_generation AFTER UPDATE ON knowledge_documents "
    "WHEN OLD.document_id IS NOT NEW.document_id OR OLD.document_name IS NOT NEW.document_name "
    "OR OLD.relative_path IS NOT NEW.relative_path "
    "BEGIN " KALVENOR_BUMP KALVENOR_RECORD("OLD.document_id") KALVENOR_RECORD("NEW.document_id") "END",
    "CREATE TRIGGER IF NOT EXISTS knowledge_documents_delete_generation AFTER DELETE ON knowledge_documents "
    "BEGIN " KALVENOR_BUMP KALVENOR_RECORD("OLD.document_id") "END",
};
#undef KALVENOR_FORGET_CODES
#undef KALVENOR_RECORD
#undef KALVENOR_BUMP

// Files of earlier releases have triggers that counted every write, or that bumped the generation without
// recording the documents: both are replaced.
constexpr std::array<std::string_view, 6> kGenerationTables = {
    "CREATE TABLE IF NOT EXISTS knowledge_generation (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "value INTEGER NOT NULL, file_id TEXT NOT NULL)",
    "INSERT OR IGNORE INTO knowledge_generation (id, value, file_id) VALUES (1, 0, lower(hex(randomblob(16))))",
    "CREATE TABLE IF NOT EXISTS knowledge_vector_changes (document_id TEXT PRIMARY KEY, "
    "generation INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_knowledge_vector_changes_generation ON knowledge_vector_changes(generation)",
    "DROP TRIGGER IF EXISTS knowledge_chunks_update_generation",
    "DROP TRIGGER IF EXISTS knowledge_documents_update_generation",
};
constexpr std::string_view kInsertGenerationOfEarlierReleases = "knowledge_documents_insert_generation";

// Each chunk's vector in the byte form the search ranks by first (detail::encode_vector), with what the search's
// copy needs of the chunk besides, so the copy reads a quarter of the floats' bytes and encodes nothing. The
// chunk triggers keep the rows true; a chunk without one (written by an earlier release) is encoded from its
// floats by the search until the next start writes its row (encode_missing_vectors).
constexpr std::string_view kVectorCodesTable =
    "CREATE TABLE IF NOT EXISTS knowledge_chunk_codes (id TEXT PRIMARY KEY, document_id TEXT NOT NULL, "
    "chunk_index INTEGER NOT NULL, norm REAL NOT NULL, scale REAL NOT NULL, codes BLOB NOT NULL)";

// Ours, and of an earlier release when its text does not record the documents, or when a chunk trigger does not
// delete the codes.
constexpr std::string_view kOutdatedTriggers =
    "SELECT name, tbl_name = 'knowledge_chunks' FROM sqlite_master WHERE type = 'trigger' AND "
    "name LIKE 'knowledge\\_%' ESCAPE '\\' AND (instr(sql, 'knowledge_vector_changes') = 0 OR "
    "(tbl_name = 'knowledge_chunks' AND instr(sql, 'knowledge_chunk_codes') = 0))";

// The triggers and the codes table brought to this release's form, in one write transaction when anything is
// missing or outdated: chunk triggers that did not delete the codes may have left them stale, so the codes are
// then written anew for every chunk (a few seconds at 100,000 chunks, once), and no chunk is written meanwhile.
Result<void> set_up_triggers_and_codes(sqlite::Database& db) {
  std::vector<std::string> outdated;
  bool chunk_trigger_outdated = false;
  {
    auto stmt = db.query(kOutdatedTriggers);
    if (!stmt) return std::unexpected(sqlite::plain_error(stmt.error()));
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(sqlite::plain_error(row.error()));
      if (!*row) break;
      outdated.push_back(stmt->text(0));
      chunk_trigger_outdated = chunk_trigger_outdated || stmt->int64(1) != 0;
    }
  }
  std::int64_t present = 0;
  {
    std::string names;
    for (auto statement : kGenerationTriggers) {
      const auto name = statement.substr(std::string_view("CREATE TRIGGER IF NOT EXISTS ").size());
      names += fmt::format("{}'{}'", names.empty() ? "" : ", ", name.substr(0, name.find(' ')));
    }
    auto count =
        db.query(fmt::format("SELECT count(*), sum(tbl_name = 'knowledge_chunks') FROM sqlite_master WHERE type = "
                             "'trigger' AND name IN ({})",
                             names));
    if (!count) return std::unexpected(sqlite::plain_error(count.error()));
    if (auto row = count->step(); !row) return std::unexpected(sqlite::plain_error(row.error()));
    present = count->int64(0);
    chunk_trigger_outdated = chunk_trigger_outdated || count->int64(1) < 3;
  }
  const bool codes_missing = !db.table_exists("knowledge_chunk_codes");
  const bool earlier_insert_trigger = [&] {
    auto found = db.query("SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ?1",
                          kInsertGenerationOfEarlierReleases);
    return found && found->step().value_or(false);
  }();
  if (outdated.empty() && !earlier_insert_trigger && !codes_missing &&
      present == static_cast<std::int64_t>(kGenerationTriggers.size())) {
    return {};
  }
  if (earlier_insert_trigger) outdated.emplace_back(kInsertGenerationOfEarlierReleases);

  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return std::unexpected(sqlite::plain_error(tx.error()));
  if (auto done = exec(db, kVectorCodesTable); !done) return done;
  for (const auto& name : outdated) {
    if (auto done = exec(db, fmt::format("DROP TRIGGER IF EXISTS \"{}\"", replace_all(name, "\"", "\"\""))); !done) {
      return done;
    }
  }
  for (auto statement : kGenerationTriggers) {
    if (auto done = exec(db, statement); !done) return done;
  }
  // Codes an earlier release may have left stale go; the chunks are encoded again after the start, outside every
  // connection's set-up (a large store's rewrite takes seconds and room on the disk), and are read from their floats
  // meanwhile.
  if (chunk_trigger_outdated && !codes_missing) {
    if (auto done = exec(db, "DELETE FROM knowledge_chunk_codes"); !done) return done;
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(sqlite::plain_error(committed.error()));
  return {};
}

}  // namespace

Result<void> KnowledgeDatabase::set_up(sqlite::Database& db) {
  for (auto statement : kTables) {
    if (auto done = exec(db, statement); !done) return done;
  }
  // A column is added where the file lacks it; a locked or read-only file fails the addition rather than pass for
  // an upgraded one.
  const auto add_column = [&](const AddedColumn& added) -> Result<void> {
    auto done = db.add_column_if_missing(added.table, added.column, added.declaration);
    if (!done) return std::unexpected(sqlite::plain_error(done.error()));
    return {};
  };
  for (const auto& added : kUpgrades) {
    if (auto done = add_column(added); !done) return done;
  }
  for (auto statement : kIndexesAndFullText) {
    if (auto done = exec(db, statement); !done) return done;
  }
  if (auto done = add_column(kLinkedColumn); !done) return done;
  if (auto done = exec(db, kEmptyIndexLinked); !done) return done;
  for (auto statement : kGenerationTables) {
    if (auto done = exec(db, statement); !done) return done;
  }
  return set_up_triggers_and_codes(db);
}

}  // namespace kalvenor::knowledge_base
