#include "platform/kinded_lines.hpp"

#include <string>

namespace kalvenor {

Error error_with_cause(const ErrorKind& kind, ErrorParams params, std::string_view place, const Error& cause) {
  return error_with_causes(kind, std::move(params), {{place, cause}});
}

Error error_with_causes(const ErrorKind& kind, ErrorParams params, std::initializer_list<QuotedCause> causes) {
  std::vector<ErrorCause> quoted;
  for (const auto& [place, cause] : causes) {
    params.emplace_back(std::string(place), cause.message);
    quoted.push_back({std::string(place), cause});
  }
  auto error = make_error(kind, std::move(params));
  error.causes = std::move(quoted);
  return error;
}

json error_params_json(const Error& error) {
  json params = json::object();
  for (const auto& [name, value] : error.params) params[name] = value;
  return params;
}

json error_causes_json(const Error& error) {
  json causes = json::object();
  for (const auto& cause : error.causes) causes[cause.place] = kinded_line(cause.error);
  return causes;
}

json kinded_line(const Error& line) {
  json out{{"text", line.message}, {"kind", line.kind}, {"params", error_params_json(line)}};
  if (!line.causes.empty()) out["causes"] = error_causes_json(line);
  return out;
}

json kinded_lines(const std::vector<Error>& lines) {
  json out = json::array();
  for (const auto& line : lines) out.push_back(kinded_line(line));
  return out;
}

std::string joined_texts(const std::vector<Error>& lines, std::string_view between) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += between;
    out += line.message;
  }
  return out;
}

}  // namespace kalvenor
