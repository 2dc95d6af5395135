// Shared by the implementation files of the knowledge search; not for other modules.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "knowledge_base/store.hpp"
#include "platform/result.hpp"

namespace kalvenor::knowledge_base::detail {

// A copy of the vectors in store order, brought up to date after each write that changes vectors by re-reading
// the documents it changed. Beyond this many floats (512 MiB) the search reads the rows afresh on every call
// instead.
constexpr std::size_t kMaxCachedFloats = std::size_t{128} << 20;

// Sixteen lanes summed in a fixed order: the same value on every call, and fast enough for a linear scan.
float dot(const float* a, const float* b, std::size_t n);

// Each vector also has a byte per float: the float over the vector's scale (its largest magnitude over 127),
// rounded. A first pass over these reads a quarter of the memory; the places it ranks best are then scored
// again on the floats, so the scores returned are exact and only the order near the cut can differ.
float encode_bytes(const float* values, std::size_t n, std::int8_t* codes);
std::int64_t dot_bytes(const std::int8_t* a, const std::int8_t* b, std::size_t n);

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
  static constexpr std::size_t kCodeBytes = kMaxCachedFloats;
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
    // The bytes of the first pass, at the same places as the floats, populated with them.
    void* codes = mmap(nullptr, kCodeBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (codes == MAP_FAILED) {
      munmap(data, kBytes);
      return nullptr;
    }
    madvise(codes, kCodeBytes, MADV_HUGEPAGE);
    return std::shared_ptr<FloatBuffer>(new FloatBuffer(data, static_cast<std::int8_t*>(codes)));
  }
  FloatBuffer(const FloatBuffer&) = delete;
  FloatBuffer& operator=(const FloatBuffer&) = delete;
  ~FloatBuffer() {
    munmap(data_, kBytes);
    munmap(codes_, kCodeBytes);
  }

  const float* data() const { return data_; }
  const std::int8_t* codes() const { return codes_; }
  // Writes the bytes of the `length` floats at `at` (already in place); returns their scale.
  float encode(std::size_t at, std::size_t length) { return encode_bytes(data_ + at, length, codes_ + at); }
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
    populate(at, wanted);
    return {data_ + at, wanted};
  }

 private:
  FloatBuffer(float* data, std::int8_t* codes) : data_(data), codes_(codes) {}
  // The floats' pages and their bytes' from `at` on. Only a hint: on an older kernel the pages come on first write.
  void populate(std::size_t at, std::size_t floats) {
    populate_bytes(reinterpret_cast<char*>(data_ + at), floats * sizeof(float));
    populate_bytes(reinterpret_cast<char*>(codes_ + at), floats);
  }
  // madvise wants the start on a page's boundary.
  static void populate_bytes(char* from, std::size_t bytes) {
    constexpr std::uintptr_t kPage = 4096;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(from) / kPage * kPage;
    madvise(reinterpret_cast<void*>(start), bytes + (reinterpret_cast<std::uintptr_t>(from) - start), kPopulateWrite);
  }
  bool make_room(std::size_t more) {
    if (more > kMaxCachedFloats - size_) return false;
    // Claimed blocks end on a huge page's boundary, populated.
    populated_ = std::max<std::size_t>(populated_, size_);
    if (size_ + more > populated_) {
      const std::size_t until =
          std::min(kMaxCachedFloats, (size_ + more + kStepFloats - 1) / kStepFloats * kStepFloats);
      populate(populated_, until - populated_);
      populated_ = until;
    }
    return true;
  }

  float* const data_;
  std::int8_t* const codes_;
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
  float norm = 0;   // c·c
  float scale = 0;  // of its bytes in the first pass
};

struct VectorSnapshot {
  StoreGeneration generation;
  std::vector<SnapshotChunk> chunks;  // in the store's order
  // Shared with the snapshots this one was caught up from and that catch up from it; the vectors of chunks
  // removed since the buffer was filled from the front stay in it, unused.
  std::shared_ptr<FloatBuffer> values;
  std::size_t live_floats = 0;

  std::span<const float> vector(std::size_t k) const { return {values->data() + chunks[k].start, chunks[k].length}; }
  const std::int8_t* bytes(std::size_t k) const { return values->codes() + chunks[k].start; }
};

// The vectors as of the store's current generation: the cached snapshot when it is current, else caught up
// from it, else read anew.
Result<std::shared_ptr<const VectorSnapshot>> snapshot_of(KnowledgeDatabase& store);

// The chunks in scope, either as rows read for this call or as positions in the cached snapshot.
class ScopeView {
 public:
  static Result<ScopeView> load(KnowledgeDatabase& store, const std::vector<std::string>& scope, bool use_cache);

  std::size_t size() const { return snapshot_ ? positions_.size() : rows_.size(); }
  std::size_t dimensions(std::size_t k) const {
    return snapshot_ ? snapshot_->vector(positions_[k]).size() : rows_[k].embedding.size();
  }
  // The `count` places whose chunks are nearest the query (cosine), best first, each with its exact score; among
  // equal scores the earlier place first.
  std::vector<std::pair<std::size_t, float>> nearest(std::span<const float> query, std::size_t count) const;
  // The chunks at these places, in the same order; a chunk gone since the snapshot is left out.
  Result<std::vector<std::pair<DocumentChunk, std::size_t>>> chunks(KnowledgeDatabase& store,
                                                                    const std::vector<std::size_t>& places) const;

 private:
  std::shared_ptr<const VectorSnapshot> snapshot_;
  std::vector<std::size_t> positions_;
  std::vector<DocumentChunk> rows_;
  std::vector<float> norms_;
};

}  // namespace kalvenor::knowledge_base::detail
