// The knowledge module's two store services. The vault settings come from knowledge.db; the ranked search
// is the knowledge store's search operation, wired here once the store offers it.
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

// Seam: the store has no ranked search yet, so a configured vault answers with this error.
Result<std::vector<KnowledgeHit>> search_knowledge_store(const KnowledgeQuery&) {
  return fail("知识库检索尚未提供");
}

}  // namespace

Services production_services() { return {vault_configured, search_knowledge_store, call_llm}; }

}  // namespace kalvenor::mcp
