// Lines a person reads later, kept with their kind: what the core stores inside a record or returns in a result (a
// sync's lines, a collection's notes, a write-back item's reasons) is an Error's text, kind and parameters, written
// as {"text", "kind", "params"} so the page shows it in its own language without reading its words. A cause quoted
// in a "{name:text}" place travels beside its text with its own kind, as a nested line under "causes" by that name
// (its text stays in the parameters, for a reader that knows words only).
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "platform/error_kinds.hpp"
#include "platform/json.hpp"

namespace kalvenor {

// The error of `kind` whose "{place:text}" is filled by `cause`: its text in the place, its kind kept beside it.
Error error_with_cause(const ErrorKind& kind, ErrorParams params, std::string_view place, const Error& cause);
// The same with a cause in each of several places.
struct QuotedCause {
  std::string_view place;
  const Error& cause;
};
Error error_with_causes(const ErrorKind& kind, ErrorParams params, std::initializer_list<QuotedCause> causes);

// An error's parameters as the page reads them, each value by its name.
json error_params_json(const Error& error);
// Its quoted causes, each as its own line by the name of the place it fills.
json error_causes_json(const Error& error);

// {"text", "kind", "params"}, and "causes" when it quotes any.
json kinded_line(const Error& line);
json kinded_lines(const std::vector<Error>& lines);

// The texts alone, for a log line or a column that keeps words only.
std::string joined_texts(const std::vector<Error>& lines, std::string_view between);

}  // namespace kalvenor
