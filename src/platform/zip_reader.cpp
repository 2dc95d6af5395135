#include "platform/zip_reader.hpp"

#include <zip.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <utility>

#include "platform/error_kinds.hpp"
#include "platform/files.hpp"
#include "platform/kinded_lines.hpp"

namespace kalvenor::zip_reader {

namespace {

// libzip 1.7 names no constant for Zstandard entries.
constexpr zip_uint16_t kMethodZstd = 93;

struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, FileCloser>;

std::unexpected<EntryError> unreadable(Error reason) {
  return std::unexpected(EntryError{EntryFault::unreadable, std::move(reason)});
}
std::unexpected<EntryError> unreadable(const zip_error_t* error) {
  return unreadable(failure(zip_error_code_zip(error), zip_error_code_system(error)));
}
Error archive_failure(zip_error_t* error) {
  return error_with_cause(error_kind("zip.unreadable"), {}, "reason",
                          failure(zip_error_code_zip(error), zip_error_code_system(error)));
}
// libzstd's code: a number that reads the same in every language.
Error zstd_failure(std::size_t result) {
  return make_error(error_kind("zip.zstdFailed"),
                    {{"code", std::to_string(static_cast<int>(ZSTD_getErrorCode(result)))}});
}
std::unexpected<EntryError> too_large() { return std::unexpected(EntryError{EntryFault::too_large, {}}); }

// `expected` is the size the entry declares, trusted only to reserve room within the limit.
std::expected<std::string, EntryError> read_bounded(zip_file_t* file, std::size_t limit, std::uint64_t expected) {
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, limit)) + 1);
  std::array<char, 64 * 1024> chunk{};
  while (true) {
    auto n = zip_fread(file, chunk.data(), chunk.size());
    if (n < 0) return unreadable(zip_file_get_error(file));
    if (n == 0) return out;
    out.append(chunk.data(), static_cast<std::size_t>(n));
    if (out.size() > limit) return too_large();
  }
}

std::uint32_t crc_of(std::string_view bytes) {
  auto crc = crc32(0L, nullptr, 0);
  for (std::size_t at = 0; at < bytes.size();) {
    auto step = static_cast<uInt>(std::min<std::size_t>(bytes.size() - at, 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + at), step);
    at += step;
  }
  return static_cast<std::uint32_t>(crc);
}

std::expected<std::string, EntryError> inflate_zstd(std::string_view raw, std::uint32_t crc, std::size_t limit) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!stream) return unreadable(make_error(error_kind("os.outOfMemory"), {}));
  ZSTD_initDStream(stream.get());
  std::string out;
  std::array<char, 64 * 1024> chunk{};
  ZSTD_inBuffer in{raw.data(), raw.size(), 0};
  std::size_t last = 1;
  // Every pass either consumes input or fills the chunk, and the output is capped: the loop ends.
  while (in.pos < in.size || last != 0) {
    ZSTD_outBuffer buffer{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(stream.get(), &buffer, &in);
    if (ZSTD_isError(last)) return unreadable(zstd_failure(last));
    out.append(chunk.data(), buffer.pos);
    if (out.size() > limit) return too_large();
    if (buffer.pos == 0 && in.pos == in.size && last != 0) return unreadable(failure(ZIP_ER_INCONS));
  }
  if (crc_of(out) != crc) return unreadable(failure(ZIP_ER_CRC));
  return out;
}

}  // namespace

Error failure(int zip_code, int system_code) {
  const auto worded = [](const ErrorKind& kind) { return make_error(kind, {}); };
  switch (zip_code) {
    case ZIP_ER_NOZIP:
      return worded(error_kind("zip.notArchive"));
    case ZIP_ER_INCONS:
    case ZIP_ER_EOF:
      return worded(error_kind("zip.damaged"));
    case ZIP_ER_CRC:
      return worded(error_kind("zip.checksumMismatch"));
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return worded(error_kind("zip.encrypted"));
    case ZIP_ER_COMPNOTSUPP:
      return worded(error_kind("zip.methodUnsupported"));
    case ZIP_ER_NOENT:
      return worded(error_kind("zip.memberMissing"));
    case ZIP_ER_MEMORY:
      return worded(error_kind("os.outOfMemory"));
    default:
      break;
  }
  // The codes that carry the system's own error (a read, a seek, a write, a temporary file).
  zip_error_t error;
  zip_error_init_with_code(&error, zip_code);
  const bool system = zip_error_system_type(&error) == ZIP_ET_SYS;
  zip_error_fini(&error);
  if (system && system_code != 0) return files::system_failure(system_code);
  return make_error(error_kind("zip.failed"), {{"code", std::to_string(zip_code)}});
}

Result<Archive> Archive::open(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    Error why = archive_failure(&error);
    zip_error_fini(&error);
    return fail(std::move(why));
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) {
    zip_source_free(source);
    Error why = archive_failure(&error);
    zip_error_fini(&error);
    return fail(std::move(why));
  }
  zip_error_fini(&error);
  return Archive(archive, bytes.size());
}

Archive::Archive(Archive&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)), archive_size_(other.archive_size_) {}

Archive& Archive::operator=(Archive&& other) noexcept {
  if (this != &other) {
    if (archive_) zip_discard(archive_);
    archive_ = std::exchange(other.archive_, nullptr);
    archive_size_ = other.archive_size_;
  }
  return *this;
}

Archive::~Archive() {
  if (archive_) zip_discard(archive_);
}

std::uint64_t Archive::entry_count() const {
  auto n = zip_get_num_entries(archive_, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::optional<std::string> Archive::name_at(std::uint64_t index) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_, index, ZIP_FL_ENC_GUESS, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME)) {
    return std::nullopt;
  }
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE) return std::nullopt;
  if ((stat.valid & ZIP_STAT_COMP_METHOD) && stat.comp_method != kMethodZstd &&
      !zip_compression_method_supported(static_cast<zip_int32_t>(stat.comp_method), 0)) {
    return std::nullopt;
  }
  return std::string(stat.name);
}

Result<std::uint64_t> Archive::locate(std::string_view name) const {
  auto index = zip_name_locate(archive_, std::string(name).c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return fail(archive_failure(zip_get_error(archive_)));
  return static_cast<std::uint64_t>(index);
}

std::expected<std::string, EntryError> Archive::read(std::uint64_t index, std::size_t limit) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_, index, 0, &stat) != 0) return unreadable(zip_get_error(archive_));
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE) {
    return unreadable(failure(ZIP_ER_NOPASSWD));
  }
  if ((stat.valid & ZIP_STAT_SIZE) && stat.size > limit) return too_large();
  if ((stat.valid & ZIP_STAT_COMP_METHOD) && stat.comp_method == kMethodZstd) {
    ZipFile raw(zip_fopen_index(archive_, index, ZIP_FL_COMPRESSED));
    if (!raw) return unreadable(zip_get_error(archive_));
    // The raw bytes lie inside the archive, so they are bounded by its size.
    auto compressed = read_bounded(raw.get(), archive_size_, stat.comp_size);
    if (!compressed) return compressed;
    return inflate_zstd(*compressed, stat.crc, limit);
  }
  ZipFile file(zip_fopen_index(archive_, index, 0));
  if (!file) return unreadable(zip_get_error(archive_));
  return read_bounded(file.get(), limit, (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0);
}

}  // namespace kalvenor::zip_reader
