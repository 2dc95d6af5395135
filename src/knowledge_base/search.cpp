#include "knowledge_base/search.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>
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

// A copy of the vectors in store order, brought up to date after each write that changes vectors by re-reading
// the documents it changed. Beyond this many floats (512 MiB) the search reads the rows afresh on every call
// instead.
constexpr std::size_t kMaxCachedFloats = std::size_t{128} << 20;

// Four floats: a register on every target we build for (SSE2, NEON), so the compiler keeps the sums in
// registers; eight-float vectors are split in two there and their sums spilled to the stack on every step.
using Floats4 = float __attribute__((vector_size(16)));

// Sixteen lanes summed in a fixed order: the same value on every call, and fast enough for a linear scan.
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

// Floats in one anonymous mapping. Its whole address range (kMaxCachedFloats) is reserved when it is made and
// never moves, so a later snapshot appends to it while searches read the vectors of earlier ones. Its pages are
// populated for writing ahead of the appends, a huge page at a time (a few vectors caught up after a write
// populate no more than that): filling 400 MiB page by page costs a fault per 4 KiB. In huge pages where the
// kernel has them: on a busy virtual machine the first write to each 4 KiB page, populated or not, also cost the
// host a fault: 0.9 to 1.9 s for 400 MiB, 0.02 to 0.04 s in huge pages, whose populating took 0.06 to 1.4 s (the
// most when the kernel first compacts memory for them) against 0.1 to 0.3 s. Readers on several threads fill it
// through blocks of their own (claim_block); everything else is done by one thread at a time.
class FloatBuffer {
#ifdef MADV_POPULATE_WRITE
  static constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
  static constexpr int kPopulateWrite = 23;  // Linux 5.14; older kernels refuse it
#endif
  static constexpr std::size_t kBytes = kMaxCachedFloats * sizeof(float);
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  static constexpr std::size_t kStepFloats = kHugePage / sizeof(float);

 public:
  // Null when the address range can't be had.
  static std::shared_ptr<FloatBuffer> reserve() {
    // A huge page more, so the range can start on a huge page's boundary.
    void* range =
        mmap(nullptr, kBytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(range);
    const std::size_t head = (kHugePage - start % kHugePage) % kHugePage;
    if (head > 0) munmap(range, head);
    munmap(reinterpret_cast<char*>(range) + head + kBytes, kHugePage - head);
    float* data = reinterpret_cast<float*>(start + head);
    // Only a hint: without huge pages the buffer works the same, more slowly.
    madvise(data, kBytes, MADV_HUGEPAGE);
    return std::shared_ptr<FloatBuffer>(new FloatBuffer(data));
  }
  FloatBuffer(const FloatBuffer&) = delete;
  FloatBuffer& operator=(const FloatBuffer&) = delete;
  ~FloatBuffer() { munmap(data_, kBytes); }

  const float* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Starts again from the front; the pages stay.
  void clear() { size_ = 0; }
  // The place of `count` more floats at the end, for the caller to fill; null when the buffer is full.
  float* extend(std::size_t count) {
    if (!make_room(count)) return nullptr;
    return data_ + size_.fetch_add(count);
  }
  // Room at the end for one of several threads: whole huge pages, at least `floats` floats, populated by the
  // thread that claims them; empty when the buffer is full. Safe beside other claims only.
  std::span<float> claim_block(std::size_t floats) {
    if (floats > kMaxCachedFloats) return {};
    const std::size_t wanted = (floats + kStepFloats - 1) / kStepFloats * kStepFloats;
    std::size_t at = size_.load();
    do {
      if (wanted > kMaxCachedFloats - at) return {};
    } while (!size_.compare_exchange_weak(at, at + wanted));
    madvise(data_ + at, wanted * sizeof(float), kPopulateWrite);
    return {data_ + at, wanted};
  }

 private:
  explicit FloatBuffer(float* data) : data_(data) {}
  bool make_room(std::size_t more) {
    if (more > kMaxCachedFloats - size_) return false;
    // Claimed blocks end on a huge page's boundary, populated.
    populated_ = std::max<std::size_t>(populated_, size_);
    if (size_ + more > populated_) {
      const std::size_t until =
          std::min(kMaxCachedFloats, (size_ + more + kStepFloats - 1) / kStepFloats * kStepFloats);
      // Also a hint: on an older kernel the pages come on first write.
      madvise(data_ + populated_, (until - populated_) * sizeof(float), kPopulateWrite);
      populated_ = until;
    }
    return true;
  }

  float* const data_;
  std::atomic<std::size_t> size_ = 0;
  std::size_t populated_ = 0;
};

// What the order and the scopes need of a chunk's document.
struct SnapshotDocument {
  std::string id;
  std::string name;
  std::optional<std::string> relative_path;
};

struct SnapshotChunk {
  std::string id;
  std::shared_ptr<const SnapshotDocument> document;
  std::int64_t chunk_index = 0;
  std::size_t start = 0;  // of its vector in the snapshot's buffer
  std::uint32_t length = 0;
  float norm = 0;  // c·c
};

// The store's order (fetch_chunks_for_scope_paths): document name, chunk index, id, each compared as SQLite's
// BINARY collation compares them.
bool in_store_order(const SnapshotChunk& a, const SnapshotChunk& b) {
  if (a.document != b.document) {
    if (const int names = a.document->name.compare(b.document->name); names != 0) return names < 0;
  }
  if (a.chunk_index != b.chunk_index) return a.chunk_index < b.chunk_index;
  return a.id < b.id;
}

struct VectorSnapshot {
  StoreGeneration generation;
  std::vector<SnapshotChunk> chunks;  // in the store's order
  // Shared with the snapshots this one was caught up from and that catch up from it; the vectors of chunks
  // removed since the buffer was filled from the front stay in it, unused.
  std::shared_ptr<FloatBuffer> values;
  std::size_t live_floats = 0;

