// The hybrid search over 100,000 chunks of 1024-dimension vectors with network-runbook texts whose words follow a
// Zipf-like skew: 200 queries, each through the store and through an independent reference in the same round
// (bench/knowledge_search_reference.py: numpy's exact cosine over every chunk and SQLite's own bm25 over every
// matching row, blended as the search blends), the two taking turns at going first; min / median / p95 / max of
// each with the load, and recall@10 of the search against the reference's exact ranking.
//
//   build/bench/bench_knowledge_search [--old-rows] [--first-search] [chunks] [store directory]
//
// chunks defaults to 100000; the store is written first, once. A store directory that already holds the
// knowledge.db of an earlier run with the same chunk count is searched as it is, so further runs skip the writing
// (a store of an earlier release has its full-text rows linked first, timed, as the start does; a full-text index
// in many segments is merged into one, timed, as the start does).
// --first-search times only the first search on the store and ends (run it after a start, alternating builds).
// --old-rows writes the rows as earlier releases did (the vector's JSON text beside the blob); at the end the
// vectors are stored once (store_vectors_once, timed) and the first search is timed again; then the free pages
// go back to the disk (compact_free_pages, timed, the file's size before and after) while a writer and a search
// keep going, with the longest wait each saw. A further run on the same directory then times the first search
// after a start on the migrated store.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cmath>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_timing.hpp"
#include "knowledge_base/search.hpp"
#include "support/temp_dir.hpp"

using namespace kalvenor;
using namespace kalvenor::knowledge_base;

