// Reading ZIP archives held in memory (libzip), every entry through a reader that stops at a caller's limit of
// output whatever size the entry declares. Zstandard entries (method 93, which libzip 1.7 cannot inflate) are
// read raw, inflated with libzstd and checked against their CRC.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

struct zip;

namespace kalvenor::zip_reader {

enum class EntryFault { unreadable, too_large };

struct EntryError {
  EntryFault fault = EntryFault::unreadable;
  Error reason = {};  // why it is unreadable, kinded (failure()); nothing for too_large
};

// What libzip answered, as a cause a person reads in a kind worded in both languages, never in libzip's English:
// its own codes by their kinds, a system error (reading, seeking) as the system's failures are said.
Error failure(int zip_code, int system_code = 0);

class Archive {
 public:
  // `bytes` must outlive the archive. Fails with `zip.unreadable` quoting why when the bytes are not a ZIP archive.
  static Result<Archive> open(std::string_view bytes);

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  std::uint64_t entry_count() const;
  // The entry's name, or nothing when it cannot be looked at (damaged, encrypted, unsupported method).
  std::optional<std::string> name_at(std::uint64_t index) const;
  // The entry of exactly that name; `zip.unreadable` quoting why when there is none.
  Result<std::uint64_t> locate(std::string_view name) const;
  // The entry's content, at most `limit` bytes: one byte more fails with too_large, so an entry that claims
  // less than it holds is caught too.
  std::expected<std::string, EntryError> read(std::uint64_t index, std::size_t limit) const;

 private:
  Archive(zip* archive, std::size_t archive_size) : archive_(archive), archive_size_(archive_size) {}
  zip* archive_ = nullptr;
  std::size_t archive_size_ = 0;
};

}  // namespace kalvenor::zip_reader
