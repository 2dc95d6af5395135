// The masking cases are one table shared with the interface's unit test: both implementations must agree on it.
#include "platform/mask_secrets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/json.hpp"

namespace kalvenor::masking {
namespace {

TEST(MaskSecrets, TheSharedCaseTable) {
  std::ifstream in(KALVENOR_MASK_CASES);
  ASSERT_TRUE(in) << KALVENOR_MASK_CASES;
  const auto table = json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  ASSERT_TRUE(table.is_object() && table.contains("groups")) << KALVENOR_MASK_CASES;
  std::size_t seen = 0;
  for (const auto& group : table["groups"]) {
    for (const auto& c : group["cases"]) {
      const auto input = c["input"].get<std::string>();
      EXPECT_EQ(mask_secrets(input), c["expected"].get<std::string>())
          << group["group"].get<std::string>() << ": " << input;
      ++seen;
    }
  }
  EXPECT_GT(seen, 0u);
}

// Texts only the core meets: bytes that are not UTF-8 (device output), and results longer than the first guess
// of their size.
TEST(MaskSecrets, CoreOnlyTexts) {
  std::string many_in;
  std::string many_out;
  for (int i = 0; i < 2000; ++i) {
    many_in += "pwd=a\n";
    many_out += "pwd: \"***\"\n";
  }
  const struct {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"empty", "", ""},
      {"invalid UTF-8 around a secret", "\xff\xfe enable password 7 0822455D0A16 \xc3(\n\x80password=x",
       "\xff\xfe enable password 7 *** \xc3(\n\x80password: \"***\""},
      {"a result twice the size of the text", many_in, many_out},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.input), c.expected) << c.name;
}

}  // namespace
}  // namespace kalvenor::masking
