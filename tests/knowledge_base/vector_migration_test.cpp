// The one-time migration of files of earlier releases, whose chunk rows hold the vector as JSON text beside the
// blob or as text alone: every row ends with its vector in the blob only and reads exactly as before, a vector
// that can't be read is left as it was, a kill between batches leaves a store the next run finishes, and a
// marked file is never scanned again.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include "knowledge_base/fixture.hpp"
#include "knowledge_base/search.hpp"

extern char** environ;

namespace kalvenor::test {
namespace {

using knowledge_base::DocumentChunk;
using knowledge_base::KnowledgeQuery;
using knowledge_base::VectorMigrationSettings;

constexpr std::size_t kDimensions = 8;
constexpr std::size_t kBatch = 3;

std::vector<float> vector_of(int seed) {
  std::vector<float> v(kDimensions);
  for (std::size_t i = 0; i < kDimensions; ++i) v[i] = std::sin(static_cast<float>(seed * 7 + static_cast<int>(i)));
  return v;
}

std::string json_text(const std::vector<float>& v) {
  json array = json::array();
  for (float x : v) array.push_back(x);
  return array.dump();
}

class VectorMigrationTest : public KnowledgeTest {
 protected:
  // What every reader sees: each chunk's vector, bit for bit.
  using Vectors = std::map<std::string, std::vector<std::uint32_t>>;
  // What the file holds: each chunk's text column and blob, as SQL literals.
  using Storage = std::map<std::string, std::pair<std::string, std::string>>;

  const std::vector<std::string> kDocuments = {"alpha", "text", "bad", "new"};
  const std::vector<std::string> kLeft = {"bad_chunk_0", "bad_chunk_1", "bad_chunk_2"};

  void write_document(const std::string& id, int chunks, int seed) {
    put_document(id, "f", chunks, "t", [seed](int i) { return vector_of(seed + i); });
  }

  void set_row(const std::string& id, const std::string& text, const std::string& blob_sql) {
    auto db = raw();
    ASSERT_TRUE(db.execute(
        fmt::format("UPDATE knowledge_chunks SET embedding = ?1, embedding_blob = {} WHERE id = ?2", blob_sql), text,
        id));
  }

  // The store as earlier releases left it, in row order: ten rows with the text beside the blob, five with the
  // text alone (no blob, an empty blob, an empty list), three whose vector can't be read, and three rows that
  // already hold the vector once.
  void build_old_store() {
    write_document("alpha", 10, 0);
    write_document("text", 5, 100);
    write_document("bad", 3, 200);
    write_document("new", 3, 300);
    for (int i = 0; i < 10; ++i) {
      auto db = raw();
      ASSERT_TRUE(db.execute("UPDATE knowledge_chunks SET embedding = ?1 WHERE id = ?2", json_text(vector_of(i)),
                             fmt::format("alpha_chunk_{}", i)));
    }
    set_row("text_chunk_0", json_text(vector_of(100)), "NULL");
    set_row("text_chunk_1", json_text(vector_of(101)), "NULL");
    set_row("text_chunk_2", json_text(vector_of(102)), "x''");
    set_row("text_chunk_3", json_text(vector_of(103)), "x''");
    set_row("text_chunk_4", "[]", "NULL");
    set_row("bad_chunk_0", "[1,", "NULL");
    set_row("bad_chunk_1", "[\"a\"]", "x''");
    set_row("bad_chunk_2", "[9]", "x'0000803F000000C0FFFF'");  // ten bytes: two floats and two that fill none
  }

  Vectors vectors_as_read() {
    Vectors out;
    auto db = store();
    for (const auto& document : kDocuments) {
      auto chunks = db.get_document_chunks(document);
      EXPECT_TRUE(chunks) << chunks.error().message;
      for (const auto& chunk : *chunks) {
        auto& bits = out[chunk.id];
        for (float x : chunk.embedding) bits.push_back(std::bit_cast<std::uint32_t>(x));
      }
    }
    return out;
  }

  Storage storage() {
    Storage out;
    auto db = raw();
    auto rows = db.query("SELECT id, quote(embedding), quote(embedding_blob) FROM knowledge_chunks");
    while (*rows->step()) out[rows->text(0)] = {rows->text(1), rows->text(2)};
    return out;
  }