  std::span<const float> vector(std::size_t k) const { return {values->data() + chunks[k].start, chunks[k].length}; }
};

// A search waits this long for a load another call has begun before it scores rows read afresh instead.
constexpr auto kLoadWait = std::chrono::seconds(60);
// A snapshot catches up by re-reading at most this many changed documents; more are read anew with the rest.
constexpr std::size_t kMaxDocumentsCaughtUp = 512;

std::timed_mutex cache_mutex;
std::shared_ptr<const VectorSnapshot> cached;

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
  void copy_to(float* out) const {
    if (packed_.empty()) {
      std::copy(parsed_.begin(), parsed_.end(), out);
    } else if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out, packed_.data(), size() * sizeof(float));
    } else {
      const auto unpacked = unpack_embedding(packed_);
      std::copy(unpacked.begin(), unpacked.end(), out);
    }
  }

 private:
  std::span<const unsigned char> packed_;  // SQLite's copy, valid until the next step
  std::vector<float> parsed_;
};

// The text column is read only where there is no blob: rows of earlier releases may hold the vector there.
constexpr std::string_view kVectorRows =
    "SELECT id, document_id, chunk_index, embedding_blob, CASE WHEN typeof(embedding_blob) = 'blob' AND "
    "length(embedding_blob) > 0 THEN NULL ELSE embedding END FROM knowledge_chunks";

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

// The chunk of the current row of kVectorRows, whose vector of `length` floats is at `at` in the buffer.
SnapshotChunk chunk_of(const sqlite::Statement& rows, std::shared_ptr<const SnapshotDocument> document,
                       const FloatBuffer& values, std::size_t at, std::size_t length) {
  return SnapshotChunk{rows.text(0),
                       std::move(document),
                       rows.int64(2),
                       at,
                       static_cast<std::uint32_t>(length),
                       dot(values.data() + at, values.data() + at, length)};
}

// Adds the chunks of `documents` (every chunk when null) to the snapshot, their vectors appended to its buffer
// straight from SQLite's copy of each blob, in one pass over the rows in the table's order; a chunk whose
// document is missing is left out, as the row readers' join leaves it out. False when the buffer is full. Call
// inside one read transaction.
Result<bool> add_chunks(KnowledgeDatabase& store, const std::vector<std::string>* documents, VectorSnapshot& snapshot) {
  const std::string_view only_one = documents ? " WHERE document_id = ?1" : "";
  DocumentsById by_id;
  auto document_rows =
      store.query(fmt::format("SELECT document_id, document_name, relative_path FROM knowledge_documents{}", only_one));
  if (!document_rows) return std::unexpected(document_rows.error());
  auto chunk_rows = store.query(fmt::format("{}{}", kVectorRows, only_one));
  if (!chunk_rows) return std::unexpected(chunk_rows.error());
  FloatBuffer& values = *snapshot.values;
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
      const auto document = by_id.find(chunk_rows->text(1));
      if (document == by_id.end()) continue;
      const RowVector vector(*chunk_rows, 3);
      float* const out = values.extend(vector.size());
      if (!out) return false;
      vector.copy_to(out);
      const auto at = static_cast<std::size_t>(out - values.data());
      snapshot.chunks.push_back(chunk_of(*chunk_rows, document->second, values, at, vector.size()));
      snapshot.live_floats += vector.size();
    }
  }
  return true;
}

