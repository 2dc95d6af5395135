#include "http_proxy/http_proxy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>

#include "platform/http_client.hpp"
#include "platform/named_fields.hpp"

namespace kalvenor::http_proxy {

namespace {

constexpr std::array<const char*, 5> kRequestKeys = {"url", "method", "headers", "body", "timeout_ms"};
constexpr std::uint64_t kDefaultTimeoutMs = 30'000;
constexpr std::uint64_t kMinimumTimeoutMs = 1'000;
// Far beyond any model answer; keeps the client's millisecond arithmetic in range.
constexpr std::uint64_t kLongestTimeoutMs = std::uint64_t{24} * 3600 * 1000;

using RequestFields = NamedFields<kRequestKeys.size()>;
[[noreturn]] void reject(std::string message) { RequestFields::refuse(std::move(message)); }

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
  const RequestFields values(j, kRequestKeys, "struct HttpRequest",
                            fmt::format("struct HttpRequest with {} elements", kRequestKeys.size()));
  HttpRequest out;
  out.url = values.text(0, RequestFields::Null::IsWrongType);
  out.method = values.text(1, RequestFields::Null::IsWrongType);
  if (const json* headers = values[2]; headers && !headers->is_null()) {
    if (!headers->is_object()) reject(fmt::format("invalid type: {}, expected a map for `headers`", headers->type_name()));
    std::map<std::string, std::string> map;
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) reject(fmt::format("invalid type: {}, expected a string for header `{}`", value.type_name(), name));
      map[name] = value.get<std::string>();
    }
    out.headers = std::move(map);
  }
  out.body = values.optional_text(3);
  if (const json* timeout = values[4]; timeout && !timeout->is_null()) {
    if (timeout->is_number_unsigned() || (timeout->is_number_integer() && timeout->get<std::int64_t>() >= 0)) {
      out.timeout_ms = timeout->get<std::uint64_t>();
    } else if (timeout->is_number_integer()) {
      reject(fmt::format("invalid value: integer `{}`, expected u64", timeout->dump()));
    } else {
      reject(fmt::format("invalid type: {}, expected u64", timeout->type_name()));
    }
  }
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
    return fail(fmt::format("Unsupported HTTP method: {}", request.method));
  }

  http::Request out;
  out.method = method;
  out.url = request.url;
  const std::uint64_t timeout =
      request.timeout_ms ? std::clamp(*request.timeout_ms, kMinimumTimeoutMs, kLongestTimeoutMs) : kDefaultTimeoutMs;
  out.total_timeout = std::chrono::milliseconds(timeout);
  out.connect_timeout = std::chrono::milliseconds(15'000);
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

  auto answer = http::perform(out);
  if (!answer) {
    const bool sending = answer.error().stage == http::Stage::Send;
    return fail(fmt::format("{}: {}", sending ? "Failed to send HTTP request" : "Failed to read response body",
                            answer.error().description));
  }
  HttpResponse response;
  response.status = answer->status;
  response.status_text = http::status_line(answer->status);
  response.success = answer->status >= 200 && answer->status <= 299;
  for (const auto& [name, value] : answer->headers) {
    if (is_visible_ascii(value)) response.headers[to_lower(name)] = value;
  }
  response.body = http::decode_text(answer->body, answer->header("content-type").value_or(""));
  return response;
}

}  // namespace kalvenor::http_proxy
