// Encoding, time, UUID, paths and atomic files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <string>

#include "platform/encoding.hpp"
#include "platform/error_kinds.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/paths.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "support/json_kinds.hpp"
#include "support/temp_dir.hpp"

namespace kalvenor {
namespace {

TEST(Encoding, Base64RoundTripsAndRejectsGarbage) {
  const std::vector<std::pair<std::string, std::string>> vectors = {{"", ""},
                                                                    {"f", "Zg=="},
                                                                    {"fo", "Zm8="},
                                                                    {"foo", "Zm9v"},
                                                                    {"foob", "Zm9vYg=="},
                                                                    {"fooba", "Zm9vYmE="},
                                                                    {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(encoding::base64_encode(plain), encoded);
    auto back = encoding::base64_decode(encoded);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  for (std::string bad : {"Zg=", "Z===", "Zm9v!", "=Zm9", "Zg==Zg=="}) {
    EXPECT_FALSE(encoding::base64_decode(bad)) << bad;
  }
  EXPECT_EQ(encoding::hex_encode(*encoding::hex_decode("00ff7A")), "00ff7a");
  EXPECT_FALSE(encoding::hex_decode("0g"));
}

TEST(Encoding, Utf8ValidityAgreesWithTheLossyDecoder) {
  const std::vector<std::string> cases = {
      "",           "plain",        "caf\xC3\xA9",  "\xE6\xA0\xB8",     "\xF0\x9F\x91\x8D", "\xC3",
      "\xC0\xAF",   "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\x80",
      "ok\xE6\xA0", "\xEF\xBF\xBD"};
  for (const auto& text : cases) {
    EXPECT_EQ(encoding::is_valid_utf8(text), encoding::to_valid_utf8(text) == text) << text;
  }
  // Every two-byte and three-byte pattern from a seeded generator, judged the same way.
  std::uint64_t state = 7;
  for (int round = 0; round < 200000; ++round) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    std::string text;
    for (int i = 0; i < 1 + static_cast<int>(state >> 62); ++i)
      text += static_cast<char>((state >> (8 * i + 8)) & 0xFF);
    ASSERT_EQ(encoding::is_valid_utf8(text), encoding::to_valid_utf8(text) == text) << round;
  }
}

// Valid text comes back as it is; text with bad bytes anywhere (after long ASCII runs, inside a run, at the end)
// is replaced exactly as the code-point decoder replaces it.
TEST(Encoding, ValidUtf8KeepsItsBytesAndBadBytesAreReplacedAsDecoded) {
  const auto decoded = [](const std::string& text) {
    std::string out;
    for (char32_t cp : encoding::decode_utf8_lossy(text)) encoding::append_utf8(out, cp);
    return out;
  };
  const std::string run = "0123456789abcdefghij";
  const std::vector<std::string> pieces = {
      run, "caf\xC3\xA9", "\xE6\xA0\xB8", "\xF0\x9F\x91\x8D", "\xC3", "\x80", "\xED\xA0\x80", "\xE6\xA0", "\xFF", "x"};
  std::uint64_t state = 11;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int i = 0; i < 6; ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      text += pieces[(state >> 33) % pieces.size()];
    }
    ASSERT_EQ(encoding::to_valid_utf8(text), decoded(text)) << round;
  }
  const std::string page = std::string(1 << 20, 'a') + "\xC3\xA9";
  EXPECT_EQ(encoding::to_valid_utf8(page), page);
  EXPECT_EQ(encoding::to_valid_utf8(page + "\xC3"), page + "\xEF\xBF\xBD");
}

TEST(Time, Rfc3339FormatAndParse) {
  using namespace std::chrono;
  auto t = sys_days{2026y / 12 / 14} + 8h + 51min + 26s + 123456789ns;
  auto tp = time_point_cast<timeutil::TimePoint::duration>(t);
  EXPECT_EQ(timeutil::rfc3339_utc(tp), "2026-12-14T08:51:26Z");
  EXPECT_EQ(timeutil::rfc3339_utc(tp, 3), "2026-12-14T08:51:26.123Z");
  EXPECT_EQ(timeutil::rfc3339_utc(tp, 9, false), "2026-12-14T08:51:26.123456789+00:00");
  EXPECT_EQ(timeutil::parse_rfc3339("2026-12-14T16:51:26.123456789+08:00"), tp);
  EXPECT_EQ(timeutil::parse_rfc3339("2026-12-14 08:51:26.123456789Z"), tp);
  for (std::string bad : {"2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-12-14T08:51:26", "yesterday"}) {
    EXPECT_FALSE(timeutil::parse_rfc3339(bad)) << bad;
  }
}

TEST(Time, OverrideMovesTheClock) {
  using namespace std::chrono;
  timeutil::TimePoint start = sys_days{2030y / 1 / 1};
  {
    timeutil::ScopedClockOverride clock(start);
    EXPECT_EQ(timeutil::now(), start);
    clock.advance(hours(13));
    EXPECT_EQ(timeutil::unix_seconds(), timeutil::to_unix_seconds(start) + 13 * 3600);
  }
  EXPECT_LT(timeutil::now(), start);
}

// Identifiers are drawn from the random source in blocks: every one keeps the form and stays unique across
// several blocks, and a forked child never repeats what its parent hands out next.
TEST(Uuid, Version4FormUniqueAcrossDrawsAndForks) {
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = uuid_v4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    ASSERT_TRUE(seen.insert(id).second) << id;
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto id = uuid_v4();
    (void)!::write(pipe_fds[1], id.data(), id.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string from_child(36, '\0');
  ASSERT_EQ(::read(pipe_fds[0], from_child.data(), from_child.size()), 36);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_NE(from_child, uuid_v4());
  EXPECT_FALSE(seen.contains(from_child));
}

TEST(Paths, DataDirHonoursXdgDataHome) {
  test::TempDir dir;
  const char* old = std::getenv("XDG_DATA_HOME");
  std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  auto data = paths::data_dir();
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, dir.path() / "com.kalvenor.desktop");
  struct stat st {};
  ASSERT_EQ(::stat(data->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  paths::set_data_dir_override(dir.path() / "elsewhere");
  EXPECT_EQ(*paths::data_dir(), dir.path() / "elsewhere");
  paths::set_data_dir_override(std::nullopt);
  if (old) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemp) {
  test::TempDir dir;
  auto file = dir.path() / "store.json";
  ASSERT_TRUE(files::write_file_atomic(file, "{\"a\":1}"));
  ASSERT_TRUE(files::write_file_atomic(file, "{\"a\":2}"));
  EXPECT_EQ(*files::read_file(file), "{\"a\":2}");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  // A write into a missing folder fails and reports it.
  EXPECT_FALSE(files::write_file_atomic(dir.path() / "missing" / "x.json", "{}"));
}

// A write that fails part way leaves what was there whole and no temp file beside it: the file-size limit (the
// same refusal a full disk gives the writer half way through its content) and a rename the folder refuses.
TEST(Files, AFailedAtomicWriteKeepsTheOldContentAndLeavesNoTemp) {
  namespace fs = std::filesystem;
  const std::string old_content = "{\"devices\":[\"core-1\"]}";
  const std::string large(256 * 1024, 'x');
  struct Case {
    std::string what;
    std::function<void(const fs::path& dir, const fs::path& file)> arrange;
    std::function<Result<void>(const fs::path& file)> write;
    std::string reason;  // what stopped the write, as its kind words it
  };
  const std::vector<Case> cases = {
      {"file-size limit reached half way",
       [&](const fs::path&, const fs::path& file) { ASSERT_TRUE(files::write_file_atomic(file, old_content)); },
       [&](const fs::path& file) {
         // Over the limit a write is refused with EFBIG rather than the signal that would end the process.
         struct rlimit before {};
         ::getrlimit(RLIMIT_FSIZE, &before);
         auto* const previous = ::signal(SIGXFSZ, SIG_IGN);
         struct rlimit limited = before;
         limited.rlim_cur = 64 * 1024;
         ::setrlimit(RLIMIT_FSIZE, &limited);
         auto written = files::write_file_atomic(file, large);
         ::setrlimit(RLIMIT_FSIZE, &before);
         ::signal(SIGXFSZ, previous);
         return written;
       },
       "文件过大"},
      {"the name is a folder with files in it",
       [&](const fs::path&, const fs::path& file) {
         fs::create_directory(file);
         ASSERT_TRUE(files::write_file_atomic(file / "kept.json", old_content));
       },
       [&](const fs::path& file) { return files::write_file_atomic(file, "{}"); }, "这是一个目录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path file = dir.path() / "devices.json";
    c.arrange(dir.path(), file);
    auto written = c.write(file);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), make_error(error_kind("file.failed"),
                                          {{"act", "写入文件"}, {"path", file.string()}, {"reason", c.reason}}));
    EXPECT_EQ(written.error().message, "写入文件 " + file.string() + " 失败: " + c.reason);
    if (fs::is_directory(file)) {
      EXPECT_EQ(*files::read_file(file / "kept.json"), old_content);
    } else {
      EXPECT_EQ(*files::read_file(file), old_content);
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"devices.json"});
  }
}

// A disk that fills half way through the write: a 64 KiB tmpfs over the test's folder, mounted in a mount
// namespace of a forked child (this process has threads, which unshare refuses), so the mount never reaches the
// rest of the machine and goes with the child. The child reports what it saw as JSON through a pipe.
TEST(Files, AWriteOntoAFullDiskKeepsTheOldContentAndLeavesNoTemp) {
  namespace fs = std::filesystem;
  const std::string old_content = "{\"devices\":[\"core-1\"]}";
  test::TempDir dir;
  const fs::path file = dir.path() / "devices.json";
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    json seen = json::object();
    if (::unshare(CLONE_NEWNS) != 0) {
      seen["skip"] = fmt::format("no mount namespace of our own: {}", std::strerror(errno));
      // Private first: below a shared mount the tmpfs would also appear in the parent's namespace.
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      seen["skip"] = fmt::format("cannot mount a small tmpfs: {}", std::strerror(errno));
    } else {
      auto first = files::write_file_atomic(file, old_content);
      seen["first"] = first ? "" : first.error().message;
      auto written = files::write_file_atomic(file, std::string(256 * 1024, 'x'));
      seen["error"] = written ? json() : json{written.error().kind, written.error().message};
      seen["content"] = files::read_file(file).value_or("");
      seen["names"] = json::array();
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        seen["names"].push_back(entry.path().filename().string());
      }
    }
    const std::string text = seen.dump();
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (char buffer[4096];;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{report[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(child, SIGKILL);
      break;
    }
    const ssize_t got = ::read(report[0], buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  auto seen = parse_json(text);
  ASSERT_TRUE(seen) << "the child reported nothing whole: " << text;
  if (seen->contains("skip")) GTEST_SKIP() << (*seen)["skip"].get<std::string>();
  // The mount and what was written on it stayed in the child's namespace.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ((*seen)["first"], "");
  // A full disk is said as such, whatever file met it.
  EXPECT_EQ((*seen)["error"], json({"diskFull", error_kind("diskFull").text}));
  EXPECT_EQ((*seen)["content"], old_content);
  EXPECT_EQ((*seen)["names"], json::array({"devices.json"}));
}

// A file act the system refuses is told by its kind, naming the act and the path: an entry that is not there has a
// kind of its own, so that the page says so in its language rather than in the system's words.
TEST(Files, AFailedFileActNamesTheActAndThePath) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  const fs::path plain = dir.path() / "plain.txt";
  ASSERT_TRUE(files::write_file_atomic(plain, "x"));
  const auto error_of = [](const auto& result) { return result ? Error{} : result.error(); };
  const auto missing = [](std::string act, const fs::path& path) {
    return make_error(error_kind("file.missing"), {{"act", std::move(act)}, {"path", path.string()}});
  };
  const std::vector<std::pair<Error, Error>> cases = {
      {error_of(files::read_file(dir.path() / "gone.txt")), missing("读取文件", dir.path() / "gone.txt")},
      {error_of(files::write_file_atomic(dir.path() / "no-folder" / "a.json", "{}")),
       missing("写入文件", dir.path() / "no-folder" / "a.json")},
      // A folder asked for below a file: the file is no folder to make it in.
      {error_of(files::create_private_directories(plain / "below")), missing("创建目录", plain / "below")},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
  EXPECT_EQ(cases.front().first.message, "读取文件 " + (dir.path() / "gone.txt").string() + " 失败：文件或目录不存在");
}

// Only a regular file, or a link to one, is read as a file: a folder is no empty file, a pipe with no writer is not
// waited on, a device is not read.
TEST(Files, OnlyARegularFileIsReadAsAFile) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  const fs::path plain = dir.path() / "plain.txt";
  ASSERT_TRUE(files::write_file_atomic(plain, "content"));
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  fs::create_directory_symlink(folder, dir.path() / "to-folder");
  fs::create_symlink(plain, dir.path() / "to-plain");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  const auto not_regular = [](const fs::path& path) {
    return Result<std::string>(
        std::unexpected(make_error(error_kind("file.notRegular"), {{"act", "读取文件"}, {"path", path.string()}})));
  };
  const std::vector<std::pair<fs::path, Result<std::string>>> cases = {
      {plain, "content"},
      {dir.path() / "to-plain", "content"},
      {folder, not_regular(folder)},
      {dir.path() / "to-folder", not_regular(dir.path() / "to-folder")},
      {dir.path() / "pipe", not_regular(dir.path() / "pipe")},
      {"/dev/null", not_regular("/dev/null")},
  };
  for (const auto& [path, expected] : cases) {
    auto read = std::async(std::launch::async, [path] { return files::read_file(path); });
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready) << path << " held the read";
    EXPECT_EQ(read.get(), expected) << path;
  }
}

TEST(Files, PathArgumentsMustBeAbsoluteAndWhole) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"/tmp/trail.csv", "", ""},
      {std::string("/tmp/ab\0cd", 10), "outputPath contains a NUL byte", "file.hasNul"},
      {"ab", "outputPath must be an absolute path: ab", "file.notAbsolute"},
      {"../etc/profile", "outputPath must be an absolute path: ../etc/profile", "file.notAbsolute"},
      {"", "outputPath must be an absolute path: ", "file.notAbsolute"},
  };
  for (const Case& c : cases) {
    auto path = files::path_argument(c.text, "outputPath");
    if (c.error.empty()) {
      ASSERT_TRUE(path) << c.text;
      EXPECT_EQ(path->string(), c.text);
    } else {
      ASSERT_FALSE(path) << c.text;
      EXPECT_EQ(path.error().message, c.error);
      EXPECT_EQ(path.error().kind, c.kind);
    }
  }
}

