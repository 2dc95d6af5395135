// Runs the vector-storage migration on the knowledge.db it is given, in batches of the given size, printing
// "batch N" after each committed batch, and kills itself with SIGKILL after the batch whose number (from 1) it
// was given; driven by the interruption test.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "knowledge_base/store.hpp"

int main(int argc, char** argv) {
  using namespace kalvenor::knowledge_base;
  if (argc != 4) return 2;
  auto store = KnowledgeDatabase::open_file(std::filesystem::path(argv[1]));
  if (!store) {
    std::printf("error %s\n", store.error().message.c_str());
    return 1;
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
