#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "knowledge_base/chunking.hpp"
#include "knowledge_base/cl100k.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "support/temp_dir.hpp"

namespace kalvenor::test {
namespace {

using namespace knowledge_base;

const Cl100kEncoder& encoder() {
  const auto* shared = Cl100kEncoder::shared();
  if (!shared) std::abort();
  return *shared;
}
std::size_t tokens(std::string_view text) { return encoder().count(text); }

// The published encoder itself, run by Node over the interface's js-tiktoken package: token ids per text.
std::vector<std::vector<std::uint32_t>> reference_ids(const std::vector<std::string>& texts) {
  TempDir dir;
  { std::ofstream(dir.path() / "in.json") << json(texts).dump(); }
  const std::string script =
      "const {getEncoding} = require(process.argv[2]); const fs = require('fs');"
      "const enc = getEncoding('cl100k_base');"
      "const texts = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));"
      "fs.writeFileSync(process.argv[4], JSON.stringify(texts.map(t => enc.encode(t, 'all'))));";
  std::ofstream(dir.path() / "ids.cjs") << script;
  auto command = fmt::format("timeout 120 node '{}' '{}/ui/node_modules/js-tiktoken/dist/index.cjs' '{}' '{}'",
                             (dir.path() / "ids.cjs").string(), KALVENOR_SOURCE_DIR, (dir.path() / "in.json").string(),
                             (dir.path() / "out.json").string());
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(dir.path() / "out.json");
  std::string text{std::istreambuf_iterator<char>(in), {}};
  auto ids = parse_json(text);
  if (!ids) return {};
  return ids->get<std::vector<std::vector<std::uint32_t>>>();
}

// A paragraph of whole sentences of at least `count` tokens.
std::string paragraph(std::size_t count, std::string_view sentence = "The uplink on port seven carries VLAN twenty.") {
  std::string text;
  while (tokens(text) < count) {
    if (!text.empty()) text += ' ';
    text += sentence;
  }
  return text;
}

// Lines of about 20 tokens each, without sentence marks, until `count` tokens.
std::string lines(std::size_t count, std::string_view prefix = "row") {
  std::string text;
  for (int i = 0; tokens(text) < count; ++i) {
    if (!text.empty()) text += '\n';
    text += fmt::format("{} {} interface GigabitEthernet0/{} state up speed 1000 duplex full mtu 1500", prefix, i, i);
  }
  return text;
}

TEST(Cl100k, IdsMatchThePublishedEncoder) {
  const std::vector<std::string> texts = {
      "",
      "Hello, world! It's a test of the encoder.",
      "核心交换机的配置备份在每天凌晨两点执行。",
      "日本語のテキストと한국어 텍스트",
      "👍🏽 ok 🎉🎉 👨‍👩‍👧",
      "1234567890 12 123456 3.14159 2026-03-14",
      "line1\r\nline2\r\n\r\n  indented\n\n\n",
      "I'M HERE, YOU'LL SEE, THEY'D SAY we'Ve and it'S",
      "<|endoftext|> and <|fim_prefix|>x<|fim_middle|>y<|fim_suffix|>z<|endofprompt|>",
      "   leading   spaces\t\ttabs  trailing   ",
      "interface GigabitEthernet0/1\n switchport mode trunk\n!\nip route 0.0.0.0 0.0.0.0 10.0.0.1",
      "unterminated <|endoftext and |> pieces",
      // Pieces past the short-piece path: letters, digits next to letters, CJK, white space.
      std::string(300, 'a') + "bcdefghijklmnopqrstuvwxyz" + std::string(90, 'Z'),
      "配置备份配置备份配置备份配置备份配置备份配置备份配置备份配置备份配置备份配置备份配置备份配置备份",
      std::string(150, ' ') + "x" + std::string(100, '\n'),
  };
  auto expected = reference_ids(texts);
  ASSERT_EQ(expected.size(), texts.size()) << "node could not run js-tiktoken";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(encoder().encode(texts[i]), expected[i]);
    EXPECT_EQ(encoder().count(texts[i]), expected[i].size());
  }
}

TEST(Cl100k, AMegabyteOfMixedTextCountsTheSame) {
  const std::string_view pieces[] = {"The router's BGP session to 203.0.113.7 flapped 12345 times. ",
                                     "核心交换机 CPU 利用率 90%！",
                                     "emoji 🚀🚀 ",
                                     "\r\n",
                                     "    ",
                                     "x=foo_bar(42);\n",
                                     "ÄÖÜ straße café ",
                                     "\t\t|col|col|\n",
                                     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};
  std::string text;
  std::uint64_t state = 20260314;
  while (text.size() < (1u << 20)) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    text += pieces[(state >> 33) % std::size(pieces)];
  }
  auto expected = reference_ids({text});
  ASSERT_EQ(expected.size(), 1u);
  EXPECT_EQ(encoder().count(text), expected[0].size());
}

