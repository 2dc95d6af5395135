#include "knowledge_base/rerank.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "commercial/store_secrets.hpp"
#include "platform/encoding.hpp"
#include "platform/http_client.hpp"
#include "platform/withheld_secrets.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/error_kinds.hpp"

namespace kalvenor::knowledge_base {

namespace {

constexpr std::string_view kRerankService = "Reranker API";

// The first `limit` characters of a text longer than `limit` bytes.
std::string cut_document(const std::string& text) {
  if (text.size() <= kRerankDocumentLimit) return text;
  std::string out;
  std::size_t characters = 0;
  for (char32_t cp : encoding::decode_utf8_lossy(text)) {
    if (characters++ == kRerankDocumentLimit) break;
    encoding::append_utf8(out, cp);
  }
  return out;
}

std::optional<std::size_t> index_of(const json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0) return std::nullopt;
  return static_cast<std::size_t>(value.get<std::uint64_t>());
}

Result<std::vector<RerankEntry>> read_answer(const json& root) {
  const json* list = nullptr;
  if (root.is_object()) {
    if (auto it = root.find("results"); it != root.end()) {
      list = &*it;
    } else if (auto data = root.find("data"); data != root.end()) {
      list = &*data;
    }
  }
  if (!list || !list->is_array()) return fail(error_kind("kb.rerankIncompatible"));
  std::vector<RerankEntry> entries;
  entries.reserve(list->size());
  for (const auto& element : *list) {
    std::optional<std::size_t> index;
    if (element.is_object()) {
      if (auto it = element.find("index"); it != element.end()) index = index_of(*it);
      if (!index) {
        if (auto document = element.find("document"); document != element.end() && document->is_object()) {
          if (auto it = document->find("index"); it != document->end()) index = index_of(*it);
        }
      }
    }
    if (!index) return fail(error_kind("kb.rerankNoIndex"));
    const json* score = nullptr;
    if (auto it = element.find("relevance_score"); it != element.end() && it->is_number()) {
      score = &*it;
    } else if (auto other = element.find("score"); other != element.end() && other->is_number()) {
      score = &*other;
    }
    if (!score) return fail(error_kind("kb.rerankNoScore"));
    entries.push_back(RerankEntry{*index, static_cast<float>(score->get<double>())});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  return entries;
}

}  // namespace

std::string rerank_url(const RerankerConfig& config) {
  std::string base = trim_white_space(config.base_url);
  if (!base.starts_with("http://") && !base.starts_with("https://")) base = "https://" + base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string path = config.endpoint_path.value_or("/rerank");
  if (!path.starts_with('/')) path = "/" + path;
  return base + path;
}

std::string rerank_body(const RerankerConfig& config, std::string_view query, const std::vector<std::string>& documents,
                        std::uint64_t top_n) {
  json cut = json::array();
  for (const auto& document : documents) cut.push_back(cut_document(document));
  // nlohmann's objects keep their keys sorted, which is the order the services are sent.
  json body = {{"documents", std::move(cut)}, {"model", config.model_name}, {"query", query}, {"top_n", top_n}};
  if (config.schema == "cohere") body["return_documents"] = false;
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::chrono::milliseconds rerank_timeout(const RerankerConfig& config) {
  // libcurl reads 0 as "no limit": the shortest wait is one millisecond.
  const std::uint64_t ms = config.timeout_ms.value_or(kDefaultRerankTimeoutMs);
  return std::clamp(std::chrono::milliseconds(std::min<std::uint64_t>(ms, kMaxRerankTimeout.count())),
                    std::chrono::milliseconds(1), kMaxRerankTimeout);
}

Result<std::vector<RerankEntry>> rerank_documents(const RerankerConfig& config, std::string_view query,
                                                  const std::vector<std::string>& documents, std::uint64_t top_n) {
  http::Request request;
  request.method = "POST";
  request.url = rerank_url(config);
  request.headers.emplace_back("Content-Type", "application/json");
  if (!trim_white_space(config.api_key).empty()) {
    request.headers.emplace_back("Authorization", fmt::format("Bearer {}", config.api_key));
  }
  request.body = rerank_body(config, query, documents, top_n);
  request.connect_timeout = rerank_timeout(config);
  request.total_timeout = rerank_timeout(config);
  request.max_body_bytes = kMaxRerankAnswerBytes;
  // A key the page was shown only as the marker: the stored model record's, for its own service alone.
  const auto filled = commercial::fill_request_secrets(request);
  if (!filled) return std::unexpected(filled.error());
  // What was put in never comes back to the caller in an error quoting the answer.
  const http::WithheldSecrets withheld(filled->put_in);
  auto answer = http::perform(request);
  commercial::wipe_request_secrets(request);
  if (!answer) return fail(http::service_unsent(kRerankService, answer.error().reason));
  // Only an error quotes the answer to the caller: the numbers of one that succeeded are all it reads of it.
  if (answer->status < 200 || answer->status > 299) {
    withheld.withhold_answer(*answer);
    return fail(http::service_answered(kRerankService, *answer));
  }
  auto parsed = parse_json(answer->body);
  if (!parsed) return std::unexpected(parsed.error());
  return read_answer(*parsed);
}

}  // namespace kalvenor::knowledge_base
