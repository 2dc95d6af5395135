#include "http_proxy/commands.hpp"

#include <fmt/format.h>

#include <exception>

#include "http_proxy/http_proxy.hpp"
#include "platform/runtime.hpp"

namespace kalvenor::http_proxy {

namespace {

// The request waits on the blocking pool's HTTP share, so a flood of slow providers leaves device work alone.
Result<HttpResponse> proxy_http_request(HttpRequest request) {
  auto future = Runtime::instance().run_blocking(BlockingFamily::Http,
                                                 [request = std::move(request)] { return execute_http_request(request); });
  try {
    return future.get();
  } catch (const std::exception& e) {
    return fail(fmt::format("Failed to send HTTP request: {}", e.what()));
  }
}

}  // namespace

void register_http_proxy_commands(CommandTable& table) {
  table.async("proxy_http_request", {"request"}, proxy_http_request);
}

}  // namespace kalvenor::http_proxy
