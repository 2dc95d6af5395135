#include "platform/uuid.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/crypto.hpp"

namespace kalvenor {

namespace {

// Identifiers come in bursts (an import makes two per object), so the random source is asked once per 256 of
// them: each draw costs a lock and a process-id check inside the library. A forked child drops what its parent
// drew, so the two never hand out the same identifier.
constexpr std::size_t kIdsPerDraw = 256;
std::atomic<unsigned> fork_generation{0};

struct Reserve {
  std::array<std::uint8_t, 16 * kIdsPerDraw> bytes{};
  std::size_t used = 16 * kIdsPerDraw;
  unsigned generation = 0;
};

const std::uint8_t* next_sixteen() {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, [] { ++fork_generation; }); });
  thread_local Reserve reserve;
  const unsigned generation = fork_generation.load();
  if (reserve.used == reserve.bytes.size() || reserve.generation != generation) {
    const auto drawn = crypto::random_bytes(reserve.bytes.size());
    std::memcpy(reserve.bytes.data(), drawn.data(), reserve.bytes.size());
    reserve.used = 0;
    reserve.generation = generation;
  }
  const std::uint8_t* out = reserve.bytes.data() + reserve.used;
  reserve.used += 16;
  return out;
}

}  // namespace

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), next_sixteen(), b.size());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[b[i] >> 4];
    text += kHex[b[i] & 0x0F];
  }
  return text;
}

}  // namespace kalvenor
