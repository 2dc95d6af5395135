// A seeded mutator for the peer-input fuzz rounds: each round takes one recorded answer and changes it a few
// times (bit flips, boundary bytes, inserted, removed, repeated or spliced ranges, truncation), so that most
// rounds stay close enough to a real answer to reach deep into the decoder. The same seed gives the same
// rounds, so a failure names a round that can be run again.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace kalvenor::test {

using ByteString = std::vector<std::uint8_t>;

class ByteMutator {
 public:
  ByteMutator(std::uint64_t seed, std::size_t max_size) : rng_(seed), max_size_(max_size) {}

  ByteString mutate(const std::vector<ByteString>& corpus) {
    ByteString bytes = corpus[below(corpus.size())];
    const std::size_t changes = 1 + below(4);
    for (std::size_t i = 0; i < changes; ++i) change(bytes, corpus);
    if (bytes.size() > max_size_) bytes.resize(max_size_);
    return bytes;
  }

 private:
  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::uint8_t any_byte() { return static_cast<std::uint8_t>(below(256)); }

  void change(ByteString& bytes, const std::vector<ByteString>& corpus) {
    // Values at the edges of what length, tag and character decoders tell apart.
    static constexpr std::array<std::uint8_t, 16> kBoundary = {0x00, 0x01, 0x02, 0x04, 0x06, 0x1B, 0x30, 0x7F,
                                                               0x80, 0x81, 0x82, 0x84, 0xC0, 0xF0, 0xFE, 0xFF};
    const std::size_t at = below(bytes.size() + 1);
    switch (below(8)) {
      case 0:
        if (!bytes.empty()) bytes[below(bytes.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:
        if (!bytes.empty()) bytes[below(bytes.size())] = kBoundary[below(kBoundary.size())];
        break;
      case 2: {
        const std::size_t count = 1 + below(8);
        ByteString inserted(count);
        for (auto& byte : inserted) byte = any_byte();
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());
        break;
      }
      case 3: {
        const std::size_t count = std::min(bytes.size() - std::min(at, bytes.size()), 1 + below(16));
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at + count));
        break;
      }
      case 4: {
        if (bytes.empty()) break;
        const std::size_t from = below(bytes.size());
        const std::size_t count = 1 + below(std::min<std::size_t>(bytes.size() - from, 64));
        const ByteString copy(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                              bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), copy.begin(), copy.end());
        break;
      }
      case 5:
        bytes.resize(at);
        break;
      case 6: {
        const ByteString& other = corpus[below(corpus.size())];
        const std::size_t from = below(other.size() + 1);
        bytes.resize(at);
        bytes.insert(bytes.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      default:
        // A long-form length: 0x82 and two random bytes.
        if (bytes.size() >= 3) {
          const std::size_t where = below(bytes.size() - 2);
          bytes[where] = 0x82;
          bytes[where + 1] = any_byte();
          bytes[where + 2] = any_byte();
        }
        break;
    }
  }

  std::mt19937_64 rng_;
  std::size_t max_size_;
};

}  // namespace kalvenor::test
