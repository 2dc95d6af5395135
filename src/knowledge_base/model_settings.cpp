#include "knowledge_base/model_settings.hpp"

#include "platform/record_reader.hpp"

namespace kalvenor::knowledge_base {

namespace {

template <class T>
std::optional<T> optional_unsigned(RecordReader& read, std::string_view key) {
  auto value = read.optional_value(key);
  if (!value) return std::nullopt;
  return value->get<Unsigned<T>>().value;
}

}  // namespace

void from_json(const json& j, EmbeddingConfig& c) {
  RecordReader read(j, "EmbeddingConfig", 6);
  c.provider = read.optional_text("provider");
  c.mode = read.optional_text("mode");
  c.api_key = read.text("apiKey");
  c.base_url = read.text("baseUrl");
  c.model_name = read.text("modelName");
  c.dimensions = optional_unsigned<std::uint32_t>(read, "dimensions");
  read.finish();
}

void from_json(const json& j, RerankerConfig& c) {
  RecordReader read(j, "RerankerConfig", 9);
  c.mode = read.text("mode");
  c.schema = read.text("schema");
  c.api_key = read.text("apiKey");
  c.base_url = read.text("baseUrl");
  c.endpoint_path = read.optional_text("endpointPath");
  c.model_name = read.text("modelName");
  c.enabled = read.optional_bool("enabled");
  c.top_n = optional_unsigned<std::uint64_t>(read, "topN");
  c.timeout_ms = optional_unsigned<std::uint64_t>(read, "timeoutMs");
  read.finish();
}

}  // namespace kalvenor::knowledge_base