// A large table is read on several connections at once, each taking the next range of rowids until none is left:
// most of a load's time goes to the first writes into the buffer's fresh pages (on a virtual machine each costs
// the host a fault) and to copying the file's pages, and both go faster side by side.
constexpr std::size_t kLoadReaders = 4;
constexpr std::int64_t kRowidsPerRange = 1024;

std::function<void()> parallel_load_observer;

struct ParallelLoad {
  const DocumentsById& documents;
  FloatBuffer& values;
  std::int64_t first_rowid = 0;
  std::int64_t last_rowid = 0;
  std::size_t ranges = 0;
  std::atomic<std::size_t> next_range = 0;
  std::atomic<bool> stop = false;  // a reader failed or saw another generation: the load is of no use
};

struct RangeReader {
  enum class Outcome { Done, OtherGeneration, Failed, Full };
  Outcome outcome = Outcome::Done;
  std::vector<SnapshotChunk> chunks;
  std::size_t rows = 0;  // every row read, also those left out for lack of their document
  std::size_t live_floats = 0;

  void end(ParallelLoad& load, Outcome why) {
    outcome = why;
    load.stop = true;
  }
};

// Reads the next range of rowids while there is one and no reader stopped the load. Call inside a read
// transaction that saw the load's generation.
void read_ranges(KnowledgeDatabase& store, ParallelLoad& load, RangeReader& reader) {
  auto rows = store.query(fmt::format("{} WHERE rowid BETWEEN ?1 AND ?2", kVectorRows));
  if (!rows) return reader.end(load, RangeReader::Outcome::Failed);
  std::span<float> block;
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
      const RowVector vector(*rows, 3);
      if (vector.size() > block.size()) {
        block = load.values.claim_block(vector.size());
        if (block.empty()) return reader.end(load, RangeReader::Outcome::Full);
      }
      vector.copy_to(block.data());
      const auto at = static_cast<std::size_t>(block.data() - load.values.data());
      reader.chunks.push_back(chunk_of(*rows, document->second, load.values, at, vector.size()));
      reader.live_floats += vector.size();
      block = block.subspan(vector.size());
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
enum class ParallelLoadResult { Loaded, Full, Declined };

// Reads every chunk into the empty snapshot on several connections, each in a read transaction of its own that
// must see the generation `now`, and the rows read by all of them must be the table's rows, each once (a
// rewrite of the file may number the rows anew under the same generation). Declined when the table is small or
// its rowids sparse, when a reader saw another generation or failed, or when the rows do not add up: the caller
// then reads the rows on its connection alone. Call inside the read transaction that saw `now`.
Result<ParallelLoadResult> load_in_parallel(KnowledgeDatabase& store, const StoreGeneration& now,
                                            VectorSnapshot& snapshot) {
  auto first = store.integer("SELECT rowid FROM knowledge_chunks ORDER BY rowid LIMIT 1");
  if (!first) return std::unexpected(first.error());
  auto last = store.integer("SELECT rowid FROM knowledge_chunks ORDER BY rowid DESC LIMIT 1");
  if (!last) return std::unexpected(last.error());
  auto count = store.integer("SELECT count(*) FROM knowledge_chunks");
  if (!count) return std::unexpected(count.error());
  if (!*first || !*last || !*count) return ParallelLoadResult::Declined;
  const auto rows = static_cast<std::uint64_t>(**count);
  const std::uint64_t span = static_cast<std::uint64_t>(**last) - static_cast<std::uint64_t>(**first);
  if (rows < 2 * kRowidsPerRange || span >= 4 * rows) return ParallelLoadResult::Declined;

  DocumentsById documents;
  auto document_rows = store.query("SELECT document_id, document_name, relative_path FROM knowledge_documents");
  if (!document_rows) return std::unexpected(document_rows.error());
  if (auto read = read_documents(*document_rows, documents); !read) return std::unexpected(read.error());
  if (parallel_load_observer) parallel_load_observer();

  ParallelLoad load{documents, *snapshot.values, **first, **last, span / kRowidsPerRange + 1};
  std::vector<RangeReader> readers(std::min(kLoadReaders, load.ranges));
  std::vector<std::thread> threads;
  for (std::size_t k = 1; k < readers.size(); ++k) {
    try {
      threads.emplace_back([&, k] { read_ranges_on_another_connection(store, now, load, readers[k]); });
    } catch (const std::system_error&) {
      break;  // no thread to spare: fewer readers take the ranges
    }
  }
  read_ranges(store, load, readers.front());
  for (auto& thread : threads) thread.join();

  std::size_t rows_read = 0, chunks = 0;
  for (const auto& reader : readers) {
    if (reader.outcome == RangeReader::Outcome::Full) return ParallelLoadResult::Full;
    if (reader.outcome != RangeReader::Outcome::Done) return ParallelLoadResult::Declined;
    rows_read += reader.rows;
    chunks += reader.chunks.size();
  }
  if (rows_read != rows) return ParallelLoadResult::Declined;
  snapshot.chunks.reserve(chunks);
  for (auto& reader : readers) {
    std::move(reader.chunks.begin(), reader.chunks.end(), std::back_inserter(snapshot.chunks));
    snapshot.live_floats += reader.live_floats;
  }
  std::sort(snapshot.chunks.begin(), snapshot.chunks.end(), in_store_order);
  const auto twice = std::adjacent_find(snapshot.chunks.begin(), snapshot.chunks.end(),
                                        [](const SnapshotChunk& a, const SnapshotChunk& b) { return a.id == b.id; });
  return twice == snapshot.chunks.end() ? ParallelLoadResult::Loaded : ParallelLoadResult::Declined;
}

// The vectors of the store read anew into `buffer` (a new one when null). Null when they exceed
// kMaxCachedFloats or the memory can't be had. Call inside one read transaction.
Result<std::shared_ptr<const VectorSnapshot>> load_snapshot(KnowledgeDatabase& store, const StoreGeneration& now,
                                                            std::shared_ptr<FloatBuffer> buffer) {
  auto snapshot = std::make_shared<VectorSnapshot>();
  snapshot->generation = now;
  snapshot->values = buffer ? std::move(buffer) : FloatBuffer::reserve();
  if (!snapshot->values) return nullptr;
  snapshot->values->clear();
  auto parallel = load_in_parallel(store, now, *snapshot);
  if (!parallel) return std::unexpected(parallel.error());
  if (*parallel == ParallelLoadResult::Full) return nullptr;
  if (*parallel == ParallelLoadResult::Loaded) return snapshot;
  snapshot->chunks.clear();
  snapshot->live_floats = 0;
  snapshot->values->clear();
  auto added = add_chunks(store, nullptr, *snapshot);
  if (!added) return std::unexpected(added.error());
  if (!*added) return nullptr;
  std::sort(snapshot->chunks.begin(), snapshot->chunks.end(), in_store_order);
  return snapshot;
}

// `old` brought to the generation `now` by re-reading only the documents changed since it was made, their new
// vectors appended to its buffer. Null when the change record can't tell, when many documents changed, or when
// the vectors of removed chunks would outweigh the live ones (the next full read packs them). Call inside one
// read transaction.
Result<std::shared_ptr<const VectorSnapshot>> caught_up(KnowledgeDatabase& store, const VectorSnapshot& old,
                                                        const StoreGeneration& now) {
  if (old.values->size() > 2 * old.live_floats) return nullptr;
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
    snapshot->live_floats += chunk.length;
  }
  auto added = add_chunks(store, &documents, *snapshot);
  if (!added) return std::unexpected(added.error());
  if (!*added) return nullptr;
  std::sort(snapshot->chunks.begin(), snapshot->chunks.end(), in_store_order);
  return snapshot;
}

