// Start-up as the engineer meets it, beside a bare WebKitGTK window built on its own (bench/bare_window.cpp, GTK
// and WebKitGTK alone) in the same run: time from process start to the window's map and to the first paint of the
// sign-in screen (the reference: its static card of the same texts), the memory (PSS) of each side's processes at
// that moment (and the web process's by kind of mapping: engine code, anonymous memory, JIT code; and the private
// memory, which other programs sharing the libraries do not move), the time of each page switch, and the bytes of the
// interface's first chunk. Each sample is a fresh process with a fresh data home; rounds alternate the two sides (and
// which goes first), so a busy moment hits both. The times are read here, outside the sample: from the spawn to the
// arrival of the sample's "mapped" and "painted" lines.
//
//   bench/run_window_start_bench.sh build [rounds]   (a virtual display and session bus around this program)
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_registry.hpp"
#include "bench_timing.hpp"
#include "window_page.hpp"
#include "knowledge_base/search.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "shell/desktop_app.hpp"
#include "shell/page_script.hpp"
#include "shell/ui_assets.hpp"

namespace fs = std::filesystem;
using kalvenor::json;
using kalvenor::bench::kSignInSelector;
using kalvenor::bench::painted;
using kalvenor::page_script::run_in_page;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "window bench: %s\n", why.c_str());
  std::fflush(nullptr);
  ::_exit(1);
}

// The sample's lines to the bench carry a mark, so nothing else the program prints can be taken for one.
constexpr std::string_view kMark = "@window-bench ";

void say(const std::string& line) {
  std::printf("%s%s\n", kMark.data(), line.c_str());
  std::fflush(stdout);
}

// The text of a file under /proc, or "" once its process has ended (the read then fails, and the library throws).
std::string proc_text(const fs::path& path) {
  try {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// Proportional set size in MiB of `root` and of every process below it, by process name ("sample" for the root);
// with `private_mib`, their private memory (USS) too. PSS shares each page among the processes mapping it, so it
// falls when other programs on the machine map the same libraries; the private memory does not move with them.
std::map<std::string, double> pss_by_name(pid_t root, std::map<std::string, double>* private_mib = nullptr) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string id = entry.path().filename();
    if (!std::all_of(id.begin(), id.end(), ::isdigit)) continue;
    const std::string text = proc_text(entry.path() / "stat");
    if (text.empty()) continue;
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(id)] = ppid;
    name[std::stoi(id)] = text.substr(open + 1, close - open - 1);
  }
  std::map<std::string, double> totals;
  for (const auto& [pid, _] : parent) {
    bool below = false;
    for (pid_t p = pid; p > 1 && !below; p = parent.count(p) ? parent[p] : 0) below = p == root;
    if (!below) continue;
    std::istringstream rollup(proc_text(fmt::format("/proc/{}/smaps_rollup", pid)));
    std::string line;
    while (std::getline(rollup, line)) {
      const std::string& who = pid == root ? "sample" : name[pid];
      if (line.starts_with("Pss:")) totals[who] += std::stod(line.substr(4)) / 1024.0;
      if (private_mib && (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:")))
        (*private_mib)[who] += std::stod(line.substr(line.find(':') + 1)) / 1024.0;
    }
  }
  return totals;
}

// The kind of one mapping of /proc/<pid>/smaps, from its header line: where a process's memory goes.
std::string mapping_kind(const std::string& header) {
  std::istringstream fields(header);
  std::string range, perms, offset, device, inode, path;
  fields >> range >> perms >> offset >> device >> inode;
  std::getline(fields >> std::ws, path);
  const auto named = [&](std::string_view part) { return path.find(part) != std::string::npos; };
  if (named("libjavascriptcoregtk")) return "JavaScriptCore library";
  if (named("libwebkit")) return "WebKit library";
  if (named(".so")) return "other libraries";
  if (named(".ttf") || named(".otf") || named(".ttc")) return "fonts";
  if (path == "[heap]") return "malloc heap";
  if (path.empty()) return perms.find('x') != std::string::npos ? "anonymous, executable (JIT code)" : "anonymous";
  if (named("memfd:") || named("/dev/shm") || named("SYSV")) return "shared memory";
  if (path.starts_with("[")) return "other " + path;
  return "other files";
}

// The PSS in MiB of each kind of mapping of one process (see mapping_kind).
std::map<std::string, double> pss_by_mapping_kind(pid_t pid) {
  std::map<std::string, double> kinds;
  std::istringstream smaps(proc_text(fmt::format("/proc/{}/smaps", pid)));
  std::string line, kind;
  while (std::getline(smaps, line)) {
    // A mapping's header starts with its address range (hex digits and a dash); its fields with a name and colon.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find(':') > line.find(' '))
      kind = mapping_kind(line);
    else if (line.starts_with("Pss:"))
      kinds[kind] += std::stod(line.substr(4)) / 1024.0;
  }
  return kinds;
}

// The web process below `root` (the first found), or 0.
pid_t web_process_below(pid_t root) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string id = entry.path().filename();
    if (!std::all_of(id.begin(), id.end(), ::isdigit)) continue;
    const std::string text = proc_text(entry.path() / "stat");
    if (text.find("(WebKitWebProces") == std::string::npos) continue;
    pid_t pid = std::stoi(id);
    for (int depth = 0; depth < 8 && pid > 1; ++depth) {
      const std::string stat = proc_text(fmt::format("/proc/{}/stat", pid));
      if (stat.empty()) break;
      std::istringstream rest(stat.substr(stat.rfind(')') + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == root) return std::stoi(id);
      pid = ppid;
    }
  }
  return 0;
}

