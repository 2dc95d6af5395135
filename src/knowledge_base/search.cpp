#include "knowledge_base/search.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <sys/mman.h>

#include "knowledge_base/rerank.hpp"
#include "platform/encoding.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/record_reader.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace kalvenor::knowledge_base {

namespace {

// A copy of the vectors in store order, kept while no writer has committed since it was read. Beyond this many
// floats (512 MiB) the search reads the rows afresh on every call instead.
constexpr std::size_t kMaxCachedFloats = std::size_t{128} << 20;

using Floats8 = float __attribute__((vector_size(32)));

// Sixteen lanes summed in a fixed order: the same value on every call, and fast enough for a linear scan.
float dot(const float* a, const float* b, std::size_t n) {
  Floats8 low = {}, high = {};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Floats8 a0, a1, b0, b1;
    std::memcpy(&a0, a + i, sizeof a0);
    std::memcpy(&a1, a + i + 8, sizeof a1);
    std::memcpy(&b0, b + i, sizeof b0);
    std::memcpy(&b1, b + i + 8, sizeof b1);
    low += a0 * b0;
    high += a1 * b1;
  }
  low += high;
  float sum = 0;
  for (int k = 0; k < 8; ++k) sum += low[k];
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

float cosine_with_norms(std::span<const float> q, float qq, std::span<const float> c, float cc) {
  if (q.empty() || q.size() != c.size() || qq == 0.0f || cc == 0.0f) return 0.0f;
  const float value = dot(q.data(), c.data(), q.size()) / (std::sqrt(qq) * std::sqrt(cc));
  // Vectors of huge values overflow; such a chunk simply does not match.
  return std::isfinite(value) ? value : 0.0f;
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

// Floats in one anonymous mapping of huge pages, populated for writing in one call when it is made: filling
// 400 MiB page by page costs a fault per 4 KiB, which was most of the load's time on a busy virtual machine.
// A buffer is kept for the next load, whose pages are then already there.
class FloatBuffer {
#ifdef MADV_POPULATE_WRITE
  static constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
  static constexpr int kPopulateWrite = 23;  // Linux 5.14; older kernels refuse it
#endif

 public:
  FloatBuffer() = default;
  FloatBuffer(FloatBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  FloatBuffer& operator=(FloatBuffer&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~FloatBuffer() {
    if (data_) munmap(data_, capacity_ * sizeof(float));
  }

  const float* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Room for `more` floats past the end; false when the memory can't be had.
  bool make_room(std::size_t more) {
    if (size_ + more <= capacity_) return true;
    const std::size_t wanted = std::max(size_ + more, capacity_ + capacity_ / 2);
    void* grown = data_ ? mremap(data_, capacity_ * sizeof(float), wanted * sizeof(float), MREMAP_MAYMOVE)
                        : mmap(nullptr, wanted * sizeof(float), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                               -1, 0);
    if (grown == MAP_FAILED) return false;
    if (!data_) {
      // Both are hints: without them (an older kernel) the pages come on first write.
      madvise(grown, wanted * sizeof(float), MADV_HUGEPAGE);
      madvise(grown, wanted * sizeof(float), kPopulateWrite);
    }
    data_ = static_cast<float*>(grown);
    capacity_ = wanted;
    return true;
  }
  void clear() { size_ = 0; }
  // Appends little-endian packed floats (trailing bytes that fill no float are ignored), or floats.
  bool append_packed(std::span<const unsigned char> bytes) {
    const std::size_t count = bytes.size() / sizeof(float);
    if (!make_room(count)) return false;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(data_ + size_, bytes.data(), count * sizeof(float));
    } else {
      const auto unpacked = unpack_embedding(bytes);
      std::copy(unpacked.begin(), unpacked.end(), data_ + size_);
    }
    size_ += count;
    return true;
  }
  bool append(std::span<const float> values) {
    if (!make_room(values.size())) return false;
    std::copy(values.begin(), values.end(), data_ + size_);
    size_ += values.size();
    return true;
  }

 private:
  float* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

struct VectorSnapshot {
  StoreGeneration generation;
  // Per place in store order: the chunk id, its path, and where its vector lies in `values`.
  std::vector<std::string> ids;
  std::vector<std::optional<std::string>> relative_paths;
  std::vector<std::size_t> starts;
  std::vector<std::uint32_t> lengths;
  std::vector<float> norms;  // c·c
  // Every vector, in the table's row order: one buffer filled by one pass over the table.
  FloatBuffer values;

  std::span<const float> vector(std::size_t k) const { return {values.data() + starts[k], lengths[k]}; }
};

// A search waits this long for a load another call has begun before it scores rows read afresh instead.
constexpr auto kLoadWait = std::chrono::seconds(60);

std::timed_mutex cache_mutex;
std::shared_ptr<VectorSnapshot> cached;

// Appends the vector of the current row of `scan` (rowid, embedding_blob, embedding text when there is no blob)
// as the shared row reader reads it: the blob's floats when it has bytes, else the JSON text of a file of an
// earlier release. False when the memory can't be had.
bool append_vector(const sqlite::Statement& scan, FloatBuffer& values) {
  const auto bytes = scan.is_blob(1) ? scan.blob_view(1) : std::span<const unsigned char>();
  if (!bytes.empty()) return values.append_packed(bytes);
  auto floats = parse_embedding_text(scan.is_null(2) ? std::string() : scan.text(2));
  return !floats || values.append(*floats);
}

// Reads the vectors of the store: the order, the paths and the blob sizes from the rows' small columns alone,
// then every vector in one pass over the table in row order (no sort, no lookup and no allocation per row)
// into one buffer of the size the blobs add up to. Null when they exceed kMaxCachedFloats or the memory can't
// be had. Call inside one read transaction.
Result<std::shared_ptr<VectorSnapshot>> load_snapshot(KnowledgeDatabase& store, FloatBuffer recycled) {
  auto generation = store.generation();
  if (!generation) return std::unexpected(generation.error());
  // length() and typeof() read a blob's size from the row header, not its bytes.
  auto order = store.query(
      "SELECT c.rowid, c.id, d.relative_path, CASE WHEN typeof(c.embedding_blob) = 'blob' "
      "THEN length(c.embedding_blob) ELSE 0 END FROM knowledge_chunks c JOIN knowledge_documents d "
      "ON c.document_id = d.document_id ORDER BY d.document_name ASC, c.chunk_index ASC, c.id ASC");
  if (!order) return std::unexpected(order.error());
  auto snapshot = std::make_shared<VectorSnapshot>();
  snapshot->generation = *generation;
  std::vector<std::pair<std::int64_t, std::size_t>> places;  // rowid, place
  std::size_t packed_floats = 0;
  while (true) {
    auto ready = KnowledgeDatabase::next(*order);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) break;
    places.emplace_back(order->int64(0), snapshot->ids.size());
    snapshot->ids.push_back(order->text(1));
    snapshot->relative_paths.push_back(order->optional_text(2));
    packed_floats += static_cast<std::size_t>(order->int64(3)) / sizeof(float);
  }
  if (packed_floats > kMaxCachedFloats) return std::shared_ptr<VectorSnapshot>();
  std::sort(places.begin(), places.end());
  snapshot->starts.assign(places.size(), 0);
  snapshot->lengths.assign(places.size(), 0);
  snapshot->norms.assign(places.size(), 0.0f);
  auto& values = snapshot->values;
  values = std::move(recycled);
  values.clear();
  if (packed_floats > 0 && !values.make_room(packed_floats)) return std::shared_ptr<VectorSnapshot>();

  // The text column is read only where there is no blob: rows of earlier releases may hold the vector there.
  auto scan = store.query(
      "SELECT rowid, embedding_blob, CASE WHEN typeof(embedding_blob) = 'blob' AND length(embedding_blob) > 0 "
      "THEN NULL ELSE embedding END FROM knowledge_chunks ORDER BY rowid");
  if (!scan) return std::unexpected(scan.error());
  auto next_place = places.begin();
  while (next_place != places.end()) {
    auto ready = KnowledgeDatabase::next(*scan);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) break;
    const std::int64_t rowid = scan->int64(0);
    while (next_place != places.end() && next_place->first < rowid) ++next_place;  // not reachable in one read
    if (next_place == places.end() || next_place->first != rowid) continue;      // a chunk without its document
    const std::size_t place = next_place->second;
    const std::size_t at = values.size();
    if (!append_vector(*scan, values) || values.size() > kMaxCachedFloats) return std::shared_ptr<VectorSnapshot>();
    snapshot->starts[place] = at;
    snapshot->lengths[place] = static_cast<std::uint32_t>(values.size() - at);
    snapshot->norms[place] = dot(values.data() + at, values.data() + at, values.size() - at);
    ++next_place;
  }
  return snapshot;
}

Result<std::shared_ptr<const VectorSnapshot>> snapshot_of(KnowledgeDatabase& store) {
  auto generation = store.generation();
  if (!generation) return std::unexpected(generation.error());
  std::unique_lock lock(cache_mutex, std::defer_lock);
  if (!lock.try_lock_for(kLoadWait)) return std::shared_ptr<const VectorSnapshot>();
  if (cached && cached->generation == *generation) return cached;
  // The old copy goes first, so two copies never live together; when no search holds it any more, its buffer,
  // whose pages are already there, takes the new vectors.
  FloatBuffer recycled;
  if (cached && cached.use_count() == 1) recycled = std::move(cached->values);
  cached.reset();
  auto loaded = store.in_read_transaction([&] { return load_snapshot(store, std::move(recycled)); });
  if (!loaded) return std::unexpected(loaded.error());
  cached = std::move(*loaded);
  return cached;
}

// The chunks in scope, either as rows read for this call or as positions in the cached snapshot.
class ScopeView {
 public:
  static Result<ScopeView> load(KnowledgeDatabase& store, const std::vector<std::string>& scope, bool use_cache) {
    ScopeView view;
    if (use_cache) {
      auto snapshot = snapshot_of(store);
      if (!snapshot) return std::unexpected(snapshot.error());
      view.snapshot_ = std::move(*snapshot);
    }
    if (view.snapshot_) {
      for (std::size_t k = 0; k < view.snapshot_->ids.size(); ++k) {
        if (in_scope(view.snapshot_->relative_paths[k], scope)) view.positions_.push_back(k);
      }
      return view;
    }
    auto rows = store.fetch_chunks_for_scope_paths(scope);
    if (!rows) return std::unexpected(rows.error());
    view.rows_ = std::move(*rows);
    for (const auto& row : view.rows_) view.norms_.push_back(dot(row.embedding.data(), row.embedding.data(), row.embedding.size()));
    return view;
  }

  std::size_t size() const { return snapshot_ ? positions_.size() : rows_.size(); }
  std::size_t dimensions(std::size_t k) const {
    return snapshot_ ? snapshot_->vector(positions_[k]).size() : rows_[k].embedding.size();
  }
  std::vector<float> scores(std::span<const float> query) const {
    const float qq = dot(query.data(), query.data(), query.size());
    std::vector<float> out(size());
    for (std::size_t k = 0; k < out.size(); ++k) {
      out[k] = snapshot_ ? cosine_with_norms(query, qq, snapshot_->vector(positions_[k]), snapshot_->norms[positions_[k]])
                         : cosine_with_norms(query, qq, rows_[k].embedding, norms_[k]);
    }
    return out;
  }
  // The chunks at these places, in the same order; a chunk gone since the snapshot is left out.
  Result<std::vector<std::pair<DocumentChunk, std::size_t>>> chunks(KnowledgeDatabase& store,
                                                                    const std::vector<std::size_t>& places) const {
    std::vector<std::pair<DocumentChunk, std::size_t>> out;
    if (!snapshot_) {
      for (std::size_t k : places) out.emplace_back(rows_[k], k);
      return out;
    }
    std::vector<std::string> ids;
    for (std::size_t k : places) ids.push_back(snapshot_->ids[positions_[k]]);
    auto loaded = store.get_document_chunks_by_ids(ids);
    if (!loaded) return std::unexpected(loaded.error());
    std::unordered_map<std::string, DocumentChunk*> by_id;
    for (auto& chunk : *loaded) by_id.emplace(chunk.id, &chunk);
    for (std::size_t k : places) {
      if (auto it = by_id.find(snapshot_->ids[positions_[k]]); it != by_id.end()) out.emplace_back(*it->second, k);
    }
    return out;
  }

 private:
  std::shared_ptr<const VectorSnapshot> snapshot_;
  std::vector<std::size_t> positions_;
  std::vector<DocumentChunk> rows_;
  std::vector<float> norms_;
};

// The first `count` places by score, highest first, store order among equals.
std::vector<std::size_t> best_places(const std::vector<float>& scores, std::size_t count) {
  std::vector<std::size_t> places(scores.size());
  std::iota(places.begin(), places.end(), 0);
  const auto better = [&](std::size_t a, std::size_t b) { return scores[a] > scores[b] || (scores[a] == scores[b] && a < b); };
  count = std::min(count, places.size());
  std::partial_sort(places.begin(), places.begin() + static_cast<std::ptrdiff_t>(count), places.end(), better);
  places.resize(count);
  return places;
}

std::unordered_map<std::string, float> keyword_scores(const std::vector<KeywordHit>& hits) {
  std::unordered_map<std::string, float> scores;
  if (hits.empty()) return scores;
  const auto [low, high] = std::minmax_element(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.bm25 < b.bm25; });
  const double min = low->bm25, max = high->bm25;
  for (const auto& hit : hits) {
    scores.emplace(hit.chunk_id, std::abs(max - min) < 1e-9 ? 1.0f : static_cast<float>((max - hit.bm25) / (max - min)));
  }
  return scores;
}

struct Candidate {
  DocumentChunk chunk;
  float score = 0;
};

std::string first_characters(const std::string& text, std::size_t limit) {
  std::string out;
  std::size_t count = 0;
  for (char32_t cp : encoding::decode_utf8_lossy(text)) {
    if (count++ == limit) break;
    encoding::append_utf8(out, cp);
  }
  return out;
}

// Neighbour expansion with the texts of each document of one search loaded once (the vectors and metadata of the
// neighbours are never needed).
class Expander {
 public:
  explicit Expander(KnowledgeDatabase& store) : store_(store) {}
  DocumentChunk operator()(const DocumentChunk& hit) {
    auto it = documents_.find(hit.document_id);
    if (it == documents_.end()) {
      auto texts = store_.get_document_chunk_texts(hit.document_id);
      it = documents_.emplace(hit.document_id, texts ? std::optional(std::move(*texts)) : std::nullopt).first;
    }
    if (!it->second) return hit;
    const auto& list = *it->second;
    auto at = std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.first == hit.id; });
    if (at == list.end()) return hit;
    const auto first = at == list.begin() ? at : at - 1;
    const auto last = at + 1 == list.end() ? at + 1 : at + 2;
    std::string joined;
    for (auto c = first; c != last; ++c) {
      std::string text = trim_white_space(c->second);
      if (text.empty()) continue;
      if (!joined.empty()) joined += kNeighbourSeparator;
      joined += text;
    }
    DocumentChunk out = hit;
    out.content = first_characters(joined, kExpandedTextLimit);
    return out;
  }

 private:
  KnowledgeDatabase& store_;
  std::unordered_map<std::string, std::optional<std::vector<std::pair<std::string, std::string>>>> documents_;
};

