// A program that links the platform library and never calls the wiping allocator itself: OpenSSL's memory goes
// through the wiping allocator all the same, which its pre-initialiser installs only where the linker kept it.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

namespace {

TEST(OpenSslAllocatorLink, EveryProgramOfTheCoreHasOpenSslWipeWhatItReleases) {
  CRYPTO_malloc_fn take = nullptr;
  CRYPTO_realloc_fn resize = nullptr;
  CRYPTO_free_fn give_back = nullptr;
  CRYPTO_get_mem_functions(&take, &resize, &give_back);
  // OpenSSL's own functions are its defaults: anything else is what the platform library installed.
  EXPECT_NE(take, &CRYPTO_malloc);
  EXPECT_NE(resize, &CRYPTO_realloc);
  EXPECT_NE(give_back, &CRYPTO_free);
}

}  // namespace
