#include "http_proxy/commands.hpp"

#include "http_proxy/http_proxy.hpp"
#include "device_access/device_command.hpp"

namespace kalvenor::http_proxy {

namespace {

// The request waits on the blocking pool's HTTP share, so a flood of slow providers leaves device work alone.
Result<HttpResponse> proxy_http_request(HttpRequest request) {
  return device_access::await_blocking_job(BlockingFamily::Http,
                                           [request = std::move(request)] { return execute_http_request(request); });
}

}  // namespace

void register_http_proxy_commands(CommandTable& table) {
  table.async("proxy_http_request", {"request"}, proxy_http_request);
}

}  // namespace kalvenor::http_proxy