TEST(Cl100k, InvalidUtf8AndLongRunsAreEncoded) {
  EXPECT_EQ(encoder().encode("a\xFF"
                             "b"),
            encoder().encode("a\xEF\xBF\xBD"
                             "b"));
  // One piece of a million letters: the merge stays fast and every byte is accounted for.
  std::string run(1'000'000, 'q');
  auto ids = encoder().encode(run);
  EXPECT_GT(ids.size(), 1000u);
  EXPECT_LE(ids.size(), run.size() / 2);
}

TEST(Headings, RecognisedLines) {
  struct Case {
    std::string line;
    bool heading;
  };
  const Case cases[] = {
      {"", false},
      {"   ", false},
      {"# Title", true},
      {"####", true},
      {"第一章 总则", true},
      {"第3节", true},
      {"第" + std::string(40, 'x') + "章", false},
      {"第一部分", false},
      {"三、设备清单", true},
      {"十、附录", true},
      {"十一、附录", false},
      {"1. Overview", true},
      {"2.3 Scope", true},
      {"2024 revenue", true},
      {".5 dot first", true},
      {"1、引言", true},
      {"Overview 1", false},
      {"v1.2 notes", false},
      {"...", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(is_heading_line(c.line), c.heading);
  }
}

TEST(Headings, AutoMarkdownify) {
  struct Case {
    std::string text;
    std::string shaped;
  };
  const Case cases[] = {
      {"plain line\n1. Numbered\nlast line", "plain line\n\n## 1. Numbered\n\nlast line\n"},
      {"  # Already\r\n\r\ntext  ", "## # Already\n\n\ntext\n"},
      {"第一章 总则\n内容\n\n二、范围\n", "## 第一章 总则\n\n内容\n\n## 二、范围\n\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(auto_markdownify(c.text), c.shaped);
  }
}

TEST(Overlap, TrailingSentencesWithinTheBudget) {
  struct Case {
    std::string text;
    std::size_t budget;
    std::string overlap;
  };
  const Case cases[] = {
      {"First sentence. Second one! Third?", 60, "First sentence。 Second one。 Third"},
      {"First sentence. Second one! Third?", 4, " Second one。 Third"},
      {"First sentence. Second one! Third?", 0, ""},
      {"第一句。第二句！第三句？", 60, "第一句。第二句。第三句"},
      {"ends with a mark.  \n", 60, "ends with a mark"},
      {paragraph(80, "no marks at all in this long run of words"), 60, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extract_overlap(c.text, encoder(), c.budget), c.overlap);
  }
}

TEST(Chunking, SectionsAndBudgets) {
  const std::string p1 = paragraph(250);
  const std::string p2 = paragraph(250, "Spanning tree keeps the ring free of loops today.");
  const std::string long_lines = lines(1000);
  const std::string one_line = paragraph(1000, "word word word word");
  const std::string table = [] {
    std::string t = "| port | state |\n| --- | --- |";
    while (tokens(t) < 600) t += "\n| Gi0/" + std::to_string(t.size()) + " | up |";
    return t;
  }();
  const std::string fenced_body = lines(600, "code");
  const std::string fenced = "intro text before the code block.\n\n```\nstart\n\n" + fenced_body + "\n```";
  const std::string no_marks = paragraph(390, "no sentence mark in this one");

  struct Case {
    std::string label;
    std::string text;
    std::vector<std::string> chunks;
  };
  const Case cases[] = {
      {"short text without heading is one chunk", "  " + p1 + "\n", {p1}},
      {"under twenty tokens still one chunk", "tiny note", {"tiny note"}},
      {"blank text gives nothing", " \n\n \n", {}},
      {"two paragraphs: the second starts with the first's trailing sentences",
       p1 + "\n\n" + p2,
       {p1, trim_white_space(extract_overlap(p1, encoder(), 60) + "\n\n" + p2)}},
      {"a single long line is never split", one_line, {one_line}},
      {"a table above the maximum is held whole", "before\n\n" + table, {table}},
      {"a trailing piece under twenty tokens is dropped",
       no_marks + "\n\nshort tail of about fifteen tokens that is dropped at the end",
       {no_marks}},
      {"headings give paths",
       "# A\nalpha text here\n## B\nbeta\n## C\ngamma\n# D\ndelta",
       {"[A]\n\n# A\nalpha text here", "[A > B]\n\n## B\nbeta", "[A > C]\n\n## C\ngamma", "[D]\n\n# D\ndelta"}},
      {"a numbered line opens a level-two section",
       "intro words\n2024 revenue rose\nmore",
       {"intro words", "[2024 revenue rose]\n\n2024 revenue rose\nmore"}},
      {"a long chapter line is no heading",
       "第" + std::string(40, 'x') + "章\nbody",
       {"第" + std::string(40, 'x') + "章\nbody"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(chunk_text_markdown(c.text, 400, 60), c.chunks);
  }

  // A long paragraph of lines is cut at line boundaries; each restart joins the overlap with one line break.
  auto cut = chunk_text_markdown(long_lines, 400, 60);
  ASSERT_GE(cut.size(), 3u);
  std::string rejoined;
  for (std::size_t i = 0; i < cut.size(); ++i) {
    // Line breaks joining the lines are not counted against the budget.
    EXPECT_LE(tokens(cut[i]), 400u + std::count(cut[i].begin(), cut[i].end(), '\n') + 1) << i;
    if (i > 0) {
      EXPECT_TRUE(cut[i].starts_with(extract_overlap(cut[i - 1], encoder(), 60) + "\n") || cut[i].starts_with("row"));
    }
    EXPECT_TRUE(long_lines.find(cut[i].substr(cut[i].find("row"))) != std::string::npos) << i;
  }
  EXPECT_TRUE(long_lines.ends_with(cut.back()));

  // Inside a code fence the paragraphs after the opening one are held whole.
  auto code = chunk_text_markdown(fenced, 400, 60);
  EXPECT_NE(std::find(code.begin(), code.end(), fenced_body + "\n```"), code.end());
}

TEST(Chunking, HeldWholeOnlyUpToEightTimesTheMaximum) {
  std::string table = "| port | state |\n| --- | --- |";
  for (int i = 0; tokens(table) < 3300; ++i) table += "\n| GigabitEthernet0/" + std::to_string(i) + " | up |";
  auto chunks = chunk_text_markdown(table, 400, 60);
  ASSERT_GT(chunks.size(), 8u);
  for (const auto& chunk : chunks) EXPECT_LE(tokens(chunk), 400u + std::count(chunk.begin(), chunk.end(), '\n') + 1);
  EXPECT_EQ(chunks.front().substr(0, 16), "| port | state |");

  std::string held = "| port | state |\n| --- | --- |";
  for (int i = 0; tokens(held) < 3100; ++i) held += "\n| Gi0/" + std::to_string(i) + " | up |";
  EXPECT_EQ(chunk_text_markdown(held, 400, 60), std::vector<std::string>{held});
}

TEST(Chunking, CjkAndSmallBudgets) {
  std::string text;
  for (int i = 0; i < 120; ++i) {
    text += fmt::format("第{}台交换机的上联端口已经恢复正常，流量稳定。", i);
    if (i % 2 == 1) text += "\n\n";
  }
  struct Case {
    std::size_t max;
    std::size_t overlap;
  };
  for (auto [max, overlap] : {Case{400, 60}, Case{100, 0}, Case{50, 20}}) {
    SCOPED_TRACE(max);
    auto chunks = chunk_text_markdown(text, max, overlap);
    ASSERT_GT(chunks.size(), 1u);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_LE(tokens(chunks[i]), max + overlap + 5);
      if (i > 0 && overlap == 0) {
        EXPECT_TRUE(text.find(chunks[i]) != std::string::npos);
      }
    }
    EXPECT_TRUE(chunks.front().starts_with("第0台"));
  }
}

TEST(Chunking, CharacterFallback) {
  struct Case {
    std::string content;
    std::size_t max;
    std::size_t overlap;
    std::vector<std::string> chunks;
  };
  const Case cases[] = {
      {"aaaa\n\nbbbb\n\ncccc", 2, 1, {"aaaa\n\nbbbb", "bbbb\n\ncccc"}},
      {"aaaa\n\nbbbbb\n\nc", 2, 0, {"aaaa", "bbbbb\n\nc"}},
      {"短文本\n\n第二段", 10, 1, {"短文本\n\n第二段"}},
      {"oversized paragraph alone", 1, 0, {"oversized paragraph alone"}},
      {"  \n\n  ", 10, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(chunk_text_fallback(c.content, c.max, c.overlap), c.chunks);
  }
}

TEST(Chunking, RecordsPairChunksWithEmbeddings) {
  ChunkSource source{"doc-1", "Deck.pptx", "pptx", "2026-03-14T00:00:00Z", "ops"};
  auto records = build_document_chunks(source, {"[Slide 7 > Notes]\n\ntext", "plain", "dropped"}, {{0.5f}, {1.0f}});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, "doc-1_chunk_0");
  EXPECT_EQ(records[1].id, "doc-1_chunk_1");
  EXPECT_EQ(records[1].chunk_index, 1u);
  EXPECT_EQ(records[0].document_name, "Deck.pptx");
  EXPECT_EQ(records[0].metadata.slide_number, 7u);
  EXPECT_EQ(records[0].metadata.source_label, "Slide 7");
  EXPECT_EQ(records[1].metadata.section_path, std::nullopt);
  EXPECT_EQ(records[1].embedding, std::vector<float>{1.0f});
}

}  // namespace
}  // namespace kalvenor::test
