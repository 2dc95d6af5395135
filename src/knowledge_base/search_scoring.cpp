// Scoring the query's vector against the chunks in scope: a first pass over the copy's bytes in memory, in parts
// on several threads, then the exact cosine of the best over their stored floats; or over rows read for the call.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>

#include "knowledge_base/search.hpp"
#include "knowledge_base/search_internal.hpp"
#include "platform/runtime.hpp"

namespace kalvenor::knowledge_base {

using detail::dot;

namespace {

float cosine_with_norms(std::span<const float> q, float qq, std::span<const float> c, float cc) {
  if (q.empty() || q.size() != c.size() || qq == 0.0f || cc == 0.0f) return 0.0f;
  const float value = dot(q.data(), c.data(), q.size()) / (std::sqrt(qq) * std::sqrt(cc));
  // Vectors of huge values overflow; such a chunk simply does not match.
  return std::isfinite(value) ? value : 0.0f;
}

// The first pass over the copy in memory reads every vector's bytes, 100 MiB at 100,000 chunks of 1024: several threads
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

// The first `count` places by score, highest first, the earlier place among equals.
std::vector<std::pair<std::size_t, float>> best_of(std::vector<std::pair<std::size_t, float>> scored,
                                                   std::size_t count) {
  const auto better = [](const auto& a, const auto& b) {
    return a.second > b.second || (a.second == b.second && a.first < b.first);
  };
  count = std::min(count, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(count), scored.end(), better);
  scored.resize(count);
  return scored;
}

// How many places the first pass hands to the exact scoring for `count` wanted: the bytes' rounding moves a
// cosine by well under a thousandth, so the exact best are among these, short of near-ties at the cut.
std::size_t shortlist_size(std::size_t count) { return count * 4 + 64; }

}  // namespace

namespace detail {

Result<ScopeView> ScopeView::load(KnowledgeDatabase& store, const std::vector<std::string>& scope, bool use_cache,
                                  std::span<const float> query, std::size_t count) {
  ScopeView view;
  view.scope_ = scope;
  view.query_ = query;
  view.count_ = count;
  if (auto filled = view.fill(store, use_cache); !filled) return std::unexpected(filled.error());
  return view;
}

Result<void> ScopeView::fill(KnowledgeDatabase& store, bool use_cache) {
  snapshot_.reset();
  positions_.clear();
  rows_.clear();
  norms_.clear();
  if (use_cache) {
    auto ready = snapshot_if_ready(store);
    if (!ready) return std::unexpected(ready.error());
    snapshot_ = std::move(*ready);
  }
  if (use_cache && !snapshot_) {
    // No copy to hand: this search ranks the codes as the store holds them; the copy is read for the next ones.
    StoreGeneration generation;
    auto shortlist = shortlist_from_codes(
        store, [&](const SnapshotDocument& document) { return in_scope(document.relative_path, scope_); },
        QueryBytes(query_), shortlist_size(count_), generation);
    if (!shortlist) return std::unexpected(shortlist.error());
    if (*shortlist) {
      auto streamed = std::make_shared<VectorSnapshot>();
      streamed->generation = std::move(generation);
      streamed->chunks = std::move(**shortlist);
      for (std::size_t k = 0; k < streamed->chunks.size(); ++k) positions_.push_back(k);
      snapshot_ = std::move(streamed);
      read_without_copy_ = true;
      return {};
    }
    auto snapshot = snapshot_of(store);
    if (!snapshot) return std::unexpected(snapshot.error());
    snapshot_ = std::move(*snapshot);
  }
  if (snapshot_) {
    for (std::size_t k = 0; k < snapshot_->chunks.size(); ++k) {
      if (in_scope(snapshot_->chunks[k].document->relative_path, scope_)) positions_.push_back(k);
    }
    return {};
  }
  auto rows = store.fetch_chunks_for_scope_paths(scope_);
  if (!rows) return std::unexpected(rows.error());
  rows_ = std::move(*rows);
  for (const auto& row : rows_) norms_.push_back(dot(row.embedding.data(), row.embedding.data(), row.embedding.size()));
  return {};
}

Result<std::vector<std::pair<std::size_t, float>>> ScopeView::nearest(KnowledgeDatabase& store) {
  const std::span<const float> query = query_;
  // The caller's connection may be busy on another thread.
  auto reader = store.lend_another();
  if (!reader) return std::unexpected(reader.error());
  // A write between the copy and the read of its floats brings the copy up to date and tries again; writes that
  // keep coming leave the copy for rows read afresh.
  constexpr int kCopyTries = 3;
  for (int tries = 1; snapshot_; ++tries) {
    auto found = nearest_in_copy(*reader);
    if (!found) return std::unexpected(found.error());
    if (*found) return std::move(**found);
    if (auto filled = fill(*reader, tries < kCopyTries); !filled) return std::unexpected(filled.error());
  }
  // Rows read for this call, scored plainly: the reference the copy's two passes must match.
  const float qq = dot(query.data(), query.data(), query.size());
  std::vector<std::pair<std::size_t, float>> scored;
  for (std::size_t k = 0; k < rows_.size(); ++k)
    scored.emplace_back(k, cosine_with_norms(query, qq, rows_[k].embedding, norms_[k]));
  return best_of(std::move(scored), count_);
}

Result<std::optional<std::vector<std::pair<std::size_t, float>>>> ScopeView::nearest_in_copy(
    KnowledgeDatabase& store) const {
  const std::span<const float> query = query_;
  const float qq = dot(query.data(), query.data(), query.size());
  std::vector<std::size_t> places;
  const std::size_t shortlist = shortlist_size(count_);
  // A shortlist read from the store has no bytes: it is what the first pass kept.
  if (size() <= shortlist || !snapshot_->values) {
    for (std::size_t k = 0; k < size(); ++k) places.push_back(k);
  } else {
    // First pass on the bytes: the query's own bytes against each chunk's, as a cosine through the exact norms.
    const QueryBytes query_bytes(query);
    std::vector<std::pair<std::size_t, float>> rough(size());
    score_in_parts(rough.size(), query.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        const auto& chunk = snapshot_->chunks[positions_[k]];
        const float value = chunk.length == query.size()
                                ? query_bytes.cosine(snapshot_->bytes(positions_[k]), chunk.norm, chunk.scale)
                                : 0.0f;
        rough[k] = {k, value};
      }
    });
    for (const auto& [k, approximate] : best_of(std::move(rough), shortlist)) places.push_back(k);
  }
  std::vector<std::size_t> positions;
  positions.reserve(places.size());
  for (std::size_t k : places) positions.push_back(positions_[k]);
  std::vector<std::pair<std::size_t, float>> scored(places.size());
  auto read = read_snapshot_vectors(store, *snapshot_, positions, [&](std::size_t i, std::span<const float> floats) {
    // The norm of the floats read, not the stored one: the scores are those of the rows as they are.
    scored[i] = {places[i], cosine_with_norms(query, qq, floats, dot(floats.data(), floats.data(), floats.size()))};
  });
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::nullopt;
  return best_of(std::move(scored), count_);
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
