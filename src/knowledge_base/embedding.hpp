// The embedding client: one POST per call to the service an EmbeddingConfig names, one vector per text.
//
// Services are told apart by host-name fragments of the normalised base URL (a substring test):
//   model router "openrouter.ai"; Azure OpenAI "openai.azure.com" or "cognitiveservices.azure.com";
//   Zhipu AI "open.bigmodel.cn" or "api.z.ai"; Baidu AI Cloud "aip.baidubce.com"; SiliconFlow "siliconflow.cn".
// A local "custom" or "vllm" service on ":11434" is an Ollama server and gets its native "/api/embed" endpoint,
// without the "/v1" that other local OpenAI-compatible servers are given.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge_base/model_settings.hpp"
#include "platform/result.hpp"

namespace kalvenor::knowledge_base {

using Embeddings = std::vector<std::vector<float>>;

// How the embedding service is named in its failures.
inline constexpr std::string_view kEmbeddingService = "Embedding API";

// A stalled service must not pin an upload for ever: connecting and the whole exchange are bounded.
inline constexpr std::chrono::milliseconds kEmbeddingConnectTimeout{15'000};
inline constexpr std::chrono::milliseconds kEmbeddingTotalTimeout{120'000};
inline constexpr std::size_t kMaxEmbeddingAnswerBytes = std::size_t{32} << 20;

inline constexpr std::string_view kModelRouterReferer = "https://kalvenor.local";

struct EmbeddingEndpoint {
  bool local = false;
  std::string base_url;  // after the scheme, slash and path rules
  std::string url;       // where the vectors are requested
};
EmbeddingEndpoint embedding_endpoint(const EmbeddingConfig& config);

// Blocking: run it on the blocking pool. Exactly one vector per text, in the texts' order, or one error text.
Result<Embeddings> generate_embeddings(const EmbeddingConfig& config, const std::vector<std::string>& texts);

}  // namespace kalvenor::knowledge_base
