// Giving a migrated store's free pages back to the disk: the file shrinks and reads exactly as before, a writer
// that comes during the VACUUM waits for it (past SQLite's busy time-out) and its write lands, a search during it
// answers, a store with few free pages or too little disk is left alone, and pages freed later go back in steps.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <thread>

#include "knowledge_base/fixture.hpp"
#include "knowledge_base/search.hpp"

namespace kalvenor::test {
namespace {

using knowledge_base::CompactionReport;
using knowledge_base::CompactionSettings;
using knowledge_base::KnowledgeQuery;
using Outcome = CompactionReport::Outcome;

constexpr std::size_t kDimensions = 1024;  // the texts spill into pages of their own, as real ones do
constexpr int kDocuments = 12;
constexpr int kChunksPerDocument = 50;

std::vector<float> vector_of(int seed) {
  std::vector<float> v(kDimensions);
  for (std::size_t i = 0; i < kDimensions; ++i) v[i] = std::sin(static_cast<float>(seed * 13 + static_cast<int>(i)));
  return v;
}

std::string document_id(int d) { return "doc" + std::to_string(d); }

// Small enough thresholds for a store of a few MiB.
CompactionSettings small_store_settings() {
  CompactionSettings settings;
  settings.min_free_bytes = 1 << 20;
  settings.spare_bytes = 0;
  return settings;
}

class StoreCompactionTest : public KnowledgeTest {
 protected:
  using Vectors = std::map<std::string, std::vector<std::uint32_t>>;
  using Found = std::vector<std::pair<std::string, float>>;

  // The store as an earlier release left it: each vector also as JSON text beside the blob.
  void build_old_store(int documents) {
    for (int d = 0; d < documents; ++d) {
      put_document(document_id(d), "f", kChunksPerDocument, "t", [d](int i) { return vector_of(d * 1000 + i); });
    }
    auto db = raw();
    ASSERT_TRUE(db.exec_script("BEGIN"));
    auto rows = db.query("SELECT id, embedding_blob FROM knowledge_chunks");
    std::vector<std::pair<std::string, std::string>> texts;
    while (*rows->step()) {
      json array = json::array();
      for (float x : knowledge_base::unpack_embedding(rows->blob_view(1))) array.push_back(x);
      texts.emplace_back(rows->text(0), array.dump());
    }
    for (const auto& [id, text] : texts) {
      ASSERT_TRUE(db.execute("UPDATE knowledge_chunks SET embedding = ?1 WHERE id = ?2", text, id));
    }
    ASSERT_TRUE(db.exec_script("COMMIT"));
  }

  // Then migrated: the texts' pages are free.
  void build_migrated_store() {
    build_old_store(kDocuments);
    auto migrated = store().store_vectors_once();
    ASSERT_TRUE(migrated && migrated->finished);
  }

  Vectors vectors_as_read() {
    Vectors out;
    auto db = store();
    for (int d = 0; d < kDocuments; ++d) {
      auto chunks = db.get_document_chunks(document_id(d));
      EXPECT_TRUE(chunks) << chunks.error().message;
      for (const auto& chunk : *chunks) {
        auto& bits = out[chunk.id];
        for (float x : chunk.embedding) bits.push_back(std::bit_cast<std::uint32_t>(x));
      }
    }
    return out;
  }

  // Ids and scores of a hybrid search near chunk 7 of document 3.
  Found search(bool use_cache) {
    auto db = store();
    auto results = knowledge_base::search_knowledge(
        db, KnowledgeQuery{"chunk text 7", vector_of(3007), 5, 0.1f, std::nullopt, std::nullopt}, use_cache);
    EXPECT_TRUE(results) << results.error().message;
    Found out;
    if (results) {
      for (const auto& r : *results) out.emplace_back(r.chunk.id, r.similarity);
    }
    return out;
  }

  std::int64_t file_size() { return static_cast<std::int64_t>(std::filesystem::file_size(file())); }
  std::int64_t log_size() {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file().string() + "-wal", ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
  }

