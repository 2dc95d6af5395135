// The copy of the store's vectors' bytes in memory: read from the codes the store keeps beside the vectors, on
// several connections at once, kept between searches, and caught up after a write by re-reading the documents
// it changed.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "knowledge_base/search.hpp"
#include "knowledge_base/search_internal.hpp"
#include "platform/error_kinds.hpp"
#include "platform/runtime.hpp"

namespace kalvenor::knowledge_base {

using detail::CodeBuffer;
using detail::dot;
using detail::encode_bytes;
using detail::SnapshotChunk;
using detail::SnapshotDocument;
using detail::VectorSnapshot;

namespace {

// The store's order (fetch_chunks_for_scope_paths): document name, chunk index, id, each compared as SQLite's
// BINARY collation compares them.
bool in_store_order(const SnapshotChunk& a, const SnapshotChunk& b) {
  if (a.document != b.document) {
    if (const int names = a.document->name.compare(b.document->name); names != 0) return names < 0;
  }
  if (a.chunk_index != b.chunk_index) return a.chunk_index < b.chunk_index;
  return a.id < b.id;
}

// How long a search waits for a load another call has begun before it scores rows read afresh instead
// (kCopyLoadWait; tests shorten it).
std::atomic<std::chrono::milliseconds::rep> load_wait_ms = kCopyLoadWait.count();
std::atomic<std::uint64_t> waits_given_up = 0;  // tests read it
// A snapshot catches up by re-reading at most this many changed documents; more are read anew with the rest.
constexpr std::size_t kMaxDocumentsCaughtUp = 512;

std::timed_mutex cache_mutex;
std::shared_ptr<const VectorSnapshot> cached;
// The generation whose vectors were found to exceed the buffer: not read again until the store changes.
std::optional<StoreGeneration> too_large;

// The vector of the current row of `rows` (the blob in column `blob`, the JSON text in the next one when there
// is no blob) as the shared row reader reads it: the blob's floats when it has bytes (trailing bytes that fill no
// float are ignored), else the JSON text of a file of an earlier release; no floats when that text is none.
class RowVector {
 public:
  RowVector(const sqlite::Statement& rows, int blob) {
    if (rows.is_blob(blob)) packed_ = rows.blob_view(blob);
    if (packed_.empty()) {
      parsed_ = parse_embedding_text(rows.is_null(blob + 1) ? std::string() : rows.text(blob + 1))
                    .value_or(std::vector<float>());
    }
  }
  std::size_t size() const { return packed_.empty() ? parsed_.size() : packed_.size() / sizeof(float); }
  // The floats, read where SQLite holds them (a column's blob comes in a buffer of SQLite's own, from malloc, so
  // aligned), copied into `room` only where they could not be read as this machine's floats there; valid until
  // the next step.
  std::span<const float> floats(std::vector<float>& room) const {
    if (packed_.empty()) return parsed_;
    if constexpr (std::endian::native == std::endian::little) {
      if (reinterpret_cast<std::uintptr_t>(packed_.data()) % alignof(float) == 0) {
        return {reinterpret_cast<const float*>(packed_.data()), size()};
      }
      room.resize(size());
      std::memcpy(room.data(), packed_.data(), size() * sizeof(float));
    } else {
      room = unpack_embedding(packed_);
    }
    return room;
  }

