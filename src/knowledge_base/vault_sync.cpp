#include "knowledge_base/vault_sync.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "knowledge_base/chunking.hpp"
#include "knowledge_base/search.hpp"
#include "knowledge_base/store.hpp"
#include "knowledge_base/vault_paths.hpp"
#include "knowledge_base/vectorization.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/kinded_lines.hpp"
#include "platform/no_follow.hpp"
#include "platform/paths.hpp"
#include "platform/picked_paths.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "platform/error_kinds.hpp"

namespace kalvenor::knowledge_base {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIndexableTypes[] = {"md", "markdown", "txt", "pdf", "csv", "docx", "pptx", "xlsx"};

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Inside the output directory (the directory itself included); an empty output directory holds nothing.
bool inside_output_dir(std::string_view relative, std::string_view output) {
  if (output.empty()) return false;
  return relative == output ||
         (relative.size() > output.size() && relative.starts_with(output) && relative[output.size()] == '/');
}

std::string now_text() { return timeutil::rfc3339_utc(timeutil::now(), 0, false); }

double file_progress(std::uint64_t k, std::uint64_t total) {
  if (total == 0) return 0.9;
  const double share = static_cast<double>(k) / static_cast<double>(total) * 0.8;
  return share + 0.1;
}

// The cancellation flag of the sync's task, when it has one.
class SyncRun {
 public:
  explicit SyncRun(std::optional<std::string> task_id) : task_id_(std::move(task_id)) {
    if (task_id_) flag_ = TaskManager::instance().get_cancellation_flag(*task_id_);
  }
  bool cancelled() const { return flag_ && flag_->load(); }
  // A report, unless cancel_task came first: then the entry keeps its "Cancelled" and the sync stops.
  Result<void> report(TaskStatus status, Error step, std::optional<std::uint64_t> total,
                      std::optional<std::uint64_t> processed, double progress,
                      std::optional<Error> error = std::nullopt) const {
    if (cancelled()) return fail(error_kind("kb.syncCancelled"));
    update_obsidian_sync_task(task_id_, status, std::move(step), total, processed, progress, std::move(error));
    return {};
  }

