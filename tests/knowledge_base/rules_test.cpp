#include <gtest/gtest.h>

#include <fstream>

#include "knowledge_base/chunk_metadata.hpp"
#include "knowledge_base/store.hpp"
#include "knowledge_base/vault_paths.hpp"
#include "support/temp_dir.hpp"

namespace kalvenor::test {
namespace {

using namespace knowledge_base;

TEST(VaultPathRules, OneWrittenForm) {
  struct Case {
    std::string input;
    std::string scope;
    std::string parent;
  };
  std::vector<Case> cases = {
      {" \\Ops\\Runbooks\\ ", "Ops/Runbooks", "Ops"},
      {"/", "", "根目录"},
      {" \t ", "", "根目录"},
      {"", "", "根目录"},
      {"Note.md", "Note.md", "根目录"},
      {"/Note.md", "Note.md", "根目录"},
      {"Ops/Runbooks/vpn.pdf", "Ops/Runbooks/vpn.pdf", "Ops/Runbooks"},
      {"运维\\手册\\a.md", "运维/手册/a.md", "运维/手册"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_scope_path(c.input), c.scope);
    EXPECT_EQ(parent_scope_from_relative_path(c.input), c.parent);
  }
  EXPECT_EQ(normalize_path_string(" /a\\b/ "), " /a/b/ ");
  EXPECT_EQ(normalize_path_string(std::string("a\xff") + "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(VaultPathRules, InsideTheVaultIsJudgedWhereLinksLead) {
  TempDir dir;
  auto vault = dir.path() / "vault";
  std::filesystem::create_directories(vault / "A");
  std::filesystem::create_directories(dir.path() / "vault-other");
  std::filesystem::create_directory_symlink(dir.path() / "vault-other", vault / "sibling");
  std::filesystem::create_directory_symlink(vault / "A", vault / "alias");
  struct Case {
    const char* dir;
    bool inside;
  };
  for (auto c : std::vector<Case>{{"", true},
                                  {"A", true},
                                  {"A/new/deeper", true},
                                  {"alias/x", true},
                                  {"..foo", true},
                                  {"..", false},
                                  {"A/..", false},
                                  {"/abs", false},
                                  {"\\abs", false},
                                  {"c:", false},
                                  {"Z:/x", false},
                                  {"sibling", false},
                                  {"sibling/x", false}}) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(stays_inside_vault(vault, c.dir), c.inside);
  }
  // The vault itself reached through a link is resolved too.
  std::filesystem::create_directory_symlink(vault, dir.path() / "vault-link");
  EXPECT_TRUE(stays_inside_vault(dir.path() / "vault-link", "A"));
  EXPECT_FALSE(stays_inside_vault(dir.path() / "vault-link", "sibling"));
  EXPECT_FALSE(stays_inside_vault(dir.path() / "missing", "A"));
}

TEST(ChunkMetadataRules, DerivedFromTheChunkText) {
  struct Case {
    const char* type;
    const char* text;
    json expected;  // the five optional fields
  };
  auto fields = [](json label, json page, json slide, json sheet, json path) {
    return json{{"sourceLabel", label},
                {"pageNumber", page},
                {"slideNumber", slide},
                {"sheetName", sheet},
                {"sectionPath", path}};
  };
  std::vector<Case> cases = {
      {"pdf", "[Page 12]\n\nbody", fields("PDF 第 12 页", 12, nullptr, nullptr, "Page 12")},
      {"txt", "[Page 12]\n\nbody", fields("Page 12", nullptr, nullptr, nullptr, "Page 12")},
      {"pptx", "[[Slide 7 > Notes]]\r\nbody", fields("Slide 7", nullptr, 7, nullptr, "Slide 7 > Notes")},
      {"xlsx", "[Sheet: Budget]\n\nrow", fields("Sheet: Budget", nullptr, nullptr, "Budget", "Sheet: Budget")},
      {"csv", "[Sheet\uFF1A CSV ]\n\nrow", fields("Sheet: CSV", nullptr, nullptr, "CSV", "Sheet\uFF1A CSV")},
      {"xlsx", "[Sheet:  ]\n\nrow", fields("Sheet:", nullptr, nullptr, nullptr, "Sheet:")},
      {"md", "intro\n  ## Setup steps  \nmore", fields("Setup steps", nullptr, nullptr, nullptr, "Setup steps")},
      {"md", "[]\n###\n#  Real", fields("Real", nullptr, nullptr, nullptr, "Real")},
      {"pdf", "plain text only", fields(nullptr, nullptr, nullptr, nullptr, nullptr)},
      {"pdf", "[Overview]\nx", fields("Overview", nullptr, nullptr, nullptr, "Overview")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    json got = build_chunk_metadata(c.type, "t", "f", c.text);
    EXPECT_EQ(got["documentType"], c.type);
    got.erase("documentType");
    got.erase("uploadTime");
    got.erase("folderId");
    EXPECT_EQ(got, c.expected);
  }
}

TEST(ChunkMetadataRules, NumberAfterPrefix) {
  struct Case {
    const char* text;
    const char* prefix;
    std::optional<std::uint64_t> expected;
  };
  for (auto c : std::vector<Case>{{"Slide 7 > Notes", "slide", 7},
                                  {"Overview", "slide", std::nullopt},
                                  {"Pages 4-6", "page", 4},
                                  {"PAGE:  0012", "Page", 12},
                                  {"page", "page", std::nullopt},
                                  {"page 18446744073709551615", "page", 18446744073709551615ull},
                                  {"page 18446744073709551616", "page", std::nullopt},
                                  {"chapter 2 page x 9", "page", 9}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extract_number_after_prefix(c.text, c.prefix), c.expected);
  }
}

TEST(EmbeddingArrays, ParsedAsFloat32) {
  const ErrorKind& caller = error_kind("kb.ollamaUnreadable");
  auto good = parse_embedding_array(json::parse("[1, -2.5, 0.1, 18446744073709551615]"), caller);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, (std::vector<float>{1.0f, -2.5f, 0.1f, 18446744073709551615.0f}));
  EXPECT_EQ(parse_embedding_array(json::array(), caller)->size(), 0u);
  // A value that is not a number is the same failure whoever asks; no list at all is the caller's own.
  const Error unreadable_value = make_error(error_kind("kb.embeddingUnreadable"), {});
  EXPECT_EQ(parse_embedding_array(json::parse("[1, \"2\"]"), caller).error(), unreadable_value);
  EXPECT_EQ(parse_embedding_array(json::parse("[true]"), caller).error(), unreadable_value);
  EXPECT_EQ(parse_embedding_array(json::parse("{\"a\":1}"), caller).error(), make_error(caller, {}));
  EXPECT_EQ(make_error(caller, {}).message, "无法解析 Ollama embeddings");
}

}  // namespace
}  // namespace kalvenor::test
