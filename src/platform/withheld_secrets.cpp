#include "platform/withheld_secrets.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/secret_members.hpp"

namespace kalvenor::http {

namespace {

// A model key at least this long is a key no honest answer holds by chance, and is withheld from the answer wherever
// it is written. A shorter one (local servers take words such as "none", "EMPTY" or "ollama" for a key) cannot be
// told from an answer's own words, nor looked for without confirming a guess: its answer is not handed on.
constexpr std::size_t kShortestWithheld = 16;

}  // namespace

// Where a receiver repeats a model key in its answer, however it wrote it: as it is, inside a JSON string (escaped,
// "\/", "\u0041"), percent-encoded, as HTML character references, as hex (either case, from any character), or
// inside base64 of a longer text (standard or URL-safe, at each of the three alignments: the characters made of the
// key's bits alone; the one or two at each end that share bits with the text around stay). One decoding of an
// encoding within another (base64 in a JSON string, percent-encoding in hex) is read: the JSON and percent readings
// also look for the base64 spellings. Each reading of the answer is one pass through one automaton holding every
// spelling of every key, so the whole takes time linear in the answer.
struct WithheldSecrets::Finder {
 public:
  explicit Finder(const std::vector<std::string_view>& secrets) {
    nodes_.emplace_back();
    for (const auto secret : secrets) {
      add(secret, true);
      for (const bool url_safe : {false, true}) {
        for (std::size_t offset = 0; offset < 3; ++offset) {
          std::string core = base64_core(secret, offset, url_safe);
          add(core, false);
          crypto::secure_zero(core);
        }
      }
    }
    link();
  }
  // The edges spell the keys.
  ~Finder() {
    for (auto& node : nodes_) crypto::secure_zero(node.next.data(), node.next.size() * sizeof(node.next.front()));
  }
  Finder(const Finder&) = delete;
  Finder& operator=(const Finder&) = delete;

  // The stretches [begin, end) of `text` that write a key, overlapping ones joined, in order.
  std::vector<std::pair<std::size_t, std::size_t>> find(std::string_view text) const {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    if (longest_ == 0) return found;
    for (const Reading reading : {Reading::AsIs, Reading::Json, Reading::Percent, Reading::Html}) {
      read(text, reading, 0, found);
    }
    read(text, Reading::Hex, 0, found);
    read(text, Reading::Hex, 1, found);
    std::sort(found.begin(), found.end());
    std::vector<std::pair<std::size_t, std::size_t>> joined;
    for (const auto& span : found) {
      if (!joined.empty() && span.first < joined.back().second) {
        joined.back().second = std::max(joined.back().second, span.second);
      } else {
        joined.push_back(span);
      }
    }
    return joined;
  }

 private:
  enum class Reading { AsIs, Json, Percent, Html, Hex };
  struct Node {
    std::vector<std::pair<unsigned char, std::uint32_t>> next;
    std::uint32_t fail = 0;
    std::uint32_t longest = 0;      // the longest spelling ending here, any reading
    std::uint32_t longest_raw = 0;  // the longest ending here that is the key itself (what hex reads)
  };

  static std::string base64_core(std::string_view secret, std::size_t offset, bool url_safe) {
    static constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const char* alphabet = url_safe ? kUrlSafe : kStandard;
    const std::size_t bits = 8 * (offset + secret.size());
    const std::size_t first = (8 * offset + 5) / 6;  // the first character made of the key's bits alone
    const std::size_t end = bits / 6;                // past the last
    std::string core;
    core.reserve(end > first ? end - first : 0);
    const auto bit = [&](std::size_t at) {
      if (at < 8 * offset) return 0;
      const auto byte = static_cast<unsigned char>(secret[(at - 8 * offset) / 8]);
      return (byte >> (7 - (at % 8))) & 1;
    };
    for (std::size_t c = first; c < end; ++c) {
      int value = 0;
      for (std::size_t b = 0; b < 6; ++b) value = (value << 1) | bit(6 * c + b);
      core += alphabet[value];
    }
    return core;
  }

  void add(std::string_view spelling, bool raw) {
    if (spelling.empty()) return;
    std::uint32_t at = 0;
    for (const char c : spelling) {
      const auto byte = static_cast<unsigned char>(c);
      auto& next = nodes_[at].next;
      auto found = std::find_if(next.begin(), next.end(), [&](const auto& edge) { return edge.first == byte; });
      if (found != next.end()) {
        at = found->second;
        continue;
      }
      const auto made = static_cast<std::uint32_t>(nodes_.size());
      nodes_[at].next.emplace_back(byte, made);
      nodes_.emplace_back();
      at = made;
    }
    const auto length = static_cast<std::uint32_t>(spelling.size());
    nodes_[at].longest = std::max(nodes_[at].longest, length);
    if (raw) nodes_[at].longest_raw = std::max(nodes_[at].longest_raw, length);
    longest_ = std::max<std::size_t>(longest_, length);
  }

