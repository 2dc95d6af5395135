// Start-up as the engineer meets it, beside a bare WebKitGTK window in the same run: time from process start to
// the window's map, to the first paint of the sign-in screen (the reference: a one-line page), and of
// each page switch; the memory (PSS) of the program and its web processes; the bytes of the interface's first
// chunk. Each sample is a fresh process with a fresh data home.
//
//   bench/run_window_start_bench.sh build [runs]   (a virtual display and session bus around this program)
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_registry.hpp"
#include "bench_timing.hpp"
#include "platform/json.hpp"
#include "shell/desktop_app.hpp"
#include "shell/page_script.hpp"
#include "shell/ui_assets.hpp"

namespace fs = std::filesystem;
using kalvenor::json;
using kalvenor::page_script::run_in_page;

namespace {

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "window bench: %s\n", why.c_str());
  std::fflush(nullptr);
  ::_exit(1);
}

// Milliseconds since this process started (the kernel's start time, in clock ticks since boot).
double since_start_ms() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;  // field 22: starttime
  const double started_ms = std::stod(field) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6 - started_ms;
}

// Proportional set size in MiB of `pid` and of every process below it.
std::map<std::string, double> pss_by_name(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string id = entry.path().filename();
    if (!std::all_of(id.begin(), id.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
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
    std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
    std::string line;
    while (std::getline(rollup, line)) {
      if (line.starts_with("Pss:")) totals[pid == root ? "program" : name[pid]] += std::stod(line.substr(4)) / 1024.0;
    }
  }
  return totals;
}

// Waits in the page until `selector` matches and two frames have been painted since.
std::string painted(const std::string& selector) {
  return fmt::format(
      "const deadline = performance.now() + 60000;"
      "while (!document.querySelector({0})) {{"
      "  if (performance.now() > deadline) throw new Error('never shown: ' + {0});"
      "  await new Promise((r) => setTimeout(r, 5));"
      "}}"
      "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));",
      json(selector).dump());
}

// When the top-level window mapped (ms since process start), or -1.
double g_window_map_ms = -1;

constexpr const char* kSignInSelector = "[data-testid=mode-personal], [data-testid^=auth-form]";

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
          json("#" + path).dump(), painted(selector), json(fmt::format("{}{}", round == 0 ? "first " : "again ", path)).dump());
    }
  }
  return body + "return times;";
}

// One sample: the application, signed out at first start, then signed in for the page switches.
struct AppSample {
  json result = json::object();
  kalvenor::shell::DesktopSession session;
  int reloads = 0;

  WebKitWebView* view() const { return session.desktop->web_view(); }

  void on_committed() {
    if (reloads == 0) {
      run_in_page(view(), painted(kSignInSelector) + "return true;", [this](json answer) {
        if (answer != json(true)) give_up("sign-in screen: " + answer.dump());
        result["signInPaintMs"] = since_start_ms();
        result["windowMapMs"] = g_window_map_ms;
        result["pssMiB"] = pss_by_name(getpid());
        sign_in();
      });
    } else {
      run_in_page(view(), painted("[data-testid=workbench-page]") + page_switches(), [this](json times) {
        if (!times.is_object() || times.contains("jsError")) give_up("page switches: " + times.dump());
        result["switchMs"] = times;
        std::printf("%s\n", result.dump().c_str());
        std::fflush(nullptr);
        ::_exit(0);
      });
    }
  }

  void sign_in() {
    const std::string body =
        "const post = (cmd, args) => window.__kalvenorBridge.postMessage({cmd, args});"
        "await post('commercial_init_admin', {username: 'admin', password: 'Kalvenor#2026'});"
        "await post('commercial_login', {username: 'admin', password: 'Kalvenor#2026'});"
        "return true;";
    run_in_page(view(), body, [this](json answer) {
      if (answer != json(true)) give_up("sign in: " + answer.dump());
      ++reloads;
      webkit_web_view_reload(view());
    });
  }
};

// Notes when the first top-level window maps (menus and other pop-ups do not count); the shell's own start-up
// does not initialise GTK again.
void watch_window_map(int& argc, char**& argv) {
  gtk_init(&argc, &argv);
  gdk_event_handler_set(
      +[](GdkEvent* event, gpointer) {
        if (event->type == GDK_MAP && g_window_map_ms < 0 &&
            gdk_window_get_window_type(event->any.window) == GDK_WINDOW_TOPLEVEL &&
            gdk_window_get_type_hint(event->any.window) == GDK_WINDOW_TYPE_HINT_NORMAL) {
          g_window_map_ms = since_start_ms();
        }
        gtk_main_do_event(event);
      },
      nullptr, nullptr);
}

void on_load_committed(WebKitWebView* view, void (*next)(gpointer), gpointer data) {
  struct Watch {
    void (*next)(gpointer);
    gpointer data;
  };
  g_signal_connect_data(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer watch) {
        if (event == WEBKIT_LOAD_COMMITTED) static_cast<Watch*>(watch)->next(static_cast<Watch*>(watch)->data);
      }),
      new Watch{next, data}, +[](gpointer watch, GClosure*) { delete static_cast<Watch*>(watch); },
      G_CONNECT_DEFAULT);
}

