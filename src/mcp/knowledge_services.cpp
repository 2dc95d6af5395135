// The knowledge module's store services: the vault settings and the hybrid search of knowledge.db.
#include "knowledge_base/search.hpp"
#include "knowledge_base/store.hpp"
#include "mcp/mcp.hpp"

namespace kalvenor::mcp {

namespace {

Result<bool> vault_configured() {
  auto store = knowledge_base::KnowledgeDatabase::open();
  if (!store) return std::unexpected(store.error());
  auto settings = store->get_source_settings(knowledge_base::kVaultSourceType);
  if (!settings) return std::unexpected(settings.error());
  return settings->has_value();
}

}  // namespace

Services production_services() { return {vault_configured, knowledge_base::query_knowledge_base, call_llm}; }

}  // namespace kalvenor::mcp
