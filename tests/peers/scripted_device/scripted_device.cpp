// A scripted device CLI for tests: plays the prompts, views, paging, errors and habits of the vendor families a
// network engineer meets. It talks on standard input and output, so it runs behind sshd (as the forced command:
// a pty shell, or an exec request via SSH_ORIGINAL_COMMAND) or behind any other transport.
//
// Everything a device does is a row in the tables below: a new vendor quirk is a new row.
//
//   kalvenor_scripted_device --vendor huawei|h3c|cisco|cisco-privileged|juniper|linux|linux-user
//                       [--enable-secret TEXT] [--enable-refusal denied|bad-secrets|ask-again|hang-up|prompt-again]
//                       [--login USER:PASSWORD] [--ignore-paging-off] [--config-file PATH] [--scenario PATH]
//                       [--line-log PATH] [--answer-delay MS] [--late-pause MS]
//                       [--motd TEXT] [--first-prompt-pause MS] [--first-prompt-split MS] [--starting-prompt MS]
//                       [--hang-up banner|first-line|paging]
//
// With --hang-up the device closes the session before its CLI takes a line: after its banner, before any prompt
// (banner), or at the first line typed at its first prompt (first-line); or in the middle of an output, at its
// first paging prompt (paging).
//
// With --config-file the configuration display commands answer with that file's text, read anew for every
// command, so a test changes the device's configuration by rewriting the file.
//
// With --line-log every command line the device receives is appended to that file, one per line, so a test can
// tell exactly what reached the device (secrets typed at its password prompts are not command lines); an empty
// line is logged as one.
//
// With --answer-delay every answer (to a command or an empty line) comes MS milliseconds after the line's echo, as
// a busy device's does.
//
// With --motd the banner goes on with TEXT and a line end. With --first-prompt-pause the first prompt comes MS
// milliseconds after the banner; with --first-prompt-split its second half comes MS milliseconds after its first.
//
// With --starting-prompt the device shows "Info: welcome" and its prompt before its CLI starts, as one still
// starting does, and a notice MS milliseconds later; then its CLI starts. Lines typed meanwhile are echoed by the
// terminal and taken by the CLI once it runs.
//
// With --late-pause the rest of an output that comes late (after its "#" separator) follows MS milliseconds after
// the first part instead of 400.
//
// With --scenario the device plays one switch of a scripted network: the file's sections answer their commands
// ahead of the built-in table, so a test gives each switch its own ARP, MAC, neighbour and interface tables:
//
//   ### display arp
//   <output lines>
//   ### display mac-address
//   <output lines>
#include <iconv.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// How a command's output is delivered.
enum class Effect {
  None,
  Paged,          // pages of three lines, each followed by the vendor's paging prompt
  Slow,           // one line every 1.5 s
  Gb18030Split,   // encoded in GB18030 and written in two parts cut inside a character
  AskEnable,      // asks for the enable secret and moves to the next view when it matches
  PagingOff,      // switches paging off for the session
  Quit,           // ends the session
  Crash,          // the output's first part, then the session ends in the middle of it
  Commit,         // a pause, then the output
  AfterEnter,     // nothing until the next carriage return, then the output
  Stderr,         // output on standard error (exec only)
  Configuration,  // paged like Paged; the --config-file text in place of the output when given
  Late,           // the output up to its "\f", then 0.4 s (--late-pause) later the rest
};

struct Vendor {
  std::string_view name;
  std::string_view banner;
  std::string_view first_view;
  std::string_view paging_prompt;
  std::string_view paging_erase;  // what the device writes to wipe the paging prompt
  std::string_view unknown;       // the answer to an unknown command
  int unknown_status;             // exit status of an unknown command on an exec channel
};

