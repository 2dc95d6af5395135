// One acknowledged write of the knowledge store: a document row numbered `i`, through the store's own upsert (the
// store has no command that writes without a vault).
#pragma once

#include <fmt/format.h>

#include "knowledge_base/store.hpp"
#include "platform/result.hpp"

namespace kalvenor::test {

inline Result<void> put_knowledge_document(int i) {
  auto store = knowledge_base::KnowledgeDatabase::open();
  if (!store) return std::unexpected(store.error());
  knowledge_base::UploadDocumentRequest document;
  document.document_id = fmt::format("d{}", i);
  document.document_name = "n";
  document.folder_id = "f";
  document.document_type = "md";
  document.upload_time = "2026-01-01";
  return store->upsert_document(document);
}

}  // namespace kalvenor::test
