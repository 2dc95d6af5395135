#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "document_parser/packages.hpp"
#include "knowledge_base/export.hpp"
#include "knowledge_base/fixture.hpp"
#include "knowledge_base/vault_content.hpp"
#include "platform/files.hpp"
#include "platform/no_follow.hpp"
#include "platform/time.hpp"

namespace kalvenor::test {
namespace {

namespace fs = std::filesystem;
using namespace knowledge_base;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(VaultNotes, NoteSyntaxIsCleaned) {
  struct Case {
    std::string note;
    std::string text;
  };
  const Case cases[] = {
      {"---\ntags: [a]\ntitle: x\n---\nBody line\n", "Body line"},
      {"---\nnever closed\nBody", "---\nnever closed\nBody"},
      {"---\r\nk: v\r\n---\r\nline one\r\nline two\r\n", "line one\nline two"},
      {"See [[Core Switch|the core]] and [[Edge| ]] and [[Runbook#Restart]] and [[#Local]].",
       "See the core and Edge and Runbook and ."},
      {"Picture ![[diagram.png]] gone, ![[unclosed and [[also open", "Picture  gone, ![[unclosed and [[also open"},
      {"[[a]]]] tail [[", "a]] tail [["},
      {"  \n\n  ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(vault_note_text(c.note), c.text);
  }
}

TEST(VaultNotes, ContentAndQualityByType) {
  TempDir dir;
  const std::string bars = "name a|b inside\nsecond line";
  write_bytes(dir.path() / "note.md", "---\na: 1\n---\n" + bars);
  write_bytes(dir.path() / "plain.txt", bars);
  write_bytes(dir.path() / "rows.txt", "intro\n| a | b |");
  write_bytes(dir.path() / "one-line.md", "a | b");
  write_bytes(dir.path() / "empty.csv", "");
  write_bytes(dir.path() / "bad.md", "caf\xE9");
  write_bytes(dir.path() / "photo.png", "\x89PNG");
  draw_pdf(dir.path() / "scan.pdf", {{"1"}, {"2"}, {"3"}, {"4"}, {"5"}});
  std::string eighty(80, 'x');
  draw_pdf(dir.path() / "text.pdf", {{eighty}});
  std::string seventy_nine(79, 'x');
  draw_pdf(dir.path() / "thin.pdf", {{seventy_nine}});

  struct Case {
    std::string file;
    std::string type;
    std::string text;
    std::optional<std::uint64_t> pages;
    bool table_like;
    bool scanned;
  };
  const Case cases[] = {
      {"note.md", "md", bars, std::nullopt, true, false},
      {"plain.txt", "txt", bars, std::nullopt, false, false},
      {"rows.txt", "txt", "intro\n| a | b |", std::nullopt, true, false},
      {"one-line.md", "markdown", "a | b", std::nullopt, false, false},
      {"empty.csv", "csv", "## Sheet: CSV", std::nullopt, true, false},
      {"scan.pdf", "pdf", "## Page 1\n1\n\n## Page 2\n2\n\n## Page 3\n3\n\n## Page 4\n4\n\n## Page 5\n5", 5, false,
       true},
      {"text.pdf", "pdf", "## Page 1\n" + eighty, 1, false, false},
      {"thin.pdf", "pdf", "## Page 1\n" + seventy_nine, 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto content = parse_knowledge_document_content(dir.path() / c.file, c.type);
    ASSERT_TRUE(content.has_value()) << content.error().message;
    EXPECT_EQ(content->text, c.text);
    EXPECT_EQ(content->page_count, c.pages);
    EXPECT_EQ(content->table_like, c.table_like);
    EXPECT_EQ(content->suspected_scanned, c.scanned);
    EXPECT_EQ(content->warning, c.scanned ? std::optional<std::string>(kScannedPdfWarning) : std::nullopt);
  }
  // The headings count as text: "## Page 1" and 79 letters pass the mark, so only a page-number scan warns.
  EXPECT_EQ(parse_knowledge_document_content(dir.path() / "bad.md", "md").error().message,
            "stream did not contain valid UTF-8");
  EXPECT_EQ(parse_knowledge_document_content(dir.path() / "photo.png", "png").error().message,
            "不支持的文件格式: .png");
  EXPECT_FALSE(parse_knowledge_document_content(dir.path() / "absent.md", "md").has_value());

  ParseQualityReport report;
  report.total_documents = 3;
  report.by_type = {{"pdf", 2}, {"md", 1}};
  report.warnings = {"scan.pdf: " + std::string(kScannedPdfWarning)};
  EXPECT_EQ(json(report), json::parse(R"({"totalDocuments":3,"parsedDocuments":0,"indexedDocuments":0,
      "unchangedDocuments":0,"emptyDocuments":0,"failedDocuments":0,"suspectedScannedDocuments":0,
      "tableLikeDocuments":0,"totalPages":0,"totalSlides":0,"totalSheets":0,"byType":{"md":1,"pdf":2},
      "warnings":["scan.pdf: PDF 提取文本极少，可能是扫描件或图片型 PDF"]})"));
}

TEST(ExportNames, Slugs) {
  struct Case {
    std::string title;
    std::string slug;
  };
  const std::string long_cjk = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "交换";  // 600 bytes
    return s;
  }();
  const Case cases[] = {
      {"Core switch: CPU 90%!", "Core switch CPU 90"},
      {"two\t  words", "two words"},
      {"???", "Kalvenor Export"},
      {"a/b\\c#d*e\"f", "abcdef"},
      {"(draft) [v1.2] core_sw-01", "(draft) [v1.2] core_sw-01"},
      {"核心交换机\u3000巡检\u00A0报告", "核心交换机 巡检 报告"},
      {"Ünïcödé ½ Ⅻ", "Ünïcödé ½ Ⅻ"},
      {long_cjk, long_cjk.substr(0, 198)},
      {std::string(199, 'a') + " bcd", std::string(199, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(export_slug(c.title), c.slug);
    EXPECT_LE(export_slug(c.title).size(), 200u);
  }
}

class ExportTest : public KnowledgeTest {
 public:
  ExportTest() {
    vault_ = dir_.path() / "vault";
    fs::create_directories(vault_);
    ok("set_obsidian_vault_config", {{"request", {{"vaultRoot", vault_.string()}}}});
  }
  void set_output_dir(const std::string& output_dir) {
    auto db = store();
    ASSERT_TRUE(db.put_source_settings({"obsidian", vault_.string(), output_dir, std::nullopt}).has_value());
  }
  Result<ExportMarkdownResult> export_at(const std::string& title, std::optional<bool> create = true,
                                         const std::string& body = "body") {
    return export_markdown_to_vault({title, body, " qa-note ", create}, when_);
  }

  fs::path vault_;
  timeutil::TimePoint when_ = timeutil::TimePoint(std::chrono::seconds(1773446400)) + std::chrono::milliseconds(250);
};

TEST_F(ExportTest, NotesAreWrittenWithFrontMatterAndCounterNames) {
  auto first = export_at("  Core switch: CPU 90%!  ", true, "\n\n  line one\n\n  line two  \n\n");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const std::string dir = vault_.string() + "/Kalvenor Outputs/";
  EXPECT_EQ(first->absolute_path, dir + "20260314-000000-Core switch CPU 90.md");
  EXPECT_EQ(first->relative_path, "Kalvenor Outputs/20260314-000000-Core switch CPU 90.md");
  EXPECT_EQ(read(first->absolute_path),
            "---\nsource: kalvenor\ntype: qa-note\ncreated_at: 2026-03-14T00:00:00.250+00:00\n---\n\n"
            "# Core switch: CPU 90%!\n\nline one\n\n  line two");

  auto second = export_at("Core switch: CPU 90%!");
  auto third = export_at("Core switch: CPU 90%!");
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->relative_path, "Kalvenor Outputs/20260314-000000-Core switch CPU 90-01.md");
  EXPECT_EQ(third->relative_path, "Kalvenor Outputs/20260314-000000-Core switch CPU 90-02.md");

  auto blank = export_markdown_to_vault({"   ", "", "", std::nullopt}, when_);
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->relative_path, "Kalvenor Outputs/20260314-000000-Kalvenor Export.md");
  EXPECT_EQ(read(blank->absolute_path),
            "---\nsource: kalvenor\ntype: \ncreated_at: 2026-03-14T00:00:00.250+00:00\n"
            "---\n\n# Kalvenor Export\n\n");

  // A file, a folder or a link planted at the next name (even one leading out of the vault) is never followed.
  fs::create_directories(dir_.path() / "elsewhere");
  write_bytes(dir_.path() / "elsewhere" / "target.md", "keep");
  fs::create_symlink(dir_.path() / "elsewhere" / "target.md", dir + "20260314-000000-x.md");
  fs::create_directory(dir + "20260314-000000-x-01.md");
  fs::create_symlink(dir_.path() / "elsewhere" / "missing.md", dir + "20260314-000000-x-02.md");
  auto planted = export_at("x");
  ASSERT_TRUE(planted.has_value()) << planted.error().message;
  EXPECT_EQ(planted->relative_path, "Kalvenor Outputs/20260314-000000-x-03.md");
  EXPECT_EQ(read(dir_.path() / "elsewhere" / "target.md"), "keep");
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere" / "missing.md"));

  // A long title still makes a name the file system takes.
  auto long_title = export_at(std::string(300, 'L'));
  ASSERT_TRUE(long_title.has_value()) << long_title.error().message;
  EXPECT_EQ(fs::path(long_title->absolute_path).filename().string(),
            "20260314-000000-" + std::string(200, 'L') + ".md");
}

// The note and its name in the folder are synced before the export answers; a sync that fails leaves no note.
TEST_F(ExportTest, TheNoteIsOnDiskBeforeTheExportAnswers) {
  std::vector<std::filesystem::path> syncs;
  files::observe_syncs([&](const std::filesystem::path& synced) { syncs.push_back(synced); });
  auto note = export_at("Synced");
  files::observe_syncs({});
  ASSERT_TRUE(note) << note.error().message;
  const auto written = files::real_path(note->absolute_path);
  EXPECT_EQ(syncs, (std::vector<std::filesystem::path>{written, written.parent_path()}));

  files::fail_syncs([](const std::filesystem::path&) { return true; });
  auto failed = export_at("Not synced");
  files::fail_syncs({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, "diskFailed");
  for (const auto& entry : std::filesystem::directory_iterator(written.parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find("Not synced"), std::string::npos) << entry.path();
  }
}

// A note whose write failed goes only while its name still holds it: a file moved onto that name meanwhile stays.
TEST_F(ExportTest, AFailedNoteTakesAwayOnlyItself) {
  const fs::path own = vault_ / "own.md";
  for (const bool swapped : {true, false}) {
    SCOPED_TRACE(swapped ? "another file moved onto the note's name" : "the note alone");
    write_bytes(own, "the operator's");
    files::fail_syncs([&](const std::filesystem::path& synced) {
      if (swapped && synced.extension() == ".md") fs::rename(own, synced);
      return true;
    });
    const std::string title = swapped ? "Swapped" : "Alone";
    auto failed = export_at(title);
    files::fail_syncs({});
    ASSERT_FALSE(failed);
    const fs::path outputs = vault_ / "Kalvenor Outputs";
    const fs::path note = outputs / ("20260314-000000-" + title + ".md");
    if (swapped) {
      EXPECT_EQ(read(note), "the operator's");
    } else {
      EXPECT_FALSE(fs::exists(note));
    }
    // Nothing is left set aside by the removal.
    for (const auto& entry : fs::directory_iterator(outputs)) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".aside")) << entry.path();
    }
  }
}

// The removal of a failed note decides on the note it wrote and acts by name after: the operator's file moved onto
// the note's name in the window before the note is set aside, or while it is set aside between its check and its
// removal, survives whole, and only the note goes.
TEST_F(ExportTest, AFileMovedOntoAFailedNotesNameInTheRemovalsWindowSurvives) {
  const fs::path own = vault_ / "own.md";
  const fs::path outputs = vault_ / "Kalvenor Outputs";
  for (const std::string_view window : {"move", "remove"}) {
    SCOPED_TRACE(window);
    write_bytes(own, "the operator's");
    const std::string title = "Window " + std::string(window);
    const fs::path note = outputs / ("20260314-000000-" + title + ".md");
    files::fail_syncs([&](const std::filesystem::path& synced) { return synced.extension() == ".md"; });
    int swaps = 0;
    files::watch_act_windows([&](std::string_view act) {
      if (act != window || swaps++ > 0) return;
      // Where the note is still at its name, it is pushed aside by the operator's move (a rename replaces it).
      fs::rename(own, note);
    });
    auto failed = export_at(title);
    files::watch_act_windows({});
    files::fail_syncs({});
    ASSERT_FALSE(failed);
    EXPECT_EQ(swaps, 1);
    EXPECT_EQ(read(note), "the operator's");
    for (const auto& entry : fs::directory_iterator(outputs)) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".aside")) << entry.path();
    }
  }
}