 private:
  std::span<const unsigned char> packed_;  // SQLite's copy, valid until the next step
  std::vector<float> parsed_;
};

// The text column is read only where there is no blob: rows of earlier releases may hold the vector there.
constexpr std::string_view kVectorRows =
    "SELECT id, document_id, chunk_index, embedding_blob, CASE WHEN typeof(embedding_blob) = 'blob' AND "
    "length(embedding_blob) > 0 THEN NULL ELSE embedding END FROM knowledge_chunks";
// The chunks whose codes the store lacks (written by an earlier release), read as above.
constexpr std::string_view kUncodedVectorRows =
    " c WHERE NOT EXISTS (SELECT 1 FROM knowledge_chunk_codes k WHERE k.id = c.id)";
// The codes the store keeps beside the vectors: what a first read takes instead of the floats.
constexpr std::string_view kCodeRows =
    "SELECT id, document_id, chunk_index, norm, scale, codes FROM knowledge_chunk_codes";

using DocumentsById = std::unordered_map<std::string, std::shared_ptr<const SnapshotDocument>>;

// Adds the documents of `rows` (document_id, document_name, relative_path).
Result<void> read_documents(sqlite::Statement& rows, DocumentsById& by_id) {
  while (true) {
    auto ready = KnowledgeDatabase::next(rows);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return {};
    auto id = rows.text(0);
    by_id[id] = std::make_shared<const SnapshotDocument>(SnapshotDocument{id, rows.text(1), rows.optional_text(2)});
  }
}

// The chunk of the current row of kVectorRows, its vector's bytes written at `out` in the buffer; `room` is
// room for the vector's floats where they must be copied, reused from row to row.
SnapshotChunk chunk_of(const sqlite::Statement& rows, std::shared_ptr<const SnapshotDocument> document,
                       const RowVector& vector, const CodeBuffer& values, std::int8_t* out, std::vector<float>& room) {
  const std::span<const float> floats = vector.floats(room);
  return SnapshotChunk{rows.text(0),
                       std::move(document),
                       rows.int64(2),
                       static_cast<std::size_t>(out - values.data()),
                       static_cast<std::uint32_t>(floats.size()),
                       dot(floats.data(), floats.data(), floats.size()),
                       encode_bytes(floats.data(), floats.size(), out)};
}

// The chunk of the current row of kCodeRows, its codes copied to `out` in the buffer.
SnapshotChunk coded_chunk_of(const sqlite::Statement& rows, std::shared_ptr<const SnapshotDocument> document,
                             std::span<const unsigned char> codes, const CodeBuffer& values, std::int8_t* out) {
  if (!codes.empty()) std::memcpy(out, codes.data(), codes.size());
  return SnapshotChunk{rows.text(0),
                       std::move(document),
                       rows.int64(2),
                       static_cast<std::size_t>(out - values.data()),
                       static_cast<std::uint32_t>(codes.size()),
                       static_cast<float>(rows.real(3)),
                       static_cast<float>(rows.real(4))};
}

// Where a snapshot's chunks come from: the codes the store keeps (the first read), or the floats, encoded as they
// are read, of the chunks without codes, of the documents a snapshot catches up, or of every chunk.
enum class Source { Codes, Uncoded, Floats };

// The vector of the current row of a source's query: its codes, or its floats to encode; valid until the next step.
class RowCodes {
 public:
  RowCodes(const sqlite::Statement& rows, Source source) : rows_(rows) {
    if (source != Source::Codes) {
      vector_.emplace(rows, 3);
    } else if (rows.is_blob(5)) {
      codes_ = rows.blob_view(5);
    }
  }
  std::size_t size() const { return vector_ ? vector_->size() : codes_.size(); }
  // The chunk, its bytes written at `out` in the buffer; `room` is room for floats that must be copied.
  SnapshotChunk write(std::shared_ptr<const SnapshotDocument> document, const CodeBuffer& values, std::int8_t* out,
                      std::vector<float>& room) const {
    if (vector_) return chunk_of(rows_, std::move(document), *vector_, values, out, room);
    return coded_chunk_of(rows_, std::move(document), codes_, values, out);
  }

