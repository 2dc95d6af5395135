// Shared by the implementation files of the knowledge search; not for other modules.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "knowledge_base/store.hpp"
#include "knowledge_base/vector_codes.hpp"
#include "platform/result.hpp"

namespace kalvenor::knowledge_base::detail {

// A copy of the vectors' bytes in store order, brought up to date after each write that changes vectors by
// re-reading the documents it changed. Beyond this many values (128 MiB of bytes) the search reads the rows afresh
// on every call instead.
constexpr std::size_t kMaxCachedValues = std::size_t{128} << 20;

// The bytes in one anonymous mapping. Its whole address range (kMaxCachedValues) is reserved when it is made and
// never moves, so a later snapshot appends to it while searches read the bytes of earlier ones. Its pages are
// populated for writing ahead of the appends, a huge page at a time (a few vectors caught up after a write
// populate no more than that): on a busy virtual machine the first write to each 4 KiB page costs the host a
// fault, far fewer in huge pages. The floats are not kept: at 100,000 chunks of 1024 they were 400 MiB of fresh
// pages to zero on the first search. Readers on several threads fill it through blocks of their own
// (claim_block); everything else is done by one thread at a time.
class CodeBuffer {
#ifdef MADV_POPULATE_WRITE
  static constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
  static constexpr int kPopulateWrite = 23;  // Linux 5.14; older kernels refuse it
#endif
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

 public:
  // Null when the address range can't be had.
  static std::shared_ptr<CodeBuffer> reserve() {
    // A huge page more, so the range can start on a huge page's boundary.
    void* range = mmap(nullptr, kMaxCachedValues + kHugePage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(range);
    const std::size_t head = (kHugePage - start % kHugePage) % kHugePage;
    if (head > 0) munmap(range, head);
    munmap(reinterpret_cast<char*>(range) + head + kMaxCachedValues, kHugePage - head);
    auto* data = reinterpret_cast<std::int8_t*>(start + head);
    // Only a hint: without huge pages the buffer works the same, more slowly.
    madvise(data, kMaxCachedValues, MADV_HUGEPAGE);
    return std::shared_ptr<CodeBuffer>(new CodeBuffer(data));
  }
  CodeBuffer(const CodeBuffer&) = delete;
  CodeBuffer& operator=(const CodeBuffer&) = delete;
  ~CodeBuffer() { munmap(data_, kMaxCachedValues); }

  const std::int8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Starts again from the front; the pages stay.
  void clear() { size_ = 0; }
  // The place of `count` more bytes at the end, for the caller to fill; null when the buffer is full.
  std::int8_t* extend(std::size_t count) {
    if (!make_room(count)) return nullptr;
    return data_ + size_.fetch_add(count);
  }
  // Room at the end for one of several threads: whole huge pages, at least `count` bytes, populated by the
  // thread that claims them; empty when the buffer is full. Safe beside other claims only.
  std::span<std::int8_t> claim_block(std::size_t count) {
    if (count > kMaxCachedValues) return {};
    const std::size_t wanted = (count + kHugePage - 1) / kHugePage * kHugePage;
    std::size_t at = size_.load();
    do {
      if (wanted > kMaxCachedValues - at) return {};
    } while (!size_.compare_exchange_weak(at, at + wanted));
    populate(at, wanted);
    return {data_ + at, wanted};
  }

 private:
  explicit CodeBuffer(std::int8_t* data) : data_(data) {}
  // Only a hint: on an older kernel the pages come on first write. madvise wants the start on a page's boundary.
  void populate(std::size_t at, std::size_t count) {
    constexpr std::uintptr_t kPage = 4096;
    const auto from = reinterpret_cast<std::uintptr_t>(data_ + at);
    const std::uintptr_t start = from / kPage * kPage;
    madvise(reinterpret_cast<void*>(start), count + (from - start), kPopulateWrite);
  }
  bool make_room(std::size_t more) {
    if (more > kMaxCachedValues - size_) return false;
    // Claimed blocks end on a huge page's boundary, populated.
    populated_ = std::max<std::size_t>(populated_, size_);
    if (size_ + more > populated_) {
      const std::size_t until = std::min(kMaxCachedValues, (size_ + more + kHugePage - 1) / kHugePage * kHugePage);
      populate(populated_, until - populated_);
      populated_ = until;
    }
    return true;
  }

  std::int8_t* const data_;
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
  std::size_t start = 0;  // of its bytes in the snapshot's buffer
  std::uint32_t length = 0;
  float norm = 0;   // c·c
  float scale = 0;  // of its bytes
};

struct VectorSnapshot {
  StoreGeneration generation;
  std::vector<SnapshotChunk> chunks;  // in the store's order
  // Shared with the snapshots this one was caught up from and that catch up from it; the bytes of chunks
  // removed since the buffer was filled from the front stay in it, unused.
  std::shared_ptr<CodeBuffer> values;
  std::size_t live_values = 0;