constexpr Vendor kVendors[] = {
    {"huawei", "Info: The max number of VTY users is 5.\n", "user", "  ---- More ----",
     "\x1b[16D                \x1b[16D", "          ^\nError: Unrecognized command found at '^' position.", 0},
    {"h3c",
     "******************************************************************************\n"
     "* Copyright (c) 2004-2024 New H3C Technologies Co., Ltd. All rights reserved.*\n"
     "******************************************************************************\n",
     "user", "  ---- More ----", "\x1b[16D                \x1b[16D",
     "          ^\n % Unrecognized command found at '^' position.", 0},
    {"cisco", "\n", "user", " --More-- ", "\b\b\b\b\b\b\b\b\b\b          \b\b\b\b\b\b\b\b\b\b",
     "                ^\n% Invalid input detected at '^' marker.", 0},
    {"cisco-privileged", "\n", "enable", " --More-- ", "\b\b\b\b\b\b\b\b\b\b          \b\b\b\b\b\b\b\b\b\b",
     "                ^\n% Invalid input detected at '^' marker.", 0},
    {"juniper", "--- JUNOS 21.4R1.12 Kernel 64-bit\n", "operational", "---(more)---", "\r            \r",
     "syntax error, expecting <command>.", 0},
    {"linux", "Linux server 6.1.0-amd64 x86_64\n", "shell", "--More--", "\r        \r", "bash: command not found", 127},
    {"linux-user", "Linux server 6.1.0-amd64 x86_64\n", "shell", "--More--", "\r        \r", "bash: command not found",
     127},
};

struct View {
  std::string_view vendor;
  std::string_view view;
  std::string_view prompt;
};

constexpr View kViews[] = {
    {"huawei", "user", "<HUAWEI>"},
    {"huawei", "system", "[HUAWEI]"},
    {"huawei", "interface", "[HUAWEI-GigabitEthernet0/0/1]"},
    {"h3c", "user", "<H3C>"},
    {"h3c", "system", "[H3C]"},
    {"h3c", "interface", "[H3C-GigabitEthernet1/0/1]"},
    {"cisco", "user", "Router>"},
    {"cisco", "enable", "Router#"},
    {"cisco", "config", "Router(config)#"},
    {"cisco", "config-if", "Router(config-if)#"},
    {"cisco-privileged", "enable", "Router#"},
    {"cisco-privileged", "config", "Router(config)#"},
    {"cisco-privileged", "config-if", "Router(config-if)#"},
    {"juniper", "operational", "admin@vmx1> "},
    {"juniper", "configuration", "\n[edit]\nadmin@vmx1# "},
    {"linux", "shell", "root@server:~# "},
    {"linux-user", "shell", "admin@server:~$ "},
};

// How a device turns a wrong enable secret down: with a text at once, by asking again first, by showing its prompt
// again without a word, or by hanging up.
struct EnableRefusal {
  std::string_view name;
  int questions;  // how often the secret is asked for before the text
  std::string_view text;
  bool hangs_up = false;  // closes the session instead of showing the text
};

constexpr EnableRefusal kEnableRefusals[] = {
    {"denied", 1, "% Access denied"},  {"bad-secrets", 1, "% Bad secrets"},
    {"ask-again", 3, "% Bad secrets"}, {"hang-up", 1, "", true},
    {"prompt-again", 1, ""},
};

struct Command {
  std::string_view vendors;  // space-separated vendor names
  std::string_view views;    // space-separated views; empty: any view
  std::string_view pattern;  // lower-case; a trailing '*' matches any rest
  std::string_view output;
  std::string_view next_view = {};
  Effect effect = Effect::None;
  int status = 0;
};

constexpr std::string_view kHuaweiConfiguration =
    "!Software Version V200R019C10SPC500\n#\nsysname HUAWEI\n#\nvlan batch 10 20\n#\n"
    "interface GigabitEthernet0/0/1\n description uplink\n port link-type trunk\n#\n"
    "interface GigabitEthernet0/0/2\n shutdown\n#\nreturn";