// Each page with what shows that it is there; the workbench last, back where the session started.
const std::vector<std::pair<std::string, std::string>> kPages = {
    {"/device-management", "[data-testid=devices-page]"},
    {"/topology-management", ".kv-topo-page, .kv-topo-refused"},
    {"/ipam-management", "[data-testid=ipam-page]"},
    {"/batch-deployment", "[data-testid=batch-page]"},
    {"/knowledge-base", "[data-testid=knowledge-page]"},
    {"/operations-workbench", ".kv-page:not([hidden]) [data-testid=workbench-page]"},
};

// Switches to every page twice (first with its code not yet loaded, then again) and answers the times in ms.
std::string page_switches() {
  std::string body = "const times = {};";
  for (int round = 0; round < 2; ++round) {
    for (const auto& [path, selector] : kPages) {
      body += fmt::format(
          "{{ const start = performance.now(); location.hash = {0}; {{ {1} }}"
          "  times[{2}] = performance.now() - start; }}",
          json("#" + path).dump(), painted(selector),
          json(fmt::format("{}{}", round == 0 ? "first " : "again ", path)).dump());
    }
  }
  return body + "return times;";
}

// The application sample, signed out at first start: "painted" at the sign-in screen; once the bench has read
// the memory and written a line, it signs in and answers the page switches as a JSON line.
struct AppSample {
  kalvenor::shell::DesktopSession session;
  int reloads = 0;

  WebKitWebView* view() const { return session.desktop->web_view(); }

  void on_committed() {
    if (reloads == 0) {
      run_in_page(view(), painted(kSignInSelector) + "return true;", [this](json answer) {
        if (answer != json(true)) give_up("sign-in screen: " + answer.dump());
        say("painted");
        wait_for_bench();
      });
    } else {
      run_in_page(view(), painted("[data-testid=workbench-page]") + page_switches(), [](json times) {
        if (!times.is_object() || times.contains("jsError")) give_up("page switches: " + times.dump());
        say(times.dump());
        ::_exit(0);
      });
    }
  }

  void wait_for_bench() {
    GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(
        input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
        +[](GIOChannel*, GIOCondition, gpointer self) -> gboolean {
          static_cast<AppSample*>(self)->sign_in();
          return G_SOURCE_REMOVE;
        },
        this);
    g_io_channel_unref(input);
  }

  void sign_in() {
    run_in_page(view(), kalvenor::bench::kSignIn, [this](json answer) {
      if (answer != json(true)) give_up("sign in: " + answer.dump());
      ++reloads;
      webkit_web_view_reload(view());
    });
  }
};

