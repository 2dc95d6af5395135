// Scoring the query's vector against the chunks in scope: the cosine over the copy in memory, in parts on
// several threads, or over rows read for the call.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>

#include "knowledge_base/search.hpp"
#include "knowledge_base/search_internal.hpp"
#include "platform/runtime.hpp"

namespace kalvenor::knowledge_base {

namespace detail {

// Four floats: a register on every target we build for (SSE2, NEON), so the compiler keeps the sums in
// registers; eight-float vectors are split in two there and their sums spilled to the stack on every step.
using Floats4 = float __attribute__((vector_size(16)));

float dot(const float* a, const float* b, std::size_t n) {
  Floats4 sum0 = {}, sum1 = {}, sum2 = {}, sum3 = {};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Floats4 a0, a1, a2, a3, b0, b1, b2, b3;
    std::memcpy(&a0, a + i, sizeof a0);
    std::memcpy(&a1, a + i + 4, sizeof a1);
    std::memcpy(&a2, a + i + 8, sizeof a2);
    std::memcpy(&a3, a + i + 12, sizeof a3);
    std::memcpy(&b0, b + i, sizeof b0);
    std::memcpy(&b1, b + i + 4, sizeof b1);
    std::memcpy(&b2, b + i + 8, sizeof b2);
    std::memcpy(&b3, b + i + 12, sizeof b3);
    sum0 += a0 * b0;
    sum1 += a1 * b1;
    sum2 += a2 * b2;
    sum3 += a3 * b3;
  }
  sum0 += sum2;
  sum1 += sum3;
  float sum = 0;
  for (int k = 0; k < 4; ++k) sum += sum0[k];
  for (int k = 0; k < 4; ++k) sum += sum1[k];
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace detail

using detail::dot;

namespace {

float cosine_with_norms(std::span<const float> q, float qq, std::span<const float> c, float cc) {
  if (q.empty() || q.size() != c.size() || qq == 0.0f || cc == 0.0f) return 0.0f;
  const float value = dot(q.data(), c.data(), q.size()) / (std::sqrt(qq) * std::sqrt(cc));
  // Vectors of huge values overflow; such a chunk simply does not match.
  return std::isfinite(value) ? value : 0.0f;
}

// Scoring the copy in memory reads every vector of it, 400 MiB at 100,000 chunks of 1024 floats: several threads
// draw more from memory than one, and on a busy machine one thread alone waits for its turn too often. So the
// chunks are scored in parts of about a MiB each, taken in turn by the calling thread and by at most
// kScanHelpers jobs of the blocking pool's service family; searches at once stay within that family's share and
// never hold up the other kinds of blocking work.
constexpr std::size_t kScanPartFloats = std::size_t{1} << 18;
constexpr std::size_t kScanHelpers = 3;

// Calls `score(begin, end)` once for each part of [0, count), parts of about kScanPartFloats floats of vectors
// `dimensions` long, some of them on helper threads; returns when all are scored. Parts are taken, never handed
// out: the caller goes on taking them while the pool is busy, and waits only for parts a helper is scoring, each
// a bounded loop. A helper the pool starts after that finds nothing left and ends. `score` must not throw.
void score_in_parts(std::size_t count, std::size_t dimensions,
                    const std::function<void(std::size_t, std::size_t)>& score) {
  const std::size_t per_part = std::max<std::size_t>(1, kScanPartFloats / std::max<std::size_t>(1, dimensions));
  const std::size_t parts = (count + per_part - 1) / per_part;
  static const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t helpers = std::min({kScanHelpers, parts > 0 ? parts - 1 : 0, cores - 1});
  if (helpers == 0) {
    if (count > 0) score(0, count);
    return;
  }
  struct Parts {
    std::function<void(std::size_t, std::size_t)> score;  // only called while the caller waits
    std::size_t count, per_part, parts;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};

    void take_until_none_left() {
      for (std::size_t part = next.fetch_add(1); part < parts; part = next.fetch_add(1)) {
        score(part * per_part, std::min(count, (part + 1) * per_part));
        if (done.fetch_add(1) + 1 == parts) done.notify_all();
      }
    }
  };
  auto shared = std::make_shared<Parts>(score, count, per_part, parts);
  for (std::size_t h = 0; h < helpers; ++h) {
    try {
      Runtime::instance().post_blocking(BlockingFamily::Service, [shared] { shared->take_until_none_left(); });
    } catch (const std::exception&) {
      break;  // no memory for the job: this thread takes the parts
    }
  }
  shared->take_until_none_left();
  for (std::size_t done = shared->done.load(); done < parts; done = shared->done.load()) shared->done.wait(done);
}

// ASCII letters compare without case, like SQLite's LIKE does for the scope patterns.
bool in_scope(const std::optional<std::string>& relative_path, const std::vector<std::string>& scope) {
  if (scope.empty()) return true;
  if (!relative_path) return false;
  const std::string& path = *relative_path;
  const auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& entry : scope) {
    if (path == entry) return true;
    if (path.size() > entry.size() && path[entry.size()] == '/' &&
        std::equal(entry.begin(), entry.end(), path.begin(), [&](char a, char b) { return fold(a) == fold(b); })) {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace detail {

Result<ScopeView> ScopeView::load(KnowledgeDatabase& store, const std::vector<std::string>& scope, bool use_cache) {
  ScopeView view;
  if (use_cache) {
    auto snapshot = snapshot_of(store);
    if (!snapshot) return std::unexpected(snapshot.error());
    view.snapshot_ = std::move(*snapshot);
  }
  if (view.snapshot_) {
    for (std::size_t k = 0; k < view.snapshot_->chunks.size(); ++k) {
      if (in_scope(view.snapshot_->chunks[k].document->relative_path, scope)) view.positions_.push_back(k);
    }
    return view;
  }
  auto rows = store.fetch_chunks_for_scope_paths(scope);
  if (!rows) return std::unexpected(rows.error());
  view.rows_ = std::move(*rows);
  for (const auto& row : view.rows_)
    view.norms_.push_back(dot(row.embedding.data(), row.embedding.data(), row.embedding.size()));
  return view;
}

std::vector<float> ScopeView::scores(std::span<const float> query) const {
  const float qq = dot(query.data(), query.data(), query.size());
  std::vector<float> out(size());
  if (!snapshot_) {
    // Rows read for this call, scored plainly: the reference the copy's parted scan must match.
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = cosine_with_norms(query, qq, rows_[k].embedding, norms_[k]);
    return out;
  }
  score_in_parts(out.size(), query.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      out[k] = cosine_with_norms(query, qq, snapshot_->vector(positions_[k]), snapshot_->chunks[positions_[k]].norm);
    }
  });
  return out;
}

Result<std::vector<std::pair<DocumentChunk, std::size_t>>> ScopeView::chunks(
    KnowledgeDatabase& store, const std::vector<std::size_t>& places) const {
  std::vector<std::pair<DocumentChunk, std::size_t>> out;
  if (!snapshot_) {
    for (std::size_t k : places) out.emplace_back(rows_[k], k);
    return out;
  }
  std::vector<std::string> ids;
  for (std::size_t k : places) ids.push_back(snapshot_->chunks[positions_[k]].id);
  auto loaded = store.get_document_chunks_by_ids(ids);
  if (!loaded) return std::unexpected(loaded.error());
  std::unordered_map<std::string, DocumentChunk*> by_id;
  for (auto& chunk : *loaded) by_id.emplace(chunk.id, &chunk);
  for (std::size_t k : places) {
    if (auto it = by_id.find(snapshot_->chunks[positions_[k]].id); it != by_id.end()) out.emplace_back(*it->second, k);
  }
  return out;
}

}  // namespace detail

float cosine_similarity(std::span<const float> query, std::span<const float> chunk) {
  if (query.empty() || query.size() != chunk.size()) return 0.0f;
  return cosine_with_norms(query, dot(query.data(), query.data(), query.size()), chunk,
                           dot(chunk.data(), chunk.data(), chunk.size()));
}

}  // namespace kalvenor::knowledge_base