TEST(Json, TextIsRefusedPastTheNestingBoundBeforeAnyValueIsBuilt) {
  const auto arrays = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    std::string text;
    std::string error;  // empty: parsed
    std::string kind;
  };
  const std::vector<Case> cases = {
      {arrays(kMaxJsonDepth), "", ""},
      {arrays(kMaxJsonDepth + 1), "JSON nested deeper than 128 levels", "json.tooDeep"},
      {arrays(200000), "JSON nested deeper than 128 levels", "json.tooDeep"},
      {"{\"a\":" + arrays(kMaxJsonDepth) + "}", "JSON nested deeper than 128 levels", "json.tooDeep"},
      // Closed levels give their depth back.
      {"[" + arrays(kMaxJsonDepth - 1) + "," + arrays(kMaxJsonDepth - 1) + "]", "", ""},
      {"[1,", "invalid JSON at byte 4", "json.invalidAt"},
      {"{} x", "invalid JSON at byte 4", "json.invalidAt"},
  };
  for (const auto reader : {+[](std::string_view text) { return parse_json(text); }, &parse_large_json}) {
    for (const Case& c : cases) {
      auto parsed = reader(c.text);
      if (c.error.empty()) {
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(parsed->dump(), c.text);
      } else {
        ASSERT_FALSE(parsed) << c.text.substr(0, 40);
        EXPECT_EQ(parsed.error().message, c.error);
        EXPECT_EQ(parsed.error().kind, c.kind);
      }
    }
  }
}

