#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>
#include <thread>

#include "knowledge_base/fixture.hpp"

namespace kalvenor::test {
namespace {

using knowledge_base::DocumentChunk;

// Every object of the file with its SQL, as SQLite keeps it; the FTS5 shadow tables come with the virtual table.
std::vector<std::string> schema_objects(sqlite::Database& db) {
  auto stmt = db.query("SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
  std::vector<std::string> names;
  while (*stmt->step()) names.push_back(stmt->text(0));
  return names;
}

std::vector<std::string> columns(sqlite::Database& db, const std::string& table) {
  auto stmt = db.query(
      "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || ifnull(dflt_value, '-') || ' ' || pk "
      "FROM pragma_table_info(?1) ORDER BY cid",
      table);
  std::vector<std::string> out;
  while (*stmt->step()) out.push_back(stmt->text(0));
  return out;
}

TEST_F(KnowledgeTest, FreshFileHoldsExactlyTheSchema) {
  ok("get_knowledge_stats");
  ok("get_knowledge_stats");  // a second opening of a current file changes nothing
  auto db = raw();
  EXPECT_EQ(schema_objects(db), (std::vector<std::string>{"index idx_knowledge_chunks_document_id",
                                                          "index idx_knowledge_documents_folder_id",
                                                          "index idx_knowledge_documents_relative_path",
                                                          "index idx_knowledge_documents_source_type",
                                                          "index idx_knowledge_vector_changes_generation",
                                                          "table knowledge_chunk_codes",
                                                          "table knowledge_chunks",
                                                          "trigger knowledge_chunks_delete_generation",
                                                          "table knowledge_chunks_fts",
                                                          "table knowledge_chunks_fts_config",
                                                          "table knowledge_chunks_fts_content",
                                                          "table knowledge_chunks_fts_data",
                                                          "table knowledge_chunks_fts_docsize",
                                                          "table knowledge_chunks_fts_idx",
                                                          "trigger knowledge_chunks_insert_generation",
                                                          "trigger knowledge_chunks_vector_update_generation",
                                                          "table knowledge_documents",
                                                          "trigger knowledge_documents_delete_generation",
                                                          "trigger knowledge_documents_insert_over_chunks_generation",
                                                          "trigger knowledge_documents_path_update_generation",
                                                          "table knowledge_full_text_form",
                                                          "table knowledge_generation",
                                                          "table knowledge_source_settings",
                                                          "table knowledge_vector_changes"}));
  // A new file indexes Chinese text in bigrams from its start: nothing to rewrite later.
  auto form = db.query("SELECT cjk_bigrams FROM knowledge_full_text_form");
  ASSERT_TRUE(*form->step());
  EXPECT_EQ(form->int64(0), 1);
  EXPECT_EQ(
      columns(db, "knowledge_documents"),
      (std::vector<std::string>{"document_id TEXT 0 - 1", "document_name TEXT 1 - 0", "document_type TEXT 1 - 0",
                                "upload_time TEXT 1 - 0", "folder_id TEXT 1 - 0", "source_type TEXT 1 'legacy' 0",
                                "relative_path TEXT 0 - 0", "absolute_path TEXT 0 - 0", "source_mtime INTEGER 0 - 0",
                                "content_hash TEXT 0 - 0", "is_generated INTEGER 1 0 0"}));
  EXPECT_EQ(columns(db, "knowledge_chunks"),
            (std::vector<std::string>{"id TEXT 0 - 1", "document_id TEXT 1 - 0", "chunk_index INTEGER 1 - 0",
                                      "content TEXT 1 - 0", "embedding TEXT 1 - 0", "token_count INTEGER 0 - 0",
                                      "embedding_blob BLOB 0 - 0", "metadata_json TEXT 0 - 0"}));
  EXPECT_EQ(columns(db, "knowledge_chunk_codes"),
            (std::vector<std::string>{"id TEXT 0 - 1", "document_id TEXT 1 - 0", "chunk_index INTEGER 1 - 0",
                                      "norm REAL 1 - 0", "scale REAL 1 - 0", "codes BLOB 1 - 0"}));
  EXPECT_EQ(columns(db, "knowledge_source_settings"),
            (std::vector<std::string>{"source_type TEXT 0 - 1", "vault_root TEXT 1 - 0", "output_dir TEXT 1 - 0",
                                      "last_sync_at TEXT 0 - 0"}));
  auto fts = db.query("SELECT sql FROM sqlite_master WHERE name = 'knowledge_chunks_fts'");
  ASSERT_TRUE(*fts->step());
  EXPECT_NE(fts->text(0).find("unicode61 remove_diacritics 2"), std::string::npos);
}

TEST_F(KnowledgeTest, FirstGenerationFileIsUpgradedAndReadsLegacyRows) {
  exec(
      "CREATE TABLE knowledge_documents (document_id TEXT PRIMARY KEY, document_name TEXT NOT NULL, "
      "document_type TEXT NOT NULL, upload_time TEXT NOT NULL, folder_id TEXT NOT NULL);"
      "CREATE TABLE knowledge_chunks (id TEXT PRIMARY KEY, document_id TEXT NOT NULL, chunk_index INTEGER NOT NULL, "
      "content TEXT NOT NULL, embedding TEXT NOT NULL, token_count INTEGER, "
      "FOREIGN KEY (document_id) REFERENCES knowledge_documents(document_id));"
      "INSERT INTO knowledge_documents VALUES ('old', 'Old manual', 'pdf', '2024-05-01', 'folder-1');"
      "INSERT INTO knowledge_chunks VALUES ('old_chunk_0', 'old', 0, '[Page 3]\n\nbody', '[0.25,-2]', 3);");

  auto chunks = ok("get_document_chunks", {{"documentId", "old"}});
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0]["embedding"], json::parse("[0.25,-2.0]"));
  EXPECT_EQ(chunks[0]["documentName"], "Old manual");
  EXPECT_EQ(chunks[0]["metadata"], json::parse(R"({"documentType":"pdf","uploadTime":"2024-05-01",
      "folderId":"folder-1","sourceLabel":"PDF 第 3 页","pageNumber":3,"slideNumber":null,"sheetName":null,
      "sectionPath":"Page 3"})"));
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM knowledge_documents WHERE source_type = 'legacy' AND is_generated = 0 "
                   "AND relative_path IS NULL"),
            1);
  auto db = raw();
  EXPECT_EQ(columns(db, "knowledge_chunks").size(), 8u);
  EXPECT_EQ(columns(db, "knowledge_documents").size(), 11u);
}