 private:
  const sqlite::Statement& rows_;
  std::optional<RowVector> vector_;
  std::span<const unsigned char> codes_;
};

std::string rows_of(Source source) {
  switch (source) {
    case Source::Codes:
      return std::string(kCodeRows);
    case Source::Uncoded:
      return fmt::format("{}{}", kVectorRows, kUncodedVectorRows);
    case Source::Floats:
      break;
  }
  return std::string(kVectorRows);
}

struct Added {
  bool full = false;     // the buffer is full
  std::size_t rows = 0;  // every row read, also those left out for lack of their document
};

// Adds the chunks of `source` (of `documents` alone when given, of the floats only) to the snapshot, their
// vectors' bytes appended to its buffer, in one pass over the rows in the table's order; a chunk whose document is
// missing is left out, as the row readers' join leaves it out. Call inside one read transaction.
Result<Added> add_chunks(KnowledgeDatabase& store, Source source, const std::vector<std::string>* documents,
                         VectorSnapshot& snapshot) {
  const std::string_view only_one = documents ? " WHERE document_id = ?1" : "";
  DocumentsById by_id;
  auto document_rows =
      store.query(fmt::format("SELECT document_id, document_name, relative_path FROM knowledge_documents{}", only_one));
  if (!document_rows) return std::unexpected(document_rows.error());
  auto chunk_rows = store.query(fmt::format("{}{}", rows_of(source), only_one));
  if (!chunk_rows) return std::unexpected(chunk_rows.error());
  CodeBuffer& values = *snapshot.values;
  std::vector<float> floats;
  Added added;
  const std::size_t rounds = documents ? documents->size() : 1;
  for (std::size_t round = 0; round < rounds; ++round) {
    if (documents) {
      document_rows->reset();
      document_rows->bind(1, (*documents)[round]);
      chunk_rows->reset();
      chunk_rows->bind(1, (*documents)[round]);
    }
    if (auto read = read_documents(*document_rows, by_id); !read) return std::unexpected(read.error());
    while (true) {
      auto ready = KnowledgeDatabase::next(*chunk_rows);
      if (!ready) return std::unexpected(ready.error());
      if (!*ready) break;
      ++added.rows;
      const auto document = by_id.find(chunk_rows->text(1));
      if (document == by_id.end()) continue;
      const RowCodes vector(*chunk_rows, source);
      std::int8_t* const out = values.extend(vector.size());
      if (!out) {
        added.full = true;
        return added;
      }
      snapshot.chunks.push_back(vector.write(document->second, values, out, floats));
      snapshot.live_values += vector.size();
    }
  }
  return added;
}

// A large table of codes is read on several connections at once, each taking the next range of rowids until none
// is left: most of a load's time goes to copying the file's pages, which goes faster side by side.
constexpr std::size_t kLoadReaders = 4;
constexpr std::int64_t kRowidsPerRange = 1024;

std::function<bool(ParallelRead)> parallel_read_observer;

struct ParallelLoad {
  const DocumentsById& documents;
  std::int64_t first_rowid = 0;
  std::int64_t last_rowid = 0;
  std::size_t ranges = 0;
  std::atomic<std::size_t> next_range = 0;
  std::atomic<bool> stop = false;  // a reader failed or saw another generation: the load is of no use
};

struct RangeReader {
  enum class Outcome { Done, OtherGeneration, Failed, Refused };
  // What the reader does with a row of codes whose document is known; false when it can take no more (the buffer
  // is full, a vector can't be scored).
  using Take = std::function<bool(const sqlite::Statement&, const std::shared_ptr<const SnapshotDocument>&)>;
  Take take;
  Outcome outcome = Outcome::Done;
  std::size_t rows = 0;  // every row read, also those left out for lack of their document