// The rerank service's order, or nothing when the blended order is to stand.
std::optional<std::vector<SearchResult>> reranked(KnowledgeDatabase& store, const KnowledgeQuery& query,
                                                  const std::vector<Candidate>& candidates, std::uint64_t top_k) {
  const RerankerConfig& config = *query.reranker;
  std::vector<std::string> documents;
  documents.reserve(candidates.size());
  for (const auto& candidate : candidates) documents.push_back(candidate.chunk.content);
  const std::uint64_t top_n = std::min<std::uint64_t>(config.top_n.value_or(top_k), documents.size());
  auto entries = rerank_documents(config, query.query_text, documents, top_n);
  if (!entries || entries->empty()) return std::nullopt;
  // An index outside the candidates or given again is dropped, so a faulty answer can neither invent nor
  // duplicate hits.
  std::vector<const RerankEntry*> usable;
  std::unordered_set<std::size_t> seen;
  for (const auto& entry : *entries) {
    if (entry.index < candidates.size() && seen.insert(entry.index).second) usable.push_back(&entry);
  }
  if (usable.empty()) return std::nullopt;
  Expander expand(store);
  std::vector<SearchResult> results;
  for (const RerankEntry* entry : usable) {
    if (results.size() >= top_k) break;
    const Candidate& candidate = candidates[entry->index];
    results.push_back(SearchResult{expand(candidate.chunk), candidate.score, entry->score});
  }
  return results;
}

