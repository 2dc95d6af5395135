#include "platform/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/crypto.hpp"
#include "platform/encoding.hpp"

namespace kalvenor::files {

Result<std::filesystem::path> path_argument(std::string_view text, std::string_view label) {
  if (text.find('\0') != std::string_view::npos) return fail(fmt::format("{} contains a NUL byte", label));
  std::filesystem::path path(text);
  if (!path.is_absolute()) return fail(fmt::format("{} must be an absolute path: {}", label, text));
  return path;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return fail(fmt::format("cannot read {}", path.string()));
  return content.str();
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                               std::filesystem::perms mode) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  auto temp = dir / fmt::format(".{}.{}.tmp", path.filename().string(), encoding::hex_encode(crypto::random_bytes(6)));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
  auto cleanup = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(fmt::format("cannot write {}: {}", path.string(), std::strerror(err)));
  };
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return cleanup(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("cannot write {}: {}", path.string(), std::strerror(err)));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("cannot write {}: {}", path.string(), std::strerror(err)));
  }
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace kalvenor::files