  void end(ParallelLoad& load, Outcome why) {
    outcome = why;
    load.stop = true;
  }
};

// Reads the next range of rowids while there is one and no reader stopped the load. Call inside a read
// transaction that saw the load's generation.
void read_ranges(KnowledgeDatabase& store, ParallelLoad& load, RangeReader& reader) {
  auto rows = store.query(fmt::format("{} WHERE rowid BETWEEN ?1 AND ?2", kCodeRows));
  if (!rows) return reader.end(load, RangeReader::Outcome::Failed);
  for (std::size_t range = load.next_range++; range < load.ranges && !load.stop; range = load.next_range++) {
    // Only the last range reaches last_rowid, so none overflows.
    const std::int64_t first = load.first_rowid + static_cast<std::int64_t>(range) * kRowidsPerRange;
    rows->reset();
    rows->bind(1, first);
    rows->bind(2, range + 1 == load.ranges ? load.last_rowid : first + kRowidsPerRange - 1);
    while (true) {
      auto ready = KnowledgeDatabase::next(*rows);
      if (!ready) return reader.end(load, RangeReader::Outcome::Failed);
      if (!*ready) break;
      ++reader.rows;
      const auto document = load.documents.find(rows->text(1));
      if (document == load.documents.end()) continue;
      if (!reader.take(*rows, document->second)) return reader.end(load, RangeReader::Outcome::Refused);
    }
  }
}

// The same on a connection of its own, whose read transaction must see the generation `now`.
void read_ranges_on_another_connection(KnowledgeDatabase& store, const StoreGeneration& now, ParallelLoad& load,
                                       RangeReader& reader) {
  // Without a connection this reader takes no range; the others read them all.
  auto other = store.lend_another();
  if (!other) return;
  auto read = other->in_read_transaction([&]() -> Result<void> {
    auto seen = other->generation();
    if (!seen) return std::unexpected(seen.error());
    if (*seen != now) {
      reader.end(load, RangeReader::Outcome::OtherGeneration);
      return {};
    }
    read_ranges(*other, load, reader);
    return {};
  });
  if (!read) reader.end(load, RangeReader::Outcome::Failed);
}

// One number a query answers, none when it answers no row.
enum class ParallelLoadResult { Loaded, Refused, Declined };

// Hands every row of codes whose document is in `documents` to the readers' `take`, on up to kLoadReaders
// connections (`readers` holds that many), each in a read transaction of its own that must see the generation
// `now`; the rows read by all of them must be the table's rows, each once as far as their count tells (a rewrite
// of the file may number the rows anew under the same generation); `rows_read` is then their count. `ready` learns
// the table's rows and how many readers take them before any does. Declined when the table is small or its
// rowids sparse, when a reader saw another generation or failed, or when the rows do not add up. Call inside the
// read transaction that saw `now`.
Result<ParallelLoadResult> read_codes_in_parallel(KnowledgeDatabase& store, const StoreGeneration& now,
                                                  const DocumentsById& documents, ParallelRead what,
                                                  std::vector<RangeReader>& readers, std::size_t& rows_read,
                                                  const std::function<void(std::size_t, std::size_t)>& ready) {
  auto first = store.integer("SELECT rowid FROM knowledge_chunk_codes ORDER BY rowid LIMIT 1");
  if (!first) return std::unexpected(first.error());
  auto last = store.integer("SELECT rowid FROM knowledge_chunk_codes ORDER BY rowid DESC LIMIT 1");
  if (!last) return std::unexpected(last.error());
  auto count = store.integer("SELECT count(*) FROM knowledge_chunk_codes");
  if (!count) return std::unexpected(count.error());
  if (!*first || !*last || !*count) return ParallelLoadResult::Declined;
  const auto rows = static_cast<std::uint64_t>(**count);
  const std::uint64_t span = static_cast<std::uint64_t>(**last) - static_cast<std::uint64_t>(**first);
  if (rows < 2 * kRowidsPerRange || span >= 4 * rows) return ParallelLoadResult::Declined;
  if (parallel_read_observer && !parallel_read_observer(what)) {
    return fail(error_kind("database.failed"), {{"reason", "the read was failed by its observer"}});
  }

  ParallelLoad load{documents, **first, **last, span / kRowidsPerRange + 1};
  const std::size_t taking = std::min({kLoadReaders, load.ranges, readers.size()});
  if (ready) ready(rows, taking);
  std::vector<std::thread> threads;
  for (std::size_t k = 1; k < taking; ++k) {
    try {
      threads.emplace_back([&, k] { read_ranges_on_another_connection(store, now, load, readers[k]); });
    } catch (const std::system_error&) {
      break;  // no thread to spare: fewer readers take the ranges
    }
  }
  read_ranges(store, load, readers.front());
  for (auto& thread : threads) thread.join();

  rows_read = 0;
  for (const auto& reader : readers) {
    if (reader.outcome == RangeReader::Outcome::Refused) return ParallelLoadResult::Refused;
    if (reader.outcome != RangeReader::Outcome::Done) return ParallelLoadResult::Declined;
    rows_read += reader.rows;
  }
  return rows_read == rows ? ParallelLoadResult::Loaded : ParallelLoadResult::Declined;
}

// Reads the chunks of every row of codes into the empty snapshot on several connections (read_codes_in_parallel);
// Refused when the buffer is full. Call inside the read transaction that saw `now`.
Result<ParallelLoadResult> load_in_parallel(KnowledgeDatabase& store, const StoreGeneration& now,
                                            VectorSnapshot& snapshot, std::size_t& rows_read) {
  DocumentsById documents;
  auto document_rows = store.query("SELECT document_id, document_name, relative_path FROM knowledge_documents");
  if (!document_rows) return std::unexpected(document_rows.error());
  if (auto read = read_documents(*document_rows, documents); !read) return std::unexpected(read.error());

  struct Copied {
    std::vector<SnapshotChunk> chunks;
    std::size_t live_values = 0;
    std::span<std::int8_t> block;
  };
  std::vector<Copied> copied(kLoadReaders);
  std::vector<RangeReader> readers(kLoadReaders);
  CodeBuffer& values = *snapshot.values;
  for (std::size_t k = 0; k < kLoadReaders; ++k) {
    readers[k].take = [&values, &out = copied[k]](const sqlite::Statement& rows,
                                                  const std::shared_ptr<const SnapshotDocument>& document) {
      const RowCodes vector(rows, Source::Codes);
      if (vector.size() > out.block.size()) {
        out.block = values.claim_block(vector.size());
        if (out.block.empty()) return false;
      }
      std::vector<float> no_floats;
      out.chunks.push_back(vector.write(document, values, out.block.data(), no_floats));
      out.live_values += vector.size();
      out.block = out.block.subspan(vector.size());
      return true;
    };
  }
  // Room for a fair share and a quarter more up front: growing the lists copies them into fresh pages, each
  // faulted in.
  const auto reserve = [&](std::size_t rows, std::size_t taking) {
    for (std::size_t k = 0; k < taking; ++k) copied[k].chunks.reserve(rows / taking + rows / taking / 4);
  };
  auto read = read_codes_in_parallel(store, now, documents, ParallelRead::Copy, readers, rows_read, reserve);
  if (!read || *read != ParallelLoadResult::Loaded) return read;

  std::size_t chunks = 0;
  for (const auto& out : copied) chunks += out.chunks.size();
  snapshot.chunks.reserve(chunks);
  for (auto& out : copied) {
    std::move(out.chunks.begin(), out.chunks.end(), std::back_inserter(snapshot.chunks));
    snapshot.live_values += out.live_values;
  }
  std::sort(snapshot.chunks.begin(), snapshot.chunks.end(), in_store_order);
  const auto twice = std::adjacent_find(snapshot.chunks.begin(), snapshot.chunks.end(),
                                        [](const SnapshotChunk& a, const SnapshotChunk& b) { return a.id == b.id; });
  return twice == snapshot.chunks.end() ? ParallelLoadResult::Loaded : ParallelLoadResult::Declined;
}

// Empties the snapshot for another read into its buffer.
void start_again(VectorSnapshot& snapshot) {
  snapshot.chunks.clear();
  snapshot.live_values = 0;
  snapshot.values->clear();
}

// The vectors of the store read anew into `buffer` (a new one when null): the codes the store keeps, and the
// floats of the chunks it keeps none for, encoded here. Null when they exceed kMaxCachedValues or the memory
// can't be had. Call inside one read transaction.
Result<std::shared_ptr<const VectorSnapshot>> load_snapshot(KnowledgeDatabase& store, const StoreGeneration& now,
                                                            std::shared_ptr<CodeBuffer> buffer) {
  auto snapshot = std::make_shared<VectorSnapshot>();
  snapshot->generation = now;
  snapshot->values = buffer ? std::move(buffer) : CodeBuffer::reserve();
  if (!snapshot->values) return nullptr;
  snapshot->values->clear();
  // A file this release could only read (its set-up never ran) has no codes: every chunk is read from its floats.
  auto has_codes =
      store.integer("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'knowledge_chunk_codes'");
  if (!has_codes) return std::unexpected(has_codes.error());
  if (has_codes->value_or(0) == 0) {
    auto added = add_chunks(store, Source::Floats, nullptr, *snapshot);
    if (!added) return std::unexpected(added.error());
    if (added->full) return nullptr;
    std::sort(snapshot->chunks.begin(), snapshot->chunks.end(), in_store_order);
    return snapshot;
  }
  std::size_t coded_rows = 0;
  auto parallel = load_in_parallel(store, now, *snapshot, coded_rows);
  if (!parallel) return std::unexpected(parallel.error());
  if (*parallel == ParallelLoadResult::Refused) return nullptr;
  if (*parallel == ParallelLoadResult::Declined) {
    start_again(*snapshot);
    auto added = add_chunks(store, Source::Codes, nullptr, *snapshot);
    if (!added) return std::unexpected(added.error());
    if (added->full) return nullptr;
    coded_rows = added->rows;
  }
  // Every chunk has its codes unless an earlier release wrote it: then the chunks without are read as well, and
  // the two must add up to the chunks (a row of codes never outlives its chunk), else every chunk is read from
  // its floats.
  auto count = store.integer("SELECT count(*) FROM knowledge_chunks");
  if (!count) return std::unexpected(count.error());
  const auto chunks = static_cast<std::size_t>(count->value_or(0));
  if (coded_rows != chunks) {
    auto uncoded = add_chunks(store, Source::Uncoded, nullptr, *snapshot);
    if (!uncoded) return std::unexpected(uncoded.error());
    if (uncoded->full) return nullptr;
    if (coded_rows + uncoded->rows != chunks) {
      start_again(*snapshot);
      auto added = add_chunks(store, Source::Floats, nullptr, *snapshot);
      if (!added) return std::unexpected(added.error());
      if (added->full) return nullptr;
    }
  }
  if (*parallel != ParallelLoadResult::Loaded || coded_rows != chunks) {
    std::sort(snapshot->chunks.begin(), snapshot->chunks.end(), in_store_order);
  }
  return snapshot;
}

// `old` brought to the generation `now` by re-reading only the documents changed since it was made, their new
// vectors' bytes appended to its buffer. Null when the change record can't tell, when many documents changed, or when
// the vectors of removed chunks would outweigh the live ones (the next full read packs them). Call inside one
// read transaction.
Result<std::shared_ptr<const VectorSnapshot>> caught_up(KnowledgeDatabase& store, const VectorSnapshot& old,
                                                        const StoreGeneration& now) {
  if (old.values->size() > 2 * old.live_values) return nullptr;
  auto changed = store.documents_changed(old.generation, now);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed || (*changed)->size() > kMaxDocumentsCaughtUp) return nullptr;
  const std::vector<std::string>& documents = **changed;
  const std::unordered_set<std::string> gone(documents.begin(), documents.end());
  auto snapshot = std::make_shared<VectorSnapshot>();
  snapshot->generation = now;
  snapshot->values = old.values;
  snapshot->chunks.reserve(old.chunks.size());
  for (const auto& chunk : old.chunks) {
    if (gone.contains(chunk.document->id)) continue;
    snapshot->chunks.push_back(chunk);
    snapshot->live_values += chunk.length;
  }
  auto added = add_chunks(store, Source::Floats, &documents, *snapshot);
  if (!added) return std::unexpected(added.error());
  if (added->full) return nullptr;
  std::sort(snapshot->chunks.begin(), snapshot->chunks.end(), in_store_order);
  return snapshot;
}

// The cached copy brought to the store's generation: as it is, caught up, or (with `full`) read anew; null when
// only a full read would do and `full` is false, or when the vectors exceed the buffer. Call with cache_mutex held.
Result<std::shared_ptr<const VectorSnapshot>> renewed(KnowledgeDatabase& store, bool full) {
  auto renewed = store.in_read_transaction([&]() -> Result<std::shared_ptr<const VectorSnapshot>> {
    auto now = store.generation();
    if (!now) return std::unexpected(now.error());
    if (cached && cached->generation == *now) return cached;
    if (cached) {
      auto caught = caught_up(store, *cached, *now);
      if (!caught || *caught) return caught;
    }
    if (!full || too_large == *now) return nullptr;
    // The old copy goes first, so two copies never live together; when no search holds it any more, its
    // buffer, whose pages are already there, takes the vectors.
    std::shared_ptr<CodeBuffer> recycled;
    if (cached && cached.use_count() == 1 && cached->values.use_count() == 1) recycled = cached->values;
    cached.reset();
    auto loaded = load_snapshot(store, *now, std::move(recycled));
    if (loaded && !*loaded) too_large = *now;
    return loaded;
  });
  if (!renewed) return std::unexpected(renewed.error());
  if (*renewed || full) cached = *renewed;
  return *renewed;
}

// One load at a time waits on the blocking pool for its turn.
std::atomic<bool> load_posted = false;

// A load that failed is a whole read's cost each time: the next is posted only after a pause that doubles with
// each failure in a row, up to a bound, unless the store changed since the failure (a write may have mended what
// failed); a load that succeeds ends the pauses.
constexpr auto kFirstLoadPause = std::chrono::seconds(1);
constexpr auto kLongestLoadPause = std::chrono::minutes(5);
struct LoadPauses {
  std::mutex mutex;
  int failures = 0;
  std::chrono::steady_clock::time_point not_before;
  std::optional<StoreGeneration> failed_at;
};
LoadPauses load_pauses;

bool load_paused(KnowledgeDatabase& store) {
  std::optional<StoreGeneration> failed_at;
  {
    std::lock_guard lock(load_pauses.mutex);
    if (std::chrono::steady_clock::now() >= load_pauses.not_before) return false;
    failed_at = load_pauses.failed_at;
  }
  auto generation = store.generation();
  return !generation || !failed_at || *generation == *failed_at;
}

enum class LoadOutcome { Loaded, Failed };

void record_load(LoadOutcome outcome, const std::optional<StoreGeneration>& generation) {
  std::lock_guard lock(load_pauses.mutex);
  if (outcome == LoadOutcome::Loaded) {
    load_pauses.failures = 0;
    load_pauses.not_before = {};
    load_pauses.failed_at.reset();
    return;
  }
  load_pauses.failures = std::min(load_pauses.failures + 1, 16);
  const std::chrono::steady_clock::duration pause = std::min<std::chrono::steady_clock::duration>(
      kFirstLoadPause * (1 << (load_pauses.failures - 1)), kLongestLoadPause);
  load_pauses.not_before = std::chrono::steady_clock::now() + pause;
  load_pauses.failed_at = generation;
}

// A shortlist of one reader: the `size` best rows by the first pass's score, the worst at the front (a heap).
struct Shortlist {
  using Entry = std::pair<float, SnapshotChunk>;
  static bool better(const Entry& a, const Entry& b) {
    return a.first > b.first || (a.first == b.first && in_store_order(a.second, b.second));
  }
  std::size_t size = 0;
  std::vector<Entry> best;

