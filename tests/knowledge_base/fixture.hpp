// A knowledge.db in a temporary data directory, the knowledge commands behind a real Dispatcher, and a plain
// connection for arranging rows the commands never write.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "knowledge_base/commands.hpp"
#include "knowledge_base/store.hpp"
#include "platform/dispatcher.hpp"
#include "platform/paths.hpp"
#include "platform/picked_paths.hpp"
#include "platform/shared_state.hpp"
#include "platform/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace kalvenor::test {

class KnowledgeTest : public ::testing::Test {
 public:
  KnowledgeTest() {
    paths::set_data_dir_override(dir_.path() / "data");
    auto table = std::make_shared<CommandTable>();
    knowledge_base::register_knowledge_base_commands(*table);
    // The folder the tests keep their vaults in (beside the data directory) was picked in a dialog.
    picked_->allow_directory(dir_.path());
    auto state = std::make_shared<SharedState>();
    state->manage(picked_);
    dispatcher_ = std::make_unique<Dispatcher>(table, nullptr, state);
  }
  ~KnowledgeTest() override {
    sqlite::release_store_connections();
    paths::set_data_dir_override(std::nullopt);
  }

  Answer call(const std::string& name, const json& args = json::object()) { return dispatcher_->call(name, args); }
  json ok(const std::string& name, const json& args = json::object()) {
    auto answer = call(name, args);
    EXPECT_TRUE(answer.has_value()) << name << ": " << answer.error().message;
    return answer ? *answer : json();
  }
  std::string error(const std::string& name, const json& args = json::object()) {
    auto answer = call(name, args);
    EXPECT_FALSE(answer.has_value()) << name << " answered " << answer->dump();
    return answer ? std::string() : answer.error().message;
  }

  std::filesystem::path file() const { return dir_.path() / "data" / "knowledge.db"; }
  knowledge_base::KnowledgeDatabase store() {
    auto store = knowledge_base::KnowledgeDatabase::open();
    EXPECT_TRUE(store.has_value()) << store.error().message;
    return std::move(*store);
  }
  sqlite::Database raw() {
    std::filesystem::create_directories(file().parent_path());
    return std::move(*sqlite::Database::open(file()));
  }
  void exec(const std::string& sql) {
    auto db = raw();
    auto done = db.exec_script(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }
  // SQLite's verdict on the file's structure: "ok" when sound.
  std::string integrity() {
    auto db = raw();
    auto check = db.query("PRAGMA integrity_check");
    return check && check->step().value_or(false) ? check->text(0) : "no answer";
  }
  std::int64_t scalar(const std::string& sql) {
    auto db = raw();
    auto stmt = db.query(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    return stmt->int64(0);
  }

  // A document with `chunks` chunks written through the store, the way the ingestion writes them; chunk i gets
  // the vector vector_of(i), {0.5, -1} without it.
  void put_document(const std::string& id, const std::string& folder, int chunks,
                    const std::string& upload_time = "2026-01-01T00:00:00Z",
                    const std::function<std::vector<float>(int)>& vector_of = {}) {
    auto db = store();
    knowledge_base::UploadDocumentRequest request;
    request.document_id = id;
    request.document_name = "Name " + id;
    request.folder_id = folder;
    request.document_type = "md";
    request.upload_time = upload_time;
    ASSERT_TRUE(db.upsert_document(request).has_value());
    std::vector<knowledge_base::DocumentChunk> list;
    for (int i = 0; i < chunks; ++i) {
      std::string content = "# Part\nchunk text " + std::to_string(i) + " of " + id;
      list.push_back({id + "_chunk_" + std::to_string(i), id, "Name " + id, content,
                      vector_of ? vector_of(i) : std::vector<float>{0.5f, -1.0f}, static_cast<std::uint64_t>(i),
                      knowledge_base::build_chunk_metadata("md", upload_time, folder, content)});
    }
    auto done = db.replace_document_chunks(id, list);
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }

  TempDir dir_;
  std::shared_ptr<PickedPaths> picked_ = std::make_shared<PickedPaths>();
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace kalvenor::test
