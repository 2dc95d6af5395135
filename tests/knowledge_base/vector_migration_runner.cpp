// Runs the vector-storage migration on the knowledge.db it is given, in batches of the given size, printing
// "batch N" after each committed batch, and kills itself with SIGKILL after the batch whose number (from 1) it
// was given; driven by the interruption test. Given "compact" for the batch size, it compacts the file instead
// (however few pages are free) and kills itself while the VACUUM runs, after printing "vacuuming".
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "knowledge_base/store.hpp"

int main(int argc, char** argv) {
  using namespace kalvenor::knowledge_base;
  if (argc != 4) return 2;
  auto store = KnowledgeDatabase::open_file(std::filesystem::path(argv[1]));
  if (!store) {
    std::printf("error %s\n", store.error().message.c_str());
    return 1;
  }
  if (std::string_view(argv[2]) == "compact") {
    CompactionSettings settings;
    settings.min_free_share = 0;
    settings.min_free_bytes = 0;
    settings.spare_bytes = 0;
    settings.while_vacuuming = [] {
      std::printf("vacuuming\n");
      std::fflush(stdout);
      std::raise(SIGKILL);
    };
    auto report = store->compact_free_pages(settings);
    std::printf("%s\n", report ? "finished" : ("error " + report.error().message).c_str());
    return report ? 0 : 1;
  }
  const int kill_after = std::atoi(argv[3]);
  int batches = 0;
  VectorMigrationSettings settings;
  settings.rows_per_batch = static_cast<std::size_t>(std::atoi(argv[2]));
  settings.after_batch = [&] {
    std::printf("batch %d\n", ++batches);
    std::fflush(stdout);
    if (batches == kill_after) std::raise(SIGKILL);
    return true;
  };
  auto report = store->store_vectors_once(settings);
  if (!report) {
    std::printf("error %s\n", report.error().message.c_str());
    return 1;
  }
  std::printf("finished\n");
  return 0;
}
