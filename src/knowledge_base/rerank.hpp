// The rerank client: one POST to the rerank service a RerankerConfig names, the answer's entries best first.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge_base/model_settings.hpp"
#include "platform/result.hpp"

namespace kalvenor::knowledge_base {

// A document longer than this many bytes is sent as its first this many characters.
inline constexpr std::size_t kRerankDocumentLimit = 1200;
// Whatever the settings say, a search never waits longer than this for its reranking.
inline constexpr std::chrono::milliseconds kMaxRerankTimeout{120'000};
inline constexpr std::size_t kMaxRerankAnswerBytes = std::size_t{8} << 20;

struct RerankEntry {
  std::size_t index = 0;  // position in the documents sent
  float score = 0;
};

std::string rerank_url(const RerankerConfig& config);
// The request body, keys in alphabetical order; the documents already cut.
std::string rerank_body(const RerankerConfig& config, std::string_view query, const std::vector<std::string>& documents,
                        std::uint64_t top_n);
std::chrono::milliseconds rerank_timeout(const RerankerConfig& config);

// Blocking, one request, no retry. Entries sorted by score, highest first, equal scores in the service's order.
Result<std::vector<RerankEntry>> rerank_documents(const RerankerConfig& config, std::string_view query,
                                                  const std::vector<std::string>& documents, std::uint64_t top_n);

}  // namespace kalvenor::knowledge_base