void report_vector_migration(const Result<VectorMigrationReport>& report) {
  if (!report) {
    log::info("Knowledge", "storing the vectors once stopped, the next start goes on: {}", report.error().message);
    return;
  }
  if (report->already_done || report->texts_dropped + report->texts_packed + report->rows_left == 0) return;
  log::info("Knowledge", "vectors stored once: {} texts beside a blob emptied, {} texts moved to the blob", report->texts_dropped,
            report->texts_packed);
  if (report->rows_left > 0) {
    log::info("Knowledge", "{} chunks keep their vector as it was, it cannot be read as floats: {}{}", report->rows_left,
              fmt::join(report->left_ids, ", "), report->rows_left > report->left_ids.size() ? ", …" : "");
  }
}

}  // namespace

void to_json(json& j, const SearchResult& r) {
  j = json::object();
  j["chunk"] = r.chunk;
  j["similarity"] = r.similarity;
  j["rerankScore"] = r.rerank_score;
}

std::size_t candidate_limit(std::uint64_t top_k) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(top_k > 25 ? 100 : top_k * 4, 10, 100));
}

float cosine_similarity(std::span<const float> query, std::span<const float> chunk) {
  if (query.empty() || query.size() != chunk.size()) return 0.0f;
  return cosine_with_norms(query, dot(query.data(), query.data(), query.size()), chunk,
                           dot(chunk.data(), chunk.data(), chunk.size()));
}

