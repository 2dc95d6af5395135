#include "platform/curl_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

namespace kalvenor::curl {

namespace {

struct Loaded {
  Library library{};
  std::string failure;
};

template <typename Function>
bool bind(void* handle, const char* name, Function& slot, std::string& failure) {
  slot = reinterpret_cast<Function>(::dlsym(handle, name));
  if (!slot) failure = fmt::format("libcurl lacks {}", name);
  return slot != nullptr;
}

Loaded load() {
  Loaded loaded;
  // The soname the program was built against, found the way the dynamic linker would have found it; never unloaded.
  void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = ::dlerror();
    loaded.failure = fmt::format("libcurl could not be loaded: {}", reason ? reason : "unknown reason");
    return loaded;
  }
  Library& l = loaded.library;
  std::string& f = loaded.failure;
  const bool complete =
      bind(handle, "curl_easy_init", l.easy_init, f) && bind(handle, "curl_easy_setopt", l.easy_setopt, f) &&
      bind(handle, "curl_easy_perform", l.easy_perform, f) && bind(handle, "curl_easy_getinfo", l.easy_getinfo, f) &&
      bind(handle, "curl_easy_cleanup", l.easy_cleanup, f) && bind(handle, "curl_easy_strerror", l.easy_strerror, f) &&
      bind(handle, "curl_slist_append", l.slist_append, f) &&
      bind(handle, "curl_slist_free_all", l.slist_free_all, f) && bind(handle, "curl_url", l.url, f) &&
      bind(handle, "curl_url_cleanup", l.url_cleanup, f) && bind(handle, "curl_url_set", l.url_set, f) &&
      bind(handle, "curl_url_get", l.url_get, f) && bind(handle, "curl_free", l.free, f);
  decltype(&curl_global_init) global_init = nullptr;
  if (!complete || !bind(handle, "curl_global_init", global_init, f)) return loaded;
  if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    loaded.failure = fmt::format("libcurl could not be initialised: {}", l.easy_strerror(code));
  }
  return loaded;
}

}  // namespace

const Library* library(std::string& why) {
  static const Loaded loaded = load();
  if (!loaded.failure.empty()) {
    why = loaded.failure;
    return nullptr;
  }
  return &loaded.library;
}

}  // namespace kalvenor::curl
