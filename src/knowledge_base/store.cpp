#include "knowledge_base/store.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "knowledge_base/vault_paths.hpp"
#include "platform/encoding.hpp"
#include "platform/paths.hpp"
#include "platform/record_reader.hpp"
#include "platform/text.hpp"

namespace kalvenor::knowledge_base {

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
constexpr std::array<std::string_view, 8> kUpgrades = {
    "ALTER TABLE knowledge_chunks ADD COLUMN embedding_blob BLOB",
    "ALTER TABLE knowledge_chunks ADD COLUMN metadata_json TEXT",
    "ALTER TABLE knowledge_documents ADD COLUMN source_type TEXT NOT NULL DEFAULT 'legacy'",
    "ALTER TABLE knowledge_documents ADD COLUMN relative_path TEXT",
    "ALTER TABLE knowledge_documents ADD COLUMN absolute_path TEXT",
    "ALTER TABLE knowledge_documents ADD COLUMN source_mtime INTEGER",
    "ALTER TABLE knowledge_documents ADD COLUMN content_hash TEXT",
    "ALTER TABLE knowledge_documents ADD COLUMN is_generated INTEGER NOT NULL DEFAULT 0",
};

constexpr std::array<std::string_view, 7> kIndexesAndFullText = {
    "CREATE INDEX IF NOT EXISTS idx_knowledge_chunks_document_id ON knowledge_chunks(document_id)",
    "CREATE INDEX IF NOT EXISTS idx_knowledge_documents_folder_id ON knowledge_documents(folder_id)",
    "CREATE INDEX IF NOT EXISTS idx_knowledge_documents_relative_path ON knowledge_documents(relative_path)",
    "CREATE INDEX IF NOT EXISTS idx_knowledge_documents_source_type ON knowledge_documents(source_type)",
    "CREATE VIRTUAL TABLE IF NOT EXISTS knowledge_chunks_fts USING fts5(id UNINDEXED, document_id UNINDEXED, "
    "content, tokenize = 'unicode61 remove_diacritics 2')",
    // Whether the full-text rows hold their Chinese, Japanese and Korean text in bigrams (full_text_form). A
    // new file does from its start; a file of an earlier release with rows gets there by index_cjk_once.
    "CREATE TABLE IF NOT EXISTS knowledge_full_text_form (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "cjk_bigrams INTEGER NOT NULL)",
    "INSERT OR IGNORE INTO knowledge_full_text_form (id, cjk_bigrams) "
    "SELECT 1, NOT EXISTS (SELECT 1 FROM knowledge_chunks_fts)",
};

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
constexpr std::array<std::string_view, 6> kGenerationTriggers = {
    "CREATE TRIGGER IF NOT EXISTS knowledge_chunks_insert_generation AFTER INSERT ON knowledge_chunks "
    "BEGIN " KALVENOR_BUMP KALVENOR_RECORD("NEW.document_id") "END",
    "CREATE TRIGGER IF NOT EXISTS knowledge_chunks_vector_update_generation AFTER UPDATE ON knowledge_chunks "
    "WHEN OLD.id IS NOT NEW.id OR OLD.document_id IS NOT NEW.document_id OR OLD.chunk_index IS NOT NEW.chunk_index "
    "OR OLD.embedding_blob IS NOT NEW.embedding_blob OR (OLD.embedding IS NOT NEW.embedding AND "
    "NOT (typeof(NEW.embedding_blob) = 'blob' AND length(NEW.embedding_blob) > 0)) "
    "BEGIN " KALVENOR_BUMP KALVENOR_RECORD("OLD.document_id") KALVENOR_RECORD("NEW.document_id") "END",
    "CREATE TRIGGER IF NOT EXISTS knowledge_chunks_delete_generation AFTER DELETE ON knowledge_chunks "
    "BEGIN " KALVENOR_BUMP KALVENOR_RECORD("OLD.document_id") "END",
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

// "(d.relative_path = ? OR d.relative_path LIKE ? ESCAPE '\\')" per entry, joined with " OR ", numbered from `first`.
std::string scope_condition(std::size_t entries, std::size_t first) {
  std::string sql;
  for (std::size_t i = 0; i < entries; ++i) {
    if (i > 0) sql += " OR ";
    sql += fmt::format("(d.relative_path = ?{} OR d.relative_path LIKE ?{} ESCAPE '\\')", first + 2 * i,
                       first + 2 * i + 1);
  }
  return sql;
}

int bind_scope(sqlite::Statement& stmt, const std::vector<std::string>& scope, int first) {
  int index = first;
  for (const auto& entry : scope) {
    stmt.bind(index++, entry);
    stmt.bind(index++, escape_like(entry) + "/%");
  }
  return index;
}

// The query's pieces: split at white space and at ",", "，" and "、", each trimmed, empty ones dropped.
std::vector<std::string> query_pieces(std::string_view query_text) {
  std::vector<std::string> pieces;
  std::string piece;
  const auto flush = [&] {
    std::string trimmed = trim_white_space(piece);
    piece.clear();
    if (!trimmed.empty()) pieces.push_back(std::move(trimmed));
  };
  for (char32_t cp : encoding::decode_utf8_lossy(query_text)) {
    if (is_white_space(cp) || cp == U',' || cp == U'，' || cp == U'、') {
      flush();
    } else {
      encoding::append_utf8(piece, cp);
    }
  }
  flush();
  return pieces;
}

// The FTS5 expression: every piece a quoted string (inner quotes doubled), joined with OR.
std::string or_expression(const std::vector<std::string>& pieces) {
  std::string expression;
  for (const auto& piece : pieces) {
    if (!expression.empty()) expression += " OR ";
    expression += '"' + replace_all(piece, "\"", "\"\"") + '"';
  }
  return expression;
}

// A piece the tokenizer keeps as one word, in the form the index holds it: ASCII letters and digits only.
std::optional<std::string> plain_word(std::string_view piece) {
  std::string word;
  for (char c : piece) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
    word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return word;
}

// bm25 gives a term found in at least half of the indexed rows the weight of one millionth ("the" in an English
// runbook), so such a word never changes the order of rows that match another piece, yet scoring every row it
// matches is most of the keyword query's time. Which words are that common is kept per store generation.
struct CommonWordCache {
  std::mutex mutex;
  std::optional<StoreGeneration> generation;
  std::int64_t rows = -1;
  std::unordered_map<std::string, bool> common;
};
CommonWordCache common_words;
constexpr std::size_t kMaxCachedWords = 4096;

Result<void> exec(sqlite::Database& db, std::string_view sql) {
  auto done = db.exec_script(sql);
  if (!done) return std::unexpected(sqlite::plain_error(done.error()));
  return {};
}

Result<void> changed(const Result<int>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

}  // namespace

void to_json(json& j, const DocumentChunk& c) {
  j = json::object();
  j["id"] = c.id;
  j["documentId"] = c.document_id;
  j["documentName"] = c.document_name;
  j["content"] = c.content;
  json embedding = json::array();
  for (float value : c.embedding) embedding.push_back(value);
  j["embedding"] = std::move(embedding);
  j["chunkIndex"] = c.chunk_index;
  j["metadata"] = c.metadata;
}

void from_json(const json& j, UploadDocumentRequest& r) {
  RecordReader fields(j, "UploadDocumentRequest", 12);
  r.document_id = fields.text("documentId");
  r.document_name = fields.text("documentName");
  r.content = fields.text("content");
  r.folder_id = fields.text("folderId");
  r.document_type = fields.text("documentType");
  r.upload_time = fields.text("uploadTime");
  r.source_type = fields.optional_text("sourceType");
  r.relative_path = fields.optional_text("relativePath");
  r.absolute_path = fields.optional_text("absolutePath");
  r.source_mtime = fields.optional_int64("sourceMtime");
  r.content_hash = fields.optional_text("contentHash");
  r.is_generated = fields.optional_bool("isGenerated");
  fields.finish();
}

void to_json(json& j, const KnowledgeSourceSettings& s) {
  j = json::object();
  j["sourceType"] = s.source_type;
  j["vaultRoot"] = s.vault_root;
  j["outputDir"] = s.output_dir;
  j["lastSyncAt"] = s.last_sync_at;
}

std::vector<unsigned char> pack_embedding(std::span<const float> embedding) {
  std::vector<unsigned char> bytes(embedding.size() * 4);
  for (std::size_t i = 0; i < embedding.size(); ++i) {
    auto bits = std::bit_cast<std::uint32_t>(embedding[i]);
    for (std::size_t k = 0; k < 4; ++k) bytes[i * 4 + k] = static_cast<unsigned char>(bits >> (8 * k));
  }
  return bytes;
}

std::vector<float> unpack_embedding(std::span<const unsigned char> bytes) {
  std::vector<float> values(bytes.size() / 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) bits |= static_cast<std::uint32_t>(bytes[i * 4 + k]) << (8 * k);
    values[i] = std::bit_cast<float>(bits);
  }
  return values;
}

