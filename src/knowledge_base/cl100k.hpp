// The cl100k_base byte-pair encoder: the published ranks built into the executable, the published split
// pattern in PCRE2 (UTF, UCP, JIT). Text that writes out a special token is encoded as that token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kalvenor::knowledge_base {

class Cl100kEncoder {
 public:
  // Built once on first use and shared by every caller; nullptr when it cannot be built, and then for good.
  static const Cl100kEncoder* shared();

  // Invalid UTF-8 is read as U+FFFD first.
  std::vector<std::uint32_t> encode(std::string_view text) const;
  std::size_t count(std::string_view text) const;
  // Whether `text` has at least `limit` tokens; stops encoding once it knows.
  bool count_reaches(std::string_view text, std::size_t limit) const;

  ~Cl100kEncoder();

 private:
  struct Pattern;
  Cl100kEncoder() = default;
  static constexpr std::size_t kSmallPiece = 64;
  template <class Sink>
  void encode_valid(std::string_view text, Sink& sink) const;
  template <class Sink>
  void encode_into(std::string_view text, Sink& sink) const;
  template <class Sink>
  void encode_ordinary(std::string_view text, Sink& sink) const;
  template <class Sink>
  void merge_piece(std::string_view piece, Sink& sink) const;
  template <class Sink>
  void merge_small_piece(std::string_view piece, Sink& sink) const;

  std::string token_bytes_;  // every token's bytes, back to back; the map's keys point into it
  std::unordered_map<std::string_view, std::uint32_t> ranks_;
  std::unique_ptr<Pattern> pattern_;
};

}  // namespace kalvenor::knowledge_base
