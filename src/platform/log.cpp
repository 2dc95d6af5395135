#include "platform/log.hpp"

#include <cstdio>
#include <mutex>

namespace kalvenor::log {

void line(std::string_view area, std::string_view message) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fprintf(stderr, "%.*s %.*s\n", static_cast<int>(area.size()), area.data(), static_cast<int>(message.size()),
               message.data());
}

}  // namespace kalvenor::log
