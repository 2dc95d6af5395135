// One Markdown note, with a small front matter, written into the vault's output folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/time.hpp"

namespace kalvenor::knowledge_base {

struct ExportMarkdownRequest {
  std::string title;
  std::string body;
  std::string export_type;
  std::optional<bool> create_output_dir_if_missing;
};
void from_json(const json& j, ExportMarkdownRequest& request);

struct ExportMarkdownResult {
  std::string absolute_path;
  std::string relative_path;
};
void to_json(json& j, const ExportMarkdownResult& result);

// The note's file-name part made of the title: letters, digits and " ()-.[]_" kept, other white space a blank,
// the rest dropped, runs of blanks made one, at most 200 bytes; "Kalvenor Export" when nothing is left.
std::string export_slug(std::string_view title);

// Into the vault of the store's folder-source settings; `now` names the file and dates the front matter.
Result<ExportMarkdownResult> export_markdown_to_vault(const ExportMarkdownRequest& request, timeutil::TimePoint now);

}  // namespace kalvenor::knowledge_base
