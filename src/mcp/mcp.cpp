#include "mcp/mcp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "ai_api/ai_api.hpp"
#include "platform/crypto.hpp"
#include "platform/dispatcher.hpp"
#include "platform/error_kinds.hpp"
#include "platform/kinded_lines.hpp"
#include "platform/record_reader.hpp"
#include "platform/text.hpp"

namespace kalvenor::mcp {

namespace {

constexpr std::size_t kListedDevices = 8;
constexpr std::size_t kRefContentChars = 300;

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Whole characters, not bytes: a reference cut never splits a UTF-8 sequence.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t width = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    i = std::min(text.size(), i + width);
  }
  return std::string(text.substr(0, i));
}

McpResponse fallback(std::string message) { return {false, std::move(message), json{{"fallback", true}}}; }

std::vector<float> read_floats(const json& value) {
  if (!value.is_array()) refuse_type(value, "a sequence");
  std::vector<float> out;
  out.reserve(value.size());
  for (const json& item : value) {
    if (!item.is_number()) refuse_type(item, "f32");
    out.push_back(static_cast<float>(item.get<double>()));
  }
  return out;
}

McpParams read_params(const json& j) {
  RecordReader read(j, "McpParams", 5);
  McpParams params;
  if (auto devices = read.optional_value("devices")) params.devices = devices->get<std::vector<DeviceLite>>();
  if (auto selected = read.optional_value("selectedDevice")) params.selected_device = selected->get<DeviceLite>();
  if (auto embedding = read.optional_value("queryEmbedding")) params.query_embedding = read_floats(*embedding);
  params.scope_paths = read.optional_texts("scopePaths");
  if (auto reranker = read.optional_value("rerankerConfig"))
    params.reranker_config = reranker->get<knowledge_base::RerankerConfig>();
  read.finish();
  return params;
}

Result<McpResponse> asset_answer(const McpRequest& request, const McpParams& params) {
  const auto& devices = params.devices;
  if (devices.empty()) return McpResponse{true, "当前没有设备资产数据。请先在设备管理中录入设备。", nullptr};
  if (request.intent == "asset_query") {
    if (auto found = match_device(devices, request.query)) {
      return McpResponse{true, "已找到设备：\n" + format_device_line(*found), json{{"deviceId", found->id}}};
    }
    std::string message = "当前设备清单：";
    for (std::size_t i = 0; i < devices.size() && i < kListedDevices; ++i)
      message += "\n" + format_device_line(devices[i]);
    if (devices.size() > kListedDevices) message += fmt::format("\n...共 {} 台设备", devices.size());
    return McpResponse{true, std::move(message), nullptr};
  }
  if (request.intent == "asset_status") {
    std::optional<DeviceLite> device =
        params.selected_device ? params.selected_device : match_device(devices, request.query);
    if (!device) return McpResponse{true, "请指定要查看状态的设备名称或IP。", nullptr};
    return McpResponse{true, fmt::format("设备 {} 当前状态为：{}。", device->name, device->status.value_or("未知")),
                       json{{"deviceId", device->id}}};
  }
  if (request.intent == "config_view") return fallback("[FALLBACK] 配置查看暂由前端模块处理。");
  return fallback("[FALLBACK] 资产模块暂不支持该意图。");
}