DocumentChunk expand_chunk_with_neighbors(KnowledgeDatabase& store, const DocumentChunk& chunk) {
  return Expander(store)(chunk);
}

Result<std::vector<SearchResult>> search_knowledge(KnowledgeDatabase& store, const KnowledgeQuery& query,
                                                   bool use_vector_cache) {
  const std::vector<float>& q = query.query_embedding;
  if (!std::all_of(q.begin(), q.end(), [](float v) { return std::isfinite(v); })) {
    return fail("查询向量含有超出 32 位浮点范围的数值");
  }
  const std::vector<std::string> scope = normalize_scope_paths(query.scope_paths);
  auto view = ScopeView::load(store, scope, use_vector_cache);
  if (!view) return std::unexpected(view.error());
  if (view->size() == 0) return std::vector<SearchResult>();
  if (q.size() != view->dimensions(0)) {
    return fail(fmt::format("查询向量维度({})与知识库向量维度({})不一致，请使用相同的 Embedding 模型重新向量化或切换检索模型。",
                            q.size(), view->dimensions(0)));
  }
  const std::uint64_t top_k = query.top_k.value_or(kDefaultTopK);
  const float threshold = query.min_similarity.value_or(kDefaultMinSimilarity);
  const std::size_t limit = candidate_limit(top_k);

  // The keyword query runs on the store's connection while this thread scores the vectors in memory; the
  // connection is not touched here until the query is done.
  const auto run_keyword_query = [&] { return store.fts_search(query.query_text, scope, limit); };
  std::future<Result<std::vector<KeywordHit>>> keyword_query;
  try {
    keyword_query = std::async(std::launch::async, run_keyword_query);
  } catch (const std::system_error&) {
    // No thread to spare: the query runs below on this one.
  }
  const std::vector<float> scores = view->scores(q);
  const std::vector<std::size_t> best = best_places(scores, limit);
  auto hits = keyword_query.valid() ? keyword_query.get() : run_keyword_query();
  auto vector_hits = view->chunks(store, best);
  if (!vector_hits) return std::unexpected(vector_hits.error());
  const auto keyword = keyword_scores(hits ? *hits : std::vector<KeywordHit>());

  std::vector<Candidate> candidates;
  std::unordered_set<std::string> entered;
  for (auto& [chunk, place] : *vector_hits) {
    auto it = keyword.find(chunk.id);
    const float blended = kVectorWeight * scores[place] + kKeywordWeight * (it == keyword.end() ? 0.0f : it->second);
    entered.insert(chunk.id);
    candidates.push_back(Candidate{std::move(chunk), blended});
  }
  if (hits) {
    for (const auto& hit : *hits) {
      const float keyword_score = keyword.at(hit.chunk_id);
      if (entered.contains(hit.chunk_id) || !(keyword_score > kKeywordOnlyGate)) continue;
      auto loaded = store.get_document_chunks_by_ids({hit.chunk_id});
      if (!loaded || loaded->empty()) continue;
      DocumentChunk& chunk = loaded->front();
      const float blended = kVectorWeight * cosine_similarity(q, chunk.embedding) + kKeywordWeight * keyword_score;
      entered.insert(hit.chunk_id);
      candidates.push_back(Candidate{std::move(chunk), blended});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  std::erase_if(candidates, [&](const Candidate& c) { return c.score < threshold; });

  if (candidates.empty()) {
    auto fallback = view->chunks(store, best_places(scores, static_cast<std::size_t>(std::min<std::uint64_t>(top_k, scores.size()))));
    if (!fallback) return std::unexpected(fallback.error());
    for (auto& [chunk, place] : *fallback) candidates.push_back(Candidate{std::move(chunk), scores[place]});
  }
  if (candidates.size() > limit) candidates.resize(limit);
  if (candidates.empty()) return std::vector<SearchResult>();

  if (query.reranker && query.reranker->enabled == true) {
    if (auto results = reranked(store, query, candidates, top_k)) return std::move(*results);
  }
  Expander expand(store);
  std::vector<SearchResult> results;
  for (const auto& candidate : candidates) {
    if (results.size() >= top_k) break;
    results.push_back(SearchResult{expand(candidate.chunk), candidate.score, std::nullopt});
  }
  return results;
}

void preload_knowledge_vectors() {
  auto dir = paths::data_dir();
  std::error_code ec;
  if (!dir || !std::filesystem::exists(*dir / kDatabaseFileName, ec)) return;
  Runtime::instance().post_blocking(BlockingFamily::Service, [] {
    auto store = KnowledgeDatabase::open();
    if (!store) return;
    // A file of an earlier release first gets its vectors stored once; searches meanwhile read it as it is.
    report_vector_migration(store->store_vectors_once());
    (void)snapshot_of(*store);
  });
}

Result<std::vector<SearchResult>> query_knowledge_base(const KnowledgeQuery& query) {
  auto store = KnowledgeDatabase::open();
  if (!store) return std::unexpected(store.error());
  return search_knowledge(*store, query);
}

void register_search_commands(CommandTable& table) {
  table.async("query_knowledge_base",
              {"queryText", "queryEmbedding", "topK", "minSimilarity", "scopePaths", "rerankerConfig"},
              [](std::string text, std::vector<Float32> embedding, std::optional<Unsigned<std::uint64_t>> top_k,
                 std::optional<Float32> min_similarity, std::optional<std::vector<std::string>> scope_paths,
                 std::optional<RerankerConfig> reranker) {
                KnowledgeQuery query{std::move(text), {}, std::nullopt, std::nullopt, std::move(scope_paths),
                                     std::move(reranker)};
                query.query_embedding.reserve(embedding.size());
                for (const auto& value : embedding) query.query_embedding.push_back(value.value);
                if (top_k) query.top_k = top_k->value;
                if (min_similarity) query.min_similarity = min_similarity->value;
                return query_knowledge_base(query);
              });
}

}  // namespace kalvenor::knowledge_base