  std::uint32_t child(std::uint32_t at, unsigned char byte) const {
    for (const auto& [edge, to] : nodes_[at].next) {
      if (edge == byte) return to;
    }
    return kNone;
  }

  std::uint32_t step(std::uint32_t at, unsigned char byte) const {
    while (true) {
      if (const auto to = child(at, byte); to != kNone) return to;
      if (at == 0) return 0;
      at = nodes_[at].fail;
    }
  }

  // Failure links, breadth first; what ends at a node's failure ends at the node too.
  void link() {
    std::vector<std::uint32_t> queue;
    for (const auto& [edge, to] : nodes_[0].next) queue.push_back(to);
    for (std::size_t i = 0; i < queue.size(); ++i) {
      const std::uint32_t at = queue[i];
      for (const auto& [edge, to] : nodes_[at].next) {
        const std::uint32_t fail = at == 0 ? 0 : step(nodes_[at].fail, edge);
        nodes_[to].fail = fail == to ? 0 : fail;
        nodes_[to].longest = std::max(nodes_[to].longest, nodes_[nodes_[to].fail].longest);
        nodes_[to].longest_raw = std::max(nodes_[to].longest_raw, nodes_[nodes_[to].fail].longest_raw);
        queue.push_back(to);
      }
    }
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A character's number written in `digits` hex (or decimal) digits at `text[at]`, and where it ends; none when
  // it is not one.
  static std::optional<std::pair<std::uint32_t, std::size_t>> number_at(std::string_view text, std::size_t at, int base,
                                                                        std::size_t most) {
    std::uint32_t value = 0;
    std::size_t end = at;
    while (end < text.size() && end - at < most) {
      const int digit =
          base == 16 ? hex_value(text[end]) : (text[end] >= '0' && text[end] <= '9' ? text[end] - '0' : -1);
      if (digit < 0) break;
      value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit);
      ++end;
    }
    if (end == at || value > 0x10FFFF) return std::nullopt;
    return std::pair{value, end};
  }