  CompactionReport compact(const CompactionSettings& settings) {
    auto report = store().compact_free_pages(settings);
    EXPECT_TRUE(report) << report.error().message;
    return report ? *report : CompactionReport{};
  }
};

TEST_F(StoreCompactionTest, AMigratedStoreShrinksAndReadsAsBefore) {
  build_migrated_store();
  const Vectors before = vectors_as_read();
  const Found found = search(true);  // also loads the in-memory vectors, which must stay valid
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front().first, "doc3_chunk_7");
  const auto generation = store().generation();
  const std::int64_t size_before = file_size();
  const std::int64_t free_before = scalar("PRAGMA freelist_count") * scalar("PRAGMA page_size");
  ASSERT_GT(free_before, size_before / 2);

  const CompactionReport report = compact(small_store_settings());
  EXPECT_EQ(report.outcome, Outcome::Compacted);
  EXPECT_EQ(report.free_bytes, free_before);
  EXPECT_EQ(report.bytes_before, size_before);
  EXPECT_EQ(report.bytes_after, file_size());
  EXPECT_TRUE(report.log_emptied);
  EXPECT_LE(file_size(), size_before - free_before + (64 << 10)) << "before: " << size_before;
  EXPECT_EQ(log_size(), 0);
  EXPECT_EQ(scalar("PRAGMA freelist_count"), 0);
  EXPECT_EQ(scalar("PRAGMA auto_vacuum"), 2);  // incremental from now on
  EXPECT_EQ(integrity(), "ok");