Result<McpResponse> knowledge_answer(const McpRequest& request, const Services& services) {
  auto config = extract_ai_config(request.params);
  if (!config) return std::unexpected(config.error());
  McpParams params = parse_params(request.params);
  if (!params.query_embedding) return fail(error_kind("mcp.noQueryEmbedding"));
  auto configured = services.vault_configured();
  if (!configured) return std::unexpected(configured.error());
  if (!*configured) return McpResponse{true, "请先在知识库中选择知识库文件夹并完成同步，再进行知识库查询。", nullptr};

  knowledge_base::KnowledgeQuery query{
      request.query, std::move(*params.query_embedding), 8,
      0.4F,          std::move(params.scope_paths),      std::move(params.reranker_config)};
  auto hits = services.search(query);
  if (!hits) return std::unexpected(hits.error());
  if (hits->empty()) return McpResponse{true, "知识库中未找到相关内容，请尝试更具体的关键词。", nullptr};

  std::string material;
  json refs = json::array();
  json references = json::array();
  for (std::size_t i = 0; i < hits->size(); ++i) {
    const knowledge_base::SearchResult& hit = (*hits)[i];
    if (i > 0) material += "\n\n---\n\n";
    // In 32-bit floats, as the score was computed: 0.41 shows as 41, not 40.
    const auto percent = static_cast<long long>(std::trunc(hit.similarity * 100.0F));
    material += fmt::format("资料{}（来源：{}，相似度：{}%）：\n{}", i + 1, hit.chunk.document_name, percent,
                            hit.chunk.content);
    refs.push_back({{"index", i + 1},
                    {"documentName", hit.chunk.document_name},
                    {"similarity", hit.similarity},
                    {"rerankScore", hit.rerank_score ? json(*hit.rerank_score) : json(nullptr)},
                    {"content", first_chars(hit.chunk.content, kRefContentChars)}});
    references.push_back(hit.chunk.document_name);
  }
  auto answer = services.llm(*config, knowledge_prompt(request.query, material));
  if (!answer) return std::unexpected(answer.error());
  return McpResponse{true, strip_markdown(std::move(*answer)),
                     json{{"knowledgeRefs", std::move(refs)}, {"references", std::move(references)}}};
}

}  // namespace

void from_json(const json& j, DeviceLite& device) {
  RecordReader read(j, "DeviceLite", 6);
  device.id = read.text("id");
  device.name = read.text("name");
  device.ip = read.optional_text("ip");
  device.vendor = read.optional_text("vendor");
  device.model = read.optional_text("model");
  device.status = read.optional_text("status");
  read.finish();
}

void from_json(const json& j, McpChatMessage& message) {
  RecordReader read(j, "McpChatMessage", 2);
  message.role = read.text("role");
  message.content = read.text("content");
  read.finish();
}

void from_json(const json& j, McpContext& context) {
  RecordReader read(j, "McpContext", 2);
  context.session_id = read.text("sessionId");
  context.conversation_history =
      read.record("conversationHistory", [](const json& v) { return v.get<std::vector<McpChatMessage>>(); });
  read.finish();
}

void from_json(const json& j, McpRequest& request) {
  RecordReader read(j, "McpRequest", 4);
  request.intent = read.text("intent");
  request.query = read.text("query");
  request.context = read.record("context", [](const json& v) { return v.get<McpContext>(); });
  request.params = read.optional_value("params");
  read.finish();
}

void to_json(json& j, const McpResponse& response) {
  j = json::object();
  j["success"] = response.success;
  j["message"] = response.message;
  j["data"] = response.data;
}

McpParams parse_params(const std::optional<json>& params) {
  if (!params) return {};
  try {
    return read_params(*params);
  } catch (const std::exception&) {
    return {};
  }
}

Result<AiConfigPayload> extract_ai_config(const std::optional<json>& params) {
  if (!params || params->is_null()) return fail(error_kind("mcp.noAiConfig"));
  if (!params->is_object() || !params->contains("aiConfig")) return fail(error_kind("mcp.aiConfigMissing"));
  const json& given = params->at("aiConfig");
  try {
    RecordReader read(given, "AiConfigPayload", 4);
    AiConfigPayload config;
    config.provider = read.text("provider");
    config.model_name = read.text("modelName");
    config.api_key = read.text("apiKey");
    config.base_url = read.optional_text("baseUrl");
    read.finish();
    return config;
  } catch (const std::exception& e) {
    // Said as a refused member of the call's request: by kind and path, never the value (an API key perhaps).
    return fail(
        error_with_cause(error_kind("mcp.aiConfigUnreadable"), {}, "reason",
                         detail::unreadable_argument("request", "mcp_call", "JSON 对象", given, e, "params.aiConfig")));
  }
}