TEST_F(ExportTest, TheCommandExportsAndReadsItsRequest) {
  auto answer = ok("export_markdown_to_obsidian", {{"request",
                                                    {{"title", "Via command"},
                                                     {"body", "b"},
                                                     {"exportType", "diagnosis-report"},
                                                     {"createOutputDirIfMissing", true}}}});
  std::regex name(R"(Kalvenor Outputs/\d{8}-\d{6}-Via command\.md)");
  EXPECT_TRUE(std::regex_match(answer["relativePath"].get<std::string>(), name)) << answer.dump();
  EXPECT_TRUE(read(answer["absolutePath"].get<std::string>()).find("type: diagnosis-report\n") != std::string::npos);
  auto as_array = ok("export_markdown_to_obsidian", {{"request", {"Array form", "b", "qa-note", nullptr}}});
  EXPECT_TRUE(as_array["relativePath"].get<std::string>().ends_with("-Array form.md"));
  EXPECT_NE(error("export_markdown_to_obsidian", {{"request", {{"title", "t"}, {"body", "b"}}}}).find("exportType"),
            std::string::npos);
}

TEST_F(ExportTest, RefusalsWriteNothing) {
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", vault_ / "out-link");
  write_bytes(vault_ / "a-file", "x");
  const std::string kOutside = "导出目录必须位于知识库文件夹内";
  struct Case {
    std::string label;
    std::string output_dir;
    std::optional<bool> create;
    std::string error;
  };
  const Case cases[] = {
      {"missing without consent", "Answers", std::nullopt, "导出目录不存在：Answers。请先确认创建后再导出。"},
      {"missing, consent refused", "Answers", false, "导出目录不存在：Answers。请先确认创建后再导出。"},
      {"absolute", (dir_.path() / "elsewhere").string(), true, kOutside},
      {"climbing out", "../elsewhere", true, kOutside},
      {"climbing out, missing", "sub/../../new", true, kOutside},
      {"through a link", "out-link", true, kOutside},
      {"below a link, missing", "out-link/new", true, kOutside},
      {"a file, not a folder", "a-file", true, "写入知识库文件失败: 系统错误 ENOTDIR（20）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    set_output_dir(c.output_dir);
    auto result = export_at("t", c.create);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.error);
  }
  EXPECT_FALSE(fs::exists(vault_ / "Answers"));
  EXPECT_FALSE(fs::exists(dir_.path() / "new"));
  EXPECT_TRUE(fs::is_empty(dir_.path() / "elsewhere"));

  // A missing vault root is created together with the output folder when asked.
  fs::remove_all(vault_);
  set_output_dir("Out");
  auto created = export_at("t", true);
  ASSERT_TRUE(created.has_value()) << created.error().message;
  EXPECT_TRUE(fs::exists(vault_ / "Out"));

  exec("DELETE FROM knowledge_source_settings");
  EXPECT_EQ(export_at("t").error().message, "请先选择知识库文件夹");
}

// A vault bound by an earlier release that is the data directory, lies inside it or holds it gets no note, and a
// missing one inside the data directory is not made.
TEST_F(ExportTest, AVaultInOrAroundTheDataDirectoryIsNeverWritten) {
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data / "notes");
  for (const auto& root : {data, data / "notes", dir_.path(), data / "gone" / "notes"}) {
    SCOPED_TRACE(root.string());
    auto db = store();
    ASSERT_TRUE(db.put_source_settings({"obsidian", root.string(), "Out", std::nullopt}).has_value());
    auto result = export_at("t", true);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, "vaultTouchesDataFolder");
    EXPECT_FALSE(fs::exists(root / "Out"));
  }
  EXPECT_FALSE(fs::exists(data / "gone"));
}

}  // namespace
}  // namespace kalvenor::test