// Says "mapped" when the first top-level window maps (menus and other pop-ups do not count); the shell's own
// start-up does not initialise GTK again.
void watch_window_map(int& argc, char**& argv) {
  gtk_init(&argc, &argv);
  gdk_event_handler_set(
      +[](GdkEvent* event, gpointer) {
        static bool mapped = false;
        if (event->type == GDK_MAP && !mapped && gdk_window_get_window_type(event->any.window) == GDK_WINDOW_TOPLEVEL &&
            gdk_window_get_type_hint(event->any.window) == GDK_WINDOW_TYPE_HINT_NORMAL) {
          mapped = true;
          say("mapped");
        }
        gtk_main_do_event(event);
      },
      nullptr, nullptr);
}

[[noreturn]] void run_app_sample(int argc, char** argv) {
  // The start-up of the program's main, with the window watch added before the shell starts.
  kalvenor::shell::prepare_web_process_environment();  // before GTK's threads
  kalvenor::raise_descriptor_limit();
  kalvenor::knowledge_base::preload_knowledge_vectors();
  watch_window_map(argc, argv);
  auto* sample = new AppSample;
  kalvenor::shell::DesktopOptions options;
  options.after_setup = [sample](kalvenor::shell::DesktopSession& session) {
    sample->session = session;
    g_signal_connect(session.desktop->web_view(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_COMMITTED) static_cast<AppSample*>(self)->on_committed();
                     }),
                     sample);
  };
  kalvenor::shell::run_desktop_app(argc, argv, kalvenor::build_command_table(), std::move(options));
}