constexpr Command kCommands[] = {
    // Huawei and H3C share their commands.
    {"huawei h3c",
     "user",
     "screen-length 0 temporary",
     "Info: The configuration takes effect on the current user terminal interface only.",
     {},
     Effect::PagingOff},
    {"huawei h3c", "user", "display version",
     "Huawei Versatile Routing Platform Software\nVRP (R) software, Version 5.170 (S5735 V200R019C10SPC500)\n"
     "HUAWEI S5735-L24T4S-A uptime is 3 days, 4 hours, 12 minutes"},
    {"huawei h3c", "", "display current-configuration", kHuaweiConfiguration, {}, Effect::Configuration},
    {"huawei h3c", "", "display cu", kHuaweiConfiguration, {}, Effect::Configuration},
    // What the collection of a Huawei-family device reads (fans, power and boards share one command).
    {"huawei h3c", "user", "display device elabel brief",
     "[Slot_0]\n/$[Board Properties]\nBoardType=ES5D2T28S000\nBarCode=2102351931P0K8000123\n"
     "Item=02352QJQ\nDescription=S5735-L24T4S-A"},
    {"huawei h3c", "user", "display interface brief",
     "PHY: Physical\n*down: administratively down\n"
     "Interface                   PHY      Protocol  InUti OutUti   inErrors  outErrors\n"
     "GigabitEthernet0/0/1        up       up        0.01%  0.02%          0          0\n"
     "GigabitEthernet0/0/2        *down    down         0%     0%          0          0\n"
     "Vlanif1                     up       up           --     --          0          0"},
    {"huawei h3c", "user", "display arp",
     "IP ADDRESS      MAC ADDRESS     EXPIRE(M) TYPE        INTERFACE   VPN-INSTANCE\n"
     "10.0.0.2        3c8c-9302-2222  20        D-0         GE0/0/1\n"
     "Total:1         Dynamic:1       Static:0     Interface:0"},
    {"huawei h3c", "user", "display ip routing-table",
     "Route Flags: R - relay, D - download to fib\nRouting Tables: Public\n"
     "Destination/Mask    Proto   Pre  Cost      Flags NextHop         Interface\n"
     "0.0.0.0/0           Static  60   0           RD   10.0.0.254      Vlanif1"},
    {"huawei h3c", "user", "display cpu-usage",
     "CPU Usage Stat. Cycle: 60 (Second)\nCPU Usage            : 12% Max: 35%\n"
     "CPU utilization for five seconds: 12%: one minute: 10%: five minutes: 9%\nMax CPU Usage :               35%"},
    {"huawei h3c", "user", "display memory-usage",
     "Memory utilization statistics at 2026-12-14 10:12:31+08:00\nMemory Using Percentage Is: 40%"},
    // The detailed table, as a Huawei switch prints it (collection asks for it first: it names capabilities).
    {"huawei h3c", "user", "display lldp neighbor",
     "GigabitEthernet0/0/1 has 1 neighbors:\n\nNeighbor index : 1\nChassis type :macAddress\n"
     "Chassis ID :3c8c-9302-1111\nPort ID type :interfaceName\nPort ID :GigabitEthernet1/0/1\n"
     "Port description :GigabitEthernet1/0/1\nSystem name :CORE-SW\n"
     "System description :Huawei Versatile Routing Platform Software\n"
     "System capabilities supported :bridge router\nSystem capabilities enabled :bridge router\n"
     "Management address type :ipV4\nManagement address : 10.0.0.254\nExpired time :105s"},
    {"huawei h3c", "user", "display lldp neighbor brief",
     "Local Intf       Neighbor Dev             Neighbor Intf             Exptime(s)\n"
     "GE0/0/1          CORE-SW                  GE1/0/1                   105"},
    {"huawei h3c", "user", "display logbuffer",
     "Dec 14 10:01:02 2026 HUAWEI %%01IFNET/4/LINK_STATE(l)[0]:The line protocol on GigabitEthernet0/0/2 went DOWN.\n"
     "Dec 14 10:05:40 2026 HUAWEI %%01SHELL/5/CMDRECORD(s)[1]:Recorded command information."},
    {"huawei", "user", "display device temperature all",
     "SlotID  FrameID  I2C  Addr  Chl  Status  Major  Fatal  Current(C)\n"
     "-------------------------------------------------------------------\n"
     "0       0        0    72    0    NORMAL  78     90     36"},
    {"huawei h3c", "user", "display device",
     "S5735-L24T4S-A's Device status:\nSlot  Type            Online   Power    Register     Status\n"
     "0     S5735-L24T4S-A  Present  PowerOn  Registered   Normal\nPWR1  POWER           Present  PowerOn  Registered  "
     " Normal\n"
     "FAN1  FAN             Present  PowerOn  Registered   Normal"},
    {"huawei h3c", "user", "display transceiver interface",
     "GigabitEthernet0/0/1 transceiver information:\n  Transceiver Type : 1000_BASE_LX_SFP"},
    {"huawei h3c", "user", "display transceiver diagnosis interface",
     "GigabitEthernet0/0/1 transceiver diagnostic information:\n  Current diagnostic parameters:\n"
     "    Temp(C)  Voltage(V)  Bias(mA)  RX power(dBm)  TX power(dBm)\n    36       3.31        6.13      -3.10        "
     "  -2.50"},
    {"huawei h3c",
     "user",
     "display device-info",
     "设备名称: 核心交换机\n运行状态: 正常\n温度: 正常 (35℃)",
     {},
     Effect::Gb18030Split},
    {"huawei h3c", "user", "display slow", "collecting 1/3\ncollecting 2/3\ncollecting 3/3", {}, Effect::Slow},
    // A "#" separator (a line that looks like a prompt) and the rest of the output a moment later, in any view.
    {"huawei h3c",
     "",
     "display alarm active",
     "Checking active alarms\n#\fNo active alarm is found.",
     {},
     Effect::Late},
    {"huawei h3c", "user", "system-view", "Enter system view, return user view with Ctrl+Z.", "system"},
    {"huawei h3c", "system", "interface gigabitethernet*", "", "interface"},
    {"huawei h3c", "interface", "description *", ""},
    {"huawei h3c", "interface", "undo shutdown", ""},
    {"huawei h3c", "interface", "shutdown", ""},
    {"huawei h3c", "interface", "quit", "", "system"},
    {"huawei h3c", "system", "quit", "", "user"},
    {"huawei h3c", "system interface", "return", "", "user"},
    {"huawei h3c", "system interface", "commit", ""},  // two-stage configuration: silent when accepted
    {"huawei h3c", "user", "quit", "", {}, Effect::Quit},
    {"huawei h3c",
     "user",
     "display diagnostic-information",
     "Slot 1: collecting diagnostic information ...",
     {},
     Effect::Crash},
    // Cisco IOS.
    {"cisco cisco-privileged", "user enable", "terminal length 0", "", {}, Effect::PagingOff},
    {"cisco", "user", "enable", "Password: ", "enable", Effect::AskEnable},
    {"cisco cisco-privileged", "enable", "enable", ""},
    {"cisco", "user", "show privilege", "Current privilege level is 1"},
    {"cisco cisco-privileged", "enable", "show privilege", "Current privilege level is 15"},
    {"cisco cisco-privileged", "user enable", "show version",
     "Cisco IOS Software, C2960X Software (C2960X-UNIVERSALK9-M), Version 15.2(7)E8\n"
     "Router uptime is 1 week, 2 days, 3 hours"},
    {"cisco cisco-privileged",
     "enable",
     "show running-config",
     "Building configuration...\n\nCurrent configuration : 1024 bytes\n!\nhostname Router\n!\n"
     "interface GigabitEthernet0/1\n description uplink\n no shutdown\n!\nline vty 0 4\n!\nend",
     {},
     Effect::Configuration},
    {"cisco cisco-privileged", "user enable", "show slow", "probing 1/3\nprobing 2/3\nprobing 3/3", {}, Effect::Slow},
    {"cisco cisco-privileged", "user enable", "show", "% Incomplete command."},
    {"cisco cisco-privileged", "user enable", "sh", "% Ambiguous command:  \"sh\""},
    {"cisco cisco-privileged", "enable", "configure terminal",
     "Enter configuration commands, one per line.  End with CNTL/Z.", "config"},
    {"cisco cisco-privileged", "config", "interface *", "", "config-if"},
    {"cisco cisco-privileged", "config-if", "description *", ""},
    {"cisco cisco-privileged", "config-if", "no shutdown", ""},
    {"cisco cisco-privileged", "config-if", "exit", "", "config"},
    {"cisco cisco-privileged", "config", "exit", "", "enable"},
    {"cisco cisco-privileged", "config config-if", "end", "", "enable"},
    {"cisco cisco-privileged", "user enable", "exit", "", {}, Effect::Quit},
    // Juniper Junos.
    {"juniper", "operational", "set cli screen-length 0", "Screen length set to 0", {}, Effect::PagingOff},
    {"juniper", "operational", "show version", "Hostname: vmx1\nModel: vmx\nJunos: 21.4R1.12"},
    {"juniper",
     "operational",
     "show configuration",
     "version 21.4R1.12;\nsystem {\n    host-name vmx1;\n    services {\n        ssh;\n    }\n}\n"
     "interfaces {\n    ge-0/0/0 {\n        unit 0;\n    }\n}",
     {},
     Effect::Paged},
    {"juniper", "operational", "configure", "Entering configuration mode", "configuration"},
    {"juniper", "configuration", "set protocols bogus*", "syntax error.\n"},
    {"juniper", "configuration", "set *", ""},
    {"juniper", "configuration", "delete *", ""},
    {"juniper", "configuration", "commit", "commit complete", {}, Effect::Commit},
    {"juniper", "configuration", "commit check", "configuration check succeeds", {}, Effect::Commit},
    {"juniper", "configuration", "commit synchronize", "commit complete", {}, Effect::AfterEnter},
    {"juniper", "configuration", "exit", "Exiting configuration mode", "operational"},
    {"juniper", "operational", "exit", "", {}, Effect::Quit},
    // Linux servers.
    {"linux linux-user", "", "uptime", " 10:00:00 up 3 days,  1:02,  1 user,  load average: 0.00, 0.01, 0.05"},
    // What the collection of a Linux server reads.
    {"linux linux-user", "", "uname -a", "Linux server 6.1.0-18-amd64 #1 SMP Debian 6.1.76-1 x86_64 GNU/Linux"},
    {"linux linux-user", "", "ip addr",
     "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536\n    inet 127.0.0.1/8 scope host lo\n"
     "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500\n    inet 10.0.0.5/24 brd 10.0.0.255 scope global eth0"},
    {"linux linux-user", "", "ip route",
     "default via 10.0.0.254 dev eth0\n10.0.0.0/24 dev eth0 proto kernel scope link src 10.0.0.5"},
    {"linux linux-user", "", "journalctl -p warning -n 80 --no-pager 2>/dev/null || dmesg | tail -80",
     "Dec 14 10:01:02 2026 server sshd[812]: error: maximum authentication attempts exceeded"},
    {"linux linux-user", "", "systemctl --failed --no-pager 2>/dev/null || true", "0 loaded units listed."},
    {"linux linux-user", "", "top -bn1 | head -20", "%Cpu(s):  3.1 us,  1.0 sy,  0.0 ni, 95.9 id"},
    {"linux linux-user", "", "df -h",
     "Filesystem      Size  Used Avail Use% Mounted on\n/dev/sda1        40G   12G   26G  32% /"},
    {"linux linux-user", "", "free -h",
     "               total        used        free      shared  buff/cache   available\n"
     "Mem:           7.6Gi       2.1Gi       3.0Gi       120Mi       2.5Gi       5.2Gi\nSwap:          2.0Gi          "
     "0B       2.0Gi"},
    {"linux linux-user", "", "ps aux --sort=-%cpu | head",
     "USER  PID %CPU %MEM COMMAND\nroot    1  0.1  0.2 /sbin/init"},
    {"linux linux-user", "", "ls -l", "total 4\n-rw-r--r-- 1 root root 12 Jan  1 00:00 notes.txt"},
    {"linux linux-user", "", "hostname", "server"},
    {"linux linux-user", "", "true", ""},
    {"linux linux-user", "", "false", "", {}, Effect::None, 1},
    {"linux linux-user", "", "warn", "Error: unknown command", {}, Effect::Stderr},
    {"linux linux-user",
     "",
     "cat /etc/motd.gb",
     "欢迎使用核心服务器\n维护窗口: 每周日 02:00",
     {},
     Effect::Gb18030Split},
    {"linux linux-user", "", "exit", "", {}, Effect::Quit},
};

