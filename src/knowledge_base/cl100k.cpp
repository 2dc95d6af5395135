#include "knowledge_base/cl100k.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <limits>
#include <mutex>
#include <queue>
#include <utility>

#include "platform/encoding.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

// The ranks text ("<base64 token> <rank>" lines), generated and checked at build time.
extern "C" const char kalvenor_cl100k_ranks[];
extern "C" const char kalvenor_cl100k_ranks_end[];

namespace kalvenor::knowledge_base {

namespace {

constexpr std::string_view kSplitPattern =
    R"(('s|'S|'t|'T|'re|'rE|'Re|'RE|'ve|'vE|'Ve|'VE|'m|'M|'ll|'lL|'Ll|'LL|'d|'D)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

struct SpecialToken {
  std::string_view text;
  std::uint32_t id;
};
constexpr std::array<SpecialToken, 5> kSpecialTokens = {{{"<|endoftext|>", 100257},
                                                         {"<|fim_prefix|>", 100258},
                                                         {"<|fim_middle|>", 100259},
                                                         {"<|fim_suffix|>", 100260},
                                                         {"<|endofprompt|>", 100276}}};
constexpr std::size_t kExpectedRanks = 100256;
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

struct IdSink {
  std::vector<std::uint32_t>& ids;
  void operator()(std::uint32_t id) { ids.push_back(id); }
  bool done() const { return false; }
};

struct CountSink {
  std::size_t limit;
  std::size_t total = 0;
  void operator()(std::uint32_t) { ++total; }
  bool done() const { return total >= limit; }
};

}  // namespace

struct Cl100kEncoder::Pattern {
  pcre2_code* code = nullptr;
  ~Pattern() { pcre2_code_free(code); }
};

Cl100kEncoder::~Cl100kEncoder() = default;

const Cl100kEncoder* Cl100kEncoder::shared() {
  static const std::unique_ptr<Cl100kEncoder> encoder = []() -> std::unique_ptr<Cl100kEncoder> {
    std::unique_ptr<Cl100kEncoder> built(new Cl100kEncoder());
    std::string_view text(kalvenor_cl100k_ranks,
                          static_cast<std::size_t>(kalvenor_cl100k_ranks_end - kalvenor_cl100k_ranks));
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset and length in token_bytes_, by rank
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(at, end - at);
      at = end + 1;
      std::size_t blank = line.find(' ');
      if (blank == std::string_view::npos) continue;
      auto bytes = encoding::base64_decode(line.substr(0, blank));
      if (!bytes || bytes->empty() || line.substr(blank + 1) != std::to_string(spans.size())) {
        log::info("Knowledge", "cl100k: malformed ranks line {}", spans.size());
        return nullptr;
      }
      spans.emplace_back(built->token_bytes_.size(), bytes->size());
      built->token_bytes_.append(bytes->begin(), bytes->end());
    }
    if (spans.size() != kExpectedRanks) {
      log::info("Knowledge", "cl100k: {} ranks instead of {}", spans.size(), kExpectedRanks);
      return nullptr;
    }
    built->ranks_.reserve(spans.size());
    std::string_view all = built->token_bytes_;
    for (std::uint32_t rank = 0; rank < spans.size(); ++rank) {
      built->ranks_.emplace(all.substr(spans[rank].first, spans[rank].second), rank);
    }
    int error = 0;
    PCRE2_SIZE offset = 0;
    built->pattern_ = std::make_unique<Pattern>();
    built->pattern_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kSplitPattern.data()), kSplitPattern.size(),
                                          PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (!built->pattern_->code) {
      log::info("Knowledge", "cl100k: split pattern does not compile ({})", error);
      return nullptr;
    }
    (void)pcre2_jit_compile(built->pattern_->code, PCRE2_JIT_COMPLETE);  // the interpreter serves where JIT is missing
    return built;
  }();
  return encoder.get();
}

// The common short piece: the same merges by a plain scan over a few positions on the stack.
template <class Sink>
void Cl100kEncoder::merge_small_piece(std::string_view piece, Sink& sink) const {
  std::array<std::uint32_t, kSmallPiece + 1> starts{};  // symbol boundaries, the end included
  std::array<std::uint32_t, kSmallPiece> pair_ranks{};  // rank of symbol i joined with i + 1
  std::size_t count = piece.size();
  for (std::size_t i = 0; i <= count; ++i) starts[i] = static_cast<std::uint32_t>(i);
  auto rank_of = [&](std::size_t i) {
    if (i + 2 > count) return kNone;
    auto found = ranks_.find(piece.substr(starts[i], starts[i + 2] - starts[i]));
    return found == ranks_.end() ? kNone : found->second;
  };
  for (std::size_t i = 0; i + 1 < count; ++i) pair_ranks[i] = rank_of(i);
  while (count > 1) {
    std::size_t best = 0;
    for (std::size_t i = 1; i + 1 < count; ++i) {
      if (pair_ranks[i] < pair_ranks[best]) best = i;
    }
    if (pair_ranks[best] == kNone) break;
    for (std::size_t i = best + 1; i < count; ++i) starts[i] = starts[i + 1];
    for (std::size_t i = best + 1; i + 2 < count; ++i) pair_ranks[i] = pair_ranks[i + 1];
    --count;
    pair_ranks[best] = rank_of(best);
    if (best > 0) pair_ranks[best - 1] = rank_of(best - 1);
  }
  for (std::size_t i = 0; i < count; ++i) sink(ranks_.at(piece.substr(starts[i], starts[i + 1] - starts[i])));
}

