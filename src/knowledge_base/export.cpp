#include "knowledge_base/export.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <pcre2.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "knowledge_base/store.hpp"
#include "knowledge_base/vault_paths.hpp"
#include "platform/files.hpp"
#include "platform/kinded_lines.hpp"
#include "platform/no_follow.hpp"
#include "platform/record_reader.hpp"
#include "platform/text.hpp"
#include "platform/error_kinds.hpp"

namespace kalvenor::knowledge_base {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultTitle = "Kalvenor Export";
// File names may hold 255 bytes; the time stamp, a counter and ".md" need the rest.
constexpr std::size_t kMaxSlugBytes = 200;
// Names tried for one note before giving up: far beyond any number of exports in one second.
constexpr int kMaxNameAttempts = 10000;

class Substitution {
 public:
  explicit Substitution(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                              &error, &offset, nullptr));
  }

  // Every match replaced; the subject unchanged should the pattern be missing.
  std::string replace_all(std::string_view subject, std::string_view replacement) const {
    if (!code_) return std::string(subject);
    std::string out(subject.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      PCRE2_SIZE length = out.size();
      int rc = pcre2_substitute(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                                reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
      if (rc >= 0) {
        out.resize(length);
        return out;
      }
      if (rc != PCRE2_ERROR_NOMEMORY) break;
      out.assign(length, '\0');
    }
    return std::string(subject);
  }

 private:
  struct CodeFree {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
  };
  std::unique_ptr<pcre2_code, CodeFree> code_;
};

std::string trim_blanks(std::string_view text) {
  std::size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(' ');
  return std::string(text.substr(begin, end - begin + 1));
}

// Digits of the second's fraction as needed: none, milliseconds, microseconds or nanoseconds.
int fraction_digits(timeutil::TimePoint now) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  if (nanos == 0) return 0;
  if (nanos % 1000000 == 0) return 3;
  if (nanos % 1000 == 0) return 6;
  return 9;
}

// A file act of the export that failed with the system's `code`, said by the code's kind.
std::unexpected<Error> export_failed(const ErrorKind& kind, int code) {
  return fail(error_with_cause(kind, {}, "reason", files::system_failure(code)));
}

}  // namespace

void from_json(const json& j, ExportMarkdownRequest& r) {
  RecordReader fields(j, "ExportMarkdownRequest", 4);
  r.title = fields.text("title");
  r.body = fields.text("body");
  r.export_type = fields.text("exportType");
  r.create_output_dir_if_missing = fields.optional_bool("createOutputDirIfMissing");
  fields.finish();
}

void to_json(json& j, const ExportMarkdownResult& r) {
  j = json{{"absolutePath", r.absolute_path}, {"relativePath", r.relative_path}};
}

std::string export_slug(std::string_view title) {
  static const Substitution dropped(R"([^\p{Alphabetic}\p{N}\p{White_Space}()\-.\[\]_]+)");
  static const Substitution spaces(R"(\p{White_Space}+)");
  std::string slug = trim_blanks(spaces.replace_all(dropped.replace_all(valid_utf8(title), ""), " "));
  if (slug.size() > kMaxSlugBytes) {
    std::size_t cut = kMaxSlugBytes;
    while (cut > 0 && (static_cast<unsigned char>(slug[cut]) & 0xC0) == 0x80) --cut;
    slug = trim_blanks(std::string_view(slug).substr(0, cut));
  }
  return slug.empty() ? kDefaultTitle : slug;
}