std::optional<DeviceLite> match_device(std::span<const DeviceLite> devices, std::string_view query) {
  const std::string folded = lower(query);
  const auto occurs = [&](const std::optional<std::string>& field) {
    return field && !field->empty() && folded.find(lower(*field)) != std::string::npos;
  };
  for (const auto& d : devices) {
    if (d.ip && !d.ip->empty() && *d.ip == query) return d;
  }
  for (const auto& d : devices) {
    if (!d.name.empty() && folded.find(lower(d.name)) != std::string::npos) return d;
  }
  for (const auto& d : devices) {
    if (occurs(d.vendor)) return d;
  }
  for (const auto& d : devices) {
    if (occurs(d.model)) return d;
  }
  return std::nullopt;
}

std::string format_device_line(const DeviceLite& device) {
  return fmt::format("- {} ({}) | {} {} | 状态: {}", device.name, device.ip.value_or("未知IP"),
                     device.vendor.value_or("未知厂商"), device.model.value_or(""), device.status.value_or("未知"));
}

Result<std::string> call_llm(const AiConfigPayload& config, const std::string& prompt) {
  ai_api::AiApiRequest request{config.provider, config.model_name, config.api_key, config.base_url, prompt};
  auto answer = ai_api::call_ai_api(request);
  if (!answer) return fail(error_with_cause(error_kind("mcp.llmFailed"), {}, "reason", answer.error()));
  return answer;
}

std::string knowledge_prompt(std::string_view query, std::string_view material) {
  return fmt::format(
      "请基于以下资料回答用户问题。\n"
      "\n"
      "格式要求（必须严格遵守）：\n"
      "1. 禁止使用任何 Markdown 格式符号，包括 **、*、#、##、- 、` 等。\n"
      "2. 使用纯文本格式，通过换行和数字编号来组织内容。\n"
      "3. 需要强调的内容用「」包裹，例如「关键概念」。\n"
      "4. 列举要点时使用 1. 2. 3. 编号，不要使用 \"- \" 或 \"* \" 开头的列表。\n"
      "5. 引用资料时使用 [资料N] 格式，例如 [资料1]、[资料2]。\n"
      "\n"
      "内容要求：\n"
      "1. 仅使用资料内容，避免编造。\n"
      "2. 回答要点清晰、简洁，分段阐述。\n"
      "3. 每个要点或段落之后注明出处，格式如（[资料1]）。\n"
      "4. 如果资料不足以回答问题，请明确说明。\n"
      "\n"
      "用户问题：{}\n"
      "\n"
      "资料：\n"
      "{}",
      query, material);
}

std::string strip_markdown(std::string text) {
  text = replace_all(text, "**", "");
  for (std::string_view heading : {"### ", "## ", "# "}) text = replace_all(text, heading, "");
  text = replace_all(text, "```", "");
  return replace_all(text, "`", "");
}

Result<McpResponse> mcp_call(std::string_view module_id, const McpRequest& request, const Services& services) {
  if (module_id == "knowledge") return knowledge_answer(request, services);
  if (module_id == "chat") {
    auto config = extract_ai_config(request.params);
    if (!config) return std::unexpected(config.error());
    auto answer = services.llm(
        *config, "你是一位专业的网络运维助手，请用简洁、清晰的中文回答用户问题，不要使用 Markdown。\n\n用户问题：" +
                     request.query);
    if (!answer) return std::unexpected(answer.error());
    return McpResponse{true, std::move(*answer), nullptr};
  }
  if (module_id == "asset") return asset_answer(request, parse_params(request.params));
  if (module_id == "deploy") {
    auto config = extract_ai_config(request.params);
    if (!config) return std::unexpected(config.error());
    auto script = services.llm(*config,
                               "你是一名网络运维工程师，请生成可执行的设备配置脚本。要求：输出纯脚本内容，不要解释，尽"
                               "量安全最小变更。\n\n用户请求：" +
                                   request.query);
    if (!script) return std::unexpected(script.error());
    return McpResponse{true, "已生成脚本，等待确认执行。\n" + *script, json{{"script", *script}}};
  }
  if (module_id == "ops") return fallback("[FALLBACK] 运维模块目前在后端仅提供占位，已降级到前端模块处理。");
  return fallback(fmt::format("[UNSUPPORTED] 后端模块未实现: {}", module_id));
}

}  // namespace kalvenor::mcp