  EXPECT_EQ(vectors_as_read(), before);
  EXPECT_EQ(*store().generation(), *generation);
  EXPECT_EQ(scalar("SELECT rowids_linked FROM knowledge_full_text_form"), 1);  // the chunks kept their rowids
  EXPECT_EQ(search(true), found);
  EXPECT_EQ(search(false), found);
  // Nothing is left to give back.
  EXPECT_EQ(compact(small_store_settings()).outcome, Outcome::NotNeeded);
}

// A VACUUM that numbers the chunks anew (SQLite may) leaves the full-text rows unlinked, and the store says so:
// searches find the rows by id until they are linked again. (One that keeps the numbers leaves them linked: the
// test above.)
TEST_F(StoreCompactionTest, ChunksNumberedAnewAreLinkedAgain) {
  build_migrated_store();
  const Found found = search(true);
  ASSERT_FALSE(found.empty());
  exec("UPDATE knowledge_chunks SET rowid = rowid + 1000000");
  EXPECT_EQ(compact(small_store_settings()).outcome, Outcome::Compacted);
  EXPECT_EQ(scalar("SELECT rowids_linked FROM knowledge_full_text_form"), 0);
  EXPECT_EQ(search(false), found);
  auto linked = store().link_full_text_rows_once();
  ASSERT_TRUE(linked) << linked.error().message;
  EXPECT_FALSE(linked->already_done);
  EXPECT_EQ(scalar("SELECT count(*) FROM knowledge_chunks c JOIN knowledge_chunks_fts f ON f.rowid = c.rowid "
                   "AND f.id = c.id"),
            scalar("SELECT count(*) FROM knowledge_chunks"));
  EXPECT_EQ(search(false), found);
}

// A writer that comes while the VACUUM holds the write lock waits for it past SQLite's busy time-out, where one
// that only had the busy time-out fails, and its write lands afterwards; a search meanwhile answers.
TEST_F(StoreCompactionTest, AWriterDuringTheCompactionWaitsAndASearchAnswers) {
  build_migrated_store();
  const Found found = search(true);
  const Found found_from_rows = search(false);
  std::future<Result<void>> writer;
  std::chrono::steady_clock::time_point writer_started;
  std::future<std::pair<Found, Found>> searcher;
  bool waited_while_vacuuming = false;

  CompactionSettings settings = small_store_settings();
  settings.while_vacuuming = [&] {
    writer_started = std::chrono::steady_clock::now();
    writer = std::async(std::launch::async, [this]() -> Result<void> {
      auto db = knowledge_base::KnowledgeDatabase::open();
      if (!db) return std::unexpected(db.error());
      knowledge_base::UploadDocumentRequest request;
      request.document_id = "late";
      request.document_name = "Late";
      request.folder_id = "f";
      request.document_type = "md";
      request.upload_time = "t";
      if (auto done = db->upsert_document(request); !done) return done;
      const std::string content = "late chunk text";
      return db->replace_document_chunks("late", {{"late_chunk_0", "late", "Late", content, vector_of(99), 0,
                                                   knowledge_base::build_chunk_metadata("md", "t", "f", content)}});
    });
    searcher = std::async(std::launch::async, [this] { return std::pair(search(true), search(false)); });
    ASSERT_EQ(searcher.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // A writer with only the busy time-out gives up while the VACUUM holds the lock.
    auto plain = raw();
    auto begun = plain.exec_script("BEGIN IMMEDIATE");
    ASSERT_FALSE(begun);
    EXPECT_NE(begun.error().message.find("数据库正被其他操作占用"), std::string::npos) << begun.error().message;
    waited_while_vacuuming = writer.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  };
  const CompactionReport report = compact(settings);
  EXPECT_EQ(report.outcome, Outcome::Compacted);
  EXPECT_TRUE(waited_while_vacuuming);
  ASSERT_TRUE(writer.valid() && searcher.valid());
  const auto searched = searcher.get();
  EXPECT_EQ(searched.first, found);
  EXPECT_EQ(searched.second, found_from_rows);

  const Result<void> written = writer.get();
  EXPECT_TRUE(written) << written.error().message;
  EXPECT_GE(std::chrono::steady_clock::now() - writer_started, std::chrono::seconds(5));
  auto late = store().get_document_chunks("late");
  ASSERT_TRUE(late);
  ASSERT_EQ(late->size(), 1u);
  EXPECT_EQ(late->front().embedding, vector_of(99));
  EXPECT_EQ(integrity(), "ok");
  EXPECT_EQ(search(true), search(false));
}

TEST_F(StoreCompactionTest, AStoreWithoutMuchFreeSpaceOrDiskIsLeftAlone) {
  struct Case {
    std::string name;
    bool migrated;
    CompactionSettings settings;
    Outcome outcome;
  };
  CompactionSettings few_free = small_store_settings();
  few_free.min_free_bytes = std::int64_t{1} << 40;
  CompactionSettings small_share = small_store_settings();
  small_share.min_free_share = 0.95;
  CompactionSettings no_disk = small_store_settings();
  no_disk.spare_bytes = std::int64_t{1} << 60;
  const std::vector<Case> cases = {
      {"fewer free bytes than the least worth it", true, few_free, Outcome::NotNeeded},
      {"a small share of the pages free", true, small_share, Outcome::NotNeeded},
      {"not enough room on the disk", true, no_disk, Outcome::NoDiskSpace},
      {"vectors not stored once yet", false, small_store_settings(), Outcome::NotNeeded},
  };
  build_migrated_store();
  const std::int64_t size = file_size();
  const std::int64_t free_pages = scalar("PRAGMA freelist_count");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.migrated) exec("PRAGMA user_version = 0");
    const CompactionReport report = compact(c.settings);
    EXPECT_EQ(report.outcome, c.outcome);
    if (c.outcome == Outcome::NoDiskSpace) {
      EXPECT_GT(report.needed_bytes, report.available_bytes);
    }
    EXPECT_EQ(file_size(), size);
    EXPECT_EQ(scalar("PRAGMA freelist_count"), free_pages);
    EXPECT_EQ(scalar("PRAGMA auto_vacuum"), 0);
  }
}

