// Diagnostic lines on standard error with a bracketed area prefix ("[SSH]", "[Telnet Session]" …).
// Progress lines of background services go to standard output through `say`.
// Never written: a secret, its length, or what a person types into a terminal.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace kalvenor::log {

void line(std::string_view area, std::string_view message);

template <class... Args>
void info(std::string_view area, fmt::format_string<Args...> format, Args&&... args) {
  line(area, fmt::format(format, std::forward<Args>(args)...));
}

// The same line on standard output.
void out_line(std::string_view area, std::string_view message);

template <class... Args>
void say(std::string_view area, fmt::format_string<Args...> format, Args&&... args) {
  out_line(area, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kalvenor::log
