#include "knowledge_base/search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <future>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "knowledge_base/rerank.hpp"
#include "knowledge_base/search_internal.hpp"
#include "platform/encoding.hpp"
#include "platform/record_reader.hpp"
#include "platform/text.hpp"
#include "platform/error_kinds.hpp"

namespace kalvenor::knowledge_base {

using detail::ScopeView;

namespace {

std::unordered_map<std::string, float> keyword_scores(const std::vector<KeywordHit>& hits) {
  std::unordered_map<std::string, float> scores;
  for (const auto& hit : hits) scores.emplace(hit.chunk_id, static_cast<float>(hit.score));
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

DocumentChunk expand_chunk_with_neighbors(KnowledgeDatabase& store, const DocumentChunk& chunk) {
  return Expander(store)(chunk);
}

Result<std::vector<SearchResult>> search_knowledge(KnowledgeDatabase& store, const KnowledgeQuery& query,
                                                   bool use_vector_cache) {
  const std::vector<float>& q = query.query_embedding;
  if (!std::all_of(q.begin(), q.end(), [](float v) { return std::isfinite(v); })) {
    return fail(error_kind("kb.badQueryVector"));
  }
  const std::uint64_t top_k = query.top_k.value_or(kDefaultTopK);
  const float threshold = query.min_similarity.value_or(kDefaultMinSimilarity);
  const std::size_t limit = candidate_limit(top_k);
  const std::vector<std::string> scope = normalize_scope_paths(query.scope_paths);
  // The vector hits, and as many more as a search the blend leaves empty falls back to (a top_k beyond every chunk
  // asks for them all; the bound keeps the counts derived from it within range).
  constexpr std::uint64_t kMoreThanAnyStoreHolds = std::uint64_t{1} << 40;
  auto view = ScopeView::load(
      store, scope, use_vector_cache, q,
      static_cast<std::size_t>(std::max<std::uint64_t>(limit, std::min(top_k, kMoreThanAnyStoreHolds))));
  if (!view) return std::unexpected(view.error());
  // The copy of the vectors is read after the search, not beside it.
  struct ReadCopyAfterwards {
    KnowledgeDatabase& store;
    const ScopeView& view;
    ~ReadCopyAfterwards() {
      if (view.read_without_copy()) detail::load_snapshot_later(store);
    }
  };
  const ReadCopyAfterwards read_copy_afterwards{store, *view};
  if (view->size() == 0) return std::vector<SearchResult>();
  if (q.size() != view->dimensions(0)) {
    return fail(error_kind("kb.dimensionMismatch"),
                {{"query", std::to_string(q.size())}, {"stored", std::to_string(view->dimensions(0))}});
  }

  // The keyword query runs on the store's connection while this thread scores the vectors in memory; the
  // connection is not touched here until the query is done.
  // The keyword-only candidates are those past the gate among the best `limit`.
  const auto run_keyword_query = [&] { return store.fts_search(query.query_text, scope, limit, kKeywordOnlyGate); };
  std::future<Result<std::vector<KeywordHit>>> keyword_query;
  try {
    keyword_query = std::async(std::launch::async, run_keyword_query);
  } catch (const std::system_error&) {
    // No thread to spare: the query runs below on this one.
  }
  auto found = view->nearest(store);
  if (!found) return std::unexpected(found.error());
  const auto& nearest = *found;
  std::unordered_map<std::size_t, float> scores;
  for (const auto& [place, score] : nearest) scores.emplace(place, score);
  const auto first_places = [&](std::size_t count) {
    std::vector<std::size_t> places;
    for (std::size_t k = 0; k < std::min(count, nearest.size()); ++k) places.push_back(nearest[k].first);
    return places;
  };
  const std::vector<std::size_t> best = first_places(limit);
  auto hits = keyword_query.valid() ? keyword_query.get() : run_keyword_query();
  auto vector_hits = view->chunks(store, best);
  if (!vector_hits) return std::unexpected(vector_hits.error());
  auto keyword = keyword_scores(hits ? *hits : std::vector<KeywordHit>());
  // The vector hits the keyword query did not rank (it ranks only rows holding a rare piece) are scored by row.
  std::vector<std::string> unranked;
  for (const auto& [chunk, place] : *vector_hits) {
    if (!keyword.contains(chunk.id)) unranked.push_back(chunk.id);
  }
  if (auto scored = store.fts_score_rows(query.query_text, unranked); scored) {
    for (const auto& hit : *scored) keyword.emplace(hit.chunk_id, static_cast<float>(hit.score));
  }

  std::vector<Candidate> candidates;
  std::unordered_set<std::string> entered;
  for (auto& [chunk, place] : *vector_hits) {
    auto it = keyword.find(chunk.id);
    const float blended = kVectorWeight * scores.at(place) + kKeywordWeight * (it == keyword.end() ? 0.0f : it->second);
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
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.score > b.score; });
  std::erase_if(candidates, [&](const Candidate& c) { return c.score < threshold; });

  if (candidates.empty()) {
    auto fallback =
        view->chunks(store, first_places(static_cast<std::size_t>(std::min<std::uint64_t>(top_k, nearest.size()))));
    if (!fallback) return std::unexpected(fallback.error());
    for (auto& [chunk, place] : *fallback) candidates.push_back(Candidate{std::move(chunk), scores.at(place)});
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
                KnowledgeQuery query{std::move(text),    {}, std::nullopt, std::nullopt, std::move(scope_paths),
                                     std::move(reranker)};
                query.query_embedding.reserve(embedding.size());
                for (const auto& value : embedding) query.query_embedding.push_back(value.value);
                if (top_k) query.top_k = top_k->value;
                if (min_similarity) query.min_similarity = min_similarity->value;
                return query_knowledge_base(query);
              });
}

}  // namespace kalvenor::knowledge_base
