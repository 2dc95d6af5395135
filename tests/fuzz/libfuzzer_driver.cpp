// libFuzzer entry point of one input check (peer input or records), chosen by KALVENOR_FUZZ_CHECK when the driver is
// built.
#include <cstdio>

#include "fuzz/record_input_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto fault = KALVENOR_FUZZ_CHECK(std::span<const std::uint8_t>(data, size))) {
    std::fprintf(stderr, "broken rule: %s\n", fault->c_str());
    __builtin_trap();
  }
  return 0;
}