TEST_F(KnowledgeTest, AnUpgradeThatFailsForAnotherReasonEndsTheOpening) {
  // A name held by a view cannot take a column: the opening must say so instead of running on the old shape.
  exec(
      "CREATE TABLE knowledge_documents (document_id TEXT PRIMARY KEY, document_name TEXT NOT NULL, "
      "document_type TEXT NOT NULL, upload_time TEXT NOT NULL, folder_id TEXT NOT NULL);"
      "CREATE VIEW knowledge_chunks AS SELECT document_id AS id FROM knowledge_documents;");
  // SQLite's refusal is said by its code (its own words go to the log), and the opening fails.
  EXPECT_EQ(error("get_knowledge_stats"), "数据库内部错误（SQLite 错误 1）");
}

TEST_F(KnowledgeTest, RowReadersFallBackInOrder) {
  put_document("doc", "f", 0);
  exec("UPDATE knowledge_documents SET document_type = 'pptx', upload_time = 't0', folder_id = 'f1'");
  struct Case {
    const char* name;
    const char* blob_sql;
    const char* embedding_text;
    const char* metadata_sql;
    json embedding;
    json metadata;
  };
  const json derived = json::parse(R"({"documentType":"pptx","uploadTime":"t0","folderId":"f1",
      "sourceLabel":"Slide 7","pageNumber":null,"slideNumber":7,"sheetName":null,"sectionPath":"Slide 7 > Notes"})");
  const json stored = json::parse(R"({"documentType":"md","uploadTime":"u","folderId":"g","sourceLabel":null,
      "pageNumber":null,"slideNumber":null,"sheetName":null,"sectionPath":"Stored"})");
  std::vector<Case> cases = {
      // 10 bytes: two little-endian floats (1.0 and -2.0) and two bytes that fill nothing.
      {"ten-byte blob", "x'0000803F000000C0FFFF'", "[9]", "NULL", json::parse("[1.0,-2.0]"), derived},
      {"empty blob, good JSON", "x''", "[0.5,1.5]", "NULL", json::parse("[0.5,1.5]"), derived},
      {"NULL blob, good JSON", "NULL", "[3]", "NULL", json::parse("[3.0]"), derived},
      {"NULL blob, bad JSON", "NULL", "[1,", "NULL", json::array(), derived},
      {"empty blob, not numbers", "x''", "[\"a\"]", "NULL", json::array(), derived},
      {"three-byte blob, JSON object", "x'000080'", "{}", "NULL", json::array(), derived},
      {"stored metadata", "NULL", "[]",
       "'{\"documentType\":\"md\",\"uploadTime\":\"u\",\"folderId\":\"g\","
       "\"sectionPath\":\"Stored\",\"other\":1}'",
       json::array(), stored},
      {"unparsable metadata", "NULL", "[]", "'not json'", json::array(), derived},
      {"incomplete metadata", "NULL", "[]", "'{\"documentType\":\"md\",\"uploadTime\":\"u\"}'", json::array(), derived},
      {"mistyped metadata", "NULL", "[]",
       "'{\"documentType\":\"md\",\"uploadTime\":\"u\",\"folderId\":\"g\","
       "\"pageNumber\":\"x\"}'",
       json::array(), derived},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM knowledge_chunks");
    exec(
        fmt::format("INSERT INTO knowledge_chunks (id, document_id, chunk_index, content, embedding, embedding_blob, "
                    "metadata_json) VALUES ('c', 'doc', 0, '[Slide 7 > Notes]\n\nbody', '{}', {}, {})",
                    c.embedding_text, c.blob_sql, c.metadata_sql));
    auto chunks = ok("get_document_chunks", {{"documentId", "doc"}});
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0]["embedding"], c.embedding);
    EXPECT_EQ(chunks[0]["metadata"], c.metadata);
  }
}