Result<std::vector<float>> parse_embedding_array(const json& value, std::string_view message) {
  if (!value.is_array()) return fail(std::string(message));
  std::vector<float> values;
  values.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_number()) return fail("无法解析 embedding 值");
    values.push_back(static_cast<float>(element.get<double>()));
  }
  return values;
}

std::optional<std::vector<float>> parse_embedding_text(const std::string& text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  auto values = parse_embedding_array(*parsed, "");
  if (!values) return std::nullopt;
  return std::move(*values);
}

std::vector<std::string> normalize_scope_paths(const std::optional<std::vector<std::string>>& scope_paths) {
  std::vector<std::string> scope;
  if (!scope_paths) return scope;
  for (const auto& entry : *scope_paths) {
    std::string normalized = normalize_scope_path(entry);
    if (!normalized.empty() && normalized != kVaultRootFolder) scope.push_back(std::move(normalized));
  }
  return scope;
}

std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// Counts the writers inside; once shut, new writers wait until it opens again, and shutting waits for those
// inside to leave, so a compaction never starves behind a stream of writers.
class WriterGate {
 public:
  bool enter(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return !shut_; })) return false;
    ++inside_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    --inside_;
    changed_.notify_all();
  }
  // False, and open again, when the writers inside have not left by `deadline` or another holds it shut.
  bool shut(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (shut_) return false;
    shut_ = true;
    if (changed_.wait_until(lock, deadline, [&] { return inside_ == 0; })) return true;
    shut_ = false;
    changed_.notify_all();
    return false;
  }
  void open() {
    std::lock_guard lock(mutex_);
    shut_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t inside_ = 0;
  bool shut_ = false;
};