 private:
  std::optional<std::string> task_id_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

enum class FileOutcome { Indexed, Skipped, Failed };

struct FileResult {
  FileOutcome outcome;
  Error step;
  std::optional<Error> error;  // the `errors` entry of a failed file
};

// Embeds the chunks of one file, at most kVaultEmbeddingBatchSize texts per request; any failed request fails
// the file. Stops (with the cancellation text) when the task is cancelled between requests.
Result<Embeddings> embed_chunks(const EmbeddingConfig& config, const std::vector<std::string>& chunks,
                                const SyncRun& run) {
  Embeddings vectors;
  vectors.reserve(chunks.size());
  for (std::size_t start = 0; start < chunks.size(); start += kVaultEmbeddingBatchSize) {
    if (run.cancelled()) return fail(error_kind("kb.syncCancelled"));
    const std::size_t end = std::min(chunks.size(), start + kVaultEmbeddingBatchSize);
    auto batch =
        embed_on_http_pool(config, std::vector<std::string>(chunks.begin() + static_cast<std::ptrdiff_t>(start),
                                                            chunks.begin() + static_cast<std::ptrdiff_t>(end)));
    if (!batch) return batch;
    for (auto& vector : *batch) vectors.push_back(std::move(vector));
  }
  return vectors;
}

// A progress line about one file, kinded.
Error file_step(const ErrorKind& kind, const std::string& path) { return make_error(kind, {{"path", path}}); }

// A failed file's line: its path and the failure quoted in the words of `kind`.
FileResult failed_file(Error step, const ErrorKind& kind, const std::string& path, const Error& cause) {
  return FileResult{FileOutcome::Failed, std::move(step), error_with_cause(kind, {{"path", path}}, "reason", cause)};
}

Result<FileResult> sync_file(KnowledgeDatabase& store, const EmbeddingConfig& config, const SyncRun& run, int vault,
                             const fs::path& held, const VaultScanEntry& entry, const fs::path& shown_path,
                             const std::map<std::string, ExistingObsidianDocument>& existing,
                             ObsidianSyncSummary& summary) {
  const std::string& path = entry.relative_path;
  ParseQualityReport& quality = summary.parse_quality;
  // Opened below the vault folder held open and through no link, so a folder swapped for a link since the scan
  // leads nowhere; read and dated through that descriptor.
  auto file = files::open_beneath(vault, entry.absolute_path.lexically_relative(held), O_RDONLY | O_NONBLOCK);
  struct ::stat info {};
  const int error = !file                              ? file.error()
                    : ::fstat(file->get(), &info) != 0 ? errno
                    : !S_ISREG(info.st_mode)           ? files::kNotRegular
                    : may_be_a_data_dir_file(info)     ? EACCES
                                                       : 0;
  if (error != 0) {
    const Error cause = files::io_failure(files::FileAct::Read, path, error);
    return failed_file(file_step(error_kind("kb.step.unreadable"), path), error_kind("kb.fileUnreadable"), path, cause);
  }
  const fs::path read_from = fs::path("/proc/self/fd") / std::to_string(file->get());
  auto parsed = parse_knowledge_document_content(read_from, entry.type, entry.absolute_path.filename());
  if (!parsed) {
    return failed_file(file_step(error_kind("kb.step.unparsed"), path), error_kind("kb.fileUnparsed"), path,
                       parsed.error());
  }
  ++quality.parsed_documents;
  if (parsed->table_like) ++quality.table_like_documents;
  if (parsed->suspected_scanned) ++quality.suspected_scanned_documents;
  if (parsed->warning) quality.warnings.push_back(fmt::format("{}: {}", path, *parsed->warning));
  if (parsed->page_count) {
    if (entry.type == "pdf") quality.total_pages += *parsed->page_count;
    if (entry.type == "pptx") quality.total_slides += *parsed->page_count;
    if (entry.type == "xlsx") quality.total_sheets += *parsed->page_count;
  }
  if (parsed->text.empty()) {
    ++quality.empty_documents;
    return FileResult{FileOutcome::Skipped, file_step(error_kind("kb.step.empty"), path), std::nullopt};
  }
  const std::int64_t mtime = std::max<std::int64_t>(info.st_mtim.tv_sec, 0);
  const std::string hash = compute_content_hash(parsed->text);
  auto known = existing.find(path);
  if (known != existing.end() && known->second.source_mtime == mtime && known->second.content_hash == hash) {
    ++quality.unchanged_documents;
    return FileResult{FileOutcome::Skipped, file_step(error_kind("kb.step.unchanged"), path), std::nullopt};
  }
  const std::vector<std::string> chunks = chunk_text_markdown(parsed->text, kChunkMaxTokens, kChunkOverlapTokens);
  if (chunks.empty()) {
    return FileResult{FileOutcome::Skipped, file_step(error_kind("kb.step.noChunks"), path), std::nullopt};
  }
  auto vectors = embed_chunks(config, chunks, run);
  if (!vectors) {
    if (run.cancelled()) return std::unexpected(vectors.error());
    return failed_file(file_step(error_kind("kb.step.notEmbedded"), path), error_kind("kb.fileNotEmbedded"), path,
                       vectors.error());
  }

  const std::string scope = normalize_scope_path(path);
  const std::size_t slash = scope.rfind('/');
  UploadDocumentRequest row;
  row.document_id = "obsidian:" + scope;
  row.document_name = slash == std::string::npos ? scope : scope.substr(slash + 1);
  if (row.document_name.empty()) row.document_name = path;
  row.document_type = entry.type;
  row.upload_time = now_text();
  row.folder_id = parent_scope_from_relative_path(path);
  row.source_type = kVaultSourceType;
  row.relative_path = path;
  row.absolute_path = normalize_path_string(shown_path);
  row.source_mtime = mtime;
  row.content_hash = hash;
  row.is_generated = false;
  const std::vector<DocumentChunk> records = build_document_chunks(
      ChunkSource{row.document_id, row.document_name, row.document_type, row.upload_time, row.folder_id}, chunks,
      *vectors);

  // The row carries the time and hash that mark the file as indexed, so it only commits with its chunks.
  bool row_written = false;
  auto written = store.in_transaction([&]() -> Result<void> {
    if (auto done = store.upsert_document(row); !done) return done;
    row_written = true;
    return store.replace_document_chunks_in_transaction(row.document_id, records);
  });
  if (!written) {
    if (!row_written) {
      return failed_file(file_step(error_kind("kb.step.notSaved"), path), error_kind("kb.fileNotSaved"), path,
                         written.error());
    }
    return failed_file(file_step(error_kind("kb.step.notIndexed"), path), error_kind("kb.fileNotIndexed"), path,
                       written.error());
  }
  ++summary.indexed_notes;
  quality.indexed_documents = summary.indexed_notes;
  if (known != existing.end()) ++summary.updated_notes;
  return FileResult{FileOutcome::Indexed, {}, std::nullopt};  // the run words it with the count done
}

}  // namespace

std::string compute_content_hash(std::string_view text) {
  SipState s;
  const std::size_t length = text.size() + 1;
  std::uint64_t word = 0;
  std::size_t filled = 0;
  auto push = [&](unsigned char byte) {
    word |= static_cast<std::uint64_t>(byte) << (8 * filled);
    if (++filled == 8) {
      s.compress(word);
      word = 0;
      filled = 0;
    }
  };
  for (char c : text) push(static_cast<unsigned char>(c));
  push(0xFF);
  s.compress(word | (static_cast<std::uint64_t>(length & 0xFF) << 56));
  s.v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) s.round();
  return fmt::format("{:x}", s.v0 ^ s.v1 ^ s.v2 ^ s.v3);
}

