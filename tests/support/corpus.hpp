#pragma once
// The real-output corpus (what devices and NetBox servers sent) lives in the shared folder beside the repository and
// is never copied in. A clone without it skips the tests that read it, and the skip report at the end of
// `make test` names them; under CI (CI set) a missing corpus fails them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#define KALVENOR_REQUIRE_CORPUS(dir)                                                             \
  do {                                                                                           \
    if (!std::filesystem::is_directory(dir)) {                                                   \
      if (std::getenv("CI") != nullptr) GTEST_FAIL() << "real-output corpus missing: " << (dir); \
      GTEST_SKIP() << "real-output corpus missing: " << (dir);                                   \
    }                                                                                            \
  } while (false)
