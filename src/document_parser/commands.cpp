#include "document_parser/commands.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "document_parser/document_parser.hpp"
#include "platform/error_kinds.hpp"
#include "platform/log.hpp"
#include "platform/no_follow.hpp"
#include "platform/picked_paths.hpp"
#include "platform/runtime.hpp"

namespace kalvenor::document_parser {

namespace {

Result<ParseResult> parse_document(const std::string& file_path, const CallContext& ctx, const VaultScope& in_vault) {
  // Decided on the folder held open, before anything about the file is told; read through that folder without
  // following a link at the file, so a folder on the way swapped for a link since makes no difference.
  const auto picked = picked_paths(ctx);
  auto target =
      reach_granted_file(file_path, "filePath", [&](const std::vector<FolderId>& above, const std::string& name) {
        return (picked && picked->grants(above, name)) || in_vault(above);
      });
  if (!target) return std::unexpected(target.error());
  auto file = open_granted_file(*target, O_RDONLY, file_path);
  if (!file) {
    if (file.error().kind == "file.missing") return fail(error_kind("file.notFound"), {{"path", file_path}});
    return std::unexpected(file.error());
  }
  // The type is told by the name of the file itself, whatever link named it.
  const std::filesystem::path named = target->name;
  const auto held = std::filesystem::path("/proc/self/fd") / std::to_string(file->get());
  // A large or hostile document takes seconds: on the blocking pool, within the share of document work.
  auto parsed = Runtime::instance().run_blocking(BlockingFamily::Document,
                                                 [held, named] { return parse_document_file(held, named); });
  try {
    return parsed.get();
  } catch (const std::exception& e) {
    // The reader's own words go to the log; the person is told which file of which type failed.
    std::string type = named.extension().string();
    if (!type.empty()) type.erase(0, 1);
    std::ranges::transform(type, type.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    log::info("[Document]", "reading {} failed: {}", named.filename().string(), e.what());
    return fail(error_kind("document.parseFailed"), {{"file", named.filename().string()}, {"type", type}});
  }
}

}  // namespace

void register_document_parser_commands(CommandTable& table, VaultScope in_vault) {
  table.async("parse_document", {"filePath"},
              [in_vault = std::move(in_vault)](std::string file_path, const CallContext& ctx) {
                return parse_document(file_path, ctx, in_vault);
              });
}

}  // namespace kalvenor::document_parser
