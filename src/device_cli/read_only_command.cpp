#include "device_cli/read_only_command.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <regex>

#include "device_cli/terminal_text.hpp"
#include "platform/encoding.hpp"

namespace kalvenor::device_cli {

namespace {

constexpr std::size_t kMaxCommandChars = 512;
constexpr int kMaxLines = 10000;
constexpr int kMaxPings = 100;

using Words = std::vector<std::string>;
using Refusal = std::optional<std::string_view>;

// Words that change a device or a host wherever they stand in the command.
constexpr auto kChangingWords = std::to_array<std::string_view>(
    {"configure", "conf",   "system-view", "reboot",    "reload", "shutdown", "undo", "delete", "erase",  "write",
     "copy",      "commit", "install",     "request",   "set",    "rm",       "mv",   "kill",   "format", "reset",
     "clear",     "save",   "debug",       "debugging", "exec",   "eval",     "sudo", "su",     "tee",    "dd",
     "mkdir",     "rmdir",  "chmod",       "chown",     "xargs",  "sh",       "bash"});
constexpr auto kReadVerbs =
    std::to_array<std::string_view>({"show", "display", "ping", "traceroute", "tracert", "cat", "ip", "ss", "df",
                                     "free", "uptime", "journalctl", "systemctl", "grep", "head", "tail"});
// What may follow a "|": output filters of device CLIs and the harmless text tools.
constexpr auto kOutputFilters =
    std::to_array<std::string_view>({"include", "exclude", "begin", "section", "count", "match", "except", "no-more",
                                     "last", "grep", "head", "tail", "wc", "sort", "uniq"});
constexpr auto kIpOptions =
    std::to_array<std::string_view>({"-4", "-6", "-s", "-stats", "-statistics", "-d", "-details", "-br", "-brief", "-o",
                                     "-oneline", "-c", "-color", "-j", "-json", "-p", "-pretty", "-h", "-human"});
constexpr auto kIpObjects = std::to_array<std::string_view>(
    {"address",   "addr", "a",    "link", "l",        "route", "ro",     "r",     "neigh", "neighbor",
     "neighbour", "n",    "rule", "ru",   "maddress", "maddr", "mroute", "netns", "vrf",   "netconf"});
constexpr auto kIpReads = std::to_array<std::string_view>({"show", "sh", "list", "ls", "lst", "get"});
constexpr std::string_view kShellSyntax = ";&<>`$(){}*?~[]\\";

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view word) {
  return !word.empty() && std::ranges::find(list, word) != list.end();
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool matches(const std::string& text, const char* pattern) {
  static thread_local std::vector<std::pair<const char*, std::regex>> compiled;
  auto found = std::ranges::find_if(compiled, [&](const auto& entry) { return entry.first == pattern; });
  if (found == compiled.end()) {
    compiled.emplace_back(pattern, std::regex(pattern, std::regex::ECMAScript));
    found = std::prev(compiled.end());
  }
  return std::regex_match(text, found->second);
}

// A device file system or a transfer URL: a "display ... flash:/x" writes the output there.
bool names_storage(const std::string& word) {
  return word.find(":/") != std::string::npos ||
         matches(
             to_lower_ascii(word),
             "^(?:flash|cfcard|sdcard|sd\\d*|usb\\d*|bootflash|slot\\d+|disk\\d*|harddisk|nvram|bootdisk|cf|tftp|ftp|"
             "sftp|scp|http|https|file):.*");
}

// A file name ("diag.txt"): a display that names one writes its output to the device's storage.
bool names_file(const std::string& word) {
  return matches(to_lower_ascii(word),
                 "^[^/]*\\.(?:txt|log|cfg|conf|zip|tar|gz|tgz|bin|cc|dat|xml|json|csv|pcap|cap|bak|db|tmp|out|diag)$");
}

// The files a read may name: small system facts, logs for the line readers and cat.
bool readable_file(const std::string& path) {
  for (std::size_t start = 0; start <= path.size();) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto part = std::string_view(path).substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return matches(path,
                 "^/proc/(?:cpuinfo|meminfo|loadavg|uptime|version|mounts|partitions|stat|vmstat|diskstats|interrupts|"
                 "net/[a-z0-9_]+)$") ||
         matches(path,
                 "^/etc/(?:os-release|lsb-release|hostname|hosts|resolv\\.conf|issue|debian_version|redhat-release|"
                 "centos-release|fstab|network/interfaces|sysconfig/network-scripts/ifcfg-[A-Za-z0-9_.-]+|"
                 "netplan/[A-Za-z0-9_.-]+\\.ya?ml)$") ||
         matches(
             path,
             "^/sys/class/net/[A-Za-z0-9_.-]+/(?:operstate|speed|duplex|mtu|address|carrier|statistics/[a-z_]+)$") ||
         matches(path, "^/var/log/[A-Za-z0-9_./-]+$");
}

bool count_within(const std::string* text, int limit) {
  if (!text || text->empty() || text->size() > 6) return false;
  int value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  return error == std::errc{} && end == text->data() + text->size() && value >= 1 && value <= limit;
}

const std::string* word_at(const Words& words, std::size_t i) { return i < words.size() ? &words[i] : nullptr; }

// The timing options of ping and traceroute, each with the largest value that keeps the read short however the
// device reads it: "-t" is Huawei's and H3C's reply time-out in milliseconds (Linux's TTL, which stays below it),
// "-W" and "timeout" a time-out and "-i" and "interval" a gap in seconds, "-m" Huawei's gap in milliseconds (a
// mark on Linux). A value that is not a number is refused, except a ping's "-i", which names an interface on VRP.
struct TimingOption {
  std::string_view name;
  double most;
  bool may_name = false;
  bool pair = false;
};
constexpr auto kPingTiming = std::to_array<TimingOption>({{"-t", 2000},
                                                          {"-W", 2},
                                                          {"-w", 100},
                                                          {"-i", 1, true},
                                                          {"-m", 1000},
                                                          {"timeout", 2},
                                                          {"wait", 2},
                                                          {"interval", 1}});
// traceroute waits in seconds (Linux, Cisco's "timeout", Junos's "wait"); tracert in milliseconds (VRP, Comware).
constexpr auto kTracerouteTiming = std::to_array<TimingOption>(
    {{"-w", 5}, {"-q", 5}, {"-m", 64}, {"timeout", 5}, {"probe", 5}, {"wait", 5}, {"ttl", 64, false, true}});
constexpr auto kTracertTiming = std::to_array<TimingOption>({{"-w", 5000}, {"-q", 5}, {"-m", 64}, {"-h", 64}});
// The other options each command may carry: none of them lengthens the run. Any option not listed (a pause
// between probes, a long form, letters run together) is refused, since it may.
constexpr auto kPingOptions = std::to_array<std::string_view>(
    {"-c", "-a", "-s", "-I", "-p", "-n", "-q", "-4", "-6", "-v", "-d", "-D", "-O", "-h", "-tos", "-vpn-instance"});
constexpr auto kTracerouteOptions =
    std::to_array<std::string_view>({"-n", "-I", "-T", "-U", "-4", "-6", "-F", "-e", "-A", "-d", "-r",
                                     "-i", "-s", "-f", "-p", "-t", "-g", "-N", "-M", "-O", "-P", "-V"});
constexpr auto kTracertOptions =
    std::to_array<std::string_view>({"-a", "-f", "-p", "-v", "-i", "-s", "-name", "-vpn-instance"});

bool number_within(std::string_view text, double most) {
  if (text.empty() || text.size() > 8 || !matches(std::string(text), "^[0-9]+(?:\\.[0-9]+)?$")) return false;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size() && value <= most;
}

// An interface name, never a number a device could still read ("1e9", "0x10", "inf", "nan").
bool interface_name(const std::string& text) {
  return matches(text, "^[A-Za-z].*") && !matches(to_lower_ascii(text), "^(?:inf|nan).*");
}

// Every dashed word of `args` a known option, or a timing option joined to a number ("-W2").
template <std::size_t N, std::size_t M>
bool options_known(const Words& args, const std::array<TimingOption, N>& timing,
                   const std::array<std::string_view, M>& others) {
  return std::ranges::all_of(args, [&](const std::string& word) {
    if (!starts_with(word, "-") || among(others, word) || matches(word, "^-c[0-9]+$")) return true;
    return std::ranges::any_of(timing, [&](const TimingOption& option) {
      return word == option.name || (option.name.front() == '-' && starts_with(word, option.name) &&
                                     matches(word.substr(option.name.size()), "^[0-9]+(?:\\.[0-9]+)?$"));
    });
  });
}

// A host to probe: without one some CLIs ask for it and wait.
bool has_target(const Words& args) {
  return std::ranges::any_of(args, [](const std::string& word) {
    return !starts_with(word, "-") && !matches(to_lower_ascii(word), "^(?:ip|ipv6)$");
  });
}

// Every timing option of `args` within its bound ("-W 2", "-W2", "timeout 2"); false when one is not.
template <std::size_t N>
bool timing_within(const Words& args, const std::array<TimingOption, N>& options) {
  for (std::size_t i = 0; i < args.size(); i += 1) {
    const std::string lower = to_lower_ascii(args[i]);
    for (const TimingOption& option : options) {
      const bool dashed = option.name.front() == '-';
      const std::string& word = dashed ? args[i] : lower;
      if (word == option.name) {
        const std::string* value = word_at(args, i + 1);
        if (!value) return false;
        if (!number_within(*value, option.most) && !(option.may_name && interface_name(*value))) return false;
        i += 1;
        // Cisco's "ttl <min> <max>": the second number is bounded too.
        const std::string* second = word_at(args, i + 1);
        if (option.pair && second && matches(*second, "^[0-9].*")) {
          if (!number_within(*second, option.most)) return false;
          i += 1;
        }
        break;
      }
      if (dashed && starts_with(word, option.name) && word.size() > option.name.size() &&
          matches(word.substr(option.name.size()), "^[0-9.]+$")) {
        if (!number_within(std::string_view(word).substr(option.name.size()), option.most)) return false;
        break;
      }
    }
  }
  return true;
}

// The command's stages (split at "|"), each a list of words with quotes removed; nothing when it chains,
// redirects, substitutes, expands or escapes.
std::optional<std::vector<Words>> stages_of(std::string_view command) {
  std::vector<Words> stages(1);
  std::optional<std::string> word;
  char quote = 0;
  for (const char ch : command) {
    Words& stage = stages.back();
    if (quote) {
      if (ch == quote)
        quote = 0;
      else if (quote == '"' && (ch == '$' || ch == '`' || ch == '\\'))
        return std::nullopt;
      else
        word->push_back(ch);
      continue;
    }
    if (ch == '\'' || ch == '"') {
      quote = ch;
      if (!word) word.emplace();
    } else if (ch == ' ') {
      if (word) stage.push_back(std::move(*word));
      word.reset();
    } else if (ch == '|') {
      if (word) stage.push_back(std::move(*word));
      word.reset();
      if (stage.empty()) return std::nullopt;
      stages.emplace_back();
    } else if (kShellSyntax.find(ch) != std::string_view::npos) {
      return std::nullopt;
    } else {
      if (!word) word.emplace();
      word->push_back(ch);
    }
  }
  if (quote) return std::nullopt;
  if (word) stages.back().push_back(std::move(*word));
  if (stages.back().empty()) return std::nullopt;
  return stages;
}

// A line count option of head, tail at `i`: the number of words it takes, or 0.
std::size_t line_count_option(const Words& words, std::size_t i) {
  const std::string& word = words[i];
  if ((word == "-n" || word == "--lines") && count_within(word_at(words, i + 1), kMaxLines)) return 2;
  for (const std::string_view prefix : {"--lines=", "-n", "-"}) {
    if (starts_with(word, prefix) && word.size() > prefix.size()) {
      const std::string digits = word.substr(prefix.size());
      if (std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
        return count_within(&digits, kMaxLines) ? 1 : 0;
    }
  }
  return 0;
}

bool files_allowed(const Words& files, bool first) {
  return first ? !files.empty() && std::ranges::all_of(files, readable_file) : files.empty();
}

// head or tail: line counts only, never bytes or following; files only as the first stage.
Refusal check_line_reader(const Words& words, bool first) {
  Words files;
  for (std::size_t i = 1; i < words.size();) {
    if (const auto taken = line_count_option(words, i)) {
      i += taken;
      continue;
    }
    if (starts_with(words[i], "-")) return "unbounded";
    files.push_back(words[i]);
    i += 1;
  }
  return files_allowed(files, first) ? Refusal{} : Refusal{"file_not_readable"};
}

// grep: plain options, one pattern, then files (only as the first stage); never recursive.
Refusal check_grep(const Words& words, bool first) {
  Words rest;
  for (std::size_t i = 1; i < words.size(); i += 1) {
    const std::string& word = words[i];
    if (rest.empty() && matches(word, "^-[ivncwEFhoHlx]+$")) continue;
    if (rest.empty() && matches(word, "^-[mABC]$") && count_within(word_at(words, i + 1), kMaxLines)) {
      i += 1;
      continue;
    }
    if (rest.empty() && starts_with(word, "-")) return "file_not_readable";
    rest.push_back(word);
  }
  if (rest.empty()) return "not_a_read";
  const Words files(rest.begin() + 1, rest.end());
  return files_allowed(files, first) ? Refusal{} : Refusal{"file_not_readable"};
}

// ip: output options, a known object, then nothing or a read verb (never exec, batch files or namespaces).
Refusal check_ip(const Words& words) {
  std::size_t i = 1;
  for (; i < words.size() && starts_with(words[i], "-"); i += 1) {
    if (!among(kIpOptions, to_lower_ascii(words[i]))) return "ip_subcommand";
  }
  if (i >= words.size() || !among(kIpObjects, to_lower_ascii(words[i]))) return "ip_subcommand";
  if (i + 1 >= words.size() || among(kIpReads, to_lower_ascii(words[i + 1]))) return std::nullopt;
  return "ip_subcommand";
}

bool any_word(const Words& args, const char* pattern) {
  return std::ranges::any_of(args, [&](const std::string& word) { return matches(word, pattern); });
}

Refusal check_first_stage(const Words& words) {
  const std::string verb = to_lower_ascii(words[0]);
  const Words args(words.begin() + 1, words.end());
  if (verb == "show" || verb == "display") {
    // "display diagnostic-information <name>" saves the report to a file on the device.
    const auto diagnostic = std::ranges::find_if(
        args, [](const std::string& word) { return to_lower_ascii(word) == "diagnostic-information"; });
    if (diagnostic != args.end() && std::next(diagnostic) != args.end()) return "writes_storage";
    return std::ranges::any_of(args, names_storage) || std::ranges::any_of(args, names_file) ? Refusal{"writes_storage"}
                                                                                             : Refusal{};
  }
  if (verb == "ping") {
    if (!has_target(args) || !options_known(args, kPingTiming, kPingOptions) || !timing_within(args, kPingTiming)) {
      return "unbounded";
    }
    // Every count given is bounded: a device takes the last of two.
    std::vector<const std::string*> counts;
    std::vector<std::string> joined;
    joined.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); i += 1) {
      const std::string lower = to_lower_ascii(args[i]);
      if (args[i] == "-c" || lower == "repeat" || lower == "count") {
        counts.push_back(word_at(args, i + 1));
      } else if (matches(args[i], "^-c[0-9]+$")) {
        counts.push_back(&joined.emplace_back(args[i].substr(2)));
      }
    }
    const bool bounded = !counts.empty() && std::ranges::all_of(counts, [](const std::string* count) {
      return count_within(count, kMaxPings);
    });
    return bounded ? Refusal{} : Refusal{"unbounded"};
  }
  if (verb == "traceroute") {
    return has_target(args) && options_known(args, kTracerouteTiming, kTracerouteOptions) &&
                   timing_within(args, kTracerouteTiming)
               ? Refusal{}
               : Refusal{"unbounded"};
  }
  if (verb == "tracert") {
    return has_target(args) && options_known(args, kTracertTiming, kTracertOptions) &&
                   timing_within(args, kTracertTiming)
               ? Refusal{}
               : Refusal{"unbounded"};
  }
  if (verb == "df" || verb == "uptime") return std::nullopt;
  if (verb == "cat") {
    if (args.empty() || any_word(args, "^-.*")) return "file_not_readable";
    return std::ranges::all_of(args, readable_file) ? Refusal{} : Refusal{"file_not_readable"};
  }
  if (verb == "head" || verb == "tail") return check_line_reader(words, true);
  if (verb == "grep") return check_grep(words, true);
  if (verb == "ip") return check_ip(words);
  if (verb == "ss") {
    return any_word(args, "^(?:-[A-Za-z]*K.*|--kill|-E|--events)$") ? Refusal{"changes_state"} : Refusal{};
  }
  if (verb == "free") {
    return any_word(args, "^(?:-[A-Za-z]*[sc].*|--seconds.*|--count.*)$") ? Refusal{"unbounded"} : Refusal{};
  }
  if (verb == "journalctl") {
    if (any_word(args, "^--(?:vacuum|rotate|flush|sync|relinquish|smart-relinquish|setup-keys|update-catalog).*")) {
      return "changes_state";
    }
    return any_word(args, "^(?:--follow|-[A-Za-z]*f.*)$") ? Refusal{"unbounded"} : Refusal{};
  }
  if (verb == "systemctl") {
    return !args.empty() && to_lower_ascii(args[0]) == "status" ? Refusal{} : Refusal{"changes_state"};
  }
  return "not_a_read";
}

Refusal check_filter(const Words& words) {
  const std::string verb = to_lower_ascii(words[0]);
  if (!among(kOutputFilters, verb)) return "output_filter";
  if (verb == "head" || verb == "tail") return check_line_reader(words, false);
  if (verb == "grep") return check_grep(words, false);
  if (verb == "wc" || verb == "sort" || verb == "uniq") {
    const Words args(words.begin() + 1, words.end());
    if (std::ranges::any_of(args, [](const std::string& word) { return !starts_with(word, "-"); }))
      return "file_not_readable";
    if (verb == "sort" && any_word(args, "^(?:-[A-Za-z]*o.*|--output.*)$")) return "file_not_readable";
  }
  return std::nullopt;
}

// A character that ends a line or steers a terminal: C0 and C1 controls (NEL, U+0085, among them), DEL, and the
// line and paragraph separators U+2028 and U+2029. A device may take any of them as the end of a command. Also the
// invisible ones (zero-width and direction marks, spaces other than " "): the command approved must be the command
// seen.
bool has_line_break_or_control(std::string_view text) {
  for (const char32_t cp : encoding::decode_utf8_lossy(text)) {
    const bool hidden = cp < 0x20 || (cp >= 0x7f && cp <= 0xa0) || cp == 0xad || cp == 0x61c || cp == 0x1680 ||
                        cp == 0x180e || (cp >= 0x2000 && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202f) ||
                        (cp >= 0x205f && cp <= 0x206f) || cp == 0x3000 || cp == 0xfeff ||
                        (cp >= 0xfff9 && cp <= 0xfffb);
    if (hidden) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string_view> read_only_refusal(std::string_view command) {
  // Only the blanks an edit leaves at the ends are let go before the check; anything else is looked at.
  const auto first = command.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos &&
      has_line_break_or_control(command.substr(first, command.find_last_not_of(" \t\r\n") - first + 1))) {
    return "control_character";
  }
  const std::string_view trimmed = trim(command);
  if (trimmed.empty()) return "empty";
  // Characters, as the interface counts them (UTF-16 units differ only past the plane; the bound is loose).
  const auto characters =
      std::ranges::count_if(trimmed, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  if (static_cast<std::size_t>(characters) > kMaxCommandChars) return "too_long";
  const auto stages = stages_of(trimmed);
  if (!stages) return "shell_syntax";
  for (const Words& words : *stages) {
    for (const std::string& word : words) {
      if (among(kChangingWords, to_lower_ascii(word))) return "changes_state";
    }
  }
  if (!among(kReadVerbs, to_lower_ascii(stages->front().front()))) return "not_a_read";
  if (auto refused = check_first_stage(stages->front())) return refused;
  for (std::size_t i = 1; i < stages->size(); i += 1) {
    if (auto refused = check_filter((*stages)[i])) return refused;
  }
  return std::nullopt;
}

std::string read_only_refusal_message(std::string_view refusal) {
  struct Reason {
    std::string_view code;
    std::string_view text;
  };
  static constexpr std::array<Reason, 11> kReasons{{
      {"empty", "命令为空"},
      {"too_long", "命令超过 512 个字符"},
      {"control_character", "命令含换行、控制或不可见字符"},
      {"shell_syntax", "命令含串联、重定向、替换、通配或转义"},
      {"not_a_read", "不是受支持的只读查询命令"},
      {"changes_state", "命令会变更设备或主机的配置或状态"},
      {"output_filter", "管道后只允许输出过滤命令"},
      {"ip_subcommand", "ip 只允许 show、list、get 查询，不允许 exec、批处理文件或切换命名空间"},
      {"file_not_readable", "不允许读取该文件：只可读取系统信息文件与 /var/log 下的日志"},
      {"writes_storage", "命令会把输出写入设备存储或发往外部地址"},
      {"unbounded", "命令不会自行结束或输出没有上限（ping 需指定 1 到 100 次，head/tail 只按行数）"},
  }};
  const auto found = std::ranges::find(kReasons, refusal, &Reason::code);
  const std::string_view text = found == kReasons.end() ? refusal : found->text;
  return "只读查询被拒绝，未连接设备：" + std::string(text);
}

std::optional<std::string> check_read_only_job(std::string_view command, const std::vector<std::string>& pre_commands) {
  if (const auto refused = read_only_refusal(command)) return read_only_refusal_message(*refused);
  // Only the paging-off lines of the known CLIs may go before a read.
  for (const auto& pre_command : pre_commands) {
    const std::string_view line = trim(pre_command);
    if (!line.empty() && !is_paging_off_line(line)) return read_only_refusal_message("changes_state");
  }
  return std::nullopt;
}

}  // namespace kalvenor::device_cli
