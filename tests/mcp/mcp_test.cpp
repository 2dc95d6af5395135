// The workbench module dispatcher through the command table and against the scripted provider on loopback:
// device answers and matching, fallbacks, argument and settings errors, chat and deploy, and knowledge answers
// over a vault setting in a real knowledge.db with a search that answers fixed hits.
#include <gtest/gtest.h>

#include "knowledge_base/store.hpp"
#include "mcp/mcp.hpp"
#include "platform/error_kinds.hpp"
#include "peers/model_server/model_server.hpp"
#include "support/device_command_harness.hpp"

namespace kalvenor::mcp {
namespace {

using test::ModelServer;

json device(std::string id, std::string name, json extra = json::object()) {
  json d = {{"id", std::move(id)}, {"name", std::move(name)}};
  d.update(extra);
  return d;
}

json request(std::string intent, std::string query, json params = nullptr) {
  json r = {{"intent", std::move(intent)},
            {"query", std::move(query)},
            {"context", {{"sessionId", "s-1"}, {"conversationHistory", json::array()}}}};
  if (!params.is_null()) r["params"] = std::move(params);
  return r;
}

class Mcp : public test::DeviceCommandTest {
 protected:
  static void SetUpTestSuite() { server_ = ModelServer::start("scripted").release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    DeviceCommandTest::SetUp();
    sign_in_admin();  // the workbench dispatcher answers signed-in callers only
    ASSERT_NE(server_, nullptr);
    server_->clear_log();
    server_->script({});
  }
  json ai_config(const std::string& path = "") const {
    return {{"provider", "custom"},
            {"modelName", "m-1"},
            {"apiKey", "sk-planted-secret"},
            {"baseUrl", "http://127.0.0.1:" + std::to_string(server_->port()) + path}};
  }
  Answer mcp(std::string module, json req) {
    return call("mcp_call", {{"moduleId", std::move(module)}, {"request", std::move(req)}});
  }
  // The user message of every chat call the provider saw.
  std::vector<json> chat_bodies() const {
    std::vector<json> out;
    for (const json& entry : server_->requests()) out.push_back(*parse_json(entry["body"].get<std::string>()));
    return out;
  }
  static ModelServer* server_;
};
ModelServer* Mcp::server_ = nullptr;

TEST_F(Mcp, AssetIntentsFindDevicesInPassOrder) {
  const json inventory = json::array({
      device("d1", "core-sw", {{"ip", "10.0.0.1"}, {"vendor", "华为"}, {"model", "S5735"}, {"status", "online"}}),
      device("d2", "edge-10.0.0.1", {{"ip", "10.0.0.2"}, {"vendor", "H3C"}}),
      device("d3", "nameless-vendor", {{"ip", "10.0.0.3"}}),
      device("d4", "lab", {{"ip", "10.0.0.4"}, {"vendor", "Cisco"}, {"model", "ISR4331"}}),
  });
  struct Case {
    const char* name;
    std::string intent;
    std::string query;
    json params;
    bool success;
    std::string message;
    json data;
  };
  const Case cases[] = {
      {"ip equal beats a name inside the query",
       "asset_query",
       "10.0.0.1",
       {{"devices", inventory}},
       true,
       "已找到设备：\n- core-sw (10.0.0.1) | 华为 S5735 | 状态: online",
       {{"deviceId", "d1"}}},
      {"name anywhere, case folded",
       "asset_query",
       "show EDGE-10.0.0.1 please",
       {{"devices", inventory}},
       true,
       "已找到设备：\n- edge-10.0.0.1 (10.0.0.2) | H3C  | 状态: 未知",
       {{"deviceId", "d2"}}},
      {"vendor pass skips the device without a vendor",
       "asset_query",
       "any cisco box?",
       {{"devices", inventory}},
       true,
       "已找到设备：\n- lab (10.0.0.4) | Cisco ISR4331 | 状态: 未知",
       {{"deviceId", "d4"}}},
      {"model pass",
       "asset_query",
       "isr4331",
       {{"devices", inventory}},
       true,
       "已找到设备：\n- lab (10.0.0.4) | Cisco ISR4331 | 状态: 未知",
       {{"deviceId", "d4"}}},
      {"no match lists the inventory",
       "asset_query",
       "nothing here",
       {{"devices", json::array({inventory[2]})}},
       true,
       "当前设备清单：\n- nameless-vendor (10.0.0.3) | 未知厂商  | 状态: 未知",
       nullptr},
      {"status of the selected device without matching",
       "asset_status",
       "core-sw",
       {{"devices", inventory}, {"selectedDevice", inventory[3]}},
       true,
       "设备 lab 当前状态为：未知。",
       {{"deviceId", "d4"}}},
      {"status by match",
       "asset_status",
       "core-sw",
       {{"devices", inventory}},
       true,
       "设备 core-sw 当前状态为：online。",
       {{"deviceId", "d1"}}},
      {"status without a device",
       "asset_status",
       "who?",
       {{"devices", inventory}},
       true,
       "请指定要查看状态的设备名称或IP。",
       nullptr},
      {"config view falls back",
       "config_view",
       "x",
       {{"devices", inventory}},
       false,
       "[FALLBACK] 配置查看暂由前端模块处理。",
       {{"fallback", true}}},
      {"other intents fall back",
       "asset_delete",
       "x",
       {{"devices", inventory}},
       false,
       "[FALLBACK] 资产模块暂不支持该意图。",
       {{"fallback", true}}},
      {"empty inventory answers every intent alike",
       "config_view",
       "x",
       {{"devices", json::array()}},
       true,
       "当前没有设备资产数据。请先在设备管理中录入设备。",
       nullptr},
      {"unreadable params count as empty",
       "asset_query",
       "x",
       {{"devices", "not a list"}},
       true,
       "当前没有设备资产数据。请先在设备管理中录入设备。",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = mcp("asset", request(c.intent, c.query, c.params));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, (json{{"success", c.success}, {"message", c.message}, {"data", c.data}}));
  }
}

TEST_F(Mcp, TwelveDevicesWithoutMatchListEightAndTheTotal) {
  json inventory = json::array();
  for (int i = 1; i <= 12; ++i) inventory.push_back(device("d" + std::to_string(i), "sw-" + std::to_string(i)));
  auto answer = mcp("asset", request("asset_query", "router", {{"devices", inventory}}));
  ASSERT_TRUE(answer) << answer.error().message;
  std::string expected = "当前设备清单：";
  for (int i = 1; i <= 8; ++i) expected += "\n- sw-" + std::to_string(i) + " (未知IP) | 未知厂商  | 状态: 未知";
  expected += "\n...共 12 台设备";
  EXPECT_EQ((*answer)["message"], expected);
}

TEST_F(Mcp, FallbacksAndArgumentErrors) {
  struct Case {
    std::string module;
    json req;
    std::string error;  // empty: the answer below
    json answer;
    std::string kind;  // of the error
  };
  const Case cases[] = {
      {"ops",
       request("any", "q"),
       "",
       {{"success", false},
        {"message", "[FALLBACK] 运维模块目前在后端仅提供占位，已降级到前端模块处理。"},
        {"data", {{"fallback", true}}}},
       ""},
      {"Chat",
       request("any", "q"),
       "",
       {{"success", false}, {"message", "[UNSUPPORTED] 后端模块未实现: Chat"}, {"data", {{"fallback", true}}}},
       ""},
      {"chat", request("any", "q"), "缺少 AI 配置", nullptr, "mcp.noAiConfig"},
      {"deploy", request("any", "q", {{"devices", json::array()}}), "缺少 aiConfig", nullptr, "mcp.aiConfigMissing"},
      {"knowledge", request("any", "q", {{"queryEmbedding", {0.1}}}), "缺少 aiConfig", nullptr, "mcp.aiConfigMissing"},
      {"chat", request("any", "q", {{"aiConfig", {{"provider", "custom"}, {"modelName", "m"}}}}),
       "解析 aiConfig 失败: 命令 mcp_call 的参数 request 缺少 params.aiConfig.apiKey", nullptr,
       "mcp.aiConfigUnreadable"},
      {"asset",
       {{"intent", "asset_query"}, {"query", "q"}},
       "命令 mcp_call 的参数 request 缺少 context",
       nullptr,
       "argument.memberMissing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module + " " + c.req.dump());
    auto answer = mcp(c.module, c.req);
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(*answer, c.answer);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, c.error);
      EXPECT_EQ(answer.error().kind, c.kind);
    }
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(Mcp, ChatAndDeployAskTheModelOnce) {
  server_->script({"OSPF 邻居卡在 ExStart 多半是 MTU 不一致。", "interface Vlanif10\n ip address 10.0.10.1 24"});
  auto chat = mcp("chat", request("any", "为什么 OSPF 卡在 ExStart？", {{"aiConfig", ai_config("/s/scripted")}}));
  ASSERT_TRUE(chat) << chat.error().message;
  EXPECT_EQ(*chat,
            (json{{"success", true}, {"message", "OSPF 邻居卡在 ExStart 多半是 MTU 不一致。"}, {"data", nullptr}}));
  auto deploy = mcp("deploy", request("any", "给 VLAN 10 配网关", {{"aiConfig", ai_config("/s/scripted")}}));
  ASSERT_TRUE(deploy) << deploy.error().message;
  const std::string script = "interface Vlanif10\n ip address 10.0.10.1 24";
  EXPECT_EQ(
      *deploy,
      (json{{"success", true}, {"message", "已生成脚本，等待确认执行。\n" + script}, {"data", {{"script", script}}}}));

  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["temperature"], 0.7);
  EXPECT_EQ(bodies[0]["messages"][0]["content"],
            "你是一位专业的网络运维助手，请用简洁、清晰的中文回答用户问题，不要使用 Markdown。\n\n用户问题：为什么 "
            "OSPF 卡在 ExStart？");
  EXPECT_EQ(bodies[1]["messages"][0]["content"],
            "你是一名网络运维工程师，请生成可执行的设备配置脚本。要求：输出纯脚本内容，不要解释，尽量安全最小变更。\n\n"
            "用户请求：给 VLAN 10 配网关");

  auto failed = mcp("chat", request("any", "q", {{"aiConfig", ai_config("/s/status-500")}}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("LLM 调用失败: Chat API 请求失败 (500 Internal Server Error)"))
      << failed.error().message;
  EXPECT_EQ(failed.error().kind, "mcp.llmFailed");
}

TEST_F(Mcp, KnowledgeNeedsAnEmbeddingAndAChosenVault) {
  auto no_embedding = mcp("knowledge", request("any", "q", {{"aiConfig", ai_config()}}));
  ASSERT_FALSE(no_embedding);
  EXPECT_EQ(no_embedding.error(), make_error(error_kind("mcp.noQueryEmbedding"), {}));
  EXPECT_EQ(no_embedding.error().message, "缺少 queryEmbedding");

  const json params = {{"aiConfig", ai_config()}, {"queryEmbedding", {0.25, -1.0}}};
  auto no_vault = mcp("knowledge", request("any", "q", params));
  ASSERT_TRUE(no_vault) << no_vault.error().message;
  EXPECT_EQ(*no_vault, (json{{"success", true},
                             {"message", "请先在知识库中选择知识库文件夹并完成同步，再进行知识库查询。"},
                             {"data", nullptr}}));
  EXPECT_TRUE(server_->requests().empty());
}

class KnowledgeAnswer : public Mcp {
 protected:
  static knowledge_base::SearchResult hit(std::string document, std::string content, float similarity,
                                          std::optional<float> rerank) {
    knowledge_base::SearchResult result;
    result.chunk.document_name = std::move(document);
    result.chunk.content = std::move(content);
    result.similarity = similarity;
    result.rerank_score = rerank;
    return result;
  }
  Services with_hits(std::vector<knowledge_base::SearchResult> hits) {
    Services services = production_services();
    services.search =
        [this, hits = std::move(hits)](
            const knowledge_base::KnowledgeQuery& query) -> Result<std::vector<knowledge_base::SearchResult>> {
      seen_ = query;
      return hits;
    };
    return services;
  }
  void choose_vault() {
    auto store = knowledge_base::KnowledgeDatabase::open();
    ASSERT_TRUE(store) << store.error().message;
    ASSERT_TRUE(
        store->put_source_settings({knowledge_base::kVaultSourceType, data_dir().string(), "Kalvenor", std::nullopt}));
  }
  McpRequest knowledge_request(json params) {
    return request("any", "如何排查 OSPF？", std::move(params)).get<McpRequest>();
  }
  std::optional<knowledge_base::KnowledgeQuery> seen_;
};

TEST_F(KnowledgeAnswer, MaterialRefsAndStrippedAnswer) {
  choose_vault();
  const std::string long_text(400, 'x');
  server_->script({"## 结论\n**先看** `display ospf peer`，再看 *MTU*。\n```\ncode\n```"});
  const json params = {{"aiConfig", ai_config("/s/scripted")},
                       {"queryEmbedding", {0.5, 0.25}},
                       {"scopePaths", {"网络"}},
                       {"rerankerConfig",
                        {{"mode", "api"},
                         {"schema", "cohere"},
                         {"apiKey", "k"},
                         {"baseUrl", "http://127.0.0.1:1"},
                         {"modelName", "r"}}}};
  auto answer = mcp_call(
      "knowledge", knowledge_request(params),
      with_hits({hit("ospf.md", "OSPF 排查步骤", 0.876F, 0.9F), hit("ospf.md", long_text, 0.41F, std::nullopt)}));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_TRUE(answer->success);
  EXPECT_EQ(answer->message, "结论\n先看 display ospf peer，再看 *MTU*。\n\ncode\n");
  const json& refs = answer->data["knowledgeRefs"];
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0]["index"], 1);
  EXPECT_FLOAT_EQ(refs[0]["rerankScore"].get<float>(), 0.9F);
  EXPECT_TRUE(refs[1]["rerankScore"].is_null());
  EXPECT_EQ(refs[1]["content"].get<std::string>().size(), 300u);
  EXPECT_EQ(answer->data["references"], json({"ospf.md", "ospf.md"}));