// A running sample: its process, the pipes to it, and when it was spawned.
class Sample {
 public:
  Sample(const std::vector<std::string>& command, const fs::path& home) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) give_up("no pipe");
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!entry.starts_with("XDG_DATA_HOME=") && !entry.starts_with("XDG_CACHE_HOME=") &&
          !entry.starts_with("XDG_CONFIG_HOME=")) {
        env_text.push_back(entry);
      }
    }
    env_text.push_back("XDG_DATA_HOME=" + home.string());
    env_text.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    env_text.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env_text.push_back("NO_AT_BRIDGE=1");
    std::vector<char*> envp, argv;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = command;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    started_ = Clock::now();
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
      give_up("cannot start " + command[0]);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    from_ = out[0];
    to_ = in[1];
  }

  ~Sample() {
    if (to_ >= 0) ::close(to_);
    ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // The next marked line the sample writes (without its mark) and its arrival in ms since the spawn; other
  // lines are passed through. Gives up after `limit`.
  std::pair<std::string, double> next_line(std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (!line.starts_with(kMark)) {
          fmt::print(stderr, "{}\n", line);
          continue;
        }
        return {line.substr(kMark.size()), std::chrono::duration<double, std::milli>(arrived_ - started_).count()};
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) give_up("a sample stopped answering");
      pollfd watch{from_, POLLIN, 0};
      if (::poll(&watch, 1, static_cast<int>(left)) <= 0) continue;
      std::array<char, 4096> buffer{};
      const auto got = ::read(from_, buffer.data(), buffer.size());
      arrived_ = Clock::now();
      if (got <= 0) give_up("a sample ended early");
      pending_.append(buffer.data(), static_cast<std::size_t>(got));
    }
  }

  // Lets the sample go on (the application signs in; the bare window sees the end of its input and closes).
  void release() {
    ::close(to_);
    to_ = -1;
  }

  // Waits (bounded) for the sample to end by itself; answers whether it did so cleanly.
  bool ended_cleanly() {
    for (int i = 0; i < 600; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      ::usleep(100 * 1000);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int from_ = -1, to_ = -1;
  Clock::time_point started_, arrived_;
  std::string pending_;
};

// An engineer stays at the sign-in screen for seconds; by then what the start-up freed has gone back.
constexpr unsigned kSettleSeconds = 3;
// The in-app loading card's defined time on screen: its 300 ms animation, then 150 ms at 100 %.
constexpr double kLoadingCardMs = 450;

// One sample's figures: window map and first paint in ms since spawn, PSS by process at the first paint and
// `kSettleSeconds` later, and (the application only) the page switches.
struct Figures {
  double mapped_ms = 0, painted_ms = 0;
  std::map<std::string, double> pss_mib, settled_pss_mib, private_mib;
  // The web process's PSS by kind of mapping at the first paint.
  std::map<std::string, double> web_kinds_mib;
  json switch_ms;
};

void expect_line(Sample& sample, const std::string& wanted, double& at) {
  auto [line, ms] = sample.next_line();
  if (line != wanted) give_up(fmt::format("expected '{}' from a sample, got '{}'", wanted, line));
  at = ms;
}

Figures run_sample(const std::vector<std::string>& command, bool app) {
  char home_template[] = "/tmp/kalvenor-window-bench-XXXXXX";
  const char* home = mkdtemp(home_template);
  if (!home) give_up("no temporary directory");
  Figures figures;
  {
    Sample sample(command, home);
    expect_line(sample, "mapped", figures.mapped_ms);
    expect_line(sample, "painted", figures.painted_ms);
    figures.pss_mib = pss_by_name(sample.pid(), &figures.private_mib);
    if (const pid_t web = web_process_below(sample.pid())) figures.web_kinds_mib = pss_by_mapping_kind(web);
    sleep(kSettleSeconds);
    figures.settled_pss_mib = pss_by_name(sample.pid());
    sample.release();
    if (app) {
      auto [line, _] = sample.next_line();
      figures.switch_ms = json::parse(line, nullptr, false);
      if (!figures.switch_ms.is_object()) give_up("unreadable page switches: " + line);
      if (!sample.ended_cleanly()) give_up("the application sample failed");
    } else if (!sample.ended_cleanly()) {
      give_up("the bare window did not close at the end of its input");
    }
  }
  std::error_code ec;
  for (int i = 0; i < 5 && fs::remove_all(home, ec) == static_cast<std::uintmax_t>(-1); ++i) sleep(1);
  return figures;
}

double total_of(const std::map<std::string, double>& pss_mib) {
  double sum = 0;
  for (const auto& [_, mib] : pss_mib) sum += mib;
  return sum;
}

double web_process_of(const std::map<std::string, double>& pss_mib) {
  double sum = 0;
  for (const auto& [name, mib] : pss_mib)
    if (name.find("WebProces") != std::string::npos) sum += mib;
  return sum;
}

double total_pss(const Figures& f) { return total_of(f.pss_mib); }
double web_process_pss(const Figures& f) { return web_process_of(f.pss_mib); }
double settled_total_pss(const Figures& f) { return total_of(f.settled_pss_mib); }
double settled_web_process_pss(const Figures& f) { return web_process_of(f.settled_pss_mib); }

// One line per side and the ratio of the medians.
void compare(const std::string& title, const std::vector<Figures>& app, const std::vector<Figures>& bare,
             double (*pick)(const Figures&), const char* unit) {
  std::vector<double> a, b;
  for (const auto& f : app) a.push_back(pick(f));
  for (const auto& f : bare) b.push_back(pick(f));
  const auto sa = kalvenor::bench::spread(a), sb = kalvenor::bench::spread(b);
  fmt::print("{}\n", title);
  kalvenor::bench::print_spread("app", sa, unit, {}, 5);
  kalvenor::bench::print_spread("bare", sb, unit, fmt::format("   app/bare {:.2f}x", sa.median / sb.median), 5);
}

// The first chunk: every script, style and preloaded module index.html names, uncompressed and as embedded.
void print_first_chunk() {
  const auto* index = kalvenor::shell::find_asset("/index.html");
  if (!index) give_up("no embedded index.html");
  const auto page = kalvenor::shell::decompress_asset(*index);
  if (!page) give_up(page.error().message);
  const std::regex reference(R"re((?:src|href)="(/[^"]+\.(?:js|css))")re");
  std::size_t raw = index->size;
  std::size_t packed = static_cast<std::size_t>(index->compressed_end - index->compressed_begin);
  for (std::sregex_iterator it(page->begin(), page->end(), reference), end; it != end; ++it) {
    const auto* asset = kalvenor::shell::find_asset((*it)[1].str());
    if (!asset) continue;
    raw += asset->size;
    packed += static_cast<std::size_t>(asset->compressed_end - asset->compressed_begin);
    fmt::print("  {:<44} {:9} bytes\n", (*it)[1].str(), asset->size);
  }
  fmt::print("first chunk (index.html and what it loads): {} bytes, {} embedded (brotli)\n", raw, packed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--sample" && std::string(argv[2]) == "app") run_app_sample(1, argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path self = fs::canonical("/proc/self/exe");
  const std::vector<std::string> app_command = {self.string(), "--sample", "app"};
  const std::vector<std::string> bare_command = {(self.parent_path() / "bench_bare_window").string()};
  if (::access(bare_command[0].c_str(), X_OK) != 0) give_up(bare_command[0] + " is missing (build bench_bare_window)");

  const std::string load_before = kalvenor::bench::load_average();
  std::vector<Figures> app, bare;
  for (int round = 0; round < rounds; ++round) {
    const bool bare_first = round % 2 == 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == bare_first)
        bare.push_back(run_sample(bare_command, false));
      else
        app.push_back(run_sample(app_command, true));
    }
  }

  fmt::print("window start, {} rounds alternating, ms from process start (min / median / max)\n", rounds);
  compare(
      "window mapped", app, bare, [](const Figures& f) { return f.mapped_ms; }, " ms");
  compare(
      "first paint (app: sign-in screen; bare: its static card)", app, bare,
      [](const Figures& f) { return f.painted_ms; }, " ms");
  {
    // The in-app loading card runs 300 ms and stays 150 ms more before the sign-in screen replaces it, whatever
    // the start costs: the app can paint its sign-in screen no sooner than the bare page plus that.
    std::vector<double> bare_paints;
    for (const auto& f : bare) bare_paints.push_back(f.painted_ms);
    const double floor_ms = kalvenor::bench::spread(bare_paints).median + kLoadingCardMs;
    std::vector<double> app_paints;
    for (const auto& f : app) app_paints.push_back(f.painted_ms);
    fmt::print(
        "  the loading card's {} ms on the bare page's median: {:.0f} ms, {:.2f}x; the app's median is {:.0f} ms past "
        "it\n",
        kLoadingCardMs, floor_ms, floor_ms / kalvenor::bench::spread(bare_paints).median,
        kalvenor::bench::spread(app_paints).median - floor_ms);
  }
  compare("PSS at first paint, all processes", app, bare, total_pss, " MiB");
  compare("PSS at first paint, web process", app, bare, web_process_pss, " MiB");
  compare(
      "PSS at first paint, UI process", app, bare, [](const Figures& f) { return f.pss_mib.at("sample"); }, " MiB");
  compare(
      "private memory (USS) at first paint, all processes", app, bare,
      [](const Figures& f) { return total_of(f.private_mib); }, " MiB");
  compare(
      "private memory (USS) at first paint, web process", app, bare,
      [](const Figures& f) { return web_process_of(f.private_mib); }, " MiB");
  {
    // Where the web process's difference lies: the medians of each kind of mapping.
    std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> kinds;
    for (const auto& f : app)
      for (const auto& [kind, mib] : f.web_kinds_mib) kinds[kind].first.push_back(mib);
    for (const auto& f : bare)
      for (const auto& [kind, mib] : f.web_kinds_mib) kinds[kind].second.push_back(mib);
    fmt::print("PSS at first paint, web process by kind of mapping (medians)\n");
    for (auto& [kind, sides] : kinds) {
      const double a = sides.first.empty() ? 0 : kalvenor::bench::spread(sides.first).median;
      const double b = sides.second.empty() ? 0 : kalvenor::bench::spread(sides.second).median;
      fmt::print("  {:<36} app {:7.2f} MiB  bare {:7.2f} MiB  app-bare {:+6.2f} MiB\n", kind, a, b, a - b);
    }
  }
  const std::string later = fmt::format("{} s after the first paint", kSettleSeconds);
  compare("PSS " + later + ", all processes", app, bare, settled_total_pss, " MiB");
  compare("PSS " + later + ", web process", app, bare, settled_web_process_pss, " MiB");
  compare(
      "PSS " + later + ", UI process", app, bare, [](const Figures& f) { return f.settled_pss_mib.at("sample"); },
      " MiB");
  fmt::print("page switch to first paint (app)\n");
  for (const auto& [name, _] : app.front().switch_ms.items()) {
    std::vector<double> times;
    for (const auto& f : app) times.push_back(f.switch_ms[name].get<double>());
    kalvenor::bench::print_spread(name, kalvenor::bench::spread(times), " ms", {}, 30);
  }
  print_first_chunk();
  fmt::print("load average before {}, after {}\n", load_before, kalvenor::bench::load_average());
}
