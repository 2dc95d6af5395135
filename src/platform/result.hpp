// Result and error type shared by every module. An Error carries the user-facing message exactly as the
// system words it, and a stable kind with its parameters so the interface can show it in its own language
// without reading the message; nothing else crosses a module edge.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalvenor {

// A free-worded error whose text is all there is to it.
inline constexpr std::string_view kOtherErrorKind = "other";

using ErrorParams = std::vector<std::pair<std::string, std::string>>;

// A failure quoted in a place of another's text. A template so that the list of them can be a member of Error:
// a list of a type not yet complete may not be given a default there.
template <class QuotedError>
struct QuotedFailure {
  std::string place;
  QuotedError error;
};

struct Error {
  std::string message;
  // A code of the kind catalogue (platform/error_kinds.hpp), or "other".
  std::string kind = std::string(kOtherErrorKind);
  // The values the catalogue's text was filled with, by name.
  ErrorParams params = {};
  // The failures this one quotes, each under the "{place:text}" its text fills, kept with their own kinds so the
  // page words them in its language too.
  std::vector<QuotedFailure<Error>> causes = {};

  // Two errors are the same when they read the same and are of the same kind: the page shows the kind, so a lost
  // or wrong kind is a different error even under the same text.
  friend bool operator==(const Error& a, const Error& b) { return a.kind == b.kind && a.message == b.message; }
};

using ErrorCause = QuotedFailure<Error>;

// A bare text stands for a free-worded error: a kinded error never equals it.
inline bool operator==(const Error& error, std::string_view text) {
  return error.kind == kOtherErrorKind && error.message == text;
}

// Written out (in a log line or a failed check) an error shows its kind beside its text.
inline std::ostream& operator<<(std::ostream& out, const Error& error) {
  return out << '[' << error.kind << "] " << error.message;
}

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

// Keeps the kind and parameters of an error while passing it on.
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace kalvenor