WriterPass::~WriterPass() {
  if (gate_) gate_->leave();
}

namespace {

// One gate per store file, for as long as a handle of it lives.
std::shared_ptr<WriterGate> writer_gate(const std::filesystem::path& file) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<WriterGate>, std::less<>> gates;
  std::lock_guard lock(mutex);
  std::erase_if(gates, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = gates[file.native()];
  auto gate = slot.lock();
  if (!gate) slot = gate = std::make_shared<WriterGate>();
  return gate;
}

}  // namespace

Result<WriterPass> KnowledgeDatabase::wait_for_compaction() {
  if (!gate_->enter(std::chrono::steady_clock::now() + kWriterWaitForCompaction)) {
    return fail(fmt::format("知识库正在整理存储空间，写入已等待 {} 秒，请稍后重试", kWriterWaitForCompaction.count()));
  }
  return WriterPass(gate_);
}

Result<void> KnowledgeDatabase::set_up(sqlite::Database& db) {
  for (auto statement : kTables) {
    if (auto done = exec(db, statement); !done) return done;
  }
  for (auto statement : kUpgrades) {
    // Only an existing column is expected here; a locked or read-only file must not pass for an upgraded one.
    auto done = exec(db, statement);
    if (!done && !done.error().message.starts_with("duplicate column name")) return done;
  }
  for (auto statement : kIndexesAndFullText) {
    if (auto done = exec(db, statement); !done) return done;
  }
  for (auto statement : kGenerationTables) {
    if (auto done = exec(db, statement); !done) return done;
  }
  // A trigger of ours whose text does not record the documents is of an earlier release.
  std::vector<std::string> outdated{std::string(kInsertGenerationOfEarlierReleases)};
  {
    auto stmt = db.query(
        "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'knowledge\\_%' "
        "ESCAPE '\\' AND instr(sql, 'knowledge_vector_changes') = 0");
    if (!stmt) return std::unexpected(sqlite::plain_error(stmt.error()));
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(sqlite::plain_error(row.error()));
      if (!*row) break;
      outdated.push_back(stmt->text(0));
    }
  }
  for (const auto& name : outdated) {
    if (auto done = exec(db, fmt::format("DROP TRIGGER IF EXISTS \"{}\"", replace_all(name, "\"", "\"\""))); !done) {
      return done;
    }
  }
  for (auto statement : kGenerationTriggers) {
    if (auto done = exec(db, statement); !done) return done;
  }
  return {};
}

Result<KnowledgeDatabase> KnowledgeDatabase::open() {
  auto dir = paths::data_dir();
  if (!dir) return fail(fmt::format("Failed to get app data dir: {}", dir.error().message));
  return open_file(*dir / kDatabaseFileName);
}

Result<KnowledgeDatabase> KnowledgeDatabase::open_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail(ec.message());
  auto lease = sqlite::lend_connection(file, set_up);
  if (!lease) return std::unexpected(sqlite::plain_error(lease.error()));
  // The enforcement is a property of the connection, not of the file.
  if (auto done = exec(lease->db(), "PRAGMA foreign_keys = ON"); !done) return std::unexpected(done.error());
  return KnowledgeDatabase(std::move(*lease), writer_gate(file), file);
}

Result<bool> KnowledgeDatabase::next(sqlite::Statement& stmt) {
  auto row = stmt.step();
  if (!row) return std::unexpected(sqlite::plain_error(row.error()));
  return row;
}