  ASSERT_TRUE(seen_);
  EXPECT_EQ(seen_->top_k, 8u);
  EXPECT_EQ(seen_->min_similarity, 0.4F);
  ASSERT_TRUE(seen_->reranker);
  EXPECT_EQ(seen_->reranker->schema, "cohere");
  EXPECT_EQ(seen_->query_embedding, (std::vector<float>{0.5F, 0.25F}));
  EXPECT_EQ(seen_->scope_paths, std::vector<std::string>{"网络"});

  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const std::string prompt = bodies[0]["messages"][0]["content"];
  EXPECT_TRUE(prompt.starts_with("请基于以下资料回答用户问题。\n\n格式要求（必须严格遵守）：\n")) << prompt;
  EXPECT_NE(prompt.find("用户问题：如何排查 OSPF？\n\n资料：\n资料1（来源：ospf.md，相似度：87%）：\nOSPF "
                        "排查步骤\n\n---\n\n资料2（来源：ospf.md，相似度：41%）：\n"),
            std::string::npos)
      << prompt;
}

TEST_F(KnowledgeAnswer, NoHitsAndSearchErrors) {
  choose_vault();
  const json params = {{"aiConfig", ai_config()}, {"queryEmbedding", {0.5}}};
  auto none = mcp_call("knowledge", knowledge_request(params), with_hits({}));
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->message, "知识库中未找到相关内容，请尝试更具体的关键词。");
  EXPECT_TRUE(none->data.is_null());

