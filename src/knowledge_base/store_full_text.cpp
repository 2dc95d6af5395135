// The keyword side of knowledge.db: the full-text query, and the form the index holds Chinese, Japanese and
// Korean text in.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "knowledge_base/store.hpp"
#include "knowledge_base/store_internal.hpp"
#include "platform/encoding.hpp"
#include "platform/text.hpp"

namespace kalvenor::knowledge_base {

using detail::bind_scope;
using detail::scope_condition;
using detail::single_count;

namespace {

// The query's pieces: split at white space and at ",", "，" and "、", each trimmed, empty ones dropped.
std::vector<std::string> query_pieces(std::string_view query_text) {
  std::vector<std::string> pieces;
  std::string piece;
  const auto flush = [&] {
    std::string trimmed = trim_white_space(piece);
    piece.clear();
    if (!trimmed.empty()) pieces.push_back(std::move(trimmed));
  };
  for (char32_t cp : encoding::decode_utf8_lossy(query_text)) {
    if (is_white_space(cp) || cp == U',' || cp == U'，' || cp == U'、') {
      flush();
    } else {
      encoding::append_utf8(piece, cp);
    }
  }
  flush();
  return pieces;
}

// The FTS5 expression: every piece a quoted string (inner quotes doubled), joined with OR.
std::string or_expression(const std::vector<std::string>& pieces) {
  std::string expression;
  for (const auto& piece : pieces) {
    if (!expression.empty()) expression += " OR ";
    expression += '"' + replace_all(piece, "\"", "\"\"") + '"';
  }
  return expression;
}

// A piece the tokenizer keeps as one word, in the form the index holds it: ASCII letters and digits only.
std::optional<std::string> plain_word(std::string_view piece) {
  std::string word;
  for (char c : piece) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
    word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return word;
}

// How many indexed rows hold each piece, kept per store generation: bm25 gives a piece found in at least half of
// the rows the weight of one millionth ("the" in an English runbook), so such a word never changes the order of
// rows that match another piece, yet scoring every row it matches is most of the keyword query's time; and the
// keyword score weighs each piece as bm25 does.
struct PieceRowsCache {
  std::mutex mutex;
  std::optional<StoreGeneration> generation;
  std::int64_t rows = -1;
  std::unordered_map<std::string, std::int64_t> rows_with;
};
PieceRowsCache piece_rows_cache;
constexpr std::size_t kMaxCachedPieces = 4096;

// Keyword hits for one FTS5 expression; `ranked` orders by bm25, otherwise every hit scores 0 in index order.
Result<std::vector<KeywordHit>> keyword_query(KnowledgeDatabase& store, const std::string& expression,
                                              const std::vector<std::string>& scope, std::size_t limit, bool ranked) {
  std::string sql = fmt::format("SELECT fts.id, {} as score FROM knowledge_chunks_fts fts",
                                ranked ? "bm25(knowledge_chunks_fts)" : "0.0");
  if (!scope.empty()) {
    sql += " JOIN knowledge_chunks c ON fts.id = c.id JOIN knowledge_documents d ON c.document_id = d.document_id";
  }
  sql += " WHERE knowledge_chunks_fts MATCH ?1";
  if (!scope.empty()) sql += fmt::format(" AND ({})", scope_condition(scope.size(), 2));
  if (ranked) sql += " ORDER BY score ASC";
  sql += fmt::format(" LIMIT ?{}", 2 + 2 * scope.size());
  auto stmt = store.query(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, expression);
  const int limit_index = bind_scope(*stmt, scope, 2);
  stmt->bind(limit_index, static_cast<std::int64_t>(limit));
  std::vector<KeywordHit> hits;
  while (true) {
    auto ready = KnowledgeDatabase::next(*stmt);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return hits;
    hits.push_back(KeywordHit{stmt->text(0), stmt->real(1)});
  }
}

struct PieceRows {
  std::int64_t rows = 0;                // indexed rows
  std::vector<std::int64_t> rows_with;  // of them, those holding each piece
};

// The rows holding each piece: a plain word from the index's own term table, anything else (a phrase of several
// tokens) by counting its matches.
Result<PieceRows> piece_rows(KnowledgeDatabase& store, const std::vector<std::string>& pieces) {
  auto generation = store.generation();
  if (!generation) return std::unexpected(generation.error());
  std::lock_guard lock(piece_rows_cache.mutex);
  auto& cache = piece_rows_cache;
  if (cache.generation != *generation || cache.rows_with.size() > kMaxCachedPieces) {
    cache.generation.reset();
    cache.rows_with.clear();
    auto rows = single_count(store, "SELECT count(*) FROM knowledge_chunks_fts_docsize");
    if (!rows) return std::unexpected(rows.error());
    cache.rows = *rows;
    cache.generation = *generation;
  }
  PieceRows out{cache.rows, {}};
  for (const auto& piece : pieces) {
    const auto word = plain_word(piece);
    const std::string key = word ? *word : "\x01" + piece;
    auto known = cache.rows_with.find(key);
    if (known == cache.rows_with.end()) {
      Result<std::int64_t> count = 0;
      if (word) {
        if (auto made = store.execute("CREATE VIRTUAL TABLE IF NOT EXISTS temp.knowledge_chunks_fts_terms "
                                      "USING fts5vocab(main, knowledge_chunks_fts, row)");
            !made) {
          return std::unexpected(made.error());
        }
        count = single_count(store, "SELECT doc FROM temp.knowledge_chunks_fts_terms WHERE term = ?1", *word);
      } else {
        count = single_count(store, "SELECT count(*) FROM knowledge_chunks_fts WHERE knowledge_chunks_fts MATCH ?1",
                             or_expression({piece}));
      }
      if (!count) return std::unexpected(count.error());
      known = cache.rows_with.emplace(key, *count).first;
    }
    out.rows_with.push_back(known->second);
  }
  return out;
}

// bm25's weight of a piece held by `rows_with` of `rows` rows (never below one millionth, as bm25 has it).
double idf(std::int64_t rows, std::int64_t rows_with) {
  const double value = std::log((static_cast<double>(rows - rows_with) + 0.5) / (static_cast<double>(rows_with) + 0.5));
  return value > 1e-6 ? value : 1e-6;
}

// Each hit's score (see KeywordHit): its bm25 against the query's whole weight, times that weight against half the
// weight of a piece held by a single row (a query is worth a full match once it weighs that much).
void score_hits(std::vector<KeywordHit>& hits, const PieceRows& counts) {
  double weight = 0;
  for (const std::int64_t rows_with : counts.rows_with) weight += idf(counts.rows, rows_with);
  const double full = std::max(0.5 * idf(counts.rows, 1), 0.1);
  const double worth = std::min(1.0, weight / full);
  for (auto& hit : hits) hit.score = std::clamp(-hit.bm25 / weight, 0.0, 1.0) * worth;
}

}  // namespace

Result<std::vector<KeywordHit>> KnowledgeDatabase::fts_search(std::string_view query_text,
                                                              const std::vector<std::string>& scope,
                                                              std::size_t limit) {
  // Chinese words are matched by their bigrams, as the index holds them.
  const std::vector<std::string> pieces = query_pieces(full_text_form(query_text));
  if (pieces.empty()) return std::vector<KeywordHit>();
  auto counts = piece_rows(*this, pieces);
  if (!counts) return std::unexpected(counts.error());
  const auto scored = [&](Result<std::vector<KeywordHit>> hits) {
    if (hits) score_hits(*hits, *counts);
    return hits;
  };
  // Rows that match a weighted piece are ranked without the common words: each would add at most a few
  // millionths to a score. Only when they match nothing does the whole expression run, so a query of common
  // words alone ranks as it always did.
  {
    std::vector<std::string> weighted, everywhere;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const bool common = counts->rows > 0 && 2 * counts->rows_with[i] >= counts->rows;
      (common ? everywhere : weighted).push_back(pieces[i]);
    }
    if (!weighted.empty() && !everywhere.empty()) {
      auto hits = keyword_query(*this, or_expression(weighted), scope, limit, true);
      if (!hits) return std::unexpected(hits.error());
      if (!hits->empty()) {
        // The full expression goes on with rows that hold common words only; their bm25 is within a few
        // millionths of 0, which is what they score here.
        if (hits->size() < limit) {
          auto rest = keyword_query(*this, "(" + or_expression(everywhere) + ") NOT (" + or_expression(weighted) + ")",
                                    scope, limit - hits->size(), false);
          if (!rest) return std::unexpected(rest.error());
          hits->insert(hits->end(), rest->begin(), rest->end());
        }
        return scored(std::move(hits));
      }
    }
  }
  return scored(keyword_query(*this, or_expression(pieces), scope, limit, true));
}

namespace {

// Han (with its extensions and compatibility forms), kana and Hangul syllables: scripts written without spaces.
bool written_without_spaces(char32_t cp) {
  return (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
         (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x3FFFF);
}

}  // namespace

std::string full_text_form(std::string_view text) {
  const std::u32string decoded = encoding::decode_utf8_lossy(text);
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (std::size_t i = 0; i < decoded.size();) {
    if (!written_without_spaces(decoded[i])) {
      encoding::append_utf8(out, decoded[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < decoded.size() && written_without_spaces(decoded[end])) ++end;
    // The run stands apart from what surrounds it; each of its characters starts a bigram with the next one,
    // and a run of one character is that character.
    out += ' ';
    if (end - i == 1) encoding::append_utf8(out, decoded[i]);
    for (std::size_t k = i; k + 1 < end; ++k) {
      if (k > i) out += ' ';
      encoding::append_utf8(out, decoded[k]);
      encoding::append_utf8(out, decoded[k + 1]);
    }
    out += ' ';
    i = end;
  }
  return out;
}

}  // namespace kalvenor::knowledge_base