Result<void> KnowledgeDatabase::upsert_document(const UploadDocumentRequest& r) {
  return in_transaction([&] {
    return changed(execute(
        "INSERT INTO knowledge_documents (document_id, document_name, document_type, upload_time, folder_id, "
        "source_type, relative_path, absolute_path, source_mtime, content_hash, is_generated) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT(document_id) DO UPDATE SET "
        "document_name = excluded.document_name, document_type = excluded.document_type, "
        "upload_time = excluded.upload_time, folder_id = excluded.folder_id, source_type = excluded.source_type, "
        "relative_path = excluded.relative_path, absolute_path = excluded.absolute_path, "
        "source_mtime = excluded.source_mtime, content_hash = excluded.content_hash, "
        "is_generated = excluded.is_generated",
        r.document_id, r.document_name, r.document_type, r.upload_time, r.folder_id, r.source_type.value_or("legacy"),
        r.relative_path, r.absolute_path, r.source_mtime, r.content_hash, r.is_generated.value_or(false)));
  });
}

Result<void> KnowledgeDatabase::delete_document(std::string_view document_id) {
  return in_transaction([&]() -> Result<void> {
    for (auto sql : {"DELETE FROM knowledge_chunks WHERE document_id = ?1",
                     "DELETE FROM knowledge_chunks_fts WHERE document_id = ?1",
                     "DELETE FROM knowledge_documents WHERE document_id = ?1"}) {
      if (auto done = changed(execute(sql, document_id)); !done) return done;
    }
    return forget_old_vector_changes();
  });
}

Result<void> KnowledgeDatabase::forget_old_vector_changes() {
  return changed(
      execute("DELETE FROM knowledge_vector_changes WHERE generation < "
              "(SELECT value FROM knowledge_generation WHERE id = 1) - ?1",
              kVectorChangesKept));
}

Result<void> KnowledgeDatabase::replace_document_chunks(std::string_view document_id,
                                                        const std::vector<DocumentChunk>& chunks) {
  return in_transaction([&] { return replace_document_chunks_in_transaction(document_id, chunks); });
}