  void offer(float score, const sqlite::Statement& rows, const std::shared_ptr<const SnapshotDocument>& document,
             std::size_t length) {
    // Most rows lose to the worst kept on the score alone, before anything of theirs is copied.
    if (best.size() == size && (size == 0 || score < best.front().first)) return;
    Entry entry{score, SnapshotChunk{rows.text(0), document, rows.int64(2), 0, static_cast<std::uint32_t>(length),
                                     static_cast<float>(rows.real(3)), static_cast<float>(rows.real(4))}};
    if (best.size() == size) {
      if (!better(entry, best.front())) return;
      std::pop_heap(best.begin(), best.end(), better);
      best.back() = std::move(entry);
    } else {
      best.push_back(std::move(entry));
    }
    std::push_heap(best.begin(), best.end(), better);
  }
};

}  // namespace

Result<std::shared_ptr<const VectorSnapshot>> detail::snapshot_of(KnowledgeDatabase& store) {
  auto generation = store.generation();
  if (!generation) return std::unexpected(generation.error());
  std::unique_lock lock(cache_mutex, std::defer_lock);
  if (!lock.try_lock_for(std::chrono::milliseconds(load_wait_ms.load()))) {
    waits_given_up.fetch_add(1, std::memory_order_relaxed);
    return std::shared_ptr<const VectorSnapshot>();
  }
  if (cached && cached->generation == *generation) return cached;
  return renewed(store, true);
}