  static std::size_t utf8(std::uint32_t code, unsigned char* out) {
    if (code < 0x80) {
      out[0] = static_cast<unsigned char>(code);
      return 1;
    }
    if (code < 0x800) {
      out[0] = static_cast<unsigned char>(0xC0 | (code >> 6));
      out[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
      return 2;
    }
    if (code < 0x10000) {
      out[0] = static_cast<unsigned char>(0xE0 | (code >> 12));
      out[1] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
      out[2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
      return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (code >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (code & 0x3F));
    return 4;
  }

  // The bytes the unit at `text[at]` stands for in `reading`, and where the unit ends.
  static std::size_t decode(std::string_view text, std::size_t at, Reading reading, unsigned char* out,
                            std::size_t& end) {
    end = at + 1;
    out[0] = static_cast<unsigned char>(text[at]);
    const char c = text[at];
    if (reading == Reading::Json && c == '\\' && at + 1 < text.size()) {
      static constexpr std::string_view kShort = "\"\\/bfnrt", kMeant = "\"\\/\b\f\n\r\t";
      if (const auto i = kShort.find(text[at + 1]); i != std::string_view::npos) {
        out[0] = static_cast<unsigned char>(kMeant[i]);
        end = at + 2;
        return 1;
      }
      if (text[at + 1] == 'u') {
        const auto unit = number_at(text, at + 2, 16, 4);
        if (!unit || unit->second != at + 6) return 1;
        std::uint32_t code = unit->first;
        end = at + 6;
        if (code >= 0xD800 && code < 0xDC00 && text.substr(end, 2) == "\\u") {
          const auto low = number_at(text, end + 2, 16, 4);
          if (low && low->second == end + 6 && low->first >= 0xDC00 && low->first < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low->first - 0xDC00);
            end += 6;
          }
        }
        return utf8(code, out);
      }
    } else if (reading == Reading::Percent && c == '%' && at + 2 < text.size()) {
      const int high = hex_value(text[at + 1]), low = hex_value(text[at + 2]);
      if (high >= 0 && low >= 0) {
        out[0] = static_cast<unsigned char>(high * 16 + low);
        end = at + 3;
      }
    } else if (reading == Reading::Html && c == '&') {
      static constexpr std::pair<std::string_view, char> kNamed[] = {
          {"&amp;", '&'},  {"&lt;", '<'},     {"&gt;", '>'},     {"&quot;", '"'},   {"&apos;", '\''}, {"&sol;", '/'},
          {"&plus;", '+'}, {"&equals;", '='}, {"&lowbar;", '_'}, {"&period;", '.'}, {"&colon;", ':'}};
      for (const auto& [name, meant] : kNamed) {
        if (text.substr(at, name.size()) == name) {
          out[0] = static_cast<unsigned char>(meant);
          end = at + name.size();
          return 1;
        }
      }
      if (text.substr(at, 2) == "&#") {
        const bool hex = at + 2 < text.size() && (text[at + 2] == 'x' || text[at + 2] == 'X');
        const std::size_t digits = at + (hex ? 3 : 2);
        const auto number = number_at(text, digits, hex ? 16 : 10, 8);
        if (number && number->second < text.size() && text[number->second] == ';') {
          end = number->second + 1;
          return utf8(number->first, out);
        }
      }
    }
    return 1;
  }

  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  // One reading of `text` through the automaton; `phase` places hex pairs at even or odd offsets.
  void read(std::string_view text, Reading reading, std::size_t phase,
            std::vector<std::pair<std::size_t, std::size_t>>& found) const {
    // Where the unit of each of the last `longest_` bytes read began in `text`.
    std::vector<std::size_t> began(longest_);
    std::size_t count = 0;
    std::uint32_t at = 0;
    const auto take = [&](unsigned char byte, std::size_t unit_at, std::size_t unit_end, bool raw_only) {
      began[count % longest_] = unit_at;
      ++count;
      at = step(at, byte);
      const std::uint32_t length = raw_only ? nodes_[at].longest_raw : nodes_[at].longest;
      if (length > 0) found.emplace_back(began[(count - length) % longest_], unit_end);
    };
    if (reading == Reading::Hex) {
      for (std::size_t i = phase; i + 1 < text.size(); i += 2) {
        const int high = hex_value(text[i]), low = hex_value(text[i + 1]);
        if (high < 0 || low < 0) {
          at = 0;
          continue;
        }
        take(static_cast<unsigned char>(high * 16 + low), i, i + 2, true);
      }
      return;
    }
    unsigned char bytes[4];
    for (std::size_t i = 0; i < text.size();) {
      std::size_t end = i + 1;
      const std::size_t n = reading == Reading::AsIs ? (bytes[0] = static_cast<unsigned char>(text[i]), 1)
                                                     : decode(text, i, reading, bytes, end);
      for (std::size_t k = 0; k < n; ++k) take(bytes[k], i, end, false);
      i = end;
    }
  }

  std::vector<Node> nodes_;
  std::size_t longest_ = 0;
};

WithheldSecrets::WithheldSecrets(const std::vector<crypto::SecretString>& put_in) {
  std::vector<std::string_view> secrets;
  for (const auto& secret : put_in) {
    if (!secret.empty()) secrets.push_back(secret.str());
  }
  // A key too short to be told from an honest answer's words cannot be withheld without telling the caller which
  // guess of it the answer held (a rewrite confirms a guess written in the request). Judged on the secrets as they
  // were sent, never on pieces read off the caller's text: where such a piece ends would tell the caller about the key.
  too_short_ = std::any_of(secrets.begin(), secrets.end(),
                           [](std::string_view secret) { return secret.size() < kShortestWithheld; });
  finder_ = new Finder(secrets);
}

WithheldSecrets::~WithheldSecrets() { delete finder_; }

void WithheldSecrets::withhold_answer(Response& answer) const {
  for (auto& [name, value] : answer.headers) {
    if (too_short_) {
      crypto::secure_zero(value);
      value.clear();
    } else {
      withhold(value);
    }
  }
  if (too_short_) {
    crypto::secure_zero(answer.body);
    answer.body.clear();
  } else {
    withhold(answer.body);
  }
}

void WithheldSecrets::withhold(std::string& text) const {
  const auto found = finder_->find(text);
  if (found.empty()) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (const auto& [begin, end] : found) {
    out.append(text, from, begin - from);
    out += secret_members::kStoredSecretMarker;
    from = end;
  }
  out.append(text, from, std::string::npos);
  crypto::secure_zero(text);
  text = std::move(out);
}

}  // namespace kalvenor::http