Result<void> scan_knowledge_documents(const fs::path& root, const fs::path& dir, std::string_view output_dir,
                                      std::vector<VaultScanEntry>& entries) {
  const std::string output = normalize_scope_path(output_dir);
  std::error_code ec;
  const auto unreadable = [&](const fs::path& path) {
    return fail(files::io_failure(files::FileAct::ListFolder, path.lexically_relative(root).string(), ec.value()));
  };
  fs::directory_iterator it(dir, ec);
  if (ec) return unreadable(dir);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return unreadable(dir);
    const fs::directory_entry& entry = *it;
    const fs::file_status own = entry.symlink_status(ec);
    if (ec) return unreadable(entry.path());
    const fs::path relative_path = entry.path().lexically_relative(root);
    const std::string relative =
        relative_path.empty() || *relative_path.begin() == ".." ? std::string() : normalize_path_string(relative_path);
    const std::string scope = normalize_scope_path(relative);
    if (fs::is_regular_file(own)) {
      if (scope.empty() || inside_output_dir(scope, output)) continue;
      const std::size_t slash = scope.rfind('/');
      if (scope.compare(slash == std::string::npos ? 0 : slash + 1, 1, ".") == 0) continue;
      const std::string raw_ext = entry.path().extension().string();
      if (raw_ext.size() < 2) continue;
      const std::string ext = lower_ascii(raw_ext.substr(1));
      if (std::find(std::begin(kIndexableTypes), std::end(kIndexableTypes), ext) == std::end(kIndexableTypes)) continue;
      entries.push_back({entry.path(), scope, ext});
    } else if (fs::is_directory(own)) {
      const std::string name = trim_white_space(entry.path().filename().string());
      if (name.starts_with('.') || name == "node_modules" || inside_output_dir(scope, output)) continue;
      if (auto done = scan_knowledge_documents(root, entry.path(), output_dir, entries); !done) return done;
    }
  }
  return {};
}