Result<void> KnowledgeDatabase::replace_document_chunks_in_transaction(std::string_view document_id,
                                                                       const std::vector<DocumentChunk>& chunks) {
  for (auto sql : {"DELETE FROM knowledge_chunks WHERE document_id = ?1",
                   "DELETE FROM knowledge_chunks_fts WHERE document_id = ?1"}) {
    if (auto done = changed(execute(sql, document_id)); !done) return done;
  }
  auto chunk_insert = query(
      "INSERT INTO knowledge_chunks (id, document_id, chunk_index, content, embedding, token_count, "
      "embedding_blob, metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!chunk_insert) return std::unexpected(chunk_insert.error());
  auto text_insert = query("INSERT INTO knowledge_chunks_fts (id, document_id, content) VALUES (?1, ?2, ?3)");
  if (!text_insert) return std::unexpected(text_insert.error());
  for (const auto& chunk : chunks) {
    for (float value : chunk.embedding) {
      if (!std::isfinite(value)) return fail("embedding 含有无法写成 JSON 的数值");
    }
    auto blob = pack_embedding(chunk.embedding);
    chunk_insert->reset();
    // The vector is stored once, as the blob; the text column (kept for files of earlier releases, which hold
    // the vector only there) stays empty. A text written beside the blob would be read with it by every search.
    chunk_insert->bind_all(chunk.id, chunk.document_id, static_cast<std::int64_t>(chunk.chunk_index), chunk.content,
                           std::string(), static_cast<std::int64_t>(count_tokens(chunk.content)));
    chunk_insert->bind_blob(7, blob.data(), blob.size());
    chunk_insert->bind(8, json(chunk.metadata).dump(-1, ' ', false, json::error_handler_t::replace));
    if (auto done = chunk_insert->run(); !done) return std::unexpected(sqlite::plain_error(done.error()));
    text_insert->reset();
    text_insert->bind_all(chunk.id, chunk.document_id, full_text_form(chunk.content));
    if (auto done = text_insert->run(); !done) return std::unexpected(sqlite::plain_error(done.error()));
  }
  return forget_old_vector_changes();
}

std::vector<float> KnowledgeDatabase::read_embedding_from_row(const sqlite::Statement& row) {
  if (row.is_blob(9)) {
    auto bytes = row.blob(9);
    if (!bytes.empty()) return unpack_embedding(bytes);
  }
  return parse_embedding_text(row.is_null(4) ? std::string() : row.text(4)).value_or(std::vector<float>());
}

Result<ChunkMetadata> KnowledgeDatabase::read_chunk_metadata_from_row(const sqlite::Statement& row,
                                                                      std::string_view content) {
  if (auto stored = row.optional_text(10)) {
    if (auto parsed = parse_json(*stored)) {
      try {
        return parsed->get<ChunkMetadata>();
      } catch (const std::exception&) {
        // Unusable metadata is derived again below, as for rows written without it.
      }
    }
  }
  return build_chunk_metadata(row.text(6), row.text(7), row.text(8), content);
}

Result<std::vector<DocumentChunk>> KnowledgeDatabase::get_document_chunks(std::string_view document_id) {
  auto stmt = query(fmt::format("SELECT {} FROM knowledge_chunks c JOIN knowledge_documents d "
                                "ON c.document_id = d.document_id WHERE c.document_id = ?1 ORDER BY c.chunk_index ASC",
                                kChunkRowColumns),
                    document_id);
  if (!stmt) return std::unexpected(stmt.error());
  return read_chunks(*stmt);
}

Result<std::vector<DocumentChunk>> KnowledgeDatabase::read_chunks(sqlite::Statement& stmt) {
  std::vector<DocumentChunk> chunks;
  while (true) {
    auto ready = next(stmt);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return chunks;
    std::int64_t index = stmt.int64(5);
    if (index < 0) return fail(fmt::format("Conversion error from type Integer at index: 5, {}", index));
    std::string content = stmt.text(3);
    auto metadata = read_chunk_metadata_from_row(stmt, content);
    if (!metadata) return std::unexpected(metadata.error());
    chunks.push_back(DocumentChunk{stmt.text(0), stmt.text(1), stmt.text(2), std::move(content),
                                   read_embedding_from_row(stmt), static_cast<std::uint64_t>(index),
                                   std::move(*metadata)});
  }
}

Result<std::vector<DocumentChunk>> KnowledgeDatabase::fetch_chunks_for_scope_paths(
    const std::vector<std::string>& scope) {
  std::string sql = fmt::format(
      "SELECT {} FROM knowledge_chunks c JOIN knowledge_documents d ON c.document_id = "
      "d.document_id",
      kChunkRowColumns);
  if (!scope.empty()) sql += " WHERE " + scope_condition(scope.size(), 1);
  sql += " ORDER BY d.document_name ASC, c.chunk_index ASC, c.id ASC";
  auto stmt = query(sql);
  if (!stmt) return std::unexpected(stmt.error());
  bind_scope(*stmt, scope, 1);
  return read_chunks(*stmt);
}

namespace {

// Keyword hits for one FTS5 expression; `ranked` orders by bm25, otherwise every hit scores 0 in index order.
Result<std::vector<KeywordHit>> keyword_query(KnowledgeDatabase& store, const std::string& expression,
                                              const std::vector<std::string>& scope, std::size_t limit, bool ranked) {
  std::string sql = fmt::format("SELECT fts.id, {} as score FROM knowledge_chunks_fts fts",
                                ranked ? "bm25(knowledge_chunks_fts)" : "0.0");
  if (!scope.empty()) {
    sql += " JOIN knowledge_chunks c ON fts.id = c.id JOIN knowledge_documents d ON c.document_id = d.document_id";
  }
  sql += " WHERE knowledge_chunks_fts MATCH ?1";
  if (!scope.empty()) sql += fmt::format(" AND ({})", scope_condition(scope.size(), 2));
  if (ranked) sql += " ORDER BY score ASC";
  sql += fmt::format(" LIMIT ?{}", 2 + 2 * scope.size());
  auto stmt = store.query(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, expression);
  const int limit_index = bind_scope(*stmt, scope, 2);
  stmt->bind(limit_index, static_cast<std::int64_t>(limit));
  std::vector<KeywordHit> hits;
  while (true) {
    auto ready = KnowledgeDatabase::next(*stmt);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return hits;
    hits.push_back(KeywordHit{stmt->text(0), stmt->real(1)});
  }
}

Result<std::int64_t> single_count(KnowledgeDatabase& store, std::string_view sql, std::string_view word = {}) {
  auto value = word.empty() ? store.integer(sql) : store.integer(sql, word);
  if (!value) return std::unexpected(value.error());
  return value->value_or(0);
}

// Whether each piece is a word found in at least half of the indexed rows (see CommonWordCache).
Result<std::vector<bool>> common_pieces(KnowledgeDatabase& store, const std::vector<std::string>& pieces) {
  auto generation = store.generation();
  if (!generation) return std::unexpected(generation.error());
  std::lock_guard lock(common_words.mutex);
  if (common_words.generation != *generation || common_words.common.size() > kMaxCachedWords) {
    common_words.generation.reset();
    common_words.common.clear();
    auto rows = single_count(store, "SELECT count(*) FROM knowledge_chunks_fts_docsize");
    if (!rows) return std::unexpected(rows.error());
    common_words.rows = *rows;
    common_words.generation = *generation;
  }
  std::vector<bool> common;
  for (const auto& piece : pieces) {
    const auto word = plain_word(piece);
    if (!word) {
      common.push_back(false);
      continue;
    }
    auto known = common_words.common.find(*word);
    if (known == common_words.common.end()) {
      if (auto made = store.execute("CREATE VIRTUAL TABLE IF NOT EXISTS temp.knowledge_chunks_fts_terms "
                                    "USING fts5vocab(main, knowledge_chunks_fts, row)");
          !made) {
        return std::unexpected(made.error());
      }
      auto rows_with_word =
          single_count(store, "SELECT doc FROM temp.knowledge_chunks_fts_terms WHERE term = ?1", *word);
      if (!rows_with_word) return std::unexpected(rows_with_word.error());
      known =
          common_words.common.emplace(*word, 2 * *rows_with_word >= common_words.rows && common_words.rows > 0).first;
    }
    common.push_back(known->second);
  }
  return common;
}

}  // namespace

Result<std::vector<KeywordHit>> KnowledgeDatabase::fts_search(std::string_view query_text,
                                                              const std::vector<std::string>& scope,
                                                              std::size_t limit) {
  // Chinese words are matched by their bigrams, as the index holds them.
  const std::vector<std::string> pieces = query_pieces(full_text_form(query_text));
  if (pieces.empty()) return std::vector<KeywordHit>();
  // Rows that match a weighted piece are ranked without the common words: each would add at most a few
  // millionths to a score. Only when they match nothing does the whole expression run, so a query of common
  // words alone ranks as it always did.
  if (auto common = common_pieces(*this, pieces); common) {
    std::vector<std::string> weighted, everywhere;
    for (std::size_t i = 0; i < pieces.size(); ++i) ((*common)[i] ? everywhere : weighted).push_back(pieces[i]);
    if (!weighted.empty() && !everywhere.empty()) {
      auto hits = keyword_query(*this, or_expression(weighted), scope, limit, true);
      if (!hits) return std::unexpected(hits.error());
      if (!hits->empty()) {
        // The full expression goes on with rows that hold common words only; their bm25 is within a few
        // millionths of 0, which is what they score here.
        if (hits->size() < limit) {
          auto rest = keyword_query(*this, "(" + or_expression(everywhere) + ") NOT (" + or_expression(weighted) + ")",
                                    scope, limit - hits->size(), false);
          if (!rest) return std::unexpected(rest.error());
          hits->insert(hits->end(), rest->begin(), rest->end());
        }
        return hits;
      }
    }
  }
  return keyword_query(*this, or_expression(pieces), scope, limit, true);
}

namespace {

// Han (with its extensions and compatibility forms), kana and Hangul syllables: scripts written without spaces.
bool written_without_spaces(char32_t cp) {
  return (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
         (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x3FFFF);
}

}  // namespace

std::string full_text_form(std::string_view text) {
  const std::u32string decoded = encoding::decode_utf8_lossy(text);
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (std::size_t i = 0; i < decoded.size();) {
    if (!written_without_spaces(decoded[i])) {
      encoding::append_utf8(out, decoded[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < decoded.size() && written_without_spaces(decoded[end])) ++end;
    // The run stands apart from what surrounds it; each of its characters starts a bigram with the next one,
    // and a run of one character is that character.
    out += ' ';
    if (end - i == 1) encoding::append_utf8(out, decoded[i]);
    for (std::size_t k = i; k + 1 < end; ++k) {
      if (k > i) out += ' ';
      encoding::append_utf8(out, decoded[k]);
      encoding::append_utf8(out, decoded[k + 1]);
    }
    out += ' ';
    i = end;
  }
  return out;
}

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

namespace {

constexpr std::int64_t kIncrementalAutoVacuum = 2;
// Pages an incremental step gives back: a short write, as long as a batch of the migration.
constexpr std::int64_t kPagesPerStep = 4096;
constexpr int kLogEmptyingTries = 3;

// Where SQLite's unix layer puts a temporary file (the VACUUM's copy): the first of these that is a directory
// this process may write in.
std::filesystem::path sqlite_temp_directory() {
  std::vector<std::string> candidates;
  for (const char* name : {"SQLITE_TMPDIR", "TMPDIR"}) {
    if (const char* value = std::getenv(name); value && *value) candidates.emplace_back(value);
  }
  for (const char* dir : {"/var/tmp", "/usr/tmp", "/tmp"}) candidates.emplace_back(dir);
  for (const auto& dir : candidates) {
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && ::access(dir.c_str(), W_OK | X_OK) == 0) {
      return dir;
    }
  }
  return ".";
}

struct DiskRoom {
  std::int64_t needed = 0;
  std::int64_t available = 0;
  bool enough = false;
};

// Room for one copy of `live` bytes in each folder, plus `spare` on every disk: the figures of the disk with the
// least room to spare (none, when a folder can't be looked at).
DiskRoom room_for(const std::vector<std::filesystem::path>& folders, std::int64_t live, std::int64_t spare) {
  std::map<dev_t, std::pair<std::int64_t, std::filesystem::path>> per_disk;  // bytes needed, a folder on it
  for (const auto& folder : folders) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return {};
    per_disk.try_emplace(info.st_dev, spare, folder).first->second.first += live;
  }
  DiskRoom tightest;
  bool first = true;
  for (const auto& [device, disk] : per_disk) {
    std::error_code ec;
    const auto space = std::filesystem::space(disk.second, ec);
    if (ec) return {};
    const auto available = static_cast<std::int64_t>(std::min<std::uintmax_t>(space.available, INT64_MAX));
    if (first || available - disk.first < tightest.available - tightest.needed) {
      tightest = {disk.first, available, available >= disk.first};
      first = false;
    }
  }
  return tightest;
}

// Folds the log back into the file and empties it; false when readers of older commits kept it from that.
Result<bool> empty_log(KnowledgeDatabase& store) {
  for (int attempt = 0; attempt < kLogEmptyingTries; ++attempt) {
    auto stmt = store.query("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = KnowledgeDatabase::next(*stmt);
    if (!row) return std::unexpected(row.error());
    if (*row && stmt->int64(0) == 0) return true;
  }
  return false;
}

// Stops the VACUUM past its deadline; calls the settings' hook once it runs.
struct VacuumWatch {
  std::chrono::steady_clock::time_point deadline;
  const std::function<void()>* while_vacuuming = nullptr;
  bool called = false;
  bool stopped = false;

  static int check(void* self) {
    auto& watch = *static_cast<VacuumWatch*>(self);
    if (!watch.called && *watch.while_vacuuming) {
      watch.called = true;
      (*watch.while_vacuuming)();
    }
    watch.stopped = std::chrono::steady_clock::now() > watch.deadline;
    return watch.stopped ? 1 : 0;
  }
};

std::int64_t file_bytes(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

}  // namespace

Result<CompactionReport> KnowledgeDatabase::compact_free_pages(const CompactionSettings& settings) {
  using Outcome = CompactionReport::Outcome;
  CompactionReport report;
  const auto started = std::chrono::steady_clock::now();
  const std::filesystem::path file = sqlite3_db_filename(db().handle(), "main");
  std::int64_t figures[5] = {};
  for (std::size_t i = 0; auto sql : {"PRAGMA user_version", "PRAGMA page_count", "PRAGMA freelist_count",
                                      "PRAGMA page_size", "PRAGMA auto_vacuum"}) {
    auto value = single_count(*this, sql);
    if (!value) return std::unexpected(value.error());
    figures[i++] = *value;
  }
  const auto [version, pages, free_pages, page_size, auto_vacuum] = figures;
  report.bytes_before = report.bytes_after = file_bytes(file);
  report.free_bytes = free_pages * page_size;
  if (version < kVectorsStoredOnce || report.free_bytes < settings.min_free_bytes ||
      static_cast<double>(free_pages) < settings.min_free_share * static_cast<double>(pages)) {
    return report;
  }

  if (auto_vacuum == kIncrementalAutoVacuum) {
    // A file compacted before gives pages freed since back in short writes, like any other writer's.
    for (std::int64_t step = 0; step <= free_pages / kPagesPerStep; ++step) {
      const auto step_started = std::chrono::steady_clock::now();
      auto done =
          in_transaction([&] { return changed(execute(fmt::format("PRAGMA incremental_vacuum({})", kPagesPerStep))); });
      if (!done) return std::unexpected(done.error());
      auto left = single_count(*this, "PRAGMA freelist_count");
      if (!left) return std::unexpected(left.error());
      if (*left == 0) break;
      std::this_thread::sleep_for(std::chrono::steady_clock::now() - step_started);
    }
  } else {
    // The VACUUM writes the live pages into a temporary file, then into the log beside the file.
    const DiskRoom room =
        room_for({file.parent_path(), sqlite_temp_directory()}, (pages - free_pages) * page_size, settings.spare_bytes);
    report.needed_bytes = room.needed;
    report.available_bytes = room.available;
    if (!room.enough) {
      report.outcome = Outcome::NoDiskSpace;
      return report;
    }
  }

  if (!gate_->shut(std::chrono::steady_clock::now() + settings.writers_finish_wait)) {
    report.outcome = Outcome::WritersBusy;
    return report;
  }
  struct Reopen {
    WriterGate& gate;
    ~Reopen() { gate.open(); }
  } reopen{*gate_};
  Result<void> vacuumed;
  if (auto_vacuum != kIncrementalAutoVacuum) {
    VacuumWatch watch{std::chrono::steady_clock::now() + settings.limit, &settings.while_vacuuming};
    vacuumed = exec(db(), "PRAGMA auto_vacuum = INCREMENTAL");
    if (vacuumed) {
      sqlite3_progress_handler(db().handle(), 100, &VacuumWatch::check, &watch);
      vacuumed = exec(db(), "VACUUM");
      sqlite3_progress_handler(db().handle(), 0, nullptr, nullptr);
    }
    if (!vacuumed && watch.stopped) {
      vacuumed = fail(fmt::format("VACUUM stopped after {} s, the file is as it was", settings.limit.count()));
    }
  }
  // Also after a failed VACUUM, whose pages the log may hold until it is emptied.
  auto emptied = empty_log(*this);
  if (!vacuumed) return std::unexpected(vacuumed.error());
  if (!emptied) return std::unexpected(emptied.error());
  report.log_emptied = *emptied;
  report.outcome = Outcome::Compacted;
  report.bytes_after = file_bytes(file);
  report.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return report;
}

Result<std::vector<DocumentChunk>> KnowledgeDatabase::get_document_chunks_by_ids(const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<DocumentChunk>();
  std::string marks;
  for (std::size_t i = 0; i < ids.size(); ++i) marks += i == 0 ? "?" : ", ?";
  auto stmt =
      query(fmt::format("SELECT {} FROM knowledge_chunks c JOIN knowledge_documents d ON c.document_id = "
                        "d.document_id WHERE c.id IN ({})",
                        kChunkRowColumns, marks));
  if (!stmt) return std::unexpected(stmt.error());
  int index = 1;
  for (const auto& id : ids) stmt->bind(index++, id);
  return read_chunks(*stmt);
}

Result<std::vector<std::pair<std::string, std::string>>> KnowledgeDatabase::get_document_chunk_texts(
    std::string_view document_id) {
  auto stmt = query("SELECT id, content FROM knowledge_chunks WHERE document_id = ?1 ORDER BY chunk_index ASC, id ASC",
                    document_id);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::pair<std::string, std::string>> texts;
  while (true) {
    auto ready = next(*stmt);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return texts;
    texts.emplace_back(stmt->text(0), stmt->text(1));
  }
}

Result<StoreGeneration> KnowledgeDatabase::generation() {
  auto stmt = query("SELECT value, file_id FROM knowledge_generation WHERE id = 1");
  if (!stmt) return std::unexpected(stmt.error());
  auto ready = next(*stmt);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return fail("knowledge_generation is empty");
  return StoreGeneration{stmt->text(1), stmt->int64(0)};
}

Result<std::optional<std::vector<std::string>>> KnowledgeDatabase::documents_changed(const StoreGeneration& since,
                                                                                     const StoreGeneration& now) {
  using Changed = std::optional<std::vector<std::string>>;
  if (since.file != now.file || since.value > now.value || now.value - since.value > kVectorChangesKept) {
    return Changed();
  }
  auto stmt = query("SELECT document_id FROM knowledge_vector_changes WHERE generation > ?1", since.value);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> documents;
  while (true) {
    auto ready = next(*stmt);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return Changed(std::move(documents));
    documents.push_back(stmt->text(0));
  }
}

Result<std::optional<KnowledgeSourceSettings>> KnowledgeDatabase::get_source_settings(std::string_view source_type) {
  auto stmt = query(
      "SELECT source_type, vault_root, output_dir, last_sync_at FROM knowledge_source_settings "
      "WHERE source_type = ?1 LIMIT 1",
      source_type);
  if (!stmt) return std::unexpected(stmt.error());
  auto ready = next(*stmt);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return std::optional<KnowledgeSourceSettings>();
  return KnowledgeSourceSettings{stmt->text(0), stmt->text(1), stmt->text(2), stmt->optional_text(3)};
}

Result<void> KnowledgeDatabase::put_source_settings(const KnowledgeSourceSettings& s) {
  return in_transaction([&] {
    return changed(
        execute("INSERT INTO knowledge_source_settings (source_type, vault_root, output_dir, last_sync_at) "
                "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(source_type) DO UPDATE SET vault_root = excluded.vault_root, "
                "output_dir = excluded.output_dir, last_sync_at = excluded.last_sync_at",
                s.source_type, s.vault_root, s.output_dir, s.last_sync_at));
  });
}

Result<std::vector<ExistingObsidianDocument>> KnowledgeDatabase::get_existing_obsidian_documents() {
  auto stmt = query(
      "SELECT document_id, relative_path, COALESCE(source_mtime, 0), COALESCE(content_hash, '') "
      "FROM knowledge_documents WHERE source_type = 'obsidian' AND relative_path IS NOT NULL");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<ExistingObsidianDocument> rows;
  while (true) {
    auto ready = next(*stmt);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return rows;
    rows.push_back({stmt->text(0), stmt->text(1), stmt->int64(2), stmt->text(3)});
  }
}

}  // namespace kalvenor::knowledge_base
