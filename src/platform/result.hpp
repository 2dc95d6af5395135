// Result and error type shared by every module. An Error carries the user-facing message exactly as the
// system words it; nothing else crosses a module edge.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kalvenor {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

}  // namespace kalvenor