void update_obsidian_sync_task(const std::optional<std::string>& task_id, TaskStatus status, Error step,
                               std::optional<std::uint64_t> total, std::optional<std::uint64_t> processed,
                               double progress, std::optional<Error> error) {
  if (!task_id) return;
  TaskManager::instance().update_task(*task_id, TaskProgress{status, std::clamp(progress, 0.0, 1.0), std::move(step),
                                                             total, processed, std::move(error)});
}

void to_json(json& j, const ObsidianSyncSummary& s) {
  j = json{{"totalNotes", s.total_notes},     {"indexedNotes", s.indexed_notes},  {"updatedNotes", s.updated_notes},
           {"deletedNotes", s.deleted_notes}, {"skippedNotes", s.skipped_notes},  {"failedNotes", s.failed_notes},
           {"lastSyncAt", s.last_sync_at},    {"errors", kinded_lines(s.errors)}, {"parseQuality", s.parse_quality}};
}

Result<ObsidianSyncSummary> sync_obsidian_vault(const EmbeddingConfig& config,
                                                const std::optional<std::string>& task_id) {
  if (task_id) TaskManager::instance().create_task(*task_id, kVaultSyncDocumentId, TaskPriority::High);
  const SyncRun run(task_id);
  if (auto done = run.report(TaskStatus::Pending, make_error(error_kind("kb.step.scanning"), {}), std::nullopt,
                             std::nullopt, 0.02);
      !done) {
    return std::unexpected(done.error());
  }

  auto store = KnowledgeDatabase::open();
  if (!store) return std::unexpected(store.error());
  auto settings = store->get_source_settings(kVaultSourceType);
  if (!settings) return std::unexpected(settings.error());
  if (!*settings) return fail(error_kind("kb.noVault"));
  const KnowledgeSourceSettings source = **settings;

  // The vault folder held open once and decided on as it lies now; the files are found and read through it, so a
  // folder swapped for a link since (into the data directory, say) makes no difference. Their paths are shown and
  // kept as under the stored folder.
  const fs::path root(source.vault_root);
  auto vault = open_vault_root(source.vault_root, error_kind("kb.vaultPathInvalid"), VaultPath::Stored);
  if (!vault) {
    if (auto done = run.report(TaskStatus::Failed, make_error(error_kind("kb.step.badVault"), {}), std::nullopt,
                               std::nullopt, 0.0, vault.error());
        !done) {
      return std::unexpected(done.error());
    }
    return std::unexpected(vault.error());
  }
  const fs::path held = fs::path("/proc/self/fd") / std::to_string(vault->get());
  std::vector<VaultScanEntry> entries;
  if (auto scanned = scan_knowledge_documents(held, held, source.output_dir, entries); !scanned) {
    auto failure = error_with_cause(error_kind("kb.scanFailed"), {}, "reason", scanned.error());
    if (auto done = run.report(TaskStatus::Failed, make_error(error_kind("kb.step.scanFailed"), {}), std::nullopt,
                               std::nullopt, 0.0, failure);
        !done) {
      return std::unexpected(done.error());
    }
    return fail(std::move(failure));
  }
  // std::string compares unsigned bytes: the byte order of the UTF-8 paths.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const VaultScanEntry& a, const VaultScanEntry& b) { return a.relative_path < b.relative_path; });
  const std::uint64_t total = entries.size();
  auto scanned =
      total == 0
          ? run.report(TaskStatus::Processing, make_error(error_kind("kb.step.nothingToIndex"), {}), 0, 0, 0.9)
          : run.report(TaskStatus::Processing,
                       make_error(error_kind("kb.step.scanned"), {{"total", std::to_string(total)}}), total, 0, 0.08);
  if (!scanned) return std::unexpected(scanned.error());

  auto rows = store->get_existing_obsidian_documents();
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, ExistingObsidianDocument> existing;
  for (auto& row : *rows) existing.insert_or_assign(row.relative_path, std::move(row));

  ObsidianSyncSummary summary;
  summary.total_notes = total;
  summary.parse_quality.total_documents = total;
  for (const auto& entry : entries) ++summary.parse_quality.by_type[entry.type];

  std::set<std::string> seen;
  for (std::uint64_t i = 0; i < total; ++i) {
    const VaultScanEntry& entry = entries[i];
    if (run.cancelled()) return fail(error_kind("kb.syncCancelled"));
    seen.insert(entry.relative_path);
    if (auto done = run.report(TaskStatus::Processing,
                               make_error(error_kind("kb.step.syncing"), {{"index", std::to_string(i + 1)},
                                                                          {"total", std::to_string(total)},
                                                                          {"path", entry.relative_path}}),
                               total, i, file_progress(i, total));
        !done) {
      return std::unexpected(done.error());
    }
    auto result = sync_file(*store, config, run, vault->get(), held, entry,
                            root / entry.absolute_path.lexically_relative(held), existing, summary);
    if (!result) return std::unexpected(result.error());
    switch (result->outcome) {
      case FileOutcome::Indexed:
        result->step = make_error(error_kind("kb.step.synced"),
                                  {{"index", std::to_string(i + 1)}, {"total", std::to_string(total)}});
        break;
      case FileOutcome::Skipped:
        ++summary.skipped_notes;
        break;
      case FileOutcome::Failed:
        ++summary.failed_notes;
        summary.errors.push_back(std::move(*result->error));
        break;
    }
    if (auto done =
            run.report(TaskStatus::Processing, std::move(result->step), total, i + 1, file_progress(i + 1, total));
        !done) {
      return std::unexpected(done.error());
    }
  }

  if (auto done = run.report(TaskStatus::Indexing, make_error(error_kind("kb.step.cleaning"), {}), total, total, 0.94);
      !done) {
    return std::unexpected(done.error());
  }
  for (const auto& [path, document] : existing) {
    if (seen.contains(path)) continue;
    if (run.cancelled()) return fail(error_kind("kb.syncCancelled"));
    if (store->delete_document(document.document_id)) ++summary.deleted_notes;
  }

  if (run.cancelled()) return fail(error_kind("kb.syncCancelled"));
  // Only the sync time, and only while the settings still name the folder this sync read: a folder chosen
  // meanwhile stays chosen.
  summary.last_sync_at = now_text();
  auto recorded = store->in_transaction([&]() -> Result<void> {
    auto done = store->execute(
        "UPDATE knowledge_source_settings SET last_sync_at = ?1 WHERE source_type = ?2 AND vault_root = ?3",
        summary.last_sync_at, kVaultSourceType, source.vault_root);
    if (!done) return std::unexpected(done.error());
    return {};
  });
  if (!recorded) return std::unexpected(recorded.error());

  summary.parse_quality.failed_documents = summary.failed_notes;
  Error finished = summary.failed_notes == 0 ? make_error(error_kind("kb.step.finished"), {})
                                             : make_error(error_kind("kb.step.finishedWithFailures"),
                                                          {{"failed", std::to_string(summary.failed_notes)}});
  if (auto done = run.report(TaskStatus::Ready, finished, total, total, 1.0); !done)
    return std::unexpected(done.error());
  // Each note written added a segment to the full-text index: searches meanwhile look words up in all of them.
  if (summary.indexed_notes + summary.updated_notes + summary.deleted_notes > 0) merge_full_text_later();
  return summary;
}

void register_vault_sync_commands(CommandTable& table) {
  table.async("sync_obsidian_vault", {"embeddingConfig", "taskId"},
              [](const EmbeddingConfig& config, std::optional<std::string> task_id) {
                return sync_obsidian_vault(config, task_id);
              });
}

}  // namespace kalvenor::knowledge_base