// The vectors as of the store's current generation: the cached snapshot when it is current, else caught up
// from it, else read anew.
Result<std::shared_ptr<const VectorSnapshot>> snapshot_of(KnowledgeDatabase& store) {
  auto generation = store.generation();
  if (!generation) return std::unexpected(generation.error());
  std::unique_lock lock(cache_mutex, std::defer_lock);
  if (!lock.try_lock_for(kLoadWait)) return std::shared_ptr<const VectorSnapshot>();
  if (cached && cached->generation == *generation) return cached;
  auto renewed = store.in_read_transaction([&]() -> Result<std::shared_ptr<const VectorSnapshot>> {
    auto now = store.generation();
    if (!now) return std::unexpected(now.error());
    if (cached && cached->generation == *now) return cached;
    if (cached) {
      auto caught = caught_up(store, *cached, *now);
      if (!caught || *caught) return caught;
    }
    // The old copy goes first, so two copies never live together; when no search holds it any more, its
    // buffer, whose pages are already there, takes the vectors.
    std::shared_ptr<FloatBuffer> recycled;
    if (cached && cached.use_count() == 1 && cached->values.use_count() == 1) recycled = cached->values;
    cached.reset();
    return load_snapshot(store, *now, std::move(recycled));
  });
  if (!renewed) return std::unexpected(renewed.error());
  cached = std::move(*renewed);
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

  std::size_t size() const { return snapshot_ ? positions_.size() : rows_.size(); }
  std::size_t dimensions(std::size_t k) const {
    return snapshot_ ? snapshot_->vector(positions_[k]).size() : rows_[k].embedding.size();
  }
  std::vector<float> scores(std::span<const float> query) const {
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
  // The chunks at these places, in the same order; a chunk gone since the snapshot is left out.
  Result<std::vector<std::pair<DocumentChunk, std::size_t>>> chunks(KnowledgeDatabase& store,
                                                                    const std::vector<std::size_t>& places) const {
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
      if (auto it = by_id.find(snapshot_->chunks[positions_[k]].id); it != by_id.end())
        out.emplace_back(*it->second, k);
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
  const auto better = [&](std::size_t a, std::size_t b) {
    return scores[a] > scores[b] || (scores[a] == scores[b] && a < b);
  };
  count = std::min(count, places.size());
  std::partial_sort(places.begin(), places.begin() + static_cast<std::ptrdiff_t>(count), places.end(), better);
  places.resize(count);
  return places;
}

std::unordered_map<std::string, float> keyword_scores(const std::vector<KeywordHit>& hits) {
  std::unordered_map<std::string, float> scores;
  if (hits.empty()) return scores;
  const auto [low, high] =
      std::minmax_element(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.bm25 < b.bm25; });
  const double min = low->bm25, max = high->bm25;
  for (const auto& hit : hits) {
    scores.emplace(hit.chunk_id,
                   std::abs(max - min) < 1e-9 ? 1.0f : static_cast<float>((max - hit.bm25) / (max - min)));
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
  log::info("Knowledge", "vectors stored once: {} texts beside a blob emptied, {} texts moved to the blob",
            report->texts_dropped, report->texts_packed);
  if (report->rows_left > 0) {
    log::info("Knowledge", "{} chunks keep their vector as it was, it cannot be read as floats: {}{}",
              report->rows_left, fmt::join(report->left_ids, ", "),
              report->rows_left > report->left_ids.size() ? ", …" : "");
  }
}

void report_compaction(const Result<CompactionReport>& report) {
  using Outcome = CompactionReport::Outcome;
  constexpr double kMiB = 1 << 20;
  if (!report) {
    log::info("Knowledge", "giving the free pages back stopped, the next start tries again: {}",
              report.error().message);
    return;
  }
  switch (report->outcome) {
    case Outcome::NotNeeded:
      return;
    case Outcome::NoDiskSpace:
      log::info("Knowledge", "{:.0f} MiB of free pages kept: compacting needs {:.0f} MiB on disk, {:.0f} MiB are free",
                static_cast<double>(report->free_bytes) / kMiB, static_cast<double>(report->needed_bytes) / kMiB,
                static_cast<double>(report->available_bytes) / kMiB);
      return;
    case Outcome::WritersBusy:
      log::info("Knowledge", "free pages kept for now: writers were busy, the next start tries again");
      return;
    case Outcome::Compacted:
      log::info("Knowledge", "store compacted from {:.0f} MiB to {:.0f} MiB in {} ms{}",
                static_cast<double>(report->bytes_before) / kMiB, static_cast<double>(report->bytes_after) / kMiB,
                report->took.count(), report->log_emptied ? "" : "; readers kept the log, it is folded in later");
      return;
  }
}

}  // namespace

void set_parallel_load_observer(std::function<void()> observer) { parallel_load_observer = std::move(observer); }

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
    return fail(
        fmt::format("查询向量维度({})与知识库向量维度({})不一致，请使用相同的 Embedding 模型重新向量化或切换检索模型。",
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
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.score > b.score; });
  std::erase_if(candidates, [&](const Candidate& c) { return c.score < threshold; });

  if (candidates.empty()) {
    auto fallback = view->chunks(
        store, best_places(scores, static_cast<std::size_t>(std::min<std::uint64_t>(top_k, scores.size()))));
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
    const auto migrated = store->store_vectors_once();
    report_vector_migration(migrated);
    // The full-text rows of such a file get their Chinese text in bigrams, so Chinese questions match words.
    if (auto indexed = store->index_cjk_once(); !indexed) {
      log::info("Knowledge", "indexing Chinese text in bigrams stopped, the next start goes on: {}",
                indexed.error().message);
    } else if (indexed->rows_rewritten > 0) {
      log::info("Knowledge", "Chinese text of {} full-text rows indexed in bigrams", indexed->rows_rewritten);
    }
    (void)snapshot_of(*store);
    // Then the pages the texts held go back to the disk. The snapshot stays valid: it keys on the chunks' ids
    // and the generation, which a compaction keeps, not on rowids, which a VACUUM may renumber.
    if (migrated && migrated->finished) report_compaction(store->compact_free_pages());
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
