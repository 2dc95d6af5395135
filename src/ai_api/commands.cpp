#include "ai_api/commands.hpp"

#include <fmt/format.h>

#include <exception>

#include "ai_api/ai_api.hpp"
#include "commercial/commercial.hpp"
#include "platform/crypto.hpp"
#include "platform/runtime.hpp"

namespace kalvenor::ai_api {

namespace {

Result<std::string> call_ai_api_command(std::string provider, std::string model, std::string api_key,
                                        std::optional<std::string> base_url, std::string prompt) {
  AiApiRequest request{std::move(provider), std::move(model), std::move(api_key), std::move(base_url), std::move(prompt)};
  struct KeyWipe {
    std::string& key;
    ~KeyWipe() { crypto::secure_zero(key); }
  } wipe{request.api_key};

  if (auto session = commercial::require_permission("ai.inspect"); !session) return std::unexpected(session.error());
  // Written before the provider is contacted, so it exists whatever the provider answers.
  (void)commercial::record_audit("system", "ai.inspect", "ai", {{"provider", request.provider}, {"model", request.model}});

  auto future = Runtime::instance().run_blocking(BlockingFamily::Http, [&request] { return call_ai_api(request); });
  try {
    return future.get();
  } catch (const std::exception& e) {
    return fail(fmt::format("发送请求失败: {}", e.what()));
  }
}

}  // namespace

void register_ai_api_commands(CommandTable& table) {
  table.async("call_ai_api_command", {"provider", "model", "apiKey", "baseUrl", "prompt"}, call_ai_api_command);
}

}  // namespace kalvenor::ai_api
