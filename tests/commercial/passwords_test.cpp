#include <argon2.h>
#include <gtest/gtest.h>

#include <regex>

#include "commercial/commercial.hpp"

namespace kalvenor::commercial {
namespace {

constexpr const char* kTooShort = "密码至少 8 位，并需包含大写、小写、数字、特殊字符中的至少 3 类。";
constexpr const char* kTooFewClasses = "密码需包含大写、小写、数字、特殊字符中的至少 3 类。";

TEST(StrengthRule, TableOfPasswords) {
  struct Case {
    const char* password;
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {"Abcdefg1", nullptr},   // upper, lower, digit, exactly 8
      {"Abcdef1", kTooShort},  // 7 characters
      {"", kTooShort},
      {"abcdefg123", kTooFewClasses},            // lower and digits only
      {"AbcdefGhij", kTooFewClasses},            // both cases only
      {"abcdef.1", nullptr},                     // lower, punctuation, digit
      {"abc def1", nullptr},                     // a space counts as "other"
      {"密码密码密码密码密码", kTooFewClasses},  // one class however long
      {"密码密码密码a1", nullptr},               // 8 code points, three classes
      {"密码a1", kTooShort},                     // 4 code points although 8 bytes
      {"ÄÖÜäöü12", kTooFewClasses},              // non-ASCII letters are "other", not upper or lower
      {"ÄÖÜäöü1a", nullptr},
  };
  for (const auto& c : cases) {
    auto result = validate_strong_password(c.password);
    if (c.error) {
      ASSERT_FALSE(result) << c.password;
      EXPECT_EQ(result.error().message, c.error) << c.password;
    } else {
      EXPECT_TRUE(result) << c.password << ": " << result.error().message;
    }
  }
  // hash_password applies the rule before any hashing.
  EXPECT_EQ(hash_password("short").error().message, kTooShort);
}

TEST(PasswordHash, PhcFormVerificationAndParserErrors) {
  auto hash = hash_secret("Correct horse 1");
  ASSERT_TRUE(hash) << hash.error().message;
  EXPECT_TRUE(
      std::regex_match(*hash, std::regex(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
      << *hash;
  EXPECT_EQ(verify_password("Correct horse 1", *hash).value(), true);
  EXPECT_EQ(verify_password("Correct horse 1 ", *hash).value(), false);  // a trailing space is another password
  EXPECT_EQ(verify_password("correct horse 1", *hash).value(), false);

  // The salt is new for every hash.
  EXPECT_NE(hash_secret("Correct horse 1").value(), *hash);

  // Parameters come from the stored string: a cheaper argon2id and an argon2i hash both verify.
  const std::string salt = "0123456789abcdef";
  for (auto type : {Argon2_id, Argon2_i}) {
    char encoded[256];
    ASSERT_EQ(argon2_hash(1, 64, 1, "pw", 2, salt.data(), salt.size(), nullptr, 32, encoded, sizeof encoded, type,
                          ARGON2_VERSION_13),
              ARGON2_OK);
    EXPECT_EQ(verify_password("pw", encoded).value(), true) << encoded;
    EXPECT_EQ(verify_password("px", encoded).value(), false) << encoded;
  }

  for (const char* broken : {"", "plain text", "$argon2id$v=19$m=19456,t=2,p=1$abc", "$bcrypt$xyz"}) {
    auto result = verify_password("pw", broken);
    ASSERT_FALSE(result) << broken;
    EXPECT_FALSE(result.error().message.empty());
  }
}

TEST(RecoveryCode, DisplayFormAndNormalisation) {
  const std::regex display(R"([A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4})");
  for (int i = 0; i < 20; ++i) {
    auto code = generate_recovery_code();
    ASSERT_TRUE(std::regex_match(code, display)) << code;
    std::string bare = code;
    std::erase(bare, '-');
    EXPECT_EQ(normalize_recovery_code(code), bare);
  }

  struct Case {
    const char* typed;
    const char* normalised;
  };
  const Case cases[] = {
      {"abcd-efgh-jkmn-pq23", "ABCDEFGHJKMNPQ23"},
      {"  ABCD EFGH\tJKMN\nPQ23  ", "ABCDEFGHJKMNPQ23"},
      {"abcdefghjkmnpq23", "ABCDEFGHJKMNPQ23"},
      {"ABCD\u00A0EFGH\u3000JKMN-PQ23", "ABCDEFGHJKMNPQ23"},  // no-break and ideographic spaces
      {"ab.cd", "AB.CD"},                                     // other punctuation stays
      {"straße", "STRASSE"},                                  // full upper-casing
      {"é", "É"},
      {" - \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_recovery_code(c.typed), c.normalised) << c.typed;
}

}  // namespace
}  // namespace kalvenor::commercial