  std::int64_t rows_with_text() { return scalar("SELECT count(*) FROM knowledge_chunks WHERE embedding <> ''"); }

  // Ids and scores of a hybrid search for a vector near the alpha rows.
  std::vector<std::pair<std::string, float>> search(bool use_cache) {
    auto db = store();
    auto results = knowledge_base::search_knowledge(
        db, KnowledgeQuery{"alpha", vector_of(3), 5, 0.1f, std::nullopt, std::nullopt}, use_cache);
    EXPECT_TRUE(results) << results.error().message;
    std::vector<std::pair<std::string, float>> out;
    for (const auto& r : *results) out.emplace_back(r.chunk.id, r.similarity);
    return out;
  }

  // Every row the migration reaches ends with its vector in the blob alone, unless it is one of kLeft, which
  // keeps its bytes.
  void expect_stored_once(const Storage& before) {
    const Storage after = storage();
    for (const auto& [id, stored] : after) {
      SCOPED_TRACE(id);
      if (std::find(kLeft.begin(), kLeft.end(), id) != kLeft.end()) {
        EXPECT_EQ(stored, before.at(id));
        continue;
      }
      EXPECT_EQ(stored.first, "''");
      if (id == "text_chunk_4") {
        EXPECT_EQ(stored.second, "NULL");  // an empty list, as the writer stores one
      } else {
        EXPECT_EQ(stored.second.size(), 3 + 8 * kDimensions) << stored.second;  // X'…', two hex digits a byte
      }
    }
  }
};

TEST_F(VectorMigrationTest, EveryVectorEndsInTheBlobAloneAndReadsAsBefore) {
  build_old_store();
  const Vectors before = vectors_as_read();
  const Storage stored_before = storage();
  const auto generation = store().generation()->value;
  const auto found = search(true);  // also loads the in-memory vectors
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front().first, "alpha_chunk_3");

  // Searches between batches find the same, from the in-memory vectors, which stay valid.
  int searched = 0;
  VectorMigrationSettings settings{kBatch, [&] {
                                     ++searched;
                                     EXPECT_EQ(search(true), found);
                                     EXPECT_EQ(store().generation()->value, generation);
                                     return true;
                                   }};
  auto report = store().store_vectors_once(settings);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_TRUE(report->finished);
  EXPECT_FALSE(report->already_done);
  EXPECT_EQ(report->texts_dropped, 10u);
  EXPECT_EQ(report->texts_packed, 5u);
  EXPECT_EQ(report->rows_left, 3u);
  std::vector<std::string> left = report->left_ids;
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, kLeft);
  // 18 rows with a text, three a batch, and the batch that finds none left.
  EXPECT_EQ(report->batches, 7u);
  EXPECT_EQ(searched, 6);

  EXPECT_EQ(vectors_as_read(), before);
  expect_stored_once(stored_before);
  EXPECT_EQ(rows_with_text(), 3);
  EXPECT_EQ(store().generation()->value, generation);
  EXPECT_EQ(scalar("PRAGMA user_version"), knowledge_base::kVectorsStoredOnce);
  EXPECT_EQ(search(false), found);
}

TEST_F(VectorMigrationTest, AMarkedFileIsNotScannedAgain) {
  // A new store has nothing to move and is marked at once.
  write_document("new", 3, 300);
  auto first = store().store_vectors_once();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->finished);
  EXPECT_FALSE(first->already_done);
  EXPECT_EQ(first->batches, 1u);
  EXPECT_EQ(scalar("PRAGMA user_version"), knowledge_base::kVectorsStoredOnce);

  // A row written the old way afterwards (an earlier release opening the file) stays as it is: it reads as
  // before, and the migration does not run again.
  set_row("new_chunk_0", json_text(vector_of(300)), "NULL");
  const Storage stored = storage();
  for (int run = 0; run < 2; ++run) {
    auto again = store().store_vectors_once();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->already_done);
    EXPECT_EQ(again->batches, 0u);
    EXPECT_EQ(storage(), stored);
  }
}

struct RunnerExit {
  bool killed = false;
  int batches = 0;
  bool vacuuming = false;
};