Result<ExportMarkdownResult> export_markdown_to_vault(const ExportMarkdownRequest& request, timeutil::TimePoint now) {
  auto store = KnowledgeDatabase::open();
  if (!store) return std::unexpected(store.error());
  auto settings = store->get_source_settings(kVaultSourceType);
  if (!settings) return std::unexpected(settings.error());
  if (!*settings) return fail(error_kind("kb.noVault"));
  const fs::path root = (*settings)->vault_root;
  const std::string& output_dir = (*settings)->output_dir;

  // Rows stored before the settings checked their output folder are held to the same rule here: the note goes
  // into the vault or nowhere, whatever links lie along the way.
  const auto outside = [] { return fail(error_kind("kb.exportOutside")); };
  std::error_code ec;
  if (!names_folder_inside_vault(output_dir)) return outside();
  const fs::path directory = root / fs::path(output_dir);
  (void)fs::status(directory, ec);
  const bool missing = static_cast<bool>(ec);
  if (missing && !request.create_output_dir_if_missing.value_or(false)) {
    return fail(error_kind("kb.exportDirMissing"), {{"path", output_dir}});
  }
  // The vault folder held open once (a missing one made first when asked) and decided on as it lies now; from here
  // on everything happens below it, through no link: the output folder as it really lies inside it (a link inside
  // the vault that leads back into it still counts), so a link swapped in after the checks makes the export fail
  // instead of leading out.
  auto vault = open_vault_root(root.string(), error_kind("kb.vaultPathInvalid"), VaultPath::Stored, missing);
  if (!vault) return std::unexpected(vault.error());
  const auto inside = output_folder_within(vault->get(), output_dir);
  if (!inside) return outside();
  if (missing) {
    if (auto made = files::make_directories_beneath(vault->get(), *inside, 0777); !made) {
      return export_failed(error_kind("kb.cannotMakeDir"), made.error());
    }
  }
  auto dir = files::open_beneath(vault->get(), *inside, O_PATH | O_DIRECTORY);
  if (!dir && (dir.error() == ELOOP || dir.error() == EXDEV)) return outside();
  if (!dir) return export_failed(error_kind("kb.cannotWrite"), dir.error());

  std::string title = trim_white_space(request.title);
  if (title.empty()) title = kDefaultTitle;
  const std::string stamp = timeutil::format_utc(now, "%Y%m%d-%H%M%S");
  const std::string slug = export_slug(title);
  const std::string content = fmt::format(
      "---\nsource: kalvenor\ntype: {}\ncreated_at: {}\n---\n\n# {}\n\n{}", trim_white_space(request.export_type),
      timeutil::rfc3339_utc(now, fraction_digits(now), false), title, trim_white_space(request.body));

  // Created exclusively: an existing file, folder or link of that name (dangling or not) moves on to the next
  // counter name, and nothing already there is ever opened or followed.
  for (int counter = 0; counter < kMaxNameAttempts; ++counter) {
    std::string name =
        counter == 0 ? fmt::format("{}-{}.md", stamp, slug) : fmt::format("{}-{}-{:02}.md", stamp, slug, counter);
    files::UniqueFd file(
        ::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0 && errno == EEXIST) continue;
    if (file.get() < 0) return export_failed(error_kind("kb.cannotWrite"), errno);
    // A note that failed goes only while its name still holds it: what was swapped in meanwhile is someone else's.
    const auto discard = [&] {
      struct ::stat own {};
      if (::fstat(file.get(), &own) == 0) (void)files::remove_decided(dir->get(), name, files::Decided::object(own));
    };
    if (auto written = files::write_all(file.get(), content); !written) {
      discard();
      return export_failed(error_kind("kb.cannotWrite"), written.error());
    }
    // The note and its name in the folder are on disk before the export is answered.
    if (auto synced = files::sync_fd(file.get()); !synced) {
      discard();
      return std::unexpected(synced.error());
    }
    if (auto synced = files::sync_folder(dir->get()); !synced) return std::unexpected(synced.error());
    fs::path absolute = directory / name;
    auto relative = absolute.lexically_relative(root);
    return ExportMarkdownResult{normalize_path_string(absolute),
                                normalize_path_string(relative.empty() ? absolute : relative)};
  }
  return export_failed(error_kind("kb.cannotWrite"), EEXIST);
}

}  // namespace kalvenor::knowledge_base
