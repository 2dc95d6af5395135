// Giving knowledge.db's free pages back to the disk, while the writers of the file in this process wait at its
// gate.
#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "knowledge_base/store.hpp"
#include "knowledge_base/store_internal.hpp"

namespace kalvenor::knowledge_base {

using detail::changed;
using detail::exec;
using detail::single_count;

namespace {

constexpr std::int64_t kIncrementalAutoVacuum = 2;
// Pages an incremental step gives back: a short write, as long as a batch of the migration.
constexpr std::int64_t kPagesPerStep = 4096;
constexpr int kLogEmptyingTries = 3;

// Where SQLite's unix layer puts a temporary file (the VACUUM's copy): the first of these that is a directory
// this process may write in.
std::filesystem::path sqlite_temp_directory() {
  std::vector<std::string> candidates;
  for (const char* name : {"SQLITE_TMPDIR", "TMPDIR"}) {
    if (const char* value = std::getenv(name); value && *value) candidates.emplace_back(value);
  }
  for (const char* dir : {"/var/tmp", "/usr/tmp", "/tmp"}) candidates.emplace_back(dir);
  for (const auto& dir : candidates) {
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && ::access(dir.c_str(), W_OK | X_OK) == 0) {
      return dir;
    }
  }
  return ".";
}

struct DiskRoom {
  std::int64_t needed = 0;
  std::int64_t available = 0;
  bool enough = false;
};

// Room for one copy of `live` bytes in each folder, plus `spare` on every disk: the figures of the disk with the
// least room to spare (none, when a folder can't be looked at).
DiskRoom room_for(const std::vector<std::filesystem::path>& folders, std::int64_t live, std::int64_t spare) {
  std::map<dev_t, std::pair<std::int64_t, std::filesystem::path>> per_disk;  // bytes needed, a folder on it
  for (const auto& folder : folders) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return {};
    per_disk.try_emplace(info.st_dev, spare, folder).first->second.first += live;
  }
  DiskRoom tightest;
  bool first = true;
  for (const auto& [device, disk] : per_disk) {
    std::error_code ec;
    const auto space = std::filesystem::space(disk.second, ec);
    if (ec) return {};
    const auto available = static_cast<std::int64_t>(std::min<std::uintmax_t>(space.available, INT64_MAX));
    if (first || available - disk.first < tightest.available - tightest.needed) {
      tightest = {disk.first, available, available >= disk.first};
      first = false;
    }
  }
  return tightest;
}

