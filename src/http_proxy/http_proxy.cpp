#include "http_proxy/http_proxy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>

#include "commercial/store_secrets.hpp"
#include "platform/kinded_lines.hpp"
#include "platform/crypto.hpp"
#include "platform/error_kinds.hpp"
#include "platform/http_client.hpp"
#include "platform/record_reader.hpp"
#include "platform/secret_members.hpp"
#include "platform/withheld_secrets.hpp"

namespace kalvenor::http_proxy {

namespace {

constexpr std::uint64_t kDefaultTimeoutMs = 30'000;
constexpr std::uint64_t kMinimumTimeoutMs = 1'000;
// Far beyond any model answer; keeps the client's millisecond arithmetic in range.
constexpr std::uint64_t kLongestTimeoutMs = std::uint64_t{24} * 3600 * 1000;

bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b <= 0x7E) || b == '\t';
  });
}

std::string to_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

}  // namespace

void from_json(const json& j, HttpRequest& request) {
  RecordReader read(j, NamedFieldsRecord{5, "struct HttpRequest", "struct HttpRequest with 5 elements"});
  HttpRequest out;
  out.url = read.text("url");
  out.method = read.text("method");
  out.headers = read.optional_text_map("headers", "header");
  out.body = read.optional_text("body");
  out.timeout_ms = read.optional_seconds("timeout_ms");
  read.finish();
  request = std::move(out);
}

void to_json(json& j, const HttpResponse& response) {
  j = json::object();
  j["status"] = response.status;
  j["status_text"] = response.status_text;
  j["headers"] = response.headers;
  j["body"] = response.body;
  j["success"] = response.success;
}

Result<HttpResponse> execute_http_request(const HttpRequest& request) {
  std::string method = request.method;
  std::transform(method.begin(), method.end(), method.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE" && method != "PATCH") {
    return fail(error_kind("proxy.badMethod"), {{"method", request.method}});
  }

  http::Request out;
  out.method = method;
  out.url = request.url;
  const std::uint64_t timeout =
      request.timeout_ms ? std::clamp(*request.timeout_ms, kMinimumTimeoutMs, kLongestTimeoutMs) : kDefaultTimeoutMs;
  out.total_timeout = std::chrono::milliseconds(timeout);
  out.connect_timeout = std::chrono::milliseconds(15'000);
  out.lookup_family = net::LookupFamily::PageRelay;
  bool has_agent = false, has_accept = false;
  if (request.headers) {
    for (const auto& [name, value] : *request.headers) {
      has_agent = has_agent || http::equals_ignore_case(name, "user-agent");
      has_accept = has_accept || http::equals_ignore_case(name, "accept");
      out.headers.emplace_back(name, value);
    }
  }
  if (!has_agent) out.headers.emplace_back("User-Agent", "Kalvenor/1.0");
  if (!has_accept) out.headers.emplace_back("Accept", "*/*");
  out.body = request.body;
  // A secret the page was shown only as the marker goes in here, from the stored record it belongs to.
  const auto filled = commercial::fill_request_secrets(out);
  if (!filled) return std::unexpected(filled.error());
  // A model key put in, so that a receiver repeating the request (an echo, an error quoting it) hands the caller
  // none of it back: the answer has each written as the marker again. A webhook's answer is not handed back at all
  // (below); nor an error answer to a request that put in a key too short to withhold.
  const http::WithheldSecrets withheld(filled->put_in);
  auto answer = http::perform(out);
  commercial::wipe_request_secrets(out);
  if (!answer) {
    const bool sending = answer.error().stage == http::Stage::Send;
    return fail(error_with_cause(sending ? error_kind("proxy.sendFailed") : error_kind("proxy.readFailed"), {},
                                 "reason", answer.error().reason));
  }
  HttpResponse response;
  response.status = answer->status;
  response.status_text = http::status_line(answer->status);
  response.success = answer->status >= 200 && answer->status <= 299;
  // A webhook sent with its stored secrets hands back its status alone. Its receiver may repeat what it got, and
  // where the caller wrote the rest of the request (any text around a secret, any header value), a secret could be
  // read off or guessed from where the answer differs; no marker rewrite hides that. A key too short to withhold is
  // a local server's word ("ollama", "EMPTY"): its errors (which services write quoting the request) go back as
  // their status alone, a successful answer as it is, as the core's own chat client reads them.
  if (filled->webhook || (withheld.status_alone() && !response.success)) {
    for (auto& [name, value] : answer->headers) crypto::secure_zero(value);
    crypto::secure_zero(answer->body);
    return response;
  }
  const bool withhold = !withheld.status_alone();
  for (const auto& [name, value] : answer->headers) {
    if (!is_visible_ascii(value)) continue;
    std::string shown = value;
    if (withhold) withheld.withhold(shown);
    response.headers[to_lower(name)] = std::move(shown);
  }
  response.body = http::decode_text(answer->body, answer->header("content-type").value_or(""));
  if (withhold) withheld.withhold(response.body);
  return response;
}

}  // namespace kalvenor::http_proxy
