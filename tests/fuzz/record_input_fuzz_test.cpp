// Seeded fuzz rounds over the readers of documents and of source-server records, and the inputs that once broke
// them, kept as files under corpus/{check}/. KALVENOR_FUZZ_ROUNDS raises the number of rounds when hunting (in a
// sanitizer build); `make test` runs a bounded number.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/record_input_checks.hpp"
#include "support/byte_mutator.hpp"

namespace kalvenor::fuzz {
namespace {

constexpr std::size_t kLargestInput = 4096;

std::size_t rounds(std::size_t fallback) {
  if (const char* text = std::getenv("KALVENOR_FUZZ_ROUNDS")) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end != text && *end == '\0' && value > 0) return static_cast<std::size_t>(value);
  }
  return fallback;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto byte : bytes) out += fmt::format("{:02x}", byte);
  return out;
}

struct Target {
  const char* name;  // also the corpus folder of its kept inputs
  Check check;
  std::vector<Bytes> seeds;
  std::uint64_t seed;
  std::size_t rounds;  // each merge round is a transaction on a real database: fewer of them
};

std::vector<Target> targets() {
  return {
      {"office_document", check_office_document, office_document_seeds(), 0x5EED0101, 3000},
      {"netbox_records", check_netbox_records, netbox_records_seeds(), 0x5EED0102, 10000},
      {"ipam_source_records", check_ipam_source_records, ipam_source_records_seeds(), 0x5EED0103, 1500},
  };
}

TEST(RecordInputFuzz, MutatedRecordsKeepEveryRule) {
  for (const auto& target : targets()) {
    SCOPED_TRACE(target.name);
    for (const auto& seed : target.seeds) ASSERT_EQ(target.check(seed), std::nullopt) << hex(seed);
    test::ByteMutator mutator(target.seed, kLargestInput);
    const std::size_t count = rounds(target.rounds);
    for (std::size_t round = 0; round < count; ++round) {
      const Bytes input = mutator.mutate(target.seeds);
      const auto fault = target.check(input);
      ASSERT_EQ(fault, std::nullopt) << "round " << round << ", input " << hex(input);
    }
  }
}

// Every input that once broke a rule, one file each, still keeps every rule.
TEST(RecordInputFuzz, KeptInputsThatOnceFailedKeepEveryRule) {
  namespace fs = std::filesystem;
  for (const auto& target : targets()) {
    const fs::path folder = fs::path(KALVENOR_FUZZ_CORPUS) / target.name;
    if (!fs::is_directory(folder)) continue;  // none kept for this reader yet
    for (const auto& entry : fs::directory_iterator(folder)) {
      std::ifstream in(entry.path(), std::ios::binary);
      const Bytes input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      EXPECT_EQ(target.check(input), std::nullopt) << entry.path();
    }
  }
}

}  // namespace
}  // namespace kalvenor::fuzz