// Runs the migration on `file` in a process of its own that kills itself after batch `kill_after` (`batch`
// "compact": the compaction, killed while it vacuums).
RunnerExit run_in_child(const std::filesystem::path& file, const std::string& batch, int kill_after) {
  RunnerExit exit;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return exit;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string program = KALVENOR_VECTOR_MIGRATION_RUNNER, path = file.string(), rows = batch,
              stop = std::to_string(kill_after);
  char* argv[] = {program.data(), path.data(), rows.data(), stop.data(), nullptr};
  pid_t pid = 0;
  const bool spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[512];
  // The runner's output ends when it dies or exits; a read that never ends is cut off by the deadline below.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (spawned && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{out[0], POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  if (!spawned) return exit;
  if (std::chrono::steady_clock::now() >= deadline) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  exit.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  for (std::size_t at = 0; (at = text.find("batch ", at)) != std::string::npos; at += 6) ++exit.batches;
  exit.vacuuming = text.find("vacuuming") != std::string::npos;
  return exit;
}

TEST_F(VectorMigrationTest, AKillBetweenBatchesLeavesAStoreTheNextRunFinishes) {
  build_old_store();
  const Vectors before = vectors_as_read();
  const Storage stored_before = storage();
  sqlite::release_store_connections();

  // Each killed run goes on from the rows the one before left: three rows a batch.
  std::int64_t expected_with_text = rows_with_text();
  for (int kill_after : {1, 2}) {
    SCOPED_TRACE(kill_after);
    const RunnerExit exit = run_in_child(file(), std::to_string(kBatch), kill_after);
    ASSERT_TRUE(exit.killed);
    EXPECT_EQ(exit.batches, kill_after);
    expected_with_text -= static_cast<std::int64_t>(kBatch) * kill_after;
    EXPECT_EQ(rows_with_text(), expected_with_text);
    EXPECT_EQ(scalar("PRAGMA user_version"), 0);
    EXPECT_EQ(integrity(), "ok");
    EXPECT_EQ(vectors_as_read(), before);
    sqlite::release_store_connections();
  }

  auto report = store().store_vectors_once({kBatch, {}});
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_TRUE(report->finished);
  EXPECT_EQ(report->texts_dropped, 1u);  // the nine others went in the killed runs
  EXPECT_EQ(report->texts_packed, 5u);
  EXPECT_EQ(report->rows_left, 3u);
  EXPECT_EQ(vectors_as_read(), before);
  expect_stored_once(stored_before);
}

// A kill while the VACUUM runs leaves the file as it was: it reads the same and is sound, and the next
// compaction finishes.
TEST_F(VectorMigrationTest, AKillDuringTheCompactionLeavesTheStoreAsItWas) {
  build_old_store();
  ASSERT_TRUE(store().store_vectors_once());
  const Vectors before = vectors_as_read();
  const Storage stored = storage();
  const auto found = search(false);
  sqlite::release_store_connections();

  const RunnerExit exit = run_in_child(file(), "compact", 0);
  EXPECT_TRUE(exit.killed);
  EXPECT_TRUE(exit.vacuuming);
  EXPECT_EQ(scalar("PRAGMA auto_vacuum"), 0);
  EXPECT_EQ(integrity(), "ok");
  EXPECT_EQ(storage(), stored);
  EXPECT_EQ(vectors_as_read(), before);

  knowledge_base::CompactionSettings settings;
  settings.min_free_share = 0;
  settings.min_free_bytes = 0;
  settings.spare_bytes = 0;
  auto report = store().compact_free_pages(settings);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->outcome, knowledge_base::CompactionReport::Outcome::Compacted);
  EXPECT_EQ(scalar("PRAGMA auto_vacuum"), 2);
  EXPECT_EQ(storage(), stored);
  EXPECT_EQ(search(false), found);
}

// The application starts the migration with the vector preload: the store ends marked and the search finds what
// it found before.
TEST_F(VectorMigrationTest, TheLaunchJobMigratesTheStoreInTheBackground) {
  build_old_store();
  const auto found = search(false);
  sqlite::release_store_connections();
  knowledge_base::preload_knowledge_vectors();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (scalar("PRAGMA user_version") != knowledge_base::kVectorsStoredOnce &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(scalar("PRAGMA user_version"), knowledge_base::kVectorsStoredOnce);
  EXPECT_EQ(rows_with_text(), 3);
  // Waits for the preload's own reading of the vectors, then searches with them.
  EXPECT_EQ(search(true), found);
}

}  // namespace
}  // namespace kalvenor::test
