// Writing and reading 10,000 chunks with 1024-dimension vectors through the store, beside plain SQLite inserts
// and reads of the same rows on the same kind of file in the same run.
#include <fmt/format.h>

#include <chrono>
#include <random>

#include "knowledge_base/store.hpp"
#include "support/temp_dir.hpp"

using namespace kalvenor;
using namespace kalvenor::knowledge_base;

namespace {

constexpr int kChunks = 10'000;
constexpr int kDimensions = 1024;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  test::TempDir dir;
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<DocumentChunk> chunks;
  chunks.reserve(kChunks);
  for (int i = 0; i < kChunks; ++i) {
    std::vector<float> embedding(kDimensions);
    for (auto& v : embedding) v = value(random);
    std::string content = fmt::format("## Section {}\ninterface GigabitEthernet0/{} description uplink {}", i, i, i);
    chunks.push_back({fmt::format("doc_chunk_{}", i), "doc", "Bench", content, std::move(embedding),
                      static_cast<std::uint64_t>(i), build_chunk_metadata("md", "2026-01-01", "bench", content)});
  }

  auto store = KnowledgeDatabase::open_file(dir.path() / "store" / "knowledge.db");
  if (!store) return fmt::print("open: {}\n", store.error().message), 1;
  UploadDocumentRequest doc;
  doc.document_id = "doc";
  doc.document_name = "Bench";
  doc.folder_id = "bench";
  doc.document_type = "md";
  doc.upload_time = "2026-01-01";
  (void)store->upsert_document(doc);
  auto start = std::chrono::steady_clock::now();
  if (auto done = store->replace_document_chunks("doc", chunks); !done)
    return fmt::print("{}\n", done.error().message), 1;
  double store_write = seconds_since(start);
  start = std::chrono::steady_clock::now();
  auto read = store->get_document_chunks("doc");
  double store_read = seconds_since(start);
  if (!read || read->size() != chunks.size()) return fmt::print("read back failed\n"), 1;

  // The reference: the same rows (empty vector text, packed blob, metadata text) through bare prepared statements.
  auto plain = sqlite::Database::open(dir.path() / "plain.db");
  (void)plain->exec_script(
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; CREATE TABLE t (id TEXT PRIMARY KEY, "
      "document_id TEXT, chunk_index INTEGER, content TEXT, embedding TEXT, token_count INTEGER, "
      "embedding_blob BLOB, metadata_json TEXT)");
  std::vector<std::string> texts;
  std::vector<std::vector<unsigned char>> blobs;
  std::vector<std::string> metadata;
  for (const auto& c : chunks) {
    texts.emplace_back();
    blobs.push_back(pack_embedding(c.embedding));
    metadata.push_back(json(c.metadata).dump());
  }
  start = std::chrono::steady_clock::now();
  (void)plain->exec_script("BEGIN");
  auto insert = plain->prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    insert->reset();
    insert->bind_all(chunks[i].id, chunks[i].document_id, static_cast<std::int64_t>(i), chunks[i].content, texts[i],
                     std::int64_t{0});
    insert->bind_blob(7, blobs[i].data(), blobs[i].size());
    insert->bind(8, metadata[i]);
    (void)insert->run();
  }
  (void)plain->exec_script("COMMIT");
  double plain_write = seconds_since(start);
  start = std::chrono::steady_clock::now();
  auto rows = plain->query("SELECT id, content, embedding_blob, metadata_json FROM t ORDER BY chunk_index");
  std::size_t bytes = 0;
  while (*rows->step()) bytes += rows->blob(2).size() + rows->text(1).size() + rows->text(3).size();
  double plain_read = seconds_since(start);

  fmt::print("{} chunks x {} dimensions\n", kChunks, kDimensions);
  fmt::print(
      "replace_document_chunks   {:8.3f} s   plain SQLite inserts {:8.3f} s (embedding text prepared beforehand)\n",
      store_write, plain_write);
  fmt::print("get_document_chunks       {:8.3f} s   plain SQLite reads   {:8.3f} s ({} bytes)\n", store_read,
             plain_read, bytes);
  return 0;
}
