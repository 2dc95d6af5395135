#include "document_parser/commands.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "document_parser/document_parser.hpp"
#include "platform/files.hpp"

namespace kalvenor::document_parser {

namespace {

Result<ParseResult> parse_document(const std::string& file_path) {
  // A relative path would resolve against whatever the working directory happens to be.
  auto path = files::path_argument(file_path, "filePath");
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  (void)std::filesystem::status(*path, ec);
  if (ec) return fail(fmt::format("文件不存在: {}", file_path));
  return parse_document_file(*path);
}

}  // namespace

void register_document_parser_commands(CommandTable& table) {
  table.sync("parse_document", {"filePath"}, [](std::string file_path) { return parse_document(file_path); });
}

}  // namespace kalvenor::document_parser