struct Options {
  std::string vendor = "huawei";
  std::string enable_secret;
  std::string enable_refusal = "denied";
  std::optional<std::pair<std::string, std::string>> login;
  bool ignore_paging_off = false;
  std::string config_file;
  std::string scenario_file;
  std::string line_log;
  std::chrono::milliseconds answer_delay{0};
  std::chrono::milliseconds late_pause{400};
  std::string motd;
  std::chrono::milliseconds first_prompt_pause{0};
  std::chrono::milliseconds first_prompt_split{0};
  std::chrono::milliseconds starting_prompt{0};
  std::string hang_up;
};

// One scripted answer of a --scenario file.
struct ScenarioAnswer {
  std::string command;  // lower-case, blanks collapsed
  std::string output;
};

// --- text --------------------------------------------------------------------------------------------------

std::string lower_collapsed(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

bool has_word(std::string_view list, std::string_view word) {
  std::istringstream words{std::string(list)};
  std::string w;
  while (words >> w) {
    if (w == word) return true;
  }
  return false;
}

bool matches(std::string_view pattern, std::string_view line) {
  if (pattern.ends_with('*')) return line.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == line;
}

std::string to_gb18030(std::string_view utf8) {
  iconv_t cd = iconv_open("GB18030", "UTF-8");
  std::string out(utf8.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char* out_ptr = out.data();
  std::size_t out_left = out.size();
  iconv(cd, &in, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The sections of a --scenario file (at most 4 MiB): "### <command>" lines, each followed by its output.
std::vector<ScenarioAnswer> read_scenario(const std::string& path) {
  std::vector<ScenarioAnswer> answers;
  if (path.empty()) return answers;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return answers;
  std::string text(4u << 20, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), file));
  std::fclose(file);
  for (const auto& line : lines_of(text)) {
    if (line.starts_with("### ")) {
      answers.push_back({lower_collapsed(std::string_view(line).substr(4)), ""});
    } else if (!answers.empty()) {
      answers.back().output += answers.back().output.empty() && line.empty() ? "" : line + "\n";
    }
  }
  for (auto& answer : answers) {
    while (answer.output.ends_with('\n')) answer.output.pop_back();
  }
  return answers;
}

// --- the session ---------------------------------------------------------------------------------------------

class Session {
 public:
  Session(const Options& options, const Vendor& vendor, bool interactive)
      : options_(options),
        vendor_(vendor),
        interactive_(interactive),
        view_(vendor.first_view),
        scenario_(read_scenario(options.scenario_file)) {}

  void write_raw(std::string_view bytes, int fd = 1) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n <= 0) std::exit(0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Text with "\n" line ends; a terminal gets "\r\n".
  void write_text(std::string_view text, int fd = 1) {
    std::string out;
    for (char c : text) {
      if (c == '\n' && interactive_) out.push_back('\r');
      out.push_back(c);
    }
    write_raw(out, fd);
  }

  std::optional<char> read_byte() {
    char c;
    if (::read(0, &c, 1) != 1) return std::nullopt;
    return c;
  }

  // One typed line with the device's own echo (none for secrets). Nullopt at the end of input.
  std::optional<std::string> read_line(bool echo) {
    std::string line;
    while (true) {
      auto c = read_byte();
      if (!c) return line.empty() ? std::nullopt : std::optional(line);
      if (*c == '\n' && skip_line_feed_) {
        skip_line_feed_ = false;
        continue;
      }
      skip_line_feed_ = false;
      if (*c == '\r' || *c == '\n') {
        skip_line_feed_ = *c == '\r';
        write_text("\n");
        return line;
      }
      if (*c == 0x7f || *c == '\b') {
        if (!line.empty()) {
          line.pop_back();
          if (echo) write_raw("\b \b");
        }
        continue;
      }
      if (*c == 0x15) {  // Ctrl-U clears the typed line, as device CLIs and shells do
        if (echo) {
          for (std::size_t i = 0; i < line.size(); ++i) write_raw("\b \b");
        }
        line.clear();
        continue;
      }
      if (*c == 4 && line.empty()) return std::nullopt;  // Ctrl-D
      line.push_back(*c);
      if (echo) write_raw(std::string_view(&*c, 1));
    }
  }

  std::string_view prompt() const {
    for (const auto& v : kViews) {
      if (v.vendor == vendor_.name && v.view == view_) return v.prompt;
    }
    return "> ";
  }

  const Command* find(std::string_view line) const {
    const std::string key = lower_collapsed(line);
    for (const auto& c : kCommands) {
      if (!has_word(c.vendors, vendor_.name)) continue;
      if (!c.views.empty() && !has_word(c.views, view_)) continue;
      if (matches(c.pattern, key)) return &c;
    }
    return nullptr;
  }

  void write_paged(std::string_view text) {
    const auto lines = lines_of(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      write_text(lines[i] + "\n");
      if (paging_ && (i + 1) % 3 == 0 && i + 1 < lines.size()) {
        write_raw(vendor_.paging_prompt);
        if (options_.hang_up == "paging") std::exit(0);
        auto key = read_byte();
        if (!key || *key == 'q' || *key == 'Q') {
          write_text("\n");
          return;
        }
        write_raw(vendor_.paging_erase);
      }
    }
  }

  void log_line(std::string_view line) const {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (options_.line_log.empty()) return;
    FILE* file = std::fopen(options_.line_log.c_str(), "ab");
    if (!file) return;
    std::fwrite(line.data(), 1, line.size(), file);
    std::fputc('\n', file);
    std::fclose(file);
  }

  // Runs one line; false when the session should end. Returns the exit status through `status`.
  bool run(std::string_view line, int& status) {
    log_line(line);
    const std::string key = lower_collapsed(line);
    if (key.empty()) return true;
    for (const auto& answer : scenario_) {
      if (answer.command == key) {
        status = 0;
        write_text(answer.output.empty() ? "" : answer.output + "\n");
        return true;
      }
    }
    const Command* command = find(line);
    if (!command) {
      write_text(std::string(vendor_.unknown) + "\n", interactive_ ? 1 : (vendor_.unknown_status ? 2 : 1));
      status = vendor_.unknown_status;
      return true;
    }
    status = command->status;
    const std::string output = command->output.empty() ? "" : std::string(command->output) + "\n";
    switch (command->effect) {
      case Effect::Paged:
        write_paged(command->output);
        break;
      case Effect::Configuration:
        write_paged(configuration(command->output));
        break;
      case Effect::Slow:
        for (const auto& l : lines_of(command->output)) {
          write_text(l + "\n");
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
        break;
      case Effect::Gb18030Split: {
        std::string encoded = to_gb18030(interactive_ ? replace_line_ends(output) : output);
        const std::size_t cut = encoded.size() / 2 | 1;  // odd: inside a two-byte character
        write_raw(std::string_view(encoded).substr(0, cut));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        write_raw(std::string_view(encoded).substr(cut));
        break;
      }
      case Effect::AskEnable: {
        const EnableRefusal* refusal = &kEnableRefusals[0];
        for (const auto& r : kEnableRefusals) {
          if (r.name == options_.enable_refusal) refusal = &r;
        }
        for (int question = 0; question < refusal->questions; ++question) {
          write_raw(command->output);
          auto secret = read_line(false);
          if (!secret) return false;
          if (!options_.enable_secret.empty() && *secret == options_.enable_secret) {
            view_ = command->next_view;
            return true;
          }
        }
        if (refusal->hangs_up) return false;
        if (!refusal->text.empty()) write_text(std::string(refusal->text) + "\n");
        return true;
      }
      case Effect::PagingOff:
        if (!options_.ignore_paging_off) paging_ = false;
        write_text(output);
        break;
      case Effect::Quit:
        return false;
      case Effect::Crash:
        write_text(output);
        return false;
      case Effect::Late: {
        const std::size_t cut = output.find('\f');
        write_text(output.substr(0, cut) + "\n");
        std::this_thread::sleep_for(options_.late_pause);
        write_text(output.substr(cut + 1));
        break;
      }
      case Effect::Commit:
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        write_text(output);
        break;
      case Effect::AfterEnter:
        (void)read_line(false);
        write_text(output);
        break;
      case Effect::Stderr:
        write_text(output, interactive_ ? 1 : 2);
        break;
      case Effect::None:
        write_text(output);
        break;
    }
    if (!command->next_view.empty()) view_ = command->next_view;
    return true;
  }

  // The --config-file text without its final line end (at most 4 MiB), or the built-in text.
  std::string configuration(std::string_view built_in) const {
    if (options_.config_file.empty()) return std::string(built_in);
    FILE* file = std::fopen(options_.config_file.c_str(), "rb");
    if (!file) return std::string(built_in);
    std::string text(4u << 20, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), file));
    std::fclose(file);
    if (text.ends_with('\n')) text.pop_back();
    return text;
  }

  std::string replace_line_ends(std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '\n') out.push_back('\r');
      out.push_back(c);
    }
    return out;
  }

  bool login() {
    if (!options_.login) return true;
    for (int attempt = 0; attempt < 3; ++attempt) {
      write_text("\nUsername:");
      auto user = read_line(true);
      write_raw("Password:");
      auto password = read_line(false);
      if (!user || !password) return false;
      if (*user == options_.login->first && *password == options_.login->second) return true;
      write_text("Error: Authentication failed.\n");
    }
    return false;
  }

  // Runs while the terminal is still the system's: it echoes and keeps what is typed.
  void show_starting_prompt() {
    if (options_.starting_prompt.count() == 0) return;
    write_text("Info: welcome\n");
    write_text(prompt());
    std::this_thread::sleep_for(options_.starting_prompt);
    write_text("\nInfo: The current login time is 2026-12-15.\n");
  }

  int interactive_loop() {
    if (!login()) return 1;
    write_text(vendor_.banner);
    if (!options_.motd.empty()) write_text(options_.motd + "\n");
    if (options_.hang_up == "banner") return 0;
    std::this_thread::sleep_for(options_.first_prompt_pause);
    if (options_.first_prompt_split.count() > 0) {
      const std::string_view first = prompt();
      write_text(first.substr(0, first.size() / 2));
      std::this_thread::sleep_for(options_.first_prompt_split);
      write_text(first.substr(first.size() / 2));
    } else {
      write_text(prompt());
    }
    while (true) {
      auto line = read_line(true);
      if (!line || options_.hang_up == "first-line") return 0;
      std::this_thread::sleep_for(options_.answer_delay);
      int status = 0;
      if (!run(*line, status)) return 0;
      write_text(prompt());
    }
  }

 private:
  const Options& options_;
  const Vendor& vendor_;
  bool interactive_;
  std::string_view view_;
  bool paging_ = true;
  bool skip_line_feed_ = false;
  std::vector<ScenarioAnswer> scenario_;
};