std::uint64_t detail::copy_waits_given_up() { return waits_given_up.load(std::memory_order_relaxed); }

detail::CopyLoadPauses detail::copy_load_pauses() {
  std::lock_guard lock(load_pauses.mutex);
  return {load_pauses.failures, load_pauses.not_before, load_posted.load()};
}

Result<std::shared_ptr<const VectorSnapshot>> detail::snapshot_if_ready(KnowledgeDatabase& store) {
  // Another search's check or catch-up holds the lock for moments: wait those out. A whole load holds it for
  // most of a second: the search reads the codes itself instead.
  constexpr auto kMomentsWait = std::chrono::milliseconds(20);
  std::unique_lock lock(cache_mutex, std::defer_lock);
  if (!lock.try_lock_for(kMomentsWait)) return std::shared_ptr<const VectorSnapshot>();
  return renewed(store, false);
}

void detail::load_snapshot_later(KnowledgeDatabase& store) {
  if (load_posted.exchange(true)) return;
  if (load_paused(store)) {
    load_posted = false;
    return;
  }
  auto own = store.lend_another();
  if (!own) {
    load_posted = false;
    return;
  }
  try {
    auto shared = std::make_shared<KnowledgeDatabase>(std::move(*own));
    Runtime::instance().post_blocking(BlockingFamily::Service, [shared] {
      auto generation = shared->generation();
      auto loaded = snapshot_of(*shared);
      // A null snapshot is a wait for another load that timed out: no outcome of this one.
      if (!loaded) {
        record_load(LoadOutcome::Failed,
                    generation ? std::optional<StoreGeneration>(*generation) : std::optional<StoreGeneration>());
      } else if (*loaded) {
        record_load(LoadOutcome::Loaded, std::nullopt);
      }
      load_posted = false;
    });
  } catch (const std::exception&) {
    load_posted = false;  // no memory for the job: a later search posts it again
  }
}

