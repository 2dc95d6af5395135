#include "platform/mask_secrets.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/json.hpp"

// The rules file as bytes, placed by the generated mask_rules.S.
extern "C" const char kalvenor_mask_rules[];
extern "C" const char kalvenor_mask_rules_end[];

namespace kalvenor::masking {
namespace {

constexpr std::string_view kHidden = "***";

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

struct Rule {
  std::unique_ptr<pcre2_code, CodeFree> code;
  std::string replacement;
  std::uint32_t substitute_options = PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_SUBSTITUTE_UNSET_EMPTY;
};

// Flags are written as the interface's RegExp flags; only those the table uses are understood.
std::optional<Rule> compile_rule(const json& entry) {
  if (!entry.is_object() || !entry.contains("pattern") || !entry["pattern"].is_string() || !entry.contains("flags") ||
      !entry["flags"].is_string() || !entry.contains("replacement") || !entry["replacement"].is_string()) {
    return std::nullopt;
  }
  Rule rule;
  // UCP makes \s cover the same white space as the interface's \s; invalid UTF-8 in device text is matched
  // around, not refused.
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  for (char flag : entry["flags"].get<std::string>()) {
    if (flag == 'g') {
      rule.substitute_options |= PCRE2_SUBSTITUTE_GLOBAL;
    } else if (flag == 'i') {
      options |= PCRE2_CASELESS;
    } else {
      return std::nullopt;
    }
  }
  const auto pattern = entry["pattern"].get<std::string>();
  int error = 0;
  PCRE2_SIZE offset = 0;
  rule.code.reset(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, nullptr));
  if (!rule.code) return std::nullopt;
  (void)pcre2_jit_compile(rule.code.get(), PCRE2_JIT_COMPLETE);  // the interpreter serves where JIT is missing
  rule.replacement = entry["replacement"].get<std::string>();
  return rule;
}

// Empty when the table or one of its rules is unusable: half a table would let some secrets through unnoticed.
std::optional<std::vector<Rule>> compile_table() {
  const auto table = json::parse(kalvenor_mask_rules, kalvenor_mask_rules_end, nullptr, false);
  if (!table.is_object() || !table.contains("rules") || !table["rules"].is_array()) return std::nullopt;
  std::vector<Rule> rules;
  for (const auto& entry : table["rules"]) {
    auto rule = compile_rule(entry);
    if (!rule) return std::nullopt;
    rules.push_back(std::move(*rule));
  }
  return rules;
}

const std::optional<std::vector<Rule>>& rules() {
  static const auto compiled = compile_table();
  return compiled;
}

std::optional<std::string> substitute(const Rule& rule, const std::string& subject) {
  std::string out(subject.size() + subject.size() / 4 + 64, '\0');
  // The first call reports the size a larger result needs; the second one fits.
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    const int rc = pcre2_substitute(rule.code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                    rule.substitute_options, nullptr, nullptr,
                                    reinterpret_cast<PCRE2_SPTR>(rule.replacement.data()), rule.replacement.size(),
                                    reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc >= 0) {
      out.resize(length);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) return std::nullopt;
    out.resize(length);
  }
  return std::nullopt;
}

}  // namespace

std::string mask_secrets(std::string_view text) {
  const auto& table = rules();
  if (!table) return std::string(kHidden);
  std::string masked(text);
  for (const auto& rule : *table) {
    auto next = substitute(rule, masked);
    if (!next) return std::string(kHidden);
    masked = std::move(*next);
  }
  return masked;
}

}  // namespace kalvenor::masking
