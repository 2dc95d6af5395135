// Result and error type shared by every module. An Error carries the user-facing message exactly as the
// system words it, and a stable kind with its parameters so the interface can show it in its own language
// without reading the message; nothing else crosses a module edge.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalvenor {

// A free-worded error whose text is all there is to it.
inline constexpr std::string_view kOtherErrorKind = "other";

using ErrorParams = std::vector<std::pair<std::string, std::string>>;

struct Error {
  std::string message;
  // A code of the kind catalogue (platform/error_kinds.hpp), or "other".
  std::string kind = std::string(kOtherErrorKind);
  // The values the catalogue's text was filled with, by name.
  ErrorParams params = {};

  // An error is its text wherever it is compared: the kind and its parameters only say it again.
  friend bool operator==(const Error& a, const Error& b) { return a.message == b.message; }
};

inline bool operator==(const Error& error, std::string_view text) { return error.message == text; }

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

// Keeps the kind and parameters of an error while passing it on.
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace kalvenor