Result<std::optional<std::vector<SnapshotChunk>>> detail::shortlist_from_codes(
    KnowledgeDatabase& store, const std::function<bool(const SnapshotDocument&)>& in_scope, const QueryBytes& query,
    std::size_t size, StoreGeneration& generation) {
  using Declined = std::optional<std::vector<SnapshotChunk>>;
  return store.in_read_transaction([&]() -> Result<Declined> {
    auto now = store.generation();
    if (!now) return std::unexpected(now.error());
    generation = *now;
    // Only a store whose every chunk has its codes (a file of an earlier release may lack some, a file whose set-up
    // never ran the table).
    auto has_codes =
        store.integer("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'knowledge_chunk_codes'");
    if (!has_codes) return std::unexpected(has_codes.error());
    if (has_codes->value_or(0) == 0) return Declined();
    auto chunks = store.integer("SELECT count(*) FROM knowledge_chunks");
    if (!chunks) return std::unexpected(chunks.error());
    auto coded = store.integer("SELECT count(*) FROM knowledge_chunk_codes");
    if (!coded) return std::unexpected(coded.error());
    if (*coded != *chunks) return Declined();

    DocumentsById documents;
    auto document_rows = store.query("SELECT document_id, document_name, relative_path FROM knowledge_documents");
    if (!document_rows) return std::unexpected(document_rows.error());
    if (auto read = read_documents(*document_rows, documents); !read) return std::unexpected(read.error());
    std::erase_if(documents, [&](const auto& entry) { return !in_scope(*entry.second); });

    std::vector<Shortlist> lists(kLoadReaders, Shortlist{size, {}});
    std::vector<RangeReader> readers(kLoadReaders);
    for (std::size_t k = 0; k < kLoadReaders; ++k) {
      readers[k].take = [&query, &list = lists[k]](const sqlite::Statement& rows,
                                                   const std::shared_ptr<const SnapshotDocument>& document) {
        const auto codes = rows.is_blob(5) ? rows.blob_view(5) : std::span<const unsigned char>();
        // A vector of another length: the dimension check wants the store's first chunk, which this pass can't tell.
        if (codes.size() != query.size()) return false;
        const float score = query.cosine(reinterpret_cast<const std::int8_t*>(codes.data()),
                                         static_cast<float>(rows.real(3)), static_cast<float>(rows.real(4)));
        list.offer(score, rows, document, codes.size());
        return true;
      };
    }
    std::size_t rows_read = 0;
    auto read = read_codes_in_parallel(store, *now, documents, ParallelRead::Score, readers, rows_read, {});
    if (!read) return std::unexpected(read.error());
    if (*read != ParallelLoadResult::Loaded || static_cast<std::int64_t>(rows_read) != chunks->value_or(-1)) {
      return Declined();
    }
    std::vector<Shortlist::Entry> merged;
    for (auto& list : lists) std::move(list.best.begin(), list.best.end(), std::back_inserter(merged));
    const std::size_t kept = std::min(size, merged.size());
    std::partial_sort(merged.begin(), merged.begin() + static_cast<std::ptrdiff_t>(kept), merged.end(),
                      Shortlist::better);
    merged.resize(kept);
    std::vector<SnapshotChunk> shortlist;
    shortlist.reserve(kept);
    for (auto& entry : merged) shortlist.push_back(std::move(entry.second));
    std::sort(shortlist.begin(), shortlist.end(), in_store_order);
    const auto twice = std::adjacent_find(shortlist.begin(), shortlist.end(),
                                          [](const SnapshotChunk& a, const SnapshotChunk& b) { return a.id == b.id; });
    if (twice != shortlist.end()) return Declined();
    return Declined(std::move(shortlist));
  });
}

