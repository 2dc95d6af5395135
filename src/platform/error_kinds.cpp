#include "platform/error_kinds.hpp"

#include <algorithm>

namespace kalvenor {

std::string error_kind_text(const ErrorKind& kind, const ErrorParams& params) {
  std::string out;
  std::string_view rest = kind.text;
  while (!rest.empty()) {
    const auto open = rest.find('{');
    const auto close = open == std::string_view::npos ? open : rest.find('}', open);
    if (close == std::string_view::npos) {
      out += rest;
      break;
    }
    out += rest.substr(0, open);
    auto name = rest.substr(open + 1, close - open - 1);
    name = name.substr(0, name.find(':'));
    const auto param = std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
    // A missing parameter leaves its place visible rather than silently closing the gap.
    if (param != params.end()) {
      out += param->second;
    } else {
      out += rest.substr(open, close - open + 1);
    }
    rest.remove_prefix(close + 1);
  }
  return out;
}

}  // namespace kalvenor
