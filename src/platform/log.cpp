#include "platform/log.hpp"

#include <cstdio>
#include <mutex>

namespace kalvenor::log {

namespace {
void write_line(std::FILE* stream, std::string_view area, std::string_view message) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fprintf(stream, "%.*s %.*s\n", static_cast<int>(area.size()), area.data(), static_cast<int>(message.size()),
               message.data());
  std::fflush(stream);
}
}  // namespace

void line(std::string_view area, std::string_view message) { write_line(stderr, area, message); }

void out_line(std::string_view area, std::string_view message) { write_line(stdout, area, message); }

}  // namespace kalvenor::log