namespace {

constexpr int kDimensions = 1024;
constexpr int kChunksPerDocument = 50;
constexpr int kQueries = 200;
constexpr int kTopics = 64;
constexpr std::uint64_t kTopK = 10;
constexpr float kThreshold = 0.3f;

const std::vector<std::string> kWords = {
    "interface", "uplink",      "downlink",    "core",        "switch",     "router",      "firewall",  "vlan",
    "trunk",     "access",      "port",        "crc",         "errors",     "drops",       "flapping",  "optical",
    "power",     "transceiver", "module",      "bgp",         "ospf",       "neighbor",    "adjacency", "route",
    "prefix",    "policy",      "acl",         "nat",         "session",    "timeout",     "stack",     "member",
    "master",    "standby",     "lldp",        "cdp",         "spanning",   "tree",        "loop",      "broadcast",
    "storm",     "mac",         "table",       "arp",         "dhcp",       "snooping",    "syslog",    "snmp",
    "trap",      "community",   "backup",      "config",      "rollback",   "commit",      "firmware",  "upgrade",
    "reboot",    "fan",         "temperature", "cpu",         "memory",     "utilisation", "threshold", "alarm",
    "ticket",    "change",      "window",      "maintenance", "datacenter", "branch",      "wan",       "mpls",
    "vrf",       "tunnel",      "ipsec",       "vpn",         "latency",    "jitter",      "packet",    "loss",
    "bandwidth", "qos",         "queue",       "shaping",     "link",       "aggregation", "lacp",      "redundancy",
    "vrrp",      "hsrp",        "gateway",     "subnet",      "address",    "ipam",        "dns",       "ntp",
    "clock",     "certificate", "replace",     "check",       "verify",     "restart",     "escalate",  "document",
    "rack",      "cable",       "label",       "patch",       "panel"};

// The process's CPU time in ms, every thread's: a search scores on helper threads too.
double process_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

std::vector<float> around(const std::vector<std::vector<float>>& topics, std::mt19937& random, int topic, float noise) {
  std::normal_distribution<float> gauss(0, 1);
  std::vector<float> v(kDimensions);
  double norm = 0;
  for (int i = 0; i < kDimensions; ++i) {
    v[i] = topics[topic][i] + noise * gauss(random);
    norm += v[i] * v[i];
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

// Everyday words of a runbook, drawn with a Zipf-like skew ("the" everywhere, most words rare).
std::string common_word(std::mt19937& random) {
  static const std::vector<std::string> syllables = {"ka", "lo", "mi", "ne", "sa", "tu", "ve", "ri", "do", "pe",
                                                     "an", "or", "el", "is", "um", "ta", "go", "ba", "fi", "ze"};
  std::uniform_real_distribution<double> unit(0, 1);
  const auto rank = static_cast<std::size_t>(std::pow(4000.0, unit(random)));  // 1..4000, low ranks frequent
  if (rank <= 1) return "the";
  std::string word;
  for (std::size_t r = rank; r > 0; r /= syllables.size()) word += syllables[r % syllables.size()];
  return word;
}

std::string sentence(std::mt19937& random, int topic, int words) {
  std::string text;
  for (int w = 0; w < words; ++w) {
    // A third of the words are the technical terms of the chunk's topic (or any topic now and then).
    if (random() % 3 == 0) {
      const std::size_t pick =
          random() % 4 == 0 ? random() % kWords.size() : (topic * 7 + random() % 12) % kWords.size();
      text += kWords[pick];
    } else {
      text += common_word(random);
    }
    text += w % 12 == 11 ? ". " : " ";
  }
  return text;
}

std::string question(std::mt19937& random, int topic) {
  std::string text = random() % 2 ? "how to fix the" : "why does";
  for (int w = 0, n = 2 + static_cast<int>(random() % 3); w < n; ++w) {
    text += " " + kWords[(topic * 7 + random() % 12) % kWords.size()];
  }
  return text;
}

// The reference program, started once on the store's file: a line per query in, a line of ids out.
class ReferenceProcess {
 public:
  ~ReferenceProcess() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  // Null when it can't be started; the count of chunks it read otherwise.
  std::optional<std::size_t> start(const std::filesystem::path& store_file) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Debian's own interpreter, where python3-numpy is installed.
    const std::string script = std::string(KALVENOR_BENCH_DIR) + "/knowledge_search_reference.py";
    const std::string file = store_file.string();
    char* args[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                    const_cast<char*>(file.c_str()), nullptr};
    const int spawned = posix_spawn(&pid_, args[0], &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    if (spawned != 0 || !to_ || !from_) return std::nullopt;
    const std::string ready = line();
    if (!ready.starts_with("ready ")) return std::nullopt;
    return std::stoul(ready.substr(6));
  }
  std::vector<std::string> ask(const std::string& text, const std::vector<float>& vector) {
    const json query{{"text", text}, {"vector", vector}, {"topK", kTopK}, {"threshold", kThreshold}};
    std::fputs((query.dump() + "\n").c_str(), to_);
    std::fflush(to_);
    auto ids = json::parse(line(), nullptr, false);
    return ids.is_array() ? ids.get<std::vector<std::string>>() : std::vector<std::string>();
  }

 private:
  std::string line() {
    std::string text;
    for (int c = std::fgetc(from_); c != EOF && c != '\n'; c = std::fgetc(from_)) text += static_cast<char>(c);
    return text;
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

struct Spread {
  double min, median, p95, max;
};

Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), percentile(values, 0.5), percentile(values, 0.95), values.back()};
}

// The d-th runbook document of the store.
UploadDocumentRequest runbook(int d) {
  UploadDocumentRequest doc;
  doc.document_id = fmt::format("doc{:05}", d);
  doc.document_name = fmt::format("Runbook {:05}", d);
  doc.folder_id = "bench";
  doc.document_type = "md";
  doc.upload_time = "2026-12-14T10:00:00Z";
  doc.source_type = "obsidian";
  doc.relative_path = fmt::format("runbooks/team{}/{}.md", d % 20, doc.document_id);
  return doc;
}

// Writes the chunks as earlier releases did: the vector as JSON text (each float in its shortest form) beside the
// blob, together with the full-text rows, in one transaction.
Result<void> write_old_rows(KnowledgeDatabase& store, const std::vector<DocumentChunk>& chunks) {
  return store.in_transaction([&]() -> Result<void> {
    auto insert = store.query(
        "INSERT INTO knowledge_chunks (id, document_id, chunk_index, content, embedding, embedding_blob, "
        "metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!insert) return std::unexpected(insert.error());
    for (const auto& chunk : chunks) {
      const auto blob = pack_embedding(chunk.embedding);
      insert->reset();
      insert->bind_all(chunk.id, chunk.document_id, static_cast<std::int64_t>(chunk.chunk_index), chunk.content,
                       fmt::format("[{}]", fmt::join(chunk.embedding, ",")));
      insert->bind_blob(6, blob.data(), blob.size());
      insert->bind(7, json(chunk.metadata).dump());
      if (auto done = insert->run(); !done) return std::unexpected(sqlite::plain_error(done.error()));
      if (auto done = store.execute("INSERT INTO knowledge_chunks_fts (id, document_id, content) VALUES (?1, ?2, ?3)",
                                    chunk.id, chunk.document_id, chunk.content);
          !done) {
        return std::unexpected(done.error());
      }
    }
    return {};
  });
}

// The bytes of the vectors' JSON text column, in MiB.
double vector_text_mib(KnowledgeDatabase& store) {
  auto sum = store.query("SELECT total(length(CAST(embedding AS BLOB))) FROM knowledge_chunks");
  return sum && sum->step().value_or(false) ? sum->real(0) / (1 << 20) : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool old_rows = std::erase(args, "--old-rows") > 0;
  // Only the first search after a start, timed, as a store read by an earlier run is searched right after start.
  const bool first_only = std::erase(args, "--first-search") > 0;
  const int chunks = !args.empty() ? std::max(kChunksPerDocument, std::atoi(args[0].c_str())) : 100'000;
  test::TempDir dir;
  const std::filesystem::path store_file =
      (args.size() > 1 ? std::filesystem::path(args[1]) : dir.path() / "store") / kDatabaseFileName;
  const bool reuse = std::filesystem::exists(store_file);
  std::mt19937 random(11);
  std::normal_distribution<float> gauss(0, 1);
  std::vector<std::vector<float>> topics(kTopics, std::vector<float>(kDimensions));
  for (auto& t : topics) {
    for (auto& x : t) x = gauss(random) / std::sqrt(static_cast<float>(kDimensions));
  }

  auto store = KnowledgeDatabase::open_file(store_file);
  if (!store) return bench::fail_with("bench_knowledge_search", store.error().message);
  const auto write_start = std::chrono::steady_clock::now();
  for (int d = 0; d * kChunksPerDocument < chunks; ++d) {
    const int topic = static_cast<int>(random() % kTopics);
    const UploadDocumentRequest doc = runbook(d);
    // A reused store is generated again without the writes, so the queries below draw the same numbers.
    if (auto done = reuse ? Result<void>() : store->upsert_document(doc); !done) {
      return bench::fail_with("bench_knowledge_search", done.error().message);
    }
    std::vector<DocumentChunk> list;
    for (int c = 0; c < kChunksPerDocument; ++c) {
      std::string content = sentence(random, topic, 60 + static_cast<int>(random() % 40));
      auto vector = around(topics, random, topic, 0.04f);
      list.push_back({fmt::format("{}_chunk_{}", doc.document_id, c), doc.document_id, doc.document_name, content,
                      vector, static_cast<std::uint64_t>(c),
                      build_chunk_metadata("md", doc.upload_time, "bench", content)});
    }
    const auto write = [&] {
      return old_rows ? write_old_rows(*store, list) : store->replace_document_chunks(doc.document_id, list);
    };
    if (auto done = reuse ? Result<void>() : write(); !done) {
      return bench::fail_with("bench_knowledge_search", done.error().message);
    }
  }
  const double write_s = ms_since(write_start) / 1000;
  // A store of an earlier release has its full-text rows linked to their chunks, as the start does.
  std::optional<Result<FullTextMigrationReport>> linked;
  const double link_s = bench::seconds([&] { linked = store->link_full_text_rows_once(); });
  if (!*linked) return bench::fail_with("bench_knowledge_search", linked->error().message);
  if (!(*linked)->already_done) fmt::print("full-text rows linked to their chunks in {:.1f} s\n", link_s);
  // The start merges a full-text index that many writes left in many segments, as it does.
  std::optional<Result<knowledge_base::FullTextMergeReport>> merged;
  const double merge_s = bench::seconds([&] { merged = store->merge_full_text_segments(); });
  if (!*merged) return bench::fail_with("bench_knowledge_search", merged->error().message);
  if ((*merged)->segments_before > 0) {
    fmt::print("full-text index of {} segments {} in {:.1f} s ({} steps)\n", (*merged)->segments_before,
               (*merged)->finished ? "merged into one" : "partly merged (step bound reached)", merge_s,
               (*merged)->steps);
  }

  std::vector<std::pair<std::string, std::vector<float>>> queries;
  for (int q = 0; q < kQueries; ++q) {
    const int topic = static_cast<int>(random() % kTopics);
    queries.emplace_back(question(random, topic), around(topics, random, topic, 0.05f));
  }

  const auto cold_start = std::chrono::steady_clock::now();
  const double cold_cpu_start = process_cpu_ms();
  auto first = search_knowledge(
      *store, KnowledgeQuery{queries[0].first, queries[0].second, kTopK, kThreshold, std::nullopt, std::nullopt});
  const double cold_ms = ms_since(cold_start);
  const double cold_cpu_ms = process_cpu_ms() - cold_cpu_start;
  if (!first) return bench::fail_with("bench_knowledge_search", first.error().message);
  if (first_only) {
    fmt::print("first search after a start {:8.1f} ms, CPU {:8.1f} ms   (load {})\n", cold_ms, cold_cpu_ms,
               bench::load_average());
    return 0;
  }
  const double text_mib_before = vector_text_mib(*store);

  ReferenceProcess reference;
  const auto chunks_read = reference.start(store_file);
  if (!chunks_read) return bench::fail_with("bench_knowledge_search", "the reference did not start");
  const std::string load_at_queries = bench::load_average();
  std::vector<double> search_ms, search_cpu_ms, reference_ms;
  double recall = 0;
  for (std::size_t q = 0; q < queries.size(); ++q) {
    const auto& [text, vector] = queries[q];
    Result<std::vector<SearchResult>> results = std::vector<SearchResult>();
    std::vector<std::string> exact;
    const auto ours = [&] {
      const auto start = std::chrono::steady_clock::now();
      const double cpu_start = process_cpu_ms();
      results = search_knowledge(*store, KnowledgeQuery{text, vector, kTopK, kThreshold, std::nullopt, std::nullopt});
      search_ms.push_back(ms_since(start));
      search_cpu_ms.push_back(process_cpu_ms() - cpu_start);
    };
    const auto theirs = [&] {
      const auto start = std::chrono::steady_clock::now();
      exact = reference.ask(text, vector);
      reference_ms.push_back(ms_since(start));
    };
    // The two take turns at going first.
    if (q % 2 == 0) {
      ours();
      theirs();
    } else {
      theirs();
      ours();
    }
    if (!results) return bench::fail_with("bench_knowledge_search", results.error().message);
    if (exact.empty()) return bench::fail_with("bench_knowledge_search", "the reference gave no answer");
    std::set<std::string> wanted(exact.begin(), exact.end());
    std::size_t found = 0;
    for (const auto& r : *results) found += wanted.contains(r.chunk.id);
    recall += static_cast<double>(found) / static_cast<double>(exact.size());
  }
  recall /= kQueries;
  const std::string load_after_queries = bench::load_average();

  // A write that leaves the vectors alone (a vault sync that finds a file unchanged records its time anew).
  UploadDocumentRequest touched = runbook(0);
  touched.source_mtime = 1;
  if (auto done = store->upsert_document(touched); !done)
    return bench::fail_with("bench_knowledge_search", done.error().message);
  const auto kept_start = std::chrono::steady_clock::now();
  (void)search_knowledge(
      *store, KnowledgeQuery{queries[1].first, queries[1].second, kTopK, kThreshold, std::nullopt, std::nullopt});
  const double kept_ms = ms_since(kept_start);

  // A write that changes vectors: document d's chunks replaced by the same ones, so the reference still holds;
  // then the time of the search q, which reads the vectors anew.
  const auto search_after_vector_write = [&](int d, std::size_t q) -> Result<double> {
    auto same = store->get_document_chunks(runbook(d).document_id);
    if (!same) return std::unexpected(same.error());
    if (auto done = store->replace_document_chunks(runbook(d).document_id, *same); !done) {
      return std::unexpected(done.error());
    }
    const auto start = std::chrono::steady_clock::now();
    (void)search_knowledge(
        *store, KnowledgeQuery{queries[q].first, queries[q].second, kTopK, kThreshold, std::nullopt, std::nullopt});
    return ms_since(start);
  };
  auto changed_ms = search_after_vector_write(1, 2);
  if (!changed_ms) return bench::fail_with("bench_knowledge_search", changed_ms.error().message);

  // The vectors stored once, then read anew by the next search (a write that changes vectors, as above).
  std::optional<Result<VectorMigrationReport>> migrated;
  double migration_s = 0, migrated_ms = 0;
  if (old_rows) {
    migration_s = bench::seconds([&] { migrated = store->store_vectors_once(); });
    if (!*migrated) return bench::fail_with("bench_knowledge_search", migrated->error().message);
    auto after = search_after_vector_write(2, 3);
    if (!after) return bench::fail_with("bench_knowledge_search", after.error().message);
    migrated_ms = *after;
  }
  const double text_mib_after = vector_text_mib(*store);

  // The free pages given back while a writer (a sync recording a file's time) and a search keep going.
  struct Beside {
    std::size_t runs = 0;
    double longest_ms = 0;
    std::string error;
  };
  std::optional<Result<CompactionReport>> compacted;
  Beside writes, searches;
  double compaction_s = 0;
  if (old_rows) {
    std::atomic<bool> finished = false;
    const auto keep_going = [&](Beside& beside, auto once) {
      auto own = KnowledgeDatabase::open_file(store_file);
      if (!own) beside.error = own.error().message;
      for (std::int64_t n = 2; own && !finished; ++n) {
        const auto start = std::chrono::steady_clock::now();
        auto done = once(*own, n);
        beside.longest_ms = std::max(beside.longest_ms, ms_since(start));
        ++beside.runs;
        if (!done) {
          beside.error = done.error().message;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    };
    std::thread writer(keep_going, std::ref(writes), [](KnowledgeDatabase& own, std::int64_t n) {
      UploadDocumentRequest touched = runbook(0);
      touched.source_mtime = n;
      return own.upsert_document(touched);
    });
    std::thread searcher(keep_going, std::ref(searches), [&](KnowledgeDatabase& own, std::int64_t n) -> Result<void> {
      const auto& [text, vector] = queries[static_cast<std::size_t>(n) % queries.size()];
      auto found = search_knowledge(own, KnowledgeQuery{text, vector, kTopK, kThreshold, std::nullopt, std::nullopt});
      if (!found) return std::unexpected(found.error());
      return {};
    });
    compaction_s = bench::seconds([&] { compacted = store->compact_free_pages(); });
    finished = true;
    writer.join();
    searcher.join();
  }

  fmt::print("load average {} (at the start of the queries: {}, at their end: {})\n", bench::load_average(),
             load_at_queries, load_after_queries);
  fmt::print("{} chunks x {} dimensions, {} documents{}; {} {:.1f} s\n", *chunks_read, kDimensions,
             *chunks_read / kChunksPerDocument, old_rows ? ", rows of earlier releases (text beside blob)" : "",
             reuse ? "store reused, generated again in" : "store written in", write_s);
  double free_mib = 0;
  if (auto free = store->query("SELECT freelist_count * page_size FROM pragma_freelist_count, pragma_page_size");
      free && free->step().value_or(false)) {
    free_mib = static_cast<double>(free->int64(0)) / (1 << 20);
  }
  fmt::print(
      "file {:.0f} MiB, of it {:.0f} MiB free pages (reused by later writes); vector texts {:.0f} MiB at the "
      "first search, {:.0f} MiB at the end\n",
      static_cast<double>(std::filesystem::file_size(store_file)) / (1 << 20), free_mib, text_mib_before,
      text_mib_after);
  fmt::print("first search (reads the vectors into memory)   {:8.1f} ms   (goal <= 2000 ms)\n", cold_ms);
  fmt::print("first search after a write that leaves the vectors   {:8.1f} ms\n", kept_ms);
  fmt::print("first search after a write that changes vectors      {:8.1f} ms   (goal <= 2000 ms)\n", *changed_ms);
  const auto print_spread = [](std::string_view what, const std::vector<double>& values) {
    const Spread at = spread(values);
    fmt::print("{:<28} min {:7.1f}  median {:7.1f}  p95 {:7.1f}  max {:7.1f} ms\n", what, at.min, at.median, at.p95,
               at.max);
  };
  fmt::print("{} queries, topK {}, threshold {}, ours and the reference alternately first:\n", kQueries, kTopK,
             kThreshold);
  print_spread("search_knowledge", search_ms);
  print_spread("  CPU of all its threads", search_cpu_ms);
  print_spread("reference (numpy, FTS5 bm25)", reference_ms);
  fmt::print("median ratio ours / reference {:.3f}; recall@10 against the reference's exact ranking: {:.4f}\n",
             spread(search_ms).median / spread(reference_ms).median, recall);
  fmt::print("(goal: p95 <= 100 ms at recall >= 0.95)\n");
  if (migrated) {
    const VectorMigrationReport& report = **migrated;
    if (report.already_done) {
      fmt::print("vectors already stored once (marked by an earlier run)\n");
    } else {
      fmt::print("store_vectors_once {:8.1f} s   {} batches, {} texts beside a blob emptied, {} texts moved, {} left\n",
                 migration_s, report.batches, report.texts_dropped, report.texts_packed, report.rows_left);
    }
    fmt::print("first search after the migration (reads the vectors anew)   {:8.1f} ms   (goal <= 2000 ms)\n",
               migrated_ms);
  }
  if (compacted) {
    constexpr double kMiB = 1 << 20;
    if (!*compacted) {
      fmt::print("compact_free_pages failed: {}\n", compacted->error().message);
    } else if (const CompactionReport& report = **compacted; report.outcome != CompactionReport::Outcome::Compacted) {
      fmt::print("compact_free_pages left the file as it is ({} MiB free, outcome {})\n",
                 static_cast<double>(report.free_bytes) / kMiB, static_cast<int>(report.outcome));
    } else {
      fmt::print("compact_free_pages {:8.1f} s   file {:.0f} MiB -> {:.0f} MiB   (live data {:.0f} MiB){}\n",
                 compaction_s, static_cast<double>(report.bytes_before) / kMiB,
                 static_cast<double>(report.bytes_after) / kMiB,
                 static_cast<double>(report.bytes_before - report.free_bytes) / kMiB,
                 report.log_emptied ? "" : ", the log not emptied yet");
    }
    fmt::print("  beside it: {} writes, longest {:.0f} ms (a writer with only the busy time-out fails at 5000 ms){}\n",
               writes.runs, writes.longest_ms, writes.error.empty() ? "" : ", failed: " + writes.error);
    fmt::print("             {} searches, longest {:.0f} ms{}\n", searches.runs, searches.longest_ms,
               searches.error.empty() ? "" : ", failed: " + searches.error);
  }
  return 0;
}
