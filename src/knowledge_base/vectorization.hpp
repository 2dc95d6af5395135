// Uploaded-document vectorization: `upload_document` registers a task and returns its id at once; a detached job
// chunks the text, embeds the chunks in batches and writes the document and its chunks into knowledge.db,
// reporting every stage in the task table.
#pragma once

#include <optional>
#include <string>

#include "knowledge_base/embedding.hpp"
#include "knowledge_base/model_settings.hpp"
#include "knowledge_base/store.hpp"
#include "knowledge_base/tasks.hpp"
#include "platform/dispatcher.hpp"

namespace kalvenor::knowledge_base {

inline constexpr std::size_t kEmbeddingBatchSize = 100;
inline constexpr int kEmbeddingTries = 3;

// One embedding request, run on the blocking pool within the share of remote calls; the caller's thread waits.
Result<Embeddings> embed_on_http_pool(const EmbeddingConfig& config, std::vector<std::string> texts);

// The task id (a version 4 UUID). The job waits for one of the task table's three permits, first come first
// served; a document holds one permit however many batches it has, and every try is bounded in time.
std::string upload_document(UploadDocumentRequest request, EmbeddingConfig config, std::optional<std::string> priority);

// The job itself, run with its permit held until it returns.
void process_document_vectorization(const std::string& task_id, const UploadDocumentRequest& request,
                                    const EmbeddingConfig& config);

void register_vectorization_commands(CommandTable& table);

}  // namespace kalvenor::knowledge_base
