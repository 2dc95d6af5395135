#include "platform/curl_library.hpp"

#include <dlfcn.h>
#include <errno.h>
#include <fmt/format.h>

#include "platform/error_kinds.hpp"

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

std::string target_text(std::string_view scheme, std::string_view host, std::uint16_t port) {
  const bool bare_v6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  return fmt::format("{}://{}{}{}:{}", scheme, bare_v6 ? "[" : "", host, bare_v6 ? "]" : "", port);
}

Error failure(CURLcode code, std::string_view target, long os_errno) {
  const auto kind = [&]() -> const ErrorKind& {
    switch (code) {
      case CURLE_COULDNT_RESOLVE_HOST:
        return error_kind("curl.cannotResolve");
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_PROXY:
        return error_kind("curl.proxyFailed");
      case CURLE_COULDNT_CONNECT:
        return os_errno == ECONNREFUSED ? error_kind("curl.refused") : error_kind("curl.cannotConnect");
      case CURLE_OPERATION_TIMEDOUT:
        return error_kind("curl.timedOut");
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_ENGINE_NOTFOUND:
      case CURLE_SSL_ENGINE_SETFAILED:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_ENGINE_INITFAILED:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_SHUTDOWN_FAILED:
      case CURLE_SSL_CRL_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_CLIENTCERT:
      case CURLE_USE_SSL_FAILED:
        return error_kind("curl.tlsFailed");
      case CURLE_PEER_FAILED_VERIFICATION:
        return error_kind("curl.certificateRefused");
      case CURLE_LOGIN_DENIED:
        return error_kind("curl.loginDenied");
      case CURLE_SEND_ERROR:
        return error_kind("curl.sendFailed");
      case CURLE_RECV_ERROR:
        return error_kind("curl.receiveFailed");
      case CURLE_GOT_NOTHING:
        return error_kind("curl.emptyReply");
      case CURLE_TOO_MANY_REDIRECTS:
        return error_kind("curl.tooManyRedirects");
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
        return error_kind("curl.badUrl");
      case CURLE_OUT_OF_MEMORY:
        return error_kind("curl.outOfMemory");
      default:
        return error_kind("curl.failed");
    }
  }();
  return make_error(kind, {{"code", std::to_string(static_cast<int>(code))}, {"target", std::string(target)}});
}

Error unavailable() { return make_error(error_kind("curl.unavailable"), {}); }

}  // namespace kalvenor::curl