// Merges the lowest-ranked adjacent pair (the leftmost among equals) until no pair is a token. A heap keeps
// this O(n log n), so one long run of letters cannot stall the encoder.
template <class Sink>
void Cl100kEncoder::merge_piece(std::string_view piece, Sink& sink) const {
  if (auto whole = ranks_.find(piece); whole != ranks_.end()) {
    sink(whole->second);
    return;
  }
  if (piece.size() <= kSmallPiece) {
    merge_small_piece(piece, sink);
    return;
  }
  const auto n = static_cast<std::uint32_t>(piece.size());
  // Symbol i starts at byte i and runs to the start of the next live symbol.
  std::vector<std::uint32_t> next(n), prev(n), version(n, 0);
  std::vector<bool> alive(n, true);
  for (std::uint32_t i = 0; i < n; ++i) {
    next[i] = i + 1 < n ? i + 1 : kNone;
    prev[i] = i > 0 ? i - 1 : kNone;
  }
  auto end_of = [&](std::uint32_t i) { return next[i] == kNone ? n : next[i]; };
  struct Candidate {
    std::uint32_t rank, left, left_version, right, right_version;
    bool operator>(const Candidate& other) const { return rank != other.rank ? rank > other.rank : left > other.left; }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
  auto offer = [&](std::uint32_t left) {
    if (left == kNone || next[left] == kNone) return;
    std::uint32_t right = next[left];
    auto found = ranks_.find(piece.substr(left, end_of(right) - left));
    if (found != ranks_.end()) heap.push({found->second, left, version[left], right, version[right]});
  };
  for (std::uint32_t i = 0; i + 1 < n; ++i) offer(i);
  while (!heap.empty()) {
    Candidate best = heap.top();
    heap.pop();
    if (!alive[best.left] || !alive[best.right] || next[best.left] != best.right ||
        version[best.left] != best.left_version || version[best.right] != best.right_version) {
      continue;
    }
    alive[best.right] = false;
    next[best.left] = next[best.right];
    if (next[best.right] != kNone) prev[next[best.right]] = best.left;
    ++version[best.left];
    offer(prev[best.left]);
    offer(best.left);
  }
  for (std::uint32_t i = 0; i != kNone && i < n; i = next[i]) {
    sink(ranks_.at(piece.substr(i, end_of(i) - i)));
  }
}

template <class Sink>
void Cl100kEncoder::encode_ordinary(std::string_view text, Sink& sink) const {
  if (text.empty()) return;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(pattern_->code, nullptr), pcre2_match_data_free);
  PCRE2_SIZE at = 0;
  while (at < text.size()) {
    int rc = pcre2_match(pattern_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at, PCRE2_NO_UTF_CHECK,
                         match.get(), nullptr);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      rc = pcre2_match(pattern_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at,
                       PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, match.get(), nullptr);
    }
    PCRE2_SIZE start = text.size();
    PCRE2_SIZE end = text.size();
    if (rc > 0) {
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
      start = ovector[0];
      end = ovector[1];
    }
    // The pattern's last alternative takes any white space and the others every other character, so nothing
    // is ever left between matches; should a match fail or come back empty, the rest is merged as one piece
    // rather than lost.
    if (end <= start) {
      start = at;
      end = text.size();
    } else if (start > at) {
      merge_piece(text.substr(at, start - at), sink);
    }
    merge_piece(text.substr(start, end - start), sink);
    if (sink.done()) return;
    at = end;
  }
}

template <class Sink>
void Cl100kEncoder::encode_into(std::string_view text, Sink& sink) const {
  while (!text.empty()) {
    std::size_t first = text.size();
    const SpecialToken* special = nullptr;
    for (const auto& candidate : kSpecialTokens) {
      std::size_t found = text.substr(0, first).find(candidate.text);
      if (found != std::string_view::npos && found < first) {
        first = found;
        special = &candidate;
      }
    }
    encode_ordinary(text.substr(0, first), sink);
    if (!special || sink.done()) return;
    sink(special->id);
    text.remove_prefix(first + special->text.size());
  }
}

template <class Sink>
void Cl100kEncoder::encode_valid(std::string_view text, Sink& sink) const {
  if (encoding::is_valid_utf8(text)) {
    encode_into(text, sink);
  } else {
    std::string valid = valid_utf8(text);
    encode_into(std::string_view(valid), sink);
  }
}

std::vector<std::uint32_t> Cl100kEncoder::encode(std::string_view text) const {
  std::vector<std::uint32_t> ids;
  IdSink sink{ids};
  encode_valid(text, sink);
  return ids;
}

std::size_t Cl100kEncoder::count(std::string_view text) const {
  CountSink sink{std::numeric_limits<std::size_t>::max()};
  encode_valid(text, sink);
  return sink.total;
}

bool Cl100kEncoder::count_reaches(std::string_view text, std::size_t limit) const {
  CountSink sink{limit};
  encode_valid(text, sink);
  return sink.total >= limit;
}

}  // namespace kalvenor::knowledge_base
