#include "http_proxy/commands.hpp"

#include "commercial/store_secrets.hpp"
#include "device_access/device_command.hpp"
#include "http_proxy/http_proxy.hpp"
#include "platform/crypto.hpp"

namespace kalvenor::http_proxy {

namespace {

// The request waits on the blocking pool's HTTP share, so a flood of slow providers leaves device work alone.
Result<HttpResponse> proxy_http_request(HttpRequest request) {
  return device_access::await_blocking_job(BlockingFamily::Http, [request = std::move(request)]() mutable {
    // A secret the page was shown only as the marker goes in here, from the stored record it belongs to.
    auto headers = request.headers.value_or(std::map<std::string, std::string>());
    if (auto filled = commercial::fill_relay_secrets(request.url, headers); !filled) {
      return Result<HttpResponse>(std::unexpected(filled.error()));
    }
    if (request.headers) request.headers = std::move(headers);
    auto answer = execute_http_request(request);
    crypto::secure_zero(request.url);
    if (request.headers) {
      for (auto& [name, value] : *request.headers) crypto::secure_zero(value);
    }
    return answer;
  });
}

}  // namespace

void register_http_proxy_commands(CommandTable& table) {
  table.async("proxy_http_request", {"request"}, proxy_http_request);
}

}  // namespace kalvenor::http_proxy