// The quick reader for large documents builds what the library's parser builds, kinds of number included, and a
// text it refuses fails as parse_json fails.
TEST(Json, TheLargeDocumentReaderReadsAsTheLibraryDoes) {
  using test::same_value_and_kinds;
  const std::vector<std::string> texts = {
      R"({"count":3,"next":null,"results":[{"id":1,"b":true,"f":false}]})",
      // Whole numbers: not negative is unsigned, past 64 bits a float; -0 is a signed whole number.
      R"([0,-0,1,-1,9223372036854775807,9223372036854775808,18446744073709551615,18446744073709551616])",
      R"([-0])",
      R"({"n":-0,"x":1})",
      "-0",
      R"({"name":"ge-0/0/0","n":0})",
      R"([-9223372036854775808,0.5,-0.0,1.0,1e2,1E-7,2.5e+300,0.1,123456789.123456789])",
      // Of two equal keys the last is kept, at any level.
      R"({"a":1,"a":2,"o":{"k":"first","k":"last"}})",
      // Escapes, surrogate pairs, NUL, text past ASCII as it is.
      R"(["\"\\\/\b\f\n\r\t","\u0000x","\u00e9\u4e2d","\ud83d\ude00","中文 é","\u001f"])",
      R"({"":"","  spaced key ":[[],{},[{}]]})",
      R"("just a string")",
      "  \t\n {\"padded\": [ 1 , 2 ] }\r\n ",
      // Refused alike: a lone surrogate, a control character, bad UTF-8, a number out of range, trailing text.
      R"(["\ud800"])",
      "[\"a\x01z\"]",
      "[\"\xC3\x28\"]",
      "[1e400]",
      "{\"a\":1} {}",
      "[1,]",
      "",
      "nul",
  };
  for (const auto& text : texts) {
    auto expected = parse_json(text);
    auto quick = parse_large_json(text);
    ASSERT_EQ(quick.has_value(), expected.has_value()) << text;
    if (expected) {
      EXPECT_TRUE(same_value_and_kinds(*quick, *expected)) << text << " -> " << quick->dump();
    } else {
      EXPECT_EQ(quick.error().kind, expected.error().kind) << text;
      EXPECT_EQ(quick.error().message, expected.error().message) << text;
    }
  }
  // A document larger than the reader a thread keeps is read as the library reads it, with the same bound.
  std::string large = "[";
  for (int i = 0; i < 30000; ++i) large += fmt::format("{}{{\"name\":\"{:0100}\",\"n\":{}}}", i ? "," : "", i, -i);
  large += "]";
  ASSERT_GT(large.size(), std::size_t{2} << 20);
  auto read = parse_large_json(large);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(same_value_and_kinds(*read, *parse_json(large)));
  const std::string deep_and_large =
      large.substr(0, large.size() - 1) + "," + std::string(200, '[') + std::string(200, ']') + "]";
  auto deep = parse_large_json(deep_and_large);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, "json.tooDeep");
  // The reader a thread keeps still reads at its bound afterwards.
  EXPECT_TRUE(same_value_and_kinds(*parse_large_json("[1]"), json::array({1u})));
}

}  // namespace
}  // namespace kalvenor