[[noreturn]] void run_app_sample(int argc, char** argv) {
  kalvenor::shell::prepare_web_process_environment();  // as the program's main does, before GTK's threads
  watch_window_map(argc, argv);
  auto* sample = new AppSample;
  kalvenor::shell::DesktopOptions options;
  options.after_setup = [sample](kalvenor::shell::DesktopSession& session) {
    sample->session = session;
    on_load_committed(
        session.desktop->web_view(),
        +[](gpointer self) { static_cast<AppSample*>(self)->on_committed(); },
        sample);
  };
  kalvenor::shell::run_desktop_app(argc, argv, kalvenor::build_command_table(), std::move(options));
}

// The reference: the same WebKitGTK with the program's web process settings in the plainest window, loading a
// one-line page.
[[noreturn]] void run_bare_sample(int argc, char** argv) {
  kalvenor::shell::prepare_web_process_environment();
  watch_window_map(argc, argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  on_load_committed(
      view,
      +[](gpointer data) {
        auto* view = static_cast<WebKitWebView*>(data);
        run_in_page(view, painted("#ready") + "return true;", [](json answer) {
          if (answer != json(true)) give_up("blank page: " + answer.dump());
          json result = {{"windowMapMs", g_window_map_ms}, {"signInPaintMs", since_start_ms()}};
          result["pssMiB"] = pss_by_name(getpid());
          std::printf("%s\n", result.dump().c_str());
          std::fflush(nullptr);
          ::_exit(0);
        });
      },
      view);
  webkit_web_view_load_html(view, "<!doctype html><p id=ready>Kalvenor</p>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  ::_exit(1);
}

// Runs this program once more as a sample of `mode` with a fresh data home; answers its line of figures.
json sample(const std::string& self, const std::string& mode) {
  char home_template[] = "/tmp/kalvenor-window-bench-XXXXXX";
  const char* home = mkdtemp(home_template);
  if (!home) give_up("no temporary directory");
  const std::string command = fmt::format("XDG_DATA_HOME={0} XDG_CACHE_HOME={0}/cache XDG_CONFIG_HOME={0}/config "
                                          "NO_AT_BRIDGE=1 '{1}' --sample {2}",
                                          home, self, mode);
  std::unique_ptr<FILE, int (*)(FILE*)> child(popen(command.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 4096> buffer{};
  while (child && fgets(buffer.data(), buffer.size(), child.get())) out += buffer.data();
  const int status = child ? pclose(child.release()) : -1;
  std::error_code ec;
  for (int i = 0; i < 5 && fs::remove_all(home, ec) == static_cast<std::uintmax_t>(-1); ++i) sleep(1);
  if (status != 0) give_up(fmt::format("the {} sample failed ({})", mode, status));
  auto parsed = json::parse(out, nullptr, false);
  if (parsed.is_discarded()) give_up("unreadable sample: " + out);
  return parsed;
}

std::string spread(std::vector<double> values) {
  std::ranges::sort(values);
  return fmt::format("{:7.0f} / {:7.0f} / {:7.0f}", values.front(), values[values.size() / 2], values.back());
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
  if (argc == 3 && std::string(argv[1]) == "--sample") {
    if (std::string(argv[2]) == "app") run_app_sample(1, argv);
    run_bare_sample(1, argv);
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string self = fs::canonical("/proc/self/exe");
  std::vector<json> app;
  std::vector<json> bare;
  for (int i = 0; i < runs; ++i) {  // alternating, so a busy moment hits both
    bare.push_back(sample(self, "bare"));
    app.push_back(sample(self, "app"));
  }
  const auto column = [](const std::vector<json>& samples, auto pick) {
    std::vector<double> values;
    for (const auto& s : samples) values.push_back(pick(s));
    return values;
  };
  const auto median = [](std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
  };
  fmt::print("window start, {} runs each, ms from process start (min / median / max)\n", runs);
  for (const auto& [label, key] : {std::pair{"window mapped", "windowMapMs"},
                                  std::pair{"first paint (app: sign-in; bare: one-line page)", "signInPaintMs"}}) {
    const auto a = column(app, [&](const json& s) { return s[key].get<double>(); });
    const auto b = column(bare, [&](const json& s) { return s[key].get<double>(); });
    fmt::print("{}\n  app  {}\n  bare {}   ratio of medians {:.2f}x\n", label, spread(a), spread(b),
               median(a) / median(b));
  }
  const auto total_pss = [](const json& s) {
    double sum = 0;
    for (const auto& [_, v] : s["pssMiB"].items()) sum += v.get<double>();
    return sum;
  };
  const auto web_pss = [](const json& s) {
    double sum = 0;
    for (const auto& [name, v] : s["pssMiB"].items())
      if (name.find("WebProces") != std::string::npos) sum += v.get<double>();
    return sum;
  };
  const auto pa = column(app, total_pss);
  const auto pb = column(bare, total_pss);
  const auto wa = column(app, web_pss);
  const auto wb = column(bare, web_pss);
  fmt::print("PSS MiB, all processes (min / median / max)\n  app  {}\n  bare {}   ratio {:.2f}x\n", spread(pa),
             spread(pb), median(pa) / median(pb));
  fmt::print("PSS MiB, web process\n  app  {}\n  bare {}   ratio {:.2f}x\n", spread(wa), spread(wb),
             median(wa) / median(wb));
  fmt::print("page switch to first paint, ms (min / median / max)\n");
  for (const auto& [name, _] : app.front()["switchMs"].items()) {
    fmt::print("  {:<30} {}\n", name, spread(column(app, [&](const json& s) { return s["switchMs"][name].get<double>(); })));
  }
  print_first_chunk();
}
