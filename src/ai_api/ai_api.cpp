#include "ai_api/ai_api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "commercial/store_secrets.hpp"
#include "platform/error_kinds.hpp"
#include "platform/http_client.hpp"
#include "platform/withheld_secrets.hpp"
#include "platform/json.hpp"

namespace kalvenor::ai_api {

namespace {

constexpr std::string_view kOpenAiBase = "https://api.openai.com/v1";
constexpr std::string_view kDeepSeekBase = "https://api.deepseek.com/v1";
constexpr std::string_view kChatService = "Chat API";

std::string_view trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return text.ends_with(s); });
}

Result<std::string> post_chat(const std::string& url, const std::string& model, const std::string& api_key,
                              const std::string& prompt, const CallLimits& limits) {
  const json body = {
      {"model", model}, {"messages", json::array({{{"role", "user"}, {"content", prompt}}})}, {"temperature", 0.7}};
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("Content-Type", "application/json");
  if (const auto key = trim_blanks(api_key); !key.empty()) {
    request.headers.emplace_back("Authorization", fmt::format("Bearer {}", key));
  }
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  request.connect_timeout = limits.connect;
  request.total_timeout = limits.total;

  // A key the page was shown only as the core's marker is the stored one, for the record's own address alone.
  const auto filled = commercial::fill_request_secrets(request);
  if (!filled) return std::unexpected(filled.error());
  // What was put in never comes back to the caller in an error quoting the answer (which services write), nor, when
  // long enough to be withheld, in the answer. The call's path and body are the client's own, so a key too short to
  // withhold is left in an answer that succeeded: only a service that repeats its key there would hand it on.
  const http::WithheldSecrets withheld(filled->put_in);
  auto answer = http::perform(request);
  commercial::wipe_request_secrets(request);
  if (!answer) return fail(http::service_unsent(kChatService, answer.error().reason));
  if (answer->status < 200 || answer->status > 299) {
    withheld.withhold_answer(*answer);
    return fail(http::service_answered(kChatService, *answer));
  }
  if (!withheld.status_alone()) withheld.withhold(answer->body);
  const std::string text = http::decode_text(answer->body, answer->header("content-type").value_or(""));
  auto parsed = parse_json(text);
  if (!parsed) return fail(http::service_unreadable(kChatService, parsed.error()));
  const json& root = *parsed;
  if (!root.is_object()) return fail(error_kind("ai.noContent"));
  const auto choices = root.find("choices");
  if (choices == root.end() || !choices->is_array() || choices->empty()) return fail(error_kind("ai.noContent"));
  const json& first = choices->front();
  if (!first.is_object()) return fail(error_kind("ai.noContent"));
  const auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return fail(error_kind("ai.noContent"));
  const auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return fail(error_kind("ai.noContent"));
  return content->get<std::string>();
}

}  // namespace

std::string get_chat_completions_url(std::string_view base_url, std::string_view /*provider*/) {
  std::string url(trim_blanks(base_url));
  if (!url.empty() && !url.starts_with("http://") && !url.starts_with("https://")) url = "http://" + url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  const std::string folded = lower(url);
  if (ends_with_any(folded, {"/chat/completions", "/completions", "/generate"}) || folded.ends_with("/api/chat")) {
    return url;
  }
  return folded.ends_with("/v1") ? url + "/chat/completions" : url + "/v1/chat/completions";
}

Result<std::string> call_custom_api(const std::optional<std::string>& base_url, const std::string& model,
                                    const std::string& api_key, const std::string& prompt, std::string_view provider,
                                    const CallLimits& limits) {
  if (!base_url) return fail(error_kind("ai.baseUrlNeeded"));
  if (trim_blanks(*base_url).empty()) return fail(error_kind("ai.baseUrlEmpty"));
  return post_chat(get_chat_completions_url(*base_url, provider), model, api_key, prompt, limits);
}

Result<std::string> call_ai_api(const AiApiRequest& request, const CallLimits& limits) {
  if (request.provider == "openai" || request.provider == "deepseek") {
    const std::string base =
        request.base_url ? *request.base_url : std::string(request.provider == "openai" ? kOpenAiBase : kDeepSeekBase);
    return post_chat(get_chat_completions_url(base, request.provider), request.model, request.api_key, request.prompt,
                     limits);
  }
  if (request.provider == "custom" || request.provider == "ollama" || request.provider == "vllm") {
    return call_custom_api(request.base_url, request.model, request.api_key, request.prompt, request.provider, limits);
  }
  return fail(error_kind("ai.unknownProvider"), {{"provider", request.provider}});
}

}  // namespace kalvenor::ai_api
