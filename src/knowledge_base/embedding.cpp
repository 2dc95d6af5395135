#include "knowledge_base/embedding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "knowledge_base/store.hpp"
#include "commercial/store_secrets.hpp"
#include "platform/http_client.hpp"
#include "platform/withheld_secrets.hpp"
#include "platform/text.hpp"
#include "platform/error_kinds.hpp"

namespace kalvenor::knowledge_base {

namespace {

constexpr std::string_view kModelRouterHost = "openrouter.ai";
constexpr std::array<std::string_view, 2> kAzureHosts = {"openai.azure.com", "cognitiveservices.azure.com"};
constexpr std::array<std::string_view, 2> kZhipuHosts = {"open.bigmodel.cn", "api.z.ai"};
constexpr std::string_view kBaiduHost = "aip.baidubce.com";
constexpr std::string_view kSiliconFlowHost = "siliconflow.cn";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, const std::array<std::string_view, 2>& parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view part) { return contains(text, part); });
}

// The part after "scheme://host": "/api" and "/v1" are path tests, and "https://api.x" must not pass for one.
std::string_view path_of(std::string_view url) {
  const auto scheme = url.find("://");
  const auto start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto slash = url.find('/', start);
  return slash == std::string_view::npos ? std::string_view() : url.substr(slash);
}

struct Services {
  bool router = false, azure = false, zhipu = false, baidu = false, silicon_flow = false, ollama = false;
};

Services services_of(const EmbeddingConfig& config, const EmbeddingEndpoint& endpoint) {
  const std::string_view base = endpoint.base_url;
  const std::string provider = config.provider.value_or("");
  Services s;
  s.router = contains(base, kModelRouterHost);
  s.azure = contains_any(base, kAzureHosts);
  s.zhipu = contains_any(base, kZhipuHosts);
  s.baidu = contains(base, kBaiduHost);
  s.silicon_flow = contains(base, kSiliconFlowHost);
  s.ollama = endpoint.local && (provider == "ollama" || contains(base, ":11434"));
  return s;
}

bool is_local(const EmbeddingConfig& config) {
  const std::string provider = config.provider.value_or("");
  if (config.mode == "local" || provider == "vllm" || provider == "ollama") return true;
  return provider == "custom" && (contains(config.base_url, "localhost") || contains(config.base_url, "127.0.0.1"));
}

json body_of(const EmbeddingConfig& config, const Services& s, bool local, const std::vector<std::string>& texts) {
  json body = json::object();
  body["input"] = texts;
  if (!s.azure) body["model"] = config.model_name;
  if (config.dimensions && !local && !s.azure && !s.baidu) body["dimensions"] = *config.dimensions;
  return body;
}

Result<std::vector<float>> vector_of(const json& value, const ErrorKind& message) {
  return parse_embedding_array(value, message);
}

Result<Embeddings> read_answer(const json& root) {
  Embeddings vectors;
  if (root.is_object()) {
    if (auto it = root.find("embeddings"); it != root.end() && it->is_array()) {
      for (const auto& element : *it) {
        auto vector = vector_of(element, error_kind("kb.ollamaUnreadable"));
        if (!vector) return std::unexpected(vector.error());
        vectors.push_back(std::move(*vector));
      }
      return vectors;
    }
    if (auto it = root.find("embedding"); it != root.end() && it->is_array()) {
      auto vector = vector_of(*it, error_kind("kb.embeddingUnreadable"));
      if (!vector) return std::unexpected(vector.error());
      vectors.push_back(std::move(*vector));
      return vectors;
    }
    if (auto it = root.find("data"); it != root.end() && it->is_array()) {
      std::vector<std::pair<std::uint64_t, std::vector<float>>> indexed;
      indexed.reserve(it->size());
      for (const auto& item : *it) {
        const json* index = item.is_object() && item.contains("index") ? &item["index"] : nullptr;
        if (!index || !index->is_number_integer() || (!index->is_number_unsigned() && index->get<std::int64_t>() < 0)) {
          return fail(error_kind("kb.noEmbeddingIndex"));
        }
        auto embedding = item.find("embedding");
        if (embedding == item.end() || !embedding->is_array()) return fail(error_kind("kb.noEmbedding"));
        auto vector = vector_of(*embedding, error_kind("kb.noEmbedding"));
        if (!vector) return std::unexpected(vector.error());
        indexed.emplace_back(index->get<std::uint64_t>(), std::move(*vector));
      }
      std::stable_sort(indexed.begin(), indexed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& [index, vector] : indexed) vectors.push_back(std::move(vector));
      return vectors;
    }
  }
  return fail(error_kind("kb.noEmbeddingData"));
}

}  // namespace