// A writer still at work when the compaction comes keeps the file as it is for now; the gate opens again, so the
// writers after it go on, and a later compaction runs.
TEST_F(StoreCompactionTest, AWriterAtWorkPutsTheCompactionOff) {
  build_migrated_store();
  const std::int64_t size = file_size();
  std::promise<void> inside, finish;
  auto busy = std::async(std::launch::async, [&]() -> Result<void> {
    auto db = knowledge_base::KnowledgeDatabase::open();
    if (!db) return std::unexpected(db.error());
    return db->in_transaction([&]() -> Result<void> {
      inside.set_value();
      finish.get_future().wait();
      return db->put_source_settings({"obsidian", "/vault", "/vault/out", std::nullopt});
    });
  });
  ASSERT_EQ(inside.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  CompactionSettings settings = small_store_settings();
  settings.writers_finish_wait = std::chrono::milliseconds(200);
  EXPECT_EQ(compact(settings).outcome, Outcome::WritersBusy);
  EXPECT_EQ(file_size(), size);
  finish.set_value();
  const Result<void> written = busy.get();
  EXPECT_TRUE(written) << written.error().message;

  ASSERT_TRUE(store().put_source_settings({"obsidian", "/vault2", "/vault2/out", std::nullopt}));
  EXPECT_EQ(compact(settings).outcome, Outcome::Compacted);
  EXPECT_LT(file_size(), size / 2);
  auto settings_row = store().get_source_settings("obsidian");
  ASSERT_TRUE(settings_row && *settings_row);
  EXPECT_EQ((*settings_row)->vault_root, "/vault2");
}

// Once compacted, the pages a later deletion frees go back in short steps, without a VACUUM.
TEST_F(StoreCompactionTest, PagesFreedLaterGoBackInSteps) {
  build_migrated_store();
  ASSERT_EQ(compact(small_store_settings()).outcome, Outcome::Compacted);
  const Found found = search(true);
  for (int d = kDocuments / 2; d < kDocuments; ++d) {
    ASSERT_TRUE(store().delete_document(document_id(d)));
  }
  const Found after_deletion = search(false);
  const std::int64_t size = file_size();
  const std::int64_t free_bytes = scalar("PRAGMA freelist_count") * scalar("PRAGMA page_size");
  ASSERT_GT(free_bytes, 1 << 20);

  const CompactionReport report = compact(small_store_settings());
  EXPECT_EQ(report.outcome, Outcome::Compacted);
  EXPECT_TRUE(report.log_emptied);
  EXPECT_LE(file_size(), size - free_bytes + (64 << 10));
  EXPECT_EQ(log_size(), 0);
  EXPECT_EQ(scalar("PRAGMA auto_vacuum"), 2);
  EXPECT_EQ(integrity(), "ok");
  EXPECT_EQ(search(true), after_deletion);
  EXPECT_EQ(search(false), after_deletion);
  EXPECT_EQ(found.front().first, after_deletion.front().first);
}

// The application's start migrates a store of an earlier release and then, with the default thresholds, gives
// its free pages back; the search finds what it found before.
TEST_F(StoreCompactionTest, TheLaunchJobCompactsAMigratedStore) {
  constexpr int kDocumentsOverThreshold = 48;  // texts of some 37 MiB, over the 32 MiB worth a compaction
  build_old_store(kDocumentsOverThreshold);
  const Found found = search(false);
  const std::int64_t size = file_size();
  sqlite::release_store_connections();
  knowledge_base::preload_knowledge_vectors();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Done once the log that the VACUUM filled is folded back into the file and emptied.
  while (!(file_size() < size / 2 && log_size() == 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(file_size(), size / 2);
  EXPECT_EQ(log_size(), 0);
  EXPECT_EQ(scalar("PRAGMA auto_vacuum"), 2);
  EXPECT_EQ(scalar("PRAGMA user_version"), knowledge_base::kVectorsStoredOnce);
  EXPECT_EQ(scalar("PRAGMA freelist_count"), 0);
  EXPECT_EQ(integrity(), "ok");
  EXPECT_EQ(search(true), found);
}

}  // namespace
}  // namespace kalvenor::test
