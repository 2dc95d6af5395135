#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "document_parser/commands.hpp"
#include "document_parser/document_parser.hpp"
#include "document_parser/packages.hpp"
#include "platform/error_kinds.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/picked_paths.hpp"
#include "support/byte_mutator.hpp"
#include "support/command_calls.hpp"
#include "support/entry_swapper.hpp"
#include "support/temp_dir.hpp"

namespace kalvenor::test {
namespace {

namespace fs = std::filesystem;
using document_parser::parse_document_file;
using document_parser::ParseResult;

class ParseTest : public ::testing::Test {
 protected:
  void SetUp() override { paths::set_data_dir_override(data_dir_.path()); }
  void TearDown() override { paths::set_data_dir_override(std::nullopt); }

  fs::path put(const std::string& name, std::string_view bytes) {
    auto path = dir_.path() / name;
    write_bytes(path, bytes);
    return path;
  }
  TempDir dir_;
  // The application's data directory, apart from the documents.
  TempDir data_dir_;
};

struct Expect {
  std::string text;
  std::optional<std::uint64_t> pages;
};

void expect_success(const ParseResult& result, const Expect& expect) {
  EXPECT_TRUE(result.success) << result.error.value_or(Error{});
  EXPECT_EQ(result.text, expect.text);
  EXPECT_EQ(result.page_count, expect.pages);
  EXPECT_FALSE(result.error.has_value());
}

// A failure arrives with its kind, and the reason a format failed as a kinded cause of its own.
void expect_failure(const ParseResult& result, std::string_view error_start, std::string_view kind,
                    std::string_view cause = {}) {
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.text, "");
  EXPECT_FALSE(result.page_count.has_value());
  ASSERT_TRUE(result.error.has_value());
  EXPECT_TRUE(result.error->message.starts_with(error_start)) << *result.error;
  EXPECT_EQ(result.error->kind, kind);
  if (cause.empty()) {
    EXPECT_TRUE(result.error->causes.empty());
    return;
  }
  ASSERT_EQ(result.error->causes.size(), 1u);
  EXPECT_EQ(result.error->causes.front().place, "reason");
  EXPECT_EQ(result.error->causes.front().error.kind, cause);
  EXPECT_TRUE(result.error->message.ends_with(result.error->causes.front().error.message)) << *result.error;
}

// ---- Shapes of the text, file by file --------------------------------------------------------------------------

TEST_F(ParseTest, OfficeAndPlainFilesGiveTheirText) {
  const std::string para_runs =
      R"(<w:p><w:r><w:t>Core </w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>switch</w:t></w:r><w:r><w:t xml:space="preserve"> </w:t></w:r><w:r><w:t>room &amp; rack &lt;A&gt;</w:t></w:r><w:r><w:instrText> PAGE </w:instrText></w:r><w:r><w:delText>gone</w:delText></w:r></w:p>)";
  const std::string table =
      R"(<w:tbl><w:tblPr/><w:tr><w:trPr/><w:tc><w:tcPr/><w:p><w:r><w:t>Port</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>VLAN|tag</w:t></w:r></w:p></w:tc></w:tr>)"
      R"(<w:tr><w:tc><w:p/></w:tc><w:tc><w:p/></w:tc></w:tr>)"
      R"(<w:tr><w:tc><w:p/></w:tc><w:tc><w:p><w:r><w:t>20</w:t></w:r></w:p></w:tc></w:tr></w:tbl>)";
  const std::string shared =
      R"(<si><t>Device</t></si><si><r><rPr><b/></rPr><t>Rich </t></r><r><t>text</t></r></si><si><t xml:space="preserve">  </t></si>)"
      R"(<si><t>東京</t><rPh sb="0" eb="2"><t>トウキョウ</t></rPh><phoneticPr fontId="1"/></si><si><t>Site</t></si><si/>)";
  const std::string sheet1 =
      R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" s="1"/><c r="C1" t="s"><v>4</v></c></row>)"
      R"(<row r="2" spans="1:3"><c r="A2" t="s"><v>1</v></c><c r="B2" t="s"><v>2</v></c><c r="C2" t="s"><v>3</v></c></row>)"
      R"(<row r="3"/><row r="4"><c r="A4" t="inlineStr"><is><t>inline</t></is></c><c r="B4"><v>42</v></c><c r="C4" t="s"><v>+9</v></c></row>)"
      R"(<row r="5"><c r="A5" t="s"><v>5</v></c><c r="B5" t="s"><v>x</v></c></row>)";
  const std::string sheet2 = R"(<row r="1"><c r="A1"><v>a | b</v></c></row>)";

  struct Case {
    std::string label;
    std::string file;
    std::string bytes;
    Expect expect;
  };
  std::vector<std::string> twelve;
  std::vector<int> twelve_in_order;
  for (int i = 1; i <= 12; ++i) {
    twelve.push_back(fmt::format("<a:p><a:r><a:t>part {}</a:t></a:r></a:p>", i));
    twelve_in_order.push_back(i);
  }
  // The author moved the last slide to the front and swapped two in the middle.
  const std::vector<int> shown_order = {12, 1, 2, 3, 4, 6, 5, 7, 8, 9, 10, 11};
  auto numbered = [](const std::vector<int>& parts) {
    std::string text;
    for (std::size_t at = 0; at < parts.size(); ++at) {
      if (!text.empty()) text += "\n\n";
      text += fmt::format("## Slide {}\npart {}", at + 1, parts[at]);
    }
    return text;
  };
  const Case cases[] = {
      {"markdown as stored", "note.md", "# T\r\n\nbody\n", {"# T\r\n\nbody\n", std::nullopt}},
      {"text as stored", "plain.TXT", "  a | b  \n", {"  a | b  \n", std::nullopt}},
      {"csv behind its heading",
       "hosts.csv",
       "ip,name\n10.0.0.1,\"a,b\"\n",
       {"## Sheet: CSV\nip,name\n10.0.0.1,\"a,b\"\n", std::nullopt}},
      {"docx runs, blank run kept, entities once, field codes and deletions left out",
       "runs.docx",
       docx_package(para_runs + docx_paragraph("&amp;lt;") + "<w:p/>"),
       {"Core switch room & rack <A>\n\n&lt;", {}}},
      {"docx table: escaped bar, empty row dropped, empty first cell kept",
       "table.docx",
       docx_package(docx_paragraph("Before") + table),
       {"Before\n\n| Port | VLAN\\|tag |\n| --- | --- |\n|  | 20 |", {}}},
      {"docx of pictures only falls back to one line per paragraph",
       "pictures.docx",
       docx_package(R"(<w:p><w:r><w:drawing/></w:r></w:p><w:p/>)"),
       {"\n\n", {}}},
      {"pptx slides in number order, blank texts dropped",
       "deck.pptx",
       pptx_package({"<a:p><a:r><a:t> Title </a:t></a:r></a:p><a:p><a:r><a:t> </a:t></a:r></a:p>", "",
                     "<a:p><a:r><a:t>Third</a:t></a:r><a:extLst><a:ext uri=\"x\"/></a:extLst></a:p>"}),
       {"## Slide 1\nTitle\n\n## Slide 3\nThird", 3}},
      {"pptx of twelve slides without a slide list reads them by number",
       "twelve.pptx",
       pptx_package(twelve),
       {numbered(twelve_in_order), 12}},
      {"pptx of twelve slides in the presentation's own order",
       "shown.pptx",
       pptx_package(twelve, ZipMethod::deflate, shown_order),
       {numbered(shown_order), 12}},
      {"xlsx shared strings per item, empty-element cells, unnamed second sheet",
       "book.xlsx",
       xlsx_package({sheet1, sheet2}, {"Q&amp;A"}, shared),
       {"## Sheet: Q&A\n| Device | Site |\n| --- | --- |\n| Rich text | 東京 |\n| inline | 42 |\n\n"
        "## Sheet: Sheet 2\n| a | b |\n| --- | --- |",
        2}},
      {"xlsx without shared strings or workbook names",
       "bare.xlsx",
       xlsx_package({R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1"><v>7</v></c></row>)", ""}, {}, std::nullopt),
       {"## Sheet: Sheet 1\n| 7 |\n| --- |", 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    expect_success(parse_document_file(put(c.file, c.bytes)), c.expect);
  }
}

TEST_F(ParseTest, EveryCompressionMethodReadsTheSame) {
  const std::string body = docx_paragraph("压缩方式 method") + docx_paragraph("second");
  for (auto method : {ZipMethod::stored, ZipMethod::deflate, ZipMethod::bzip2, ZipMethod::zstd}) {
    SCOPED_TRACE(static_cast<int>(method));
    expect_success(parse_document_file(put("m.docx", docx_package(body, method))), {"压缩方式 method\n\nsecond", {}});
    expect_success(parse_document_file(put("m.pptx", pptx_package({"<a:t>x</a:t>"}, method))), {"## Slide 1\nx", 1});
  }
  // A Zstandard entry whose CRC does not match what it inflates to is damaged: the slide is skipped.
  auto entry = ZipEntry{"ppt/slides/slide1.xml", slide_xml("<a:t>x</a:t>"), ZipMethod::zstd};
  auto archive = zip_archive({entry});
  auto crc_at = archive.find("ppt/slides/slide1.xml") - 16;  // the CRC field of the local header
  archive[crc_at] = static_cast<char>(archive[crc_at] ^ 0x5A);
  auto central = archive.rfind("ppt/slides/slide1.xml") - 30;  // and of the central directory
  archive[central] = static_cast<char>(archive[central] ^ 0x5A);
  expect_success(parse_document_file(put("crc.pptx", archive)), {"", 1});
}

TEST_F(ParseTest, PdfPagesAsSections) {
  draw_pdf(dir_.path() / "three.PDF", {{"Page one text"}, {}, {"Third page", "second line"}});
  expect_success(parse_document_file(dir_.path() / "three.PDF"),
                 {"## Page 1\nPage one text\n\n## Page 3\nThird page\nsecond line", 3});

  draw_pdf(dir_.path() / "cn.pdf", {{"核心交换机配置说明", "第二行文字"}, {"IMAGE"}}, "WenQuanYi Micro Hei");
  auto chinese = parse_document_file(dir_.path() / "cn.pdf");
  EXPECT_TRUE(chinese.success);
  EXPECT_EQ(chinese.text, "## Page 1\n核心交换机配置说明\n第二行文字");
  EXPECT_EQ(chinese.page_count, 2u);

  draw_pdf(dir_.path() / "images.pdf", {{"IMAGE"}, {"IMAGE"}});
  expect_success(parse_document_file(dir_.path() / "images.pdf"), {"", 2});
}

// ---- Failures ----------------------------------------------------------------------------------------------------

TEST_F(ParseTest, FailuresNameTheirCause) {
  std::string good_pdf;
  draw_pdf(dir_.path() / "good.pdf", {{"some text on a page"}, {"more"}});
  {
    std::ifstream in(dir_.path() / "good.pdf", std::ios::binary);
    good_pdf.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string docx = docx_package(docx_paragraph("x"));
  struct Case {
    std::string label;
    std::string file;
    std::string bytes;
    std::string error;
    std::string kind;
    std::string cause = {};
  };
  const std::string unsupported = "document.unsupported";
  const std::string format = "document.formatFailed";
  const Case cases[] = {
      {"no extension", "README", "text", "不支持的文件格式: .", unsupported},
      {"old office format", "old.DOC", "text", "不支持的文件格式: .doc", unsupported},
      {"picture", "photo.png", "\x89PNG", "不支持的文件格式: .png", unsupported},
      {"text not UTF-8", "bad.txt", "caf\xE9", "TXT 读取失败: ", "document.notUtf8"},
      {"markdown not UTF-8", "bad.md", "\xFF\xFE", "Markdown 读取失败: ", "document.notUtf8"},
      {"csv not UTF-8", "bad.csv", "a,\xC3", "CSV 读取失败: ", "document.notUtf8"},
      {"pdf that is not one", "fake.pdf", "not a pdf at all", "PDF 解析失败: PDF 文件无法读取", format,
       "document.pdfUnreadable"},
      {"pptx that is no archive", "fake.pptx", "PK\x03\x04 nothing", "PPTX 解析失败: ", format, "zip.unreadable"},
      {"xlsx truncated", "cut.xlsx", xlsx_package({"<row/>"}, {}, std::nullopt).substr(0, 200),
       "XLSX 解析失败: ", format, "zip.unreadable"},
      {"docx truncated falls back and fails", "cut.docx", docx.substr(0, docx.size() / 2), "DOCX 解析失败: ", format,
       "zip.unreadable"},
      {"docx without its document part", "empty.docx", zip_archive({{"other.xml", "<x/>"}}), "DOCX 解析失败: ", format,
       "zip.unreadable"},
      {"docx whose document part is not XML", "broken.docx",
       zip_archive({{"word/document.xml", "<w:document><w:body"}}), "DOCX 解析失败: XML 无法解析（第 ", format,
       "document.xmlUnreadable"},
      {"docx whose document part is not UTF-8", "latin.docx",
       zip_archive({{"word/document.xml", "<w:document>caf\xE9</w:document>"}}),
       "DOCX 解析失败: word/document.xml is not UTF-8 text", format, "document.partNotUtf8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    expect_failure(parse_document_file(put(c.file, c.bytes)), c.error, c.kind, c.cause);
  }
  // A file held open is read through its descriptor's path; a failure to read it names the file as picked.
  for (const char* picked : {"notes.md", "slides.pptx"}) {
    SCOPED_TRACE(picked);
    auto unread = parse_document_file("/proc/self/fd/999999", picked);
    ASSERT_TRUE(unread.error.has_value());
    EXPECT_NE(unread.error->message.find(picked), std::string::npos) << *unread.error;
    EXPECT_EQ(unread.error->message.find("/proc/self/fd"), std::string::npos) << *unread.error;
  }
  // A truncated PDF is repaired or refused, never more.
  auto cut = parse_document_file(put("cut.pdf", good_pdf.substr(0, good_pdf.size() * 2 / 3)));
  EXPECT_TRUE(cut.success || cut.error->message.starts_with("PDF 解析失败: ")) << cut.error.value_or(Error{});
}

// The command reads only what the operator picked in a dialog and what lies inside the bound vault, decided by
// where a path really leads and before anything about the file is told.
TEST_F(ParseTest, CommandReadsOnlyPickedFilesAndTheVault) {
  const fs::path vault = dir_.path() / "vault";
  const fs::path picked_dir = dir_.path() / "picked";
  fs::create_directories(vault);
  fs::create_directories(picked_dir);
  auto state = std::make_shared<SharedState>();
  auto picked = std::make_shared<PickedPaths>();
  state->manage(picked);
  auto table = std::make_shared<CommandTable>();
  document_parser::register_document_parser_commands(*table, [&](const std::vector<FolderId>& above) {
    const auto root = FolderId::of(vault);
    return root && std::ranges::find(above, *root) != above.end();
  });
  struct Calls : CommandCalls {
    explicit Calls(std::shared_ptr<CommandTable> table, std::shared_ptr<SharedState> state) : CommandCalls(table) {
      dispatcher_ = std::make_unique<Dispatcher>(std::move(table), nullptr, std::move(state));
    }
    using CommandCalls::call;
    using CommandCalls::error;
    using CommandCalls::ok;
  } calls(table, state);

  const auto secret = put("secret.txt", "secret");
  const auto note = put("vault/n.md", "# x");
  const auto chosen = put("chosen.md", "# chosen");
  put("picked/inner.txt", "inner");
  fs::create_symlink(secret, vault / "leak.txt");
  picked->allow_file(chosen);
  picked->allow_directory(picked_dir);
  const json parsed_note = json::parse(R"({"success":true,"text":"# x","error":null,"page_count":null})");
  // The data directory stays out of reach even picked, and through a link from the vault.
  write_bytes(data_dir_.path() / "app-settings.json", "{}");
  picked->allow_directory(data_dir_.path());
  fs::create_directory_symlink(data_dir_.path(), vault / "data");
  // A file of the data directory hard-linked into a picked folder or the vault is still that file; a picked file
  // with a second name of its own out here is read as before.
  fs::create_hard_link(data_dir_.path() / "app-settings.json", picked_dir / "settings.txt");
  fs::create_hard_link(data_dir_.path() / "app-settings.json", vault / "settings.md");
  fs::create_hard_link(picked_dir / "inner.txt", picked_dir / "inner-again.txt");
  EXPECT_EQ(calls.ok("parse_document", {{"filePath", (picked_dir / "inner-again.txt").string()}})["text"], "inner");
  for (const auto& path : {secret, vault / "leak.txt", vault / ".." / "secret.txt", dir_.path() / "nothing.pdf",
                           fs::path("/etc/passwd"), data_dir_.path() / "app-settings.json",
                           vault / "data" / "app-settings.json", picked_dir / "settings.txt", vault / "settings.md"}) {
    EXPECT_EQ(calls.error("parse_document", {{"filePath", path.string()}}), "不允许访问该路径: " + path.string());
  }
  EXPECT_EQ(calls.ok("parse_document", {{"filePath", note.string()}}), parsed_note);
  EXPECT_EQ(calls.ok("parse_document", {{"filePath", (vault / "sub" / ".." / "n.md").string()}}), parsed_note);
  EXPECT_EQ(calls.ok("parse_document", {{"filePath", chosen.string()}})["text"], "# chosen");
  EXPECT_EQ(calls.ok("parse_document", {{"filePath", (picked_dir / "inner.txt").string()}})["text"], "inner");

  // Inside the scope: a missing file, a dangling link, a relative path, a type it does not read.
  const auto missing = (vault / "nothing.pdf").string();
  const auto not_found = [](const fs::path& path) {
    return Answer(fail(error_kind("file.notFound"), {{"path", path.string()}}));
  };
  EXPECT_EQ(calls.call("parse_document", {{"filePath", missing}}), not_found(missing));
  EXPECT_EQ(calls.error("parse_document", {{"filePath", missing}}), "文件不存在: " + missing);
  fs::create_symlink(vault / "gone", vault / "dangling.txt");
  EXPECT_EQ(calls.call("parse_document", {{"filePath", (vault / "dangling.txt").string()}}),
            not_found(vault / "dangling.txt"));
  EXPECT_NE(calls.error("parse_document", {{"filePath", "relative.txt"}}), "");
  auto picture = put("vault/photo.png", "\x89PNG");
  EXPECT_EQ(calls.ok("parse_document", {{"filePath", picture.string()}}),
            json::parse(R"({"success":false,"text":"","page_count":null,"error":{"text":"不支持的文件格式: .png",
                "kind":"document.unsupported","params":{"extension":"png"}}})"));
}

// A folder below a picked one swapped for a link to a folder outside and back, as fast as it can be, while the page
// asks for a file in it: the file is read where the path was decided to lead, never through the link.
TEST_F(ParseTest, AFolderSwappedForALinkNeverLeadsTheCommandOutside) {
  const fs::path picked_dir = dir_.path() / "picked";
  fs::create_directories(picked_dir / "sub");
  fs::create_directories(dir_.path() / "core");
  put("picked/sub/note.txt", "inside");
  put("core/note.txt", "CORE-SECRET");
  fs::create_directory_symlink(dir_.path() / "core", picked_dir / "swap");
  auto state = std::make_shared<SharedState>();
  auto picked = std::make_shared<PickedPaths>();
  state->manage(picked);
  picked->allow_directory(picked_dir);
  auto table = std::make_shared<CommandTable>();
  document_parser::register_document_parser_commands(*table, [](const std::vector<FolderId>&) { return false; });
  Dispatcher dispatcher(table, nullptr, state);

  test::EntrySwapper swapper(picked_dir / "sub", picked_dir / "swap");
  long escapes = 0;
  long read = 0;
  const json args = {{"filePath", (picked_dir / "sub" / "note.txt").string()}};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (long round = 0; round < 20'000 && std::chrono::steady_clock::now() < until; ++round) {
    const auto answer = dispatcher.call("parse_document", args);
    if (!answer) continue;
    const std::string text = answer->value("text", "");
    if (text.find("CORE-SECRET") != std::string::npos) ++escapes;
    if (text == "inside") ++read;
  }
  swapper.stop();
  EXPECT_EQ(escapes, 0);
  EXPECT_GT(swapper.swaps(), 100);
  EXPECT_GT(read, 0);
}

// ---- Hostile input: bounded memory, clear errors, no crash -------------------------------------------------------

// Parses in a child process and reports its result and peak resident memory.
struct ChildParse {
  int exit_code = -1;
  std::string error;
  long peak_kib = 0;
};

ChildParse parse_in_child(const fs::path& file) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    auto result = parse_document_file(file);
    std::string error = result.error ? result.error->message : "";
    (void)!::write(pipe_fds[1], error.data(), error.size());
    ::_exit(result.success ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  ChildParse child;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    child.error.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  child.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  child.peak_kib = usage.ru_maxrss;
  return child;
}

TEST_F(ParseTest, BombsAndOversizedFilesAreRefusedWithinBoundedMemory) {
  constexpr std::uint64_t k2GiB = 2ull << 30;
  constexpr long k1GiBInKiB = 1L << 20;
  auto honest = deflate_bomb("word/document.xml", k2GiB);
  auto lying = deflate_bomb("xl/worksheets/sheet1.xml", k2GiB);
  lying.declared_size = 4096;
  auto slide = deflate_bomb("ppt/slides/slide1.xml", k2GiB);
  struct Case {
    std::string label;
    std::string file;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"docx entry declaring 2 GiB", "bomb.docx", zip_archive({honest}),
       "DOCX 解析失败: 条目 word/document.xml 解压后超过 256 MiB"},
      {"xlsx entry claiming 4 KiB that inflates to 2 GiB", "bomb.xlsx", zip_archive({lying}),
       "XLSX 解析失败: 条目 xl/worksheets/sheet1.xml 解压后超过 256 MiB"},
      {"pptx slide declaring 2 GiB", "bomb.pptx", zip_archive({slide}),
       "PPTX 解析失败: 条目 ppt/slides/slide1.xml 解压后超过 256 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto child = parse_in_child(put(c.file, c.bytes));
    EXPECT_EQ(child.exit_code, 1);
    EXPECT_EQ(child.error, c.error);
    EXPECT_LT(child.peak_kib, k1GiBInKiB);
  }

  // A sparse file just past the limit is refused before a byte of it is read, whatever its type.
  for (const char* name : {"huge.txt", "huge.pdf", "huge.docx"}) {
    SCOPED_TRACE(name);
    auto path = dir_.path() / name;
    write_bytes(path, "");
    fs::resize_file(path, document_parser::kMaxDocumentBytes + 1);
    expect_failure(parse_document_file(path), "文件过大（268435457 字节），超过 256 MiB 上限", "document.tooLarge");
  }
}

TEST_F(ParseTest, DeepXmlIsParsedWithoutRecursion) {
  // A paragraph under another prefix gives the tag scanner no text, so the DOCX reader takes the whole nesting.
  std::string deep;
  constexpr int kDepth = 200000;
  deep.reserve(kDepth * 20);
  deep +=
      R"(<x:p xmlns:x="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><x:r><x:t>top</x:t></x:r></x:p><w:sdt>)";
  for (int i = 0; i < kDepth; ++i) deep += "<w:x>";
  for (int i = 0; i < kDepth; ++i) deep += "</w:x>";
  deep += "</w:sdt>";
  auto result = parse_document_file(put("deep.docx", docx_package(deep)));
  expect_success(result, {"top\n", {}});

  std::string rows;
  for (int i = 0; i < kDepth; ++i) rows += "<c><c><v>";
  auto xlsx = parse_document_file(put("deep.xlsx", xlsx_package({rows}, {"S"}, "<si>" + rows + "</si>")));
  EXPECT_TRUE(xlsx.success);
}

TEST_F(ParseTest, MutatedPackagesNeverCrash) {
  std::vector<ByteString> corpus;
  auto add = [&](const std::string& bytes) { corpus.emplace_back(bytes.begin(), bytes.end()); };
  add(docx_package(docx_paragraph("a") +
                   R"(<w:tbl><w:tr><w:tc><w:p><w:r><w:t>b</w:t></w:r></w:p></w:tc></w:tr></w:tbl>)"));
  add(docx_package(docx_paragraph("zstd"), ZipMethod::zstd));
  add(pptx_package({"<a:t>x</a:t>", "<a:t>y</a:t>"}, ZipMethod::bzip2));
  add(xlsx_package({R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" s="2"/></row>)"}, {"S"}, "<si><t>v</t></si>",
                   ZipMethod::stored));
  const char* extensions[] = {"docx", "pptx", "xlsx"};
  ByteMutator mutator(20260314, 1 << 16);
  for (int round = 0; round < 600; ++round) {
    SCOPED_TRACE(round);
    auto bytes = mutator.mutate(corpus);
    auto path = put(fmt::format("m.{}", extensions[round % 3]),
                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    auto result = parse_document_file(path);
    EXPECT_EQ(result.success, !result.error.has_value());
  }
}

// ---- Files written by an office suite ----------------------------------------------------------------------------

TEST_F(ParseTest, OfficeSuiteDocumentsParse) {
  if (std::system("command -v soffice >/dev/null 2>&1") != 0) GTEST_SKIP() << "soffice is not installed";
  const std::string office =
      R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.3")";
  write_bytes(
      dir_.path() / "doc.fodt",
      fmt::format(
          R"(<?xml version="1.0" encoding="UTF-8"?><office:document {} office:mimetype="application/vnd.oasis.opendocument.text"><office:body><office:text><text:p>Uplink ports &amp; VLANs</text:p><table:table table:name="T"><table:table-column table:number-columns-repeated="2"/><table:table-row><table:table-cell><text:p>Port</text:p></table:table-cell><table:table-cell><text:p>VLAN</text:p></table:table-cell></table:table-row><table:table-row><table:table-cell><text:p>Gi0/1</text:p></table:table-cell><table:table-cell><text:p>20</text:p></table:table-cell></table:table-row></table:table></office:text></office:body></office:document>)",
          office));
  write_bytes(
      dir_.path() / "book.fods",
      fmt::format(
          R"(<?xml version="1.0" encoding="UTF-8"?><office:document {} office:mimetype="application/vnd.oasis.opendocument.spreadsheet"><office:body><office:spreadsheet><table:table table:name="Inventory"><table:table-row><table:table-cell office:value-type="string"><text:p>Host</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>IP</text:p></table:table-cell></table:table-row><table:table-row><table:table-cell office:value-type="string"><text:p>core-1</text:p></table:table-cell><table:table-cell/><table:table-cell office:value-type="float" office:value="5"><text:p>5</text:p></table:table-cell></table:table-row></table:table></office:spreadsheet></office:body></office:document>)",
          office));
  write_bytes(
      dir_.path() / "deck.fodp",
      fmt::format(
          R"(<?xml version="1.0" encoding="UTF-8"?><office:document {} office:mimetype="application/vnd.oasis.opendocument.presentation"><office:body><office:presentation><draw:page draw:name="p1"><draw:frame svg:x="1cm" svg:y="1cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>Topology review</text:p></draw:text-box></draw:frame></draw:page><draw:page draw:name="p2"><draw:frame svg:x="1cm" svg:y="1cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>Next steps</text:p></draw:text-box></draw:frame></draw:page></office:presentation></office:body></office:document>)",
          office));
  auto profile = dir_.path() / "profile";
  for (auto [source, target] : {std::pair{"doc.fodt", "docx"}, {"book.fods", "xlsx"}, {"deck.fodp", "pptx"}}) {
    auto command = fmt::format(
        "cd '{}' && HOME='{}' timeout 600 soffice -env:UserInstallation=file://{} --headless --convert-to {} {} "
        ">/dev/null 2>&1",
        dir_.path().string(), dir_.path().string(), profile.string(), target, source);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  auto docx = parse_document_file(dir_.path() / "doc.docx");
  EXPECT_TRUE(docx.success);
  EXPECT_EQ(docx.text, "Uplink ports & VLANs\n\n| Port | VLAN |\n| --- | --- |\n| Gi0/1 | 20 |");
  auto xlsx = parse_document_file(dir_.path() / "book.xlsx");
  EXPECT_TRUE(xlsx.success);
  EXPECT_EQ(xlsx.text, "## Sheet: Inventory\n| Host | IP |\n| --- | --- |\n| core-1 | 5 |");
  EXPECT_EQ(xlsx.page_count, 1u);
  auto pptx = parse_document_file(dir_.path() / "deck.pptx");
  EXPECT_TRUE(pptx.success);
  EXPECT_EQ(pptx.text, "## Slide 1\nTopology review\n\n## Slide 2\nNext steps");
  EXPECT_EQ(pptx.page_count, 2u);
}

// ---- The pieces --------------------------------------------------------------------------------------------------

TEST(TagScanner, ValuesEntitiesAndTables) {
  using document_parser::decode_xml_entities;
  using document_parser::extract_tag_values;
  using document_parser::rows_to_markdown_table;
  struct TagCase {
    std::string xml;
    std::string name;
    std::vector<std::string> values;
  };
  const TagCase tags[] = {
      {R"(<a:t>x</a:t><a:t> </a:t><t xml:space="preserve"> y </t>)", "t", {"x", " y "}},
      {R"(<w:t/><w:t>after</w:t>)", "t", {"after"}},
      {R"(<w:instrText>PAGE</w:instrText><w:delText>d</w:delText><a:extLst><a:ext/></a:extLst>)", "t", {}},
      {R"(<v>1</v><c><v>&lt;2&gt;</v></c><v>unclosed)", "v", {"1", "<2>"}},
      {R"(<t>a<b>c</b></t>)", "t", {"a<b>c</b>"}},
  };
  for (const auto& c : tags) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(extract_tag_values(c.xml, c.name), c.values);
  }
  EXPECT_EQ(decode_xml_entities("&amp;lt; &lt;&gt;&quot;&apos; &#65;"), "&lt; <>\"' &#65;");

  struct TableCase {
    std::vector<std::vector<std::string>> rows;
    std::string table;
  };
  const TableCase tables[] = {
      {{}, ""},
      {{{}, {}}, ""},
      {{{"one"}}, "| one |\n| --- |"},
      {{{"a", "b"}, {"c"}}, "| a | b |\n| --- | --- |\n| c |  |"},
      {{{"h"}, {"x", "y", "z"}}, "| h |  |  |\n| --- | --- | --- |\n| x | y | z |"},
  };
  for (const auto& c : tables) EXPECT_EQ(rows_to_markdown_table(c.rows), c.table);
}

}  // namespace
}  // namespace kalvenor::test
