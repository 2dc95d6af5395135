// The embedding client and the settings records against the scripted model server: endpoints, headers and
// bodies as the server received them, every answer shape and error text.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "knowledge_base/embedding.hpp"
#include "knowledge_base/model_settings.hpp"
#include "knowledge_base/rerank.hpp"
#include "knowledge_base/retrieval_fixture.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/secret_members.hpp"

namespace kalvenor::test {
namespace {

using knowledge_base::EmbeddingConfig;
using knowledge_base::generate_embeddings;
using knowledge_base::RerankerConfig;

EmbeddingConfig config_of(const json& j) { return j.get<EmbeddingConfig>(); }

TEST(EmbeddingSettings, RecordsReadFromObjectsAndExactArrays) {
  auto minimal =
      config_of({{"apiKey", ""}, {"baseUrl", "localhost:11434"}, {"modelName", "nomic"}, {"provider", "ollama"}});
  EXPECT_EQ(minimal.provider, "ollama");
  EXPECT_FALSE(minimal.mode);
  EXPECT_FALSE(minimal.dimensions);
  auto full = config_of(json::array({nullptr, "local", "k", "u", "m", 256}));
  EXPECT_FALSE(full.provider);
  EXPECT_EQ(full.dimensions, 256u);
  // The interface's own keys ride along unread.
  EXPECT_EQ(
      config_of({{"apiKey", ""}, {"baseUrl", "u"}, {"modelName", "m"}, {"enabled", true}, {"dimensions", nullptr}})
          .dimensions,
      std::nullopt);

  const std::vector<std::pair<json, std::string>> refused = {
      {{{"apiKey", ""}, {"baseUrl", "u"}}, "missing field `modelName`"},
      {{{"apiKey", ""}, {"baseUrl", "u"}, {"modelName", "m"}, {"dimensions", -1}},
       "invalid value: integer `-1`, expected u32"},
      {{{"apiKey", ""}, {"baseUrl", "u"}, {"modelName", "m"}, {"dimensions", 1.5}},
       "invalid type: floating point `1.5`, expected u32"},
      {json::array({nullptr, nullptr, "k", "u", "m"}),
       "invalid length 5, expected struct EmbeddingConfig with 6 elements"},
      {json::array({nullptr, nullptr, "k", "u", "m", nullptr, 1}),
       "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& [value, message] : refused) {
    try {
      (void)value.get<EmbeddingConfig>();
      ADD_FAILURE() << value.dump() << " was accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), message) << value.dump();
    }
  }

  auto rerank = json{{"mode", "api"},  {"schema", "custom"}, {"apiKey", ""},
                     {"baseUrl", "u"}, {"modelName", "m"},   {"provider", "openai"}}
                    .get<RerankerConfig>();
  EXPECT_FALSE(rerank.enabled);
  EXPECT_FALSE(rerank.timeout_ms);
  EXPECT_FALSE(rerank.endpoint_path);
  auto listed = json::array({"api", "jina", "k", "u", "rr", "m", true, 3, 500}).get<RerankerConfig>();
  EXPECT_EQ(listed.endpoint_path, "rr");
  EXPECT_EQ(listed.top_n, 3u);
  EXPECT_EQ(listed.timeout_ms, 500u);
  EXPECT_THROW((void)json::array({"api", "jina", "k", "u", "rr", "m", true, 3}).get<RerankerConfig>(), std::exception);
}

TEST(EmbeddingEndpoints, UrlRulesWithoutTheNetwork) {
  struct Row {
    json config;
    bool local;
    std::string url;
  };
  const std::vector<Row> rows = {
      {{{"provider", "ollama"}, {"baseUrl", "127.0.0.1:11434"}}, true, "http://127.0.0.1:11434/api/embed"},
      {{{"provider", "ollama"}, {"baseUrl", "http://box:1/api/"}}, true, "http://box:1/api/embed"},
      {{{"provider", "vllm"}, {"baseUrl", "127.0.0.1:8000"}}, true, "http://127.0.0.1:8000/v1/embeddings"},
      // A "custom" or "vllm" server on the Ollama port gets the native endpoint and no "/v1".
      {{{"provider", "vllm"}, {"baseUrl", "http://127.0.0.1:11434"}}, true, "http://127.0.0.1:11434/api/embed"},
      {{{"provider", "custom"}, {"baseUrl", "localhost:11434"}}, true, "http://localhost:11434/api/embed"},
      {{{"provider", "custom"}, {"baseUrl", "localhost:1234"}}, true, "http://localhost:1234/v1/embeddings"},
      {{{"provider", "custom"}, {"baseUrl", "embed.example.net"}}, false, "https://embed.example.net/embeddings"},
      {{{"provider", "openai"}, {"baseUrl", "  https://api.example.com/v1///  "}},
       false,
       "https://api.example.com/v1/embeddings"},
      {{{"provider", "openai"}, {"mode", "local"}, {"baseUrl", "127.0.0.1:5000"}},
       true,
       "http://127.0.0.1:5000/embeddings"},
      {{{"provider", "x"}, {"baseUrl", "https://h/custom/embeddings/"}}, false, "https://h/custom/embeddings"},
      {{{"provider", "x"}, {"baseUrl", "openrouter.ai"}}, false, "https://openrouter.ai/api/v1/embeddings"},
      {{{"provider", "x"}, {"baseUrl", "https://openrouter.ai/api"}}, false, "https://openrouter.ai/api/v1/embeddings"},
      {{{"provider", "x"}, {"baseUrl", "https://openrouter.ai/v1"}}, false, "https://openrouter.ai/v1/embeddings"},
      // "https://api.siliconflow.cn" holds "/api" only in its host: the path still gets "/v1".
      {{{"provider", "x"}, {"baseUrl", "api.siliconflow.cn"}}, false, "https://api.siliconflow.cn/v1/embeddings"},
  };
  for (const auto& row : rows) {
    json j = row.config;
    j["apiKey"] = "";
    j["modelName"] = "m";
    auto endpoint = knowledge_base::embedding_endpoint(config_of(j));
    EXPECT_EQ(endpoint.local, row.local) << row.config.dump();
    EXPECT_EQ(endpoint.url, row.url) << row.config.dump();
  }
}

// What the server received for each kind of service; service hosts are recognised anywhere in the base URL,
// so they can be put in the path of the loopback server.
TEST_F(RetrievalTest, EndpointsHeadersAndBodiesAsSent) {
  const auto port = std::to_string(server().port());
  struct Row {
    json config;
    std::string path;
    std::optional<std::string> authorization;
    json body;  // without "input"
    bool router_headers = false;
  };
  const std::vector<Row> rows = {
      {{{"provider", "ollama"}, {"baseUrl", "127.0.0.1:" + port}, {"dimensions", 8}},
       "/api/embed",
       "Bearer sk-1",
       {{"model", "m"}}},
      {{{"provider", "vllm"}, {"baseUrl", url("")}}, "/v1/embeddings", "Bearer sk-1", {{"model", "m"}}},
      {{{"provider", "custom"}, {"baseUrl", url("/")}}, "/v1/embeddings", "Bearer sk-1", {{"model", "m"}}},
      {{{"provider", "openai"}, {"baseUrl", "  " + url("/v1///") + " "}, {"dimensions", 8}},
       "/v1/embeddings",
       "Bearer sk-1",
       {{"model", "m"}, {"dimensions", 8}}},
      {{{"provider", "openai"}, {"mode", "local"}, {"baseUrl", "127.0.0.1:" + port}, {"dimensions", 8}},
       "/embeddings",
       "Bearer sk-1",
       {{"model", "m"}}},
      {{{"provider", "x"}, {"baseUrl", url("/openrouter.ai")}},
       "/openrouter.ai/api/v1/embeddings",
       "Bearer sk-1",
       {{"model", "m"}},
       true},
      {{{"provider", "x"}, {"baseUrl", url("/siliconflow.cn")}},
       "/siliconflow.cn/v1/embeddings",
       "Bearer sk-1",
       {{"model", "m"}}},
      {{{"provider", "x"}, {"baseUrl", url("/api.z.ai/v4")}}, "/api.z.ai/v4/embeddings", "sk-1", {{"model", "m"}}},
      {{{"provider", "x"}, {"baseUrl", url("/aip.baidubce.com")}, {"dimensions", 8}},
       "/aip.baidubce.com/embeddings",
       std::nullopt,
       {{"model", "m"}}},
      {{{"provider", "x"}, {"baseUrl", url("/openai.azure.com/deploy")}, {"dimensions", 8}},
       "/openai.azure.com/deploy/embeddings",
       "Bearer sk-1",
       json::object()},
  };
  for (const auto& row : rows) {
    server().clear_log();
    json j = row.config;
    j["apiKey"] = "sk-1";
    j["modelName"] = "m";
    auto vectors = generate_embeddings(config_of(j), {"alpha beta", "gamma"});
    ASSERT_TRUE(vectors) << row.config.dump() << ": " << vectors.error().message;
    EXPECT_EQ(vectors->size(), 2u);
    auto log = server().requests();
    ASSERT_EQ(log.size(), 1u) << row.config.dump();
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["path"], row.path) << row.config.dump();
    EXPECT_EQ(header(log[0], "Authorization"), row.authorization) << row.config.dump();
    EXPECT_EQ(header(log[0], "Content-Type"), "application/json");
    EXPECT_EQ(header(log[0], "X-Title"), row.router_headers ? std::optional<std::string>("Kalvenor") : std::nullopt);
    EXPECT_EQ(header(log[0], "HTTP-Referer").has_value(), row.router_headers);
    json body = json::parse(log[0]["body"].get<std::string>());
    EXPECT_EQ(body["input"], json::array({"alpha beta", "gamma"}));
    body.erase("input");
    EXPECT_EQ(body, row.body) << row.config.dump();
  }

  // Zhipu gets the bare key even when it is empty; elsewhere a blank key sends no Authorization.
  server().clear_log();
  ASSERT_TRUE(generate_embeddings(
      config_of({{"apiKey", ""}, {"baseUrl", url("/open.bigmodel.cn")}, {"modelName", "m"}}), {"a"}));
  ASSERT_TRUE(generate_embeddings(config_of({{"apiKey", "  "}, {"baseUrl", url("/v1")}, {"modelName", "m"}}), {"a"}));
  auto log = server().requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(header(log[0], "Authorization"), "");
  EXPECT_EQ(header(log[1], "Authorization"), std::nullopt);
}

// A page shown the embedding or rerank key only as the marker (a viewer's search) still reaches its service: the
// core puts in the key of the stored model record for that service's origin, and refuses the marker elsewhere.
TEST_F(RetrievalTest, TheMarkerBecomesTheStoredKeyOfTheServiceItGoesTo) {
  const json models = {
      {"embedding",
       {{"apiKey", crypto::passphrase_seal("sk-embed-stored", crypto::kDefaultModelPassphrase).value()},
        {"baseUrl", url("/v1")}}}};
  ASSERT_TRUE(files::write_file_atomic(paths::data_dir().value() / "model-config.json", models.dump()));
  const std::string marker = secret_members::marker_for("/embedding/apiKey");
  server().clear_log();
  ASSERT_TRUE(generate_embeddings(config_of({{"apiKey", marker}, {"baseUrl", url("/v1")}, {"modelName", "m"}}), {"a"}));
  const json reranker = {{"mode", "api"},         {"schema", "cohere"}, {"apiKey", marker},
                         {"baseUrl", url("/v1")}, {"modelName", "r"},   {"enabled", true}};
  ASSERT_TRUE(knowledge_base::rerank_documents(reranker.get<RerankerConfig>(), "q", {"x", "y"}, 2));
  auto log = server().requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(header(log[0], "Authorization"), "Bearer sk-embed-stored");
  EXPECT_EQ(header(log[1], "Authorization"), "Bearer sk-embed-stored");

  // Elsewhere (another port of the same host) the marker stands for nothing stored: refused, nothing sent.
  server().clear_log();
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(server().second_port()) + "/v1";
  auto refused =
      generate_embeddings(config_of({{"apiKey", marker}, {"baseUrl", elsewhere}, {"modelName", "m"}}), {"a"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "请求中的已保存密钥没有对应的已保存配置，未发送");
  EXPECT_TRUE(server().requests().empty());
}

// Text of the caller's own beside a key's marker (P) tells it nothing about the stored key in the embedding and rerank
// clients' errors, wherever P occurs in the key: two markers are refused before anything is sent; with one, a long
// key's refusal quotes it as the marker and P as it was, a short key's refusal is its status alone.
TEST_F(RetrievalTest, TextBesideAKeysMarkerTellsTheCallerNothingAboutTheKey) {
  const std::string long_key = "sk-Ab7dEfGhIjKlMnOpQr-0123456789";
  const json models = {{"embedding",
                        {{"apiKey", crypto::passphrase_seal(long_key, crypto::kDefaultModelPassphrase).value()},
                         {"baseUrl", url("/v1")}}},
                       {"reranker",
                        {{"apiKey", crypto::passphrase_seal("EMPTY", crypto::kDefaultModelPassphrase).value()},
                         {"baseUrl", url("/v1")}}}};
  ASSERT_TRUE(files::write_file_atomic(paths::data_dir().value() / "model-config.json", models.dump()));
  const std::string marker(secret_members::kStoredSecretMarker);
  const std::string key = secret_members::marker_for("/embedding/apiKey");
  const std::string short_key = secret_members::marker_for("/reranker/apiKey");
  const std::string refusing = url("/raw/echo-refused");
  using Call = std::function<Result<bool>(const std::string& api_key)>;
  const std::vector<std::pair<const char*, Call>> calls = {
      {"embedding",
       [&](const std::string& api_key) -> Result<bool> {
         auto done =
             generate_embeddings(config_of({{"apiKey", api_key}, {"baseUrl", refusing}, {"modelName", "m"}}), {"a"});
         if (!done) return std::unexpected(done.error());
         return true;
       }},
      {"rerank",
       [&](const std::string& api_key) -> Result<bool> {
         const json reranker = {{"mode", "api"},       {"schema", "cohere"}, {"apiKey", api_key},
                                {"baseUrl", refusing}, {"modelName", "r"},   {"enabled", true}};
         auto done = knowledge_base::rerank_documents(reranker.get<RerankerConfig>(), "q", {"x"}, 1);
         if (!done) return std::unexpected(done.error());
         return true;
       }},
  };
  for (const auto& [name, call] : calls) {
    for (const std::string& piece :
         {long_key.substr(1, 1), long_key.substr(1, 4), long_key.substr(7, 2), long_key.substr(15, 1),
          long_key.substr(20, 3), std::string("MP"), std::string("ZZ~")}) {
      SCOPED_TRACE(std::string(name) + ", P = " + piece);
      for (const auto& two : {key + piece + key, short_key + piece + short_key, key + key}) {
        server().clear_log();
        const auto refused = call(two);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, "storedSecretUnmatched");
        EXPECT_TRUE(server().requests().empty());
      }
      const auto long_refused = call(key + piece);
      ASSERT_FALSE(long_refused);
      const std::string quoted =
          json({{"error", {{"message", "Incorrect API key provided: Bearer " + marker + piece}}}}).dump();
      EXPECT_TRUE(long_refused.error().message.ends_with("(401 Unauthorized): " + quoted))
          << long_refused.error().message;
      const auto short_refused = call(short_key + piece);
      ASSERT_FALSE(short_refused);
      EXPECT_TRUE(short_refused.error().message.ends_with("(401 Unauthorized): ")) << short_refused.error().message;
    }
  }
}

TEST_F(RetrievalTest, VectorsFollowTheIndexesAndCarryMeaning) {
  const std::vector<std::string> texts = {"core switch uplink flapping", "printer toner", "core switch uplink down"};
  auto plain = generate_embeddings(config_of(embedding_config(url("/s/dim-64/v1"))), texts);
  auto shuffled = generate_embeddings(config_of(embedding_config(url("/s/dim-64+shuffled/v1"))), texts);
  auto native = generate_embeddings(config_of(embedding_config(url("/s/dim-64"), "ollama")), texts);
  ASSERT_TRUE(plain && shuffled && native);
  EXPECT_EQ(*shuffled, *plain);
  EXPECT_EQ(*native, *plain);
  const auto dot = [](const std::vector<float>& a, const std::vector<float>& b) {
    float sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
    return sum;
  };
  ASSERT_EQ((*plain)[0].size(), 64u);
  EXPECT_NEAR(dot((*plain)[0], (*plain)[0]), 1.0f, 1e-5);
  EXPECT_GT(dot((*plain)[0], (*plain)[2]), dot((*plain)[0], (*plain)[1]));

  auto single = generate_embeddings(config_of(embedding_config(url("/s/dim-16+single/v1"))), {"one"});
  ASSERT_TRUE(single);
  EXPECT_EQ(single->size(), 1u);
  EXPECT_EQ(single->front().size(), 16u);
}

TEST_F(RetrievalTest, AnswerShapesAndErrorTexts) {
  struct Row {
    std::string scenario;
    std::optional<std::string> answer;  // for "scripted"
    std::string error;                  // a prefix of the error text; empty: success
    std::size_t vectors = 0;
  };
  const std::vector<Row> rows = {
      {"scripted", R"({"embeddings": [[1, 2.5, -3]], "data": "ignored"})", "", 1},
      {"scripted", R"({"data": [{"index": 1, "embedding": [1]}, {"index": 0, "embedding": [2]}]})", "", 2},
      {"scripted", R"({"data": [{"index": 0, "embedding": [1]}, {"index": 0, "embedding": [2]}]})", "", 2},
      {"scripted", R"({"data": [{"index": -1, "embedding": [1]}]})", "无法提取 index"},
      {"scripted", R"({"data": [{"index": 1.0, "embedding": [1]}]})", "无法提取 index"},
      {"scripted", R"({"data": ["x"]})", "无法提取 index"},
      {"scripted", R"({"data": [{"index": 0, "embedding": "x"}]})", "无法提取 embedding"},
      {"scripted", R"({"data": [{"index": 0, "embedding": [1, "2"]}]})", "无法解析 embedding 值"},
      {"scripted", R"({"embeddings": [[1], "x"]})", "无法解析 Ollama embeddings"},
      {"scripted", R"({"embeddings": [[1, null]]})", "无法解析 embedding 值"},
      {"scripted", R"({"vectors": []})", "无法从响应中提取 data 数组"},
      {"scripted", R"([[1, 2]])", "无法从响应中提取 data 数组"},
      {"text-500", std::nullopt, "Embedding API 请求失败 (500 Internal Server Error): upstream exploded"},
      {"text-429", std::nullopt, "Embedding API 请求失败 (429 Too Many Requests): upstream exploded"},
      {"html", std::nullopt, "Embedding API 请求失败 (502 Bad Gateway): <html><body>Bad gateway page</body></html>"},
      {"html200", std::nullopt, "解析 Embedding API 响应失败: "},
      {"badjson", std::nullopt, "解析 Embedding API 响应失败: "},
      {"deep", std::nullopt, "解析 Embedding API 响应失败: JSON nested deeper than 128 levels"},
      {"huge", std::nullopt, "解析 Embedding API 响应失败: 响应正文超过 32 MiB"},
      {"short", std::nullopt, "Embedding 返回的向量数量（1）与输入文本数量（2）不一致"},
      {"long", std::nullopt, "Embedding 返回的向量数量（3）与输入文本数量（2）不一致"},
  };
  for (const auto& row : rows) {
    if (row.answer) server().script({*row.answer});
    // "scripted" answers are given for any number of texts; the count check needs the count they carry.
    std::vector<std::string> texts(row.vectors ? row.vectors : 2, "text");
    auto vectors = generate_embeddings(config_of(embedding_config(url("/s/" + row.scenario + "/v1"))), texts);
    if (row.error.empty()) {
      ASSERT_TRUE(vectors) << row.scenario << " " << row.answer.value_or("") << ": " << vectors.error().message;
      EXPECT_EQ(vectors->size(), row.vectors);
      continue;
    }
    ASSERT_FALSE(vectors) << row.scenario << " " << row.answer.value_or("");
    EXPECT_TRUE(vectors.error().message.starts_with(row.error))
        << row.scenario << " " << row.answer.value_or("") << ": " << vectors.error().message;
  }

  // Index order wins over answer order; equal indexes keep the answer's order.
  server().script(
      {R"({"data": [{"index": 2, "embedding": [2]}, {"index": 0, "embedding": [0]}, {"index": 1, "embedding": [1]}]})"});
  auto ordered = generate_embeddings(config_of(embedding_config(url("/s/scripted/v1"))), {"a", "b", "c"});
  ASSERT_TRUE(ordered);
  EXPECT_EQ(*ordered, (knowledge_base::Embeddings{{0}, {1}, {2}}));

  // A service that is not there.
  auto down = generate_embeddings(config_of(embedding_config("http://127.0.0.1:1/v1")), {"a"});
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message.starts_with("发送 Embedding API 请求失败: ")) << down.error().message;
}

}  // namespace
}  // namespace kalvenor::test