EmbeddingEndpoint embedding_endpoint(const EmbeddingConfig& config) {
  EmbeddingEndpoint endpoint;
  endpoint.local = is_local(config);
  std::string base = trim_white_space(config.base_url);
  if (!base.starts_with("http://") && !base.starts_with("https://")) {
    base = fmt::format("{}://{}", endpoint.local ? "http" : "https", base);
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  endpoint.base_url = base;
  const Services s = services_of(config, endpoint);
  const std::string provider = config.provider.value_or("");

  if (s.router) {
    const std::string_view path = path_of(base);
    if (path.ends_with("/v1")) {
    } else if (path.ends_with("/api")) {
      base += "/v1";
    } else if (!contains(path, "/api")) {
      base += "/api/v1";
    }
  }
  if (s.silicon_flow && !contains(path_of(base), "/v1") && !contains(path_of(base), "/api")) base += "/v1";
  if (s.ollama) {
    // The native endpoint wins over the "/v1" of other local servers (see the header).
    endpoint.base_url = base;
    endpoint.url = path_of(base).ends_with("/api") ? base + "/embed" : base + "/api/embed";
    return endpoint;
  }
  if (endpoint.local && (provider == "custom" || provider == "vllm") && !contains(path_of(base), "/v1") &&
      !base.ends_with("/embeddings")) {
    base += "/v1";
  }
  endpoint.base_url = base;
  endpoint.url = base.ends_with("/embeddings") ? base : base + "/embeddings";
  return endpoint;
}

Result<Embeddings> generate_embeddings(const EmbeddingConfig& config, const std::vector<std::string>& texts) {
  const EmbeddingEndpoint endpoint = embedding_endpoint(config);
  const Services s = services_of(config, endpoint);

  http::Request request;
  request.method = "POST";
  request.url = endpoint.url;
  request.headers.emplace_back("Content-Type", "application/json");
  if (s.zhipu) {
    request.headers.emplace_back("Authorization", config.api_key);
  } else if (!s.baidu && !trim_white_space(config.api_key).empty()) {
    request.headers.emplace_back("Authorization", fmt::format("Bearer {}", config.api_key));
  }
  if (s.router) {
    request.headers.emplace_back("HTTP-Referer", std::string(kModelRouterReferer));
    request.headers.emplace_back("X-Title", "Kalvenor");
  }
  request.body = body_of(config, s, endpoint.local, texts).dump(-1, ' ', false, json::error_handler_t::replace);
  request.connect_timeout = kEmbeddingConnectTimeout;
  request.total_timeout = kEmbeddingTotalTimeout;
  request.max_body_bytes = kMaxEmbeddingAnswerBytes;
  // A key the page was shown only as the marker: the stored model record's, for its own service alone.
  const auto filled = commercial::fill_request_secrets(request);
  if (!filled) return std::unexpected(filled.error());
  // What was put in never comes back to the caller in an error quoting the answer.
  const http::WithheldSecrets withheld(filled->put_in);

  auto answer = http::perform(request);
  commercial::wipe_request_secrets(request);
  if (!answer) {
    const auto& failure = answer.error();
    if (failure.body_too_large) return fail(http::service_unreadable(kEmbeddingService, failure.reason));
    return fail(http::service_unsent(kEmbeddingService, failure.reason));
  }
  // Only an error quotes the answer to the caller: the numbers of one that succeeded are all it reads of it.
  if (answer->status < 200 || answer->status > 299) {
    withheld.withhold_answer(*answer);
    return fail(http::service_answered(kEmbeddingService, *answer));
  }
  auto parsed = parse_json(answer->body);
  if (!parsed) return fail(http::service_unreadable(kEmbeddingService, parsed.error()));
  auto vectors = read_answer(*parsed);
  if (!vectors) return vectors;
  // A short or long answer would pair chunks with other chunks' vectors.
  if (vectors->size() != texts.size()) {
    return fail(error_kind("kb.vectorCountMismatch"),
                {{"got", std::to_string(vectors->size())}, {"sent", std::to_string(texts.size())}});
  }
  return vectors;
}

}  // namespace kalvenor::knowledge_base