TEST_F(KnowledgeTest, EmbeddingsRoundTripBitForBitThroughBothEncodings) {
  put_document("doc", "f", 0);
  std::vector<float> values = {0.1f, std::numeric_limits<float>::denorm_min(), -0.0f, std::numeric_limits<float>::max(),
                               -123.456f};
  auto db = store();
  DocumentChunk chunk{"doc_chunk_0",
                      "doc",
                      "Name doc",
                      "text",
                      values,
                      0,
                      knowledge_base::build_chunk_metadata("md", "t", "f", "text")};
  ASSERT_TRUE(db.replace_document_chunks("doc", {chunk}).has_value());

  auto expect_bits = [&](const json& answer) {
    ASSERT_EQ(answer.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(answer[i].get<double>())),
                std::bit_cast<std::uint32_t>(values[i]))
          << i;
    }
  };
  expect_bits(ok("get_document_chunks", {{"documentId", "doc"}})[0]["embedding"]);
  // The vector is stored once: the blob, and an empty text.
  EXPECT_EQ(scalar("SELECT length(embedding_blob) FROM knowledge_chunks"), 20);
  EXPECT_EQ(scalar("SELECT length(embedding) FROM knowledge_chunks"), 0);
  // A row of an earlier release holds the vector as JSON text alone: it gives the same bits.
  exec("UPDATE knowledge_chunks SET embedding_blob = NULL, embedding = '[0.1,1e-45,-0.0,3.4028235e+38,-123.456]'");
  expect_bits(ok("get_document_chunks", {{"documentId", "doc"}})[0]["embedding"]);
}