class RawTerminal {
 public:
  RawTerminal() {
    if (!isatty(0) || tcgetattr(0, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(0, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (active_) tcsetattr(0, TCSANOW, &saved_);
  }

 private:
  termios saved_{};
  bool active_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--vendor") options.vendor = argv[i + 1];
    if (flag == "--enable-secret") options.enable_secret = argv[i + 1];
    if (flag == "--enable-refusal") options.enable_refusal = argv[i + 1];
    if (flag == "--config-file") options.config_file = argv[i + 1];
    if (flag == "--scenario") options.scenario_file = argv[i + 1];
    if (flag == "--line-log") options.line_log = argv[i + 1];
    if (flag == "--answer-delay") options.answer_delay = std::chrono::milliseconds(std::atoi(argv[i + 1]));
    if (flag == "--late-pause") options.late_pause = std::chrono::milliseconds(std::atoi(argv[i + 1]));
    if (flag == "--motd") options.motd = argv[i + 1];
    if (flag == "--hang-up") options.hang_up = argv[i + 1];
    if (flag == "--first-prompt-pause") options.first_prompt_pause = std::chrono::milliseconds(std::atoi(argv[i + 1]));
    if (flag == "--first-prompt-split") options.first_prompt_split = std::chrono::milliseconds(std::atoi(argv[i + 1]));
    if (flag == "--starting-prompt") options.starting_prompt = std::chrono::milliseconds(std::atoi(argv[i + 1]));
    if (flag == "--login") {
      const std::string value = argv[i + 1];
      const auto colon = value.find(':');
      options.login = std::pair(value.substr(0, colon), colon == std::string::npos ? "" : value.substr(colon + 1));
    }
  }
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--ignore-paging-off") options.ignore_paging_off = true;
  }
  const Vendor* vendor = nullptr;
  for (const auto& v : kVendors) {
    if (v.name == options.vendor) vendor = &v;
  }
  if (!vendor) {
    std::fprintf(stderr, "unknown vendor %s\n", options.vendor.c_str());
    return 2;
  }
  // A file it was given but cannot read would leave it playing the built-in device instead: a test would then
  // read another device's answers.
  for (const std::string* path : {&options.config_file, &options.scenario_file}) {
    if (!path->empty() && ::access(path->c_str(), R_OK) != 0) {
      std::fprintf(stderr, "cannot read %s: %s\n", path->c_str(), std::strerror(errno));
      return 2;
    }
  }

  // An exec request: run the command lines once and exit with the last status.
  if (const char* command = std::getenv("SSH_ORIGINAL_COMMAND"); command && *command) {
    Session session(options, *vendor, false);
    int status = 0;
    for (const auto& line : lines_of(command)) {
      if (!session.run(line, status)) break;
    }
    return status;
  }
  Session session(options, *vendor, true);
  session.show_starting_prompt();
  RawTerminal terminal;
  return session.interactive_loop();
}