// Folds the log back into the file and empties it; false when readers of older commits kept it from that.
Result<bool> empty_log(KnowledgeDatabase& store) {
  for (int attempt = 0; attempt < kLogEmptyingTries; ++attempt) {
    auto stmt = store.query("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = KnowledgeDatabase::next(*stmt);
    if (!row) return std::unexpected(row.error());
    if (*row && stmt->int64(0) == 0) return true;
  }
  return false;
}

// Stops the VACUUM past its deadline; calls the settings' hook once it runs.
struct VacuumWatch {
  std::chrono::steady_clock::time_point deadline;
  const std::function<void()>* while_vacuuming = nullptr;
  bool called = false;
  bool stopped = false;

  static int check(void* self) {
    auto& watch = *static_cast<VacuumWatch*>(self);
    if (!watch.called && *watch.while_vacuuming) {
      watch.called = true;
      (*watch.while_vacuuming)();
    }
    watch.stopped = std::chrono::steady_clock::now() > watch.deadline;
    return watch.stopped ? 1 : 0;
  }
};

std::int64_t file_bytes(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

}  // namespace

Result<CompactionReport> KnowledgeDatabase::compact_free_pages(const CompactionSettings& settings) {
  using Outcome = CompactionReport::Outcome;
  CompactionReport report;
  const auto started = std::chrono::steady_clock::now();
  const std::filesystem::path file = sqlite3_db_filename(db().handle(), "main");
  std::int64_t figures[5] = {};
  for (std::size_t i = 0; auto sql : {"PRAGMA user_version", "PRAGMA page_count", "PRAGMA freelist_count",
                                      "PRAGMA page_size", "PRAGMA auto_vacuum"}) {
    auto value = single_count(*this, sql);
    if (!value) return std::unexpected(value.error());
    figures[i++] = *value;
  }
  const auto [version, pages, free_pages, page_size, auto_vacuum] = figures;
  report.bytes_before = report.bytes_after = file_bytes(file);
  report.free_bytes = free_pages * page_size;
  if (version < kVectorsStoredOnce || report.free_bytes < settings.min_free_bytes ||
      static_cast<double>(free_pages) < settings.min_free_share * static_cast<double>(pages)) {
    return report;
  }

  if (auto_vacuum == kIncrementalAutoVacuum) {
    // A file compacted before gives pages freed since back in short writes, like any other writer's.
    for (std::int64_t step = 0; step <= free_pages / kPagesPerStep; ++step) {
      const auto step_started = std::chrono::steady_clock::now();
      auto done =
          in_transaction([&] { return changed(execute(fmt::format("PRAGMA incremental_vacuum({})", kPagesPerStep))); });
      if (!done) return std::unexpected(done.error());
      auto left = single_count(*this, "PRAGMA freelist_count");
      if (!left) return std::unexpected(left.error());
      if (*left == 0) break;
      std::this_thread::sleep_for(std::chrono::steady_clock::now() - step_started);
    }
  } else {
    // The VACUUM writes the live pages into a temporary file, then into the log beside the file.
    const DiskRoom room =
        room_for({file.parent_path(), sqlite_temp_directory()}, (pages - free_pages) * page_size, settings.spare_bytes);
    report.needed_bytes = room.needed;
    report.available_bytes = room.available;
    if (!room.enough) {
      report.outcome = Outcome::NoDiskSpace;
      return report;
    }
  }

  if (!gate_->shut(std::chrono::steady_clock::now() + settings.writers_finish_wait)) {
    report.outcome = Outcome::WritersBusy;
    return report;
  }
  struct Reopen {
    WriterGate& gate;
    ~Reopen() { gate.open(); }
  } reopen{*gate_};
  Result<void> vacuumed;
  if (auto_vacuum != kIncrementalAutoVacuum) {
    VacuumWatch watch{std::chrono::steady_clock::now() + settings.limit, &settings.while_vacuuming};
    vacuumed = exec(db(), "PRAGMA auto_vacuum = INCREMENTAL");
    if (vacuumed) {
      sqlite3_progress_handler(db().handle(), 100, &VacuumWatch::check, &watch);
      vacuumed = exec(db(), "VACUUM");
      sqlite3_progress_handler(db().handle(), 0, nullptr, nullptr);
    }
    if (!vacuumed && watch.stopped) {
      vacuumed = fail(error_kind("kb.vacuumStopped"), {{"seconds", std::to_string(settings.limit.count())}});
    }
  }
  if (vacuumed && auto_vacuum != kIncrementalAutoVacuum) {
    // A VACUUM may number the chunks anew (they have no INTEGER PRIMARY KEY); the full-text rows are then linked
    // again (link_full_text_rows_once). Until then searches find them by id.
    auto unlinked = single_count(*this,
                                 "SELECT EXISTS (SELECT 1 FROM knowledge_chunks_fts f LEFT JOIN knowledge_chunks c "
                                 "ON c.rowid = f.rowid WHERE f.rowid > 0 AND c.id IS NOT f.id)");
    if (!unlinked) {
      vacuumed = std::unexpected(unlinked.error());
    } else if (*unlinked != 0) {
      vacuumed = changed(execute("UPDATE knowledge_full_text_form SET rowids_linked = 0 WHERE id = 1"));
    }
  }
  // Also after a failed VACUUM, whose pages the log may hold until it is emptied.
  auto emptied = empty_log(*this);
  if (!vacuumed) return std::unexpected(vacuumed.error());
  if (!emptied) return std::unexpected(emptied.error());
  report.log_emptied = *emptied;
  report.outcome = Outcome::Compacted;
  report.bytes_after = file_bytes(file);
  report.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return report;
}

}  // namespace kalvenor::knowledge_base