// The search's in-memory copy of the vectors stays valid across writes that leave the vectors, their order and
// their paths alone (a vault sync that finds a file unchanged, a folder move); the others make it stale and
// record the documents the copy must read again to catch up.
TEST_F(KnowledgeTest, OnlyWritesTheVectorsDependOnBumpTheGenerationAndRecordTheirDocuments) {
  put_document("doc", "f", 2);
  auto db = store();
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"UPDATE knowledge_documents SET folder_id = 'g'", {}},
      {"UPDATE knowledge_documents SET source_mtime = 7, content_hash = 'h', upload_time = 'later'", {}},
      {"UPDATE knowledge_documents SET document_name = document_name, relative_path = relative_path", {}},
      {"UPDATE knowledge_chunks SET metadata_json = '{}', token_count = 3", {}},
      // A text beside a blob is never read.
      {"UPDATE knowledge_chunks SET embedding = '[1,2]'", {}},
      {"INSERT INTO knowledge_documents (document_id, document_name, document_type, upload_time, folder_id) "
       "VALUES ('empty', 'Empty', 'md', 't', 'f')",
       {}},
      {"UPDATE knowledge_documents SET document_name = 'Renamed' WHERE document_id = 'doc'", {"doc"}},
      {"UPDATE knowledge_documents SET relative_path = 'notes/doc.md' WHERE document_id = 'doc'", {"doc"}},
      {"UPDATE knowledge_chunks SET embedding_blob = NULL WHERE chunk_index = 0", {"doc"}},
      // Without a blob the text is the vector.
      {"UPDATE knowledge_chunks SET embedding = '[3]' WHERE chunk_index = 0", {"doc"}},
      {"UPDATE knowledge_chunks SET chunk_index = chunk_index + 10", {"doc"}},
      {"UPDATE knowledge_chunks SET document_id = 'empty' WHERE chunk_index = 11", {"doc", "empty"}},
      {"DELETE FROM knowledge_chunks WHERE chunk_index = 10", {"doc"}},
      {"DELETE FROM knowledge_documents WHERE document_id = 'empty'", {"empty"}},
      // Chunks whose document is missing (a file written without the key check) count once it comes.
      {"INSERT INTO knowledge_documents (document_id, document_name, document_type, upload_time, folder_id) "
       "VALUES ('empty', 'Back', 'md', 't', 'f')",
       {"empty"}},
      {"UPDATE knowledge_documents SET document_id = 'moved' WHERE document_id = 'empty'", {"empty", "moved"}},
  };
  for (const auto& [write, recorded] : cases) {
    const auto before = db.generation();
    exec(write);
    const auto after = db.generation();
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after->value != before->value, !recorded.empty()) << write;
    auto changed = db.documents_changed(*before, *after);
    ASSERT_TRUE(changed && *changed) << write;
    auto documents = **changed;
    std::sort(documents.begin(), documents.end());
    EXPECT_EQ(documents, recorded) << write;
  }
  // A generation of another file, or a later one, can't be caught up from.
  const auto now = *db.generation();
  for (const auto& since :
       {knowledge_base::StoreGeneration{"other", 0}, knowledge_base::StoreGeneration{now.file, now.value + 1}}) {
    auto changed = db.documents_changed(since, now);
    ASSERT_TRUE(changed);
    EXPECT_FALSE(changed->has_value());
  }
}

TEST_F(KnowledgeTest, ChunksOfAnUnknownDocumentRollTheReplacementBack) {
  put_document("doc", "f", 2);
  auto db = store();
  DocumentChunk orphan{
      "x_chunk_0", "missing", "x", "text", {}, 0, knowledge_base::build_chunk_metadata("md", "", "", "")};
  auto done = db.replace_document_chunks("doc", {orphan});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message, "数据引用了不存在的记录");
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM knowledge_chunks WHERE document_id = 'doc'"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM knowledge_chunks_fts WHERE document_id = 'doc'"), 2);
}