  const std::int8_t* bytes(std::size_t k) const { return values->data() + chunks[k].start; }
};

// The vectors as of the store's current generation: the cached snapshot when it is current, else caught up
// from it, else read anew (waiting for a read another call has begun).
Result<std::shared_ptr<const VectorSnapshot>> snapshot_of(KnowledgeDatabase& store);
// For tests: how many of those waits for another call's read have given up in this process, so far.
std::uint64_t copy_waits_given_up();
// For tests: the pauses of the background reads (load_snapshot_later) as they stand: the failed reads in a row,
// until when the next waits, and whether one is posted or running.
struct CopyLoadPauses {
  int failures_in_a_row = 0;
  std::chrono::steady_clock::time_point not_before;
  bool posted = false;
};
CopyLoadPauses copy_load_pauses();
// The same without reading every vector anew and without waiting: null when that would be needed or another call
// is reading them.
Result<std::shared_ptr<const VectorSnapshot>> snapshot_if_ready(KnowledgeDatabase& store);
// Reads the vectors anew (snapshot_of) on the blocking pool on a connection of its own, unless such a read is
// already waiting or under way.
void load_snapshot_later(KnowledgeDatabase& store);

// The query's bytes for the first pass, which ranks chunks by their bytes against these.
class QueryBytes {
 public:
  explicit QueryBytes(std::span<const float> query)
      : bytes_(query.size()),
        scale_(encode_bytes(query.data(), query.size(), bytes_.data())),
        length_(std::sqrt(dot(query.data(), query.data(), query.size()))) {}
  std::size_t size() const { return bytes_.size(); }
  // The cosine of the query with a chunk of as many bytes, through the chunk's exact norm (c·c); 0 where it
  // can't be had.
  float cosine(const std::int8_t* codes, float norm, float scale) const {
    if (!(norm > 0) || !(length_ > 0)) return 0.0f;
    const auto sum = dot_bytes(bytes_.data(), codes, bytes_.size());
    const float value = static_cast<float>(sum) * scale_ * scale / (length_ * std::sqrt(norm));
    return std::isfinite(value) ? value : 0.0f;
  }

 private:
  std::vector<std::int8_t> bytes_;
  float scale_;
  float length_;
};

// The first pass without the copy: the `size` chunks in scope whose codes, read from the store on several
// connections at once, score best against the query (the earlier in the store's order among equals), in the
// store's order, with the generation they are of; scored as they are read, so nothing of the rest is kept. None
// when the store can't be read so: a small store, chunks without codes, a vector of another length, connections
// that saw different generations.
Result<std::optional<std::vector<SnapshotChunk>>> shortlist_from_codes(
    KnowledgeDatabase& store, const std::function<bool(const SnapshotDocument&)>& in_scope, const QueryBytes& query,
    std::size_t size, StoreGeneration& generation);

// Calls `score(k, floats)` with the stored vector of each chunk at `positions` of the snapshot, all read in one
// read transaction on `store`. False, having scored none or some, when the store has moved on from the
// snapshot's generation or a chunk is gone (the cached copy is then dropped): the floats read then may not be
// those the bytes were made from.
Result<bool> read_snapshot_vectors(KnowledgeDatabase& store, const VectorSnapshot& snapshot,
                                   const std::vector<std::size_t>& positions,
                                   const std::function<void(std::size_t, std::span<const float>)>& score);

// The chunks in scope, either as rows read for this call, as positions in the cached snapshot, or, while there is
// no copy, as the shortlist of the query's first pass read from the store (a snapshot of those chunks alone,
// without bytes).
class ScopeView {
 public:
  // For a search of `query` for its `count` nearest chunks.
  static Result<ScopeView> load(KnowledgeDatabase& store, const std::vector<std::string>& scope, bool use_cache,
                                std::span<const float> query, std::size_t count);

  std::size_t size() const { return snapshot_ ? positions_.size() : rows_.size(); }
  std::size_t dimensions(std::size_t k) const {
    return snapshot_ ? snapshot_->chunks[positions_[k]].length : rows_[k].embedding.size();
  }
  // The `count` places (of the count given to load) whose chunks are nearest the query (cosine), best first, each
  // with its exact score; among equal scores the earlier place first. Reads the floats on a connection lent by
  // `store`; when a write came after the copy was made, the view is first brought to the store's current
  // generation.
  Result<std::vector<std::pair<std::size_t, float>>> nearest(KnowledgeDatabase& store);
  // Whether the view was ranked without the copy, which is then to be read (load_snapshot_later) once the search
  // is done.
  bool read_without_copy() const { return read_without_copy_; }
  // The chunks at these places, in the same order; a chunk gone since the snapshot is left out.
  Result<std::vector<std::pair<DocumentChunk, std::size_t>>> chunks(KnowledgeDatabase& store,
                                                                    const std::vector<std::size_t>& places) const;

 private:
  Result<void> fill(KnowledgeDatabase& store, bool use_cache);
  // Of the copy: the places the bytes rank best, scored exactly; none when the store moved on from the copy.
  Result<std::optional<std::vector<std::pair<std::size_t, float>>>> nearest_in_copy(KnowledgeDatabase& store) const;

  std::span<const float> query_;
  std::size_t count_ = 0;
  bool read_without_copy_ = false;
  std::vector<std::string> scope_;
  std::shared_ptr<const VectorSnapshot> snapshot_;
  std::vector<std::size_t> positions_;
  std::vector<DocumentChunk> rows_;
  std::vector<float> norms_;
};

}  // namespace kalvenor::knowledge_base::detail
