#include "document_parser/commands.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <system_error>

#include "document_parser/document_parser.hpp"
#include "platform/files.hpp"
#include "platform/no_follow.hpp"
#include "platform/picked_paths.hpp"
#include "platform/runtime.hpp"

namespace kalvenor::document_parser {

namespace {

Result<ParseResult> parse_document(const std::string& file_path, const CallContext& ctx, const VaultScope& in_vault) {
  // A relative path would resolve against whatever the working directory happens to be.
  auto path = files::path_argument(file_path, "filePath");
  if (!path) return std::unexpected(path.error());
  // Decided before anything about the file is told, by where the path really leads.
  const auto real = files::real_path(*path);
  auto picked = ctx.state ? ctx.state->get<PickedPaths>() : nullptr;
  if (!(picked && picked->contains(real)) && !in_vault(real)) {
    return fail(fmt::format("不允许访问该路径: {}", file_path));
  }
  // Read where it was decided: the file opened along the real path without following any link, so a folder on the
  // way swapped for a link since (into the data directory, say) makes the open fail, and parsed through that
  // descriptor.
  auto file = files::open_no_links(real, O_RDONLY | O_NONBLOCK);
  if (!file) return fail(fmt::format("文件不存在: {}", file_path));
  const auto held = std::filesystem::path("/proc/self/fd") / std::to_string(file->get());
  // A large or hostile document takes seconds: on the blocking pool, within the share of document work.
  auto parsed = Runtime::instance().run_blocking(BlockingFamily::Document,
                                                 [held, real] { return parse_document_file(held, real); });
  try {
    return parsed.get();
  } catch (const std::exception& e) {
    return fail(fmt::format("文档解析失败: {}", e.what()));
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