TEST_F(KnowledgeTest, MultiStatementWritesFailWhole) {
  struct Case {
    const char* name;
    const char* trigger;
    std::function<Result<void>(KnowledgeTest&)> run;
  };
  const char* refuse_document_delete =
      "CREATE TRIGGER refuse BEFORE DELETE ON knowledge_documents BEGIN SELECT RAISE(ABORT, 'refused'); END";
  std::vector<Case> cases = {
      {"chunk replacement",
       "CREATE TRIGGER refuse BEFORE INSERT ON knowledge_chunks WHEN NEW.chunk_index = 1 "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END",
       [](KnowledgeTest& t) {
         std::vector<DocumentChunk> fresh;
         for (int i = 0; i < 3; ++i) {
           fresh.push_back({"a_new_" + std::to_string(i),
                            "a",
                            "Name a",
                            "new",
                            {1.0f},
                            static_cast<std::uint64_t>(i),
                            knowledge_base::build_chunk_metadata("md", "", "", "new")});
         }
         return t.store().replace_document_chunks("a", fresh);
       }},
      {"document deletion", refuse_document_delete,
       [](KnowledgeTest& t) -> Result<void> {
         auto answer = t.call("delete_document_vectors", {{"documentId", "a"}});
         if (!answer) return fail(answer.error());
         return {};
       }},
      {"folder deletion", refuse_document_delete,
       [](KnowledgeTest& t) -> Result<void> {
         auto answer = t.call("delete_knowledge_folder_documents", {{"folderId", "f"}});
         if (!answer) return fail(answer.error());
         return {};
       }},
      {"reset", refuse_document_delete,
       [](KnowledgeTest& t) -> Result<void> {
         auto answer = t.call("reset_legacy_knowledge_base");
         if (!answer) return fail(answer.error());
         return {};
       }},
  };
  put_document("a", "f", 2);
  put_document("b", "f", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.trigger);
    auto done = c.run(*this);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message, "数据不满足数据库的约束");
    EXPECT_EQ(scalar("SELECT COUNT(1) FROM knowledge_documents"), 2);
    EXPECT_EQ(scalar("SELECT COUNT(1) FROM knowledge_chunks"), 3);
    EXPECT_EQ(scalar("SELECT COUNT(1) FROM knowledge_chunks_fts"), 3);
    EXPECT_EQ(scalar("SELECT COUNT(1) FROM knowledge_chunks WHERE content = 'new'"), 0);
    exec("DROP TRIGGER refuse");
  }
}

TEST_F(KnowledgeTest, ALockHeldElsewhereIsWaitedOutUpToFiveSeconds) {
  put_document("a", "f", 1);
  put_document("b", "f", 1);
  auto holder = raw();
  ASSERT_TRUE(holder.exec_script("BEGIN IMMEDIATE").has_value());
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    (void)holder.exec_script("COMMIT");
  });
  ok("delete_document_vectors", {{"documentId", "a"}});
  release.join();
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM knowledge_documents"), 1);

  ASSERT_TRUE(holder.exec_script("BEGIN IMMEDIATE").has_value());
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error("delete_document_vectors", {{"documentId", "b"}}), "数据库正被其他操作占用");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
  ASSERT_TRUE(holder.exec_script("ROLLBACK").has_value());
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM knowledge_documents"), 1);
}

TEST_F(KnowledgeTest, UpsertKeepsOneRowWithTheLatestValuesAndItsChunks) {
  put_document("doc", "f", 2);
  auto request = json::array({"doc", "Renamed", "ignored body", "g", "pdf", "2026-02-02", "obsidian", "A/n.md",
                              "/v/A/n.md", 1700000000123, "hash", true})
                     .get<knowledge_base::UploadDocumentRequest>();
  ASSERT_TRUE(store().upsert_document(request).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM knowledge_documents WHERE document_name = 'Renamed' AND folder_id = 'g' "
                   "AND source_type = 'obsidian' AND relative_path = 'A/n.md' AND source_mtime = 1700000000123 "
                   "AND content_hash = 'hash' AND is_generated = 1"),
            1);
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM knowledge_chunks"), 2);

  auto bare = json{{"documentId", "doc"}, {"documentName", "N"},  {"content", ""},
                   {"folderId", "g"},     {"documentType", "md"}, {"uploadTime", "t"}}
                  .get<knowledge_base::UploadDocumentRequest>();
  ASSERT_TRUE(store().upsert_document(bare).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(1) FROM knowledge_documents WHERE source_type = 'legacy' AND is_generated = 0 "
                   "AND relative_path IS NULL AND content_hash IS NULL"),
            1);
  EXPECT_THROW((void)json::array({"doc", "N"}).get<knowledge_base::UploadDocumentRequest>(), std::exception);
}

}  // namespace
}  // namespace kalvenor::test