  Services failing = production_services();
  failing.search = [](const knowledge_base::KnowledgeQuery&) -> Result<std::vector<knowledge_base::SearchResult>> {
    return fail("向量维度不匹配");
  };
  auto failed = mcp_call("knowledge", knowledge_request(params), failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "向量维度不匹配");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(KnowledgeAnswer, TheCommandSearchesTheStore) {
  choose_vault();
  auto answer = mcp("knowledge", request("any", "ospf", {{"aiConfig", ai_config()}, {"queryEmbedding", {0.5, 0.25}}}));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(
      *answer,
      (json{{"success", true}, {"message", "知识库中未找到相关内容，请尝试更具体的关键词。"}, {"data", nullptr}}));
  EXPECT_TRUE(server_->requests().empty());
}

TEST(MatchDevice, EmptyFieldsNeverMatch) {
  const std::vector<DeviceLite> devices = {{"a", "", "", "", "", std::nullopt},
                                           {"b", "sw", std::nullopt, "", "", std::nullopt}};
  EXPECT_FALSE(match_device(devices, "anything at all"));
  EXPECT_FALSE(match_device(devices, ""));
  ASSERT_TRUE(match_device(devices, "the SW"));
  EXPECT_EQ(match_device(devices, "the SW")->id, "b");
}

}  // namespace
}  // namespace kalvenor::mcp
