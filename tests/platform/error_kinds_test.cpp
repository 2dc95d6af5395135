#include "platform/error_kinds.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "platform/json.hpp"

namespace kalvenor {
namespace {

// The catalogue file the interface reads, as it stands in the tree.
std::map<std::string, std::string> catalogue_file() {
  std::ifstream in(KALVENOR_ERROR_KINDS);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = parse_json(text.str());
  EXPECT_TRUE(parsed && parsed->is_object()) << KALVENOR_ERROR_KINDS;
  std::map<std::string, std::string> out;
  if (parsed && parsed->is_object()) {
    for (const auto& [code, wording] : parsed->items()) out[code] = wording.get<std::string>();
  }
  return out;
}

// The core and the interface read one list: every kind of the file is compiled in with the same text, and
// nothing else is.
TEST(ErrorKinds, TheCoreHoldsExactlyTheCatalogueTheInterfaceReads) {
  std::map<std::string, std::string> compiled;
  for (const auto& kind : all_error_kinds()) {
    EXPECT_TRUE(compiled.emplace(kind.code, kind.text).second) << "twice: " << kind.code;
    EXPECT_NE(kind.code, kOtherErrorKind);
  }
  const auto file = catalogue_file();
  EXPECT_GT(file.size(), 100U);
  EXPECT_EQ(compiled, file);
}

// Each kind fills every place by name, a name said twice with the same value; the result keeps the kind and its
// parameters beside the text.
TEST(ErrorKinds, EveryKindFormatsToItsTextWithItsParameters) {
  const std::regex place(R"(\{(\w+)(:\w+)?\})");
  for (const auto& kind : all_error_kinds()) {
    const std::string text(kind.text);
    ErrorParams params;
    std::string expected;
    std::size_t last = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), place); it != std::sregex_iterator(); ++it) {
      const std::string name = (*it)[1];
      expected += text.substr(last, it->position() - last) + "<" + name + ">";
      last = it->position() + it->length();
      if (std::none_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; })) {
        params.emplace_back(name, "<" + name + ">");
      }
    }
    expected += text.substr(last);
    const Error error = make_error(kind, params);
    EXPECT_EQ(error.message, expected) << kind.code;
    EXPECT_EQ(error.kind, kind.code);
    EXPECT_EQ(error.params, params) << kind.code;
  }
}

TEST(ErrorKinds, RealTexts) {
  struct Case {
    const ErrorKind& kind;
    ErrorParams params;
    std::string text;
  };
  const std::vector<Case> cases = {
      {error_kind("sshRefused"),
       {{"port", "2222"}, {"address", "::1"}},
       "无法连接到 ::1:2222（连接被拒绝，请检查 SSH 服务是否开启、SSH 端口 2222 是否正确）"},
      // A place's ":how" is for the interface; the core fills the value as it stands.
      {error_kind("ipam.sourceFailed"), {{"source", "NetBox"}, {"reason", "空响应"}}, "NetBox 同步失败: 空响应"},
      {error_kind("signInFirst"), {}, "请先登录后再操作。"},
      // A value holding braces is not read as a place.
      {error_kind("badAddress"), {{"address", "{port}"}}, "无效的地址 {port}"},
      // A missing parameter leaves its place visible rather than closing the gap.
      {error_kind("channelFailed"), {}, "创建 SSH 通道失败，目标: {address}"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_kind_text(c.kind, c.params), c.text) << c.kind.code;
}

// The page shows an error by its kind: the same words of another kind, or of none, are another error.
TEST(ErrorKinds, AnErrorIsItsTextAndItsKind) {
  const Error signed_out = make_error(error_kind("signInFirst"), {});
  const Error same_words = Error{signed_out.message};
  const Error other_kind = Error{signed_out.message, "missingPermission"};
  struct Case {
    Error a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {signed_out, make_error(error_kind("signInFirst"), {}), true},
      {signed_out, same_words, false},
      {signed_out, other_kind, false},
      {same_words, Error{"请先登录后再操作。"}, true},
      {make_error(error_kind("diskFull"), {}), make_error(error_kind("diskFailed"), {}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.a << " / " << c.b;
  // A bare text stands for a free-worded error only.
  EXPECT_FALSE(signed_out == std::string_view("请先登录后再操作。"));
  EXPECT_TRUE(same_words == std::string_view("请先登录后再操作。"));
  EXPECT_FALSE(same_words == std::string_view("请先登录后再操作"));
}

}  // namespace
}  // namespace kalvenor
