// The HTTP relay: one request made by the core on the interface's behalf (the web view's own requests are held
// by its cross-origin rules). Every status the server sends is a normal answer; only failures to send or read
// the request are errors.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace kalvenor::http_proxy {

struct HttpRequest {
  std::string url;
  std::string method;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<std::uint64_t> timeout_ms;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string status_text;
  std::map<std::string, std::string> headers;  // lower-case name -> value
  std::string body;
  bool success = false;
};

void from_json(const json& j, HttpRequest& request);
void to_json(json& j, const HttpResponse& response);

// Runs on the calling thread; the command puts it on the blocking pool.
Result<HttpResponse> execute_http_request(const HttpRequest& request);

}  // namespace kalvenor::http_proxy