Result<bool> detail::read_snapshot_vectors(KnowledgeDatabase& store, const VectorSnapshot& snapshot,
                                           const std::vector<std::size_t>& positions,
                                           const std::function<void(std::size_t, std::span<const float>)>& score) {
  bool missing = false;
  auto read = store.in_read_transaction([&]() -> Result<bool> {
    auto seen = store.generation();
    if (!seen) return std::unexpected(seen.error());
    if (*seen != snapshot.generation) return false;
    // By id, which a VACUUM keeps (it may number the rows anew).
    auto row = store.query(fmt::format("{} WHERE id = ?1", kVectorRows));
    if (!row) return std::unexpected(row.error());
    // In id order, so the lookups walk the id index forward.
    std::vector<std::size_t> order(positions.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return snapshot.chunks[positions[a]].id < snapshot.chunks[positions[b]].id;
    });
    std::vector<float> floats;
    for (const std::size_t k : order) {
      const SnapshotChunk& chunk = snapshot.chunks[positions[k]];
      row->reset();
      row->bind(1, chunk.id);
      auto ready = KnowledgeDatabase::next(*row);
      if (!ready) return std::unexpected(ready.error());
      if (!*ready) {
        missing = true;
        return false;
      }
      score(k, RowVector(*row, 3).floats(floats));
    }
    return true;
  });
  if (missing) {
    // A chunk gone under the same generation (a file put in place of the old one): the next search reads the
    // vectors anew.
    std::lock_guard lock(cache_mutex);
    if (cached.get() == &snapshot) cached.reset();
  }
  return read;
}

void set_parallel_read_observer(std::function<bool(ParallelRead)> observer) {
  parallel_read_observer = std::move(observer);
}

void set_copy_load_wait(std::chrono::milliseconds wait) { load_wait_ms = wait.count(); }

void reset_vector_load_pauses() {
  std::lock_guard lock(load_pauses.mutex);
  load_pauses.failures = 0;
  load_pauses.not_before = {};
  load_pauses.failed_at.reset();
}

}  // namespace kalvenor::knowledge_base
