// The production command table: every registered command has a caller in the interface or a reason, every command
// the interface calls is registered, each runs in the mode (synchronous or asynchronous) the dispatcher relies on,
// and signed out or as a viewer nothing changes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_registry.hpp"
#include "commercial/commercial.hpp"
#include "platform/encoding.hpp"
#include "platform/error_kinds.hpp"
#include "platform/events.hpp"
#include "platform/paths.hpp"
#include "platform/picked_paths.hpp"
#include "platform/shared_state.hpp"
#include "shell/device_store_commands.hpp"
#include "shell/headless_desktop.hpp"
#include "shell/shell_services.hpp"
#include "shell/window_commands.hpp"
#include "support/captured_output.hpp"
#include "support/core_errors.hpp"
#include "support/kinded_lines.hpp"
#include "support/temp_dir.hpp"

namespace kalvenor {
namespace {

namespace fs = std::filesystem;

// The table as the desktop application serves it: the modules' commands and the shell's own.
std::shared_ptr<CommandTable> whole_table() {
  auto table = build_command_table();
  auto desktop = std::make_shared<shell::HeadlessDesktop>(std::make_shared<NullEventSink>());
  shell::register_shell_commands(*table, desktop);
  shell::register_device_store_commands(*table, std::make_shared<shell::ShellServices>(desktop));
  return table;
}

// The interface's source files, tests left out: each command of the table is named in one of them.
std::vector<std::string> interface_sources() {
  std::vector<std::string> texts;
  const fs::path ui = KALVENOR_UI_DIR;
  for (auto it = fs::recursive_directory_iterator(ui); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && it->path().filename() == "node_modules") {
      it.disable_recursion_pending();
      continue;
    }
    const std::string name = it->path().filename().string();
    const bool source = name.ends_with(".ts") || name.ends_with(".tsx");
    if (!it->is_regular_file() || !source || name.find(".test.") != std::string::npos ||
        name.find(".testing.") != std::string::npos) {
      continue;
    }
    std::ifstream in(it->path());
    texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return texts;
}

// Every command name the interface calls through `invoke` or a command-call parameter, as a literal first argument.
// The shell's own services (file system, dialogs, windows) are called by one-word names and are not in the table.
std::set<std::string> invoked_names(const std::vector<std::string>& sources) {
  static const std::regex call(R"(\b(?:invoke|call)\s*(?:<[^()]*>)?\(\s*['"`]([a-z]+_[a-z0-9_]+)['"`])");
  std::set<std::string> names;
  for (const auto& text : sources) {
    for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it) {
      names.insert((*it)[1].str());
    }
  }
  return names;
}

bool named_in(const std::vector<std::string>& sources, const std::string& command) {
  return std::ranges::any_of(sources, [&](const std::string& text) {
    return std::ranges::any_of(std::string_view("'\"`"),
                               [&](char quote) { return text.find(quote + command + quote) != std::string::npos; });
  });
}

// The commands that the interface never names, each with the reason it is registered all the same.
struct Uncalled {
  std::string_view name;
  std::string_view reason;
};
constexpr std::string_view kMemoryStore =
    "the agent memory store's conversation, fact and summary commands; the workbench keeps its memories through "
    "the workbench_ commands";
constexpr std::string_view kAgentSteps =
    "run steps, approvals, the tool gateway and session grants as commands; the workbench runs them inside its "
    "graph and stores the run through the snapshot commands";
constexpr std::string_view kCapabilityRuns =
    "capability-run snapshots and leases, kept for a capability runner outside the workbench page";
constexpr std::string_view kInsideTheCore =
    "the offline sign-in of an enterprise child, which the core now keeps and checks itself; kept for callers "
    "outside the page";
constexpr std::string_view kNoScreen =
    "part of the command set for callers outside the page; no screen of this interface needs it";
const std::vector<Uncalled> kUncalled = {
    {"show_main_window", "shows the main window from another window; the tray calls the same function directly"},
    {"execute_batch_ssh",
     "one command on many addresses with one set of credentials; the batch deployment page "
     "runs the single-device commands one device at a time instead"},
    {"call_ai_api_command",
     "a single model call for callers outside the workbench, which calls its models through "
     "the HTTP relay"},
    {"mcp_call", "the workbench module dispatcher for callers outside the workbench page"},
    {"parse_document", "the text of one local document; uploads and vault syncs parse inside the core"},
    {"get_default_master_address", "this machine's master address for a console that has none configured"},
    {"workbench_seed_legacy_fact_candidates", "also runs by itself when memory.db is first upgraded"},
    {"memory_insert_conversation", kMemoryStore},
    {"memory_get_conversation_history", kMemoryStore},
    {"memory_upsert_fact", kMemoryStore},
    {"memory_get_all_facts", kMemoryStore},
    {"memory_get_fact", kMemoryStore},
    {"memory_delete_fact", kMemoryStore},
    {"memory_insert_session_summary", kMemoryStore},
    {"memory_get_session_summary", kMemoryStore},
    {"memory_get_conversation_count", kMemoryStore},
    {"agent_upsert_step", kAgentSteps},
    {"agent_create_approval", kAgentSteps},
    {"agent_execute_tool", kAgentSteps},
    {"agent_upsert_session_grant", kAgentSteps},
    {"agent_get_session_grant", kAgentSteps},
    {"workbench_capability_put_run_snapshot", kCapabilityRuns},
    {"workbench_capability_get_run_snapshot", kCapabilityRuns},
    {"workbench_capability_acquire_run_lease", kCapabilityRuns},
    {"commercial_hash_offline_password", kInsideTheCore},
    {"commercial_verify_offline_password", kInsideTheCore},
    {"delete_knowledge_folder_documents", kNoScreen},
    {"delete_document_vectors", kNoScreen},
    {"rebind_knowledge_documents", kNoScreen},
    {"get_knowledge_documents", kNoScreen},
    {"get_document_chunks", kNoScreen},
    {"cancel_task", kNoScreen},
    {"ipam_get_ip_range_detail", kNoScreen},
    {"ipam_delete_ip_range", kNoScreen},
    {"probe_devices_batch", kNoScreen},
};

// Every command the interface calls is in the table, and every command in the table is named by the interface
// or is listed above with its reason; a listed command that the interface has come to name fails too, so that
// the list cannot go stale.
TEST(CommandTable, EveryCommandHasACallerOrAReasonAndEveryCallIsRegistered) {
  auto table = whole_table();
  const auto sources = interface_sources();
  ASSERT_GT(sources.size(), 100u) << "the interface's sources were not found under " << KALVENOR_UI_DIR;

  const auto invoked = invoked_names(sources);
  ASSERT_TRUE(invoked.contains("commercial_login"));  // the pattern still finds calls
  for (const auto& name : invoked) EXPECT_NE(table->find(name), nullptr) << "the interface calls " << name;

  std::set<std::string_view> uncalled;
  for (const auto& [name, reason] : kUncalled) {
    EXPECT_TRUE(uncalled.insert(name).second) << name << " is listed twice";
    EXPECT_FALSE(reason.empty()) << name;
    EXPECT_NE(table->find(std::string(name)), nullptr) << name << " is listed but not registered";
    EXPECT_FALSE(named_in(sources, std::string(name))) << name << " is listed but the interface names it";
  }
  for (const CommandEntry* entry : table->entries()) {
    if (uncalled.contains(entry->name)) continue;
    EXPECT_TRUE(named_in(sources, entry->name)) << entry->name << " has no caller in the interface and no reason";
  }
}

// The commands that run off the dispatcher thread: the ones that wait on the network, a device, a peer or a slow
// hash. Every other command answers at once on the dispatcher thread.
TEST(CommandTable, TheAsynchronousCommandsAreExactlyTheseAndTheRestAreSynchronous) {
  const std::vector<std::string> asynchronous = {"show_main_window",
                                                 "send_smtp_notification",
                                                 "commercial_login",
                                                 "commercial_hash_offline_password",
                                                 "commercial_verify_offline_password",
                                                 "commercial_generate_recovery_codes",
                                                 "commercial_reset_password_with_recovery_code",
                                                 "commercial_init_admin",
                                                 "commercial_upsert_user",
                                                 "execute_batch_ssh",
                                                 "execute_single_ssh",
                                                 "execute_single_telnet",
                                                 "upload_file_via_ssh",
                                                 "collect_snmp_device",
                                                 "collect_snmp_topology_interfaces",
                                                 "connect_ssh_session",
                                                 "send_ssh_session_input",
                                                 "disconnect_ssh_session",
                                                 "connect_telnet_session",
                                                 "send_telnet_session_input",
                                                 "disconnect_telnet_session",
                                                 "proxy_http_request",
                                                 "call_ai_api_command",
                                                 "mcp_call",
                                                 "upload_document",
                                                 "query_knowledge_base",
                                                 "sync_obsidian_vault",
                                                 "parse_document",
                                                 "probe_device_status",
                                                 "probe_devices_batch",
                                                 "start_device_monitor",
                                                 "start_simple_monitor",
                                                 "start_smart_monitor",
                                                 "start_websocket_monitor",
                                                 "ipam_scan_prefix",
                                                 "ipam_ping_address",
                                                 "ipam_scan_ip_ports",
                                                 "ipam_sync_sources",
                                                 "ipam_writeback_preview",
                                                 "ipam_writeback_execute",
                                                 "sync_netbox",
                                                 "get_netbox_config",
                                                 "get_default_master_address",
                                                 "enterprise_control_start",
                                                 "enterprise_control_stop",
                                                 "enterprise_child_register",
                                                 "enterprise_child_login",
                                                 "enterprise_child_pull",
                                                 "enterprise_child_standing",
                                                 "enterprise_child_request_approval",
                                                 "enterprise_offline_login"};
  const std::set<std::string> expected(asynchronous.begin(), asynchronous.end());
  ASSERT_EQ(expected.size(), asynchronous.size()) << "a command is listed twice";
  auto table = whole_table();
  std::set<std::string> actual;
  for (const CommandEntry* entry : table->entries()) {
    if (entry->mode == CommandMode::Async) actual.insert(entry->name);
  }
  EXPECT_EQ(actual, expected);
}

// Signed out, only what the sign-in screen needs runs (first run, sign-in, the recovery-code reset, the offline
// password check, the enterprise child's binding and sign-ins). Every other command, above all every one that
// deletes, resets or rebinds stored data, starts a probe or a monitor feed or tells the enterprise status, answers
// "请先登录后再操作。" before it reads its arguments; signed in, the same commands run under the permission rules
// they had.
TEST(CommandTable, SignedOutOnlyTheSignInScreensCommandsRun) {
  test::TempDir dir;
  paths::set_data_dir_override(dir.path());
  commercial::clear_current_session();
  Dispatcher dispatcher(build_command_table(), nullptr, nullptr);
  const Error refused = test::signed_out();
  const std::set<std::string> open = {"commercial_setup_required",
                                      "commercial_init_admin",
                                      "commercial_login",
                                      "commercial_logout",
                                      "commercial_current_session",
                                      "commercial_set_cached_session",
                                      "commercial_hash_offline_password",
                                      "commercial_verify_offline_password",
                                      "commercial_reset_password_with_recovery_code",
                                      "enterprise_child_register",
                                      "enterprise_child_login",
                                      "enterprise_offline_login"};
  std::size_t gated = 0;
  for (const CommandEntry* entry : dispatcher.table().entries()) {
    if (open.contains(entry->name)) continue;
    EXPECT_EQ(dispatcher.call(entry->name, {{"bogus", 1}}), Answer(std::unexpected(refused))) << entry->name;
    ++gated;
  }
  for (const auto& name : open) EXPECT_NE(dispatcher.table().find(name), nullptr) << name;
  EXPECT_EQ(gated, dispatcher.table().size() - open.size());
  EXPECT_EQ(dispatcher.call("commercial_setup_required"), Answer(true));
  EXPECT_EQ(
      dispatcher.call("enterprise_child_register", {{"masterAddress", ""}, {"nodeName", "n"}, {"pairingCode", ""}}),
      Answer(std::unexpected(make_error(error_kind("enterprise.addressAndCodeNeeded"), {}))));

  // Removals a stranger could run signed out: refused, the data kept.
  commercial::set_current_session(commercial::build_session("user-a", "ada", "ada", commercial::kAdminRoleId, "admin",
                                                            commercial::all_permissions()));
  ASSERT_TRUE(dispatcher.call("memory_upsert_fact",
                              {{"factKey", "core"}, {"factValue", "10.0.0.1"}, {"source", "t"}, {"confidence", 1.0}}));
  const std::vector<std::pair<std::string, json>> removals = {
      {"memory_delete_fact", {{"factKey", "core"}}},
      {"workbench_delete_graph_thread", {{"threadId", "t-1"}}},
      {"delete_document_vectors", {{"documentId", "doc-1"}}},
      {"delete_knowledge_folder_documents", {{"folderId", "f-1"}}},
      {"rebind_knowledge_documents", {{"folderId", "f-2"}, {"documentIds", {"doc-1"}}}},
      {"reset_legacy_knowledge_base", json::object()},
  };
  commercial::clear_current_session();
  for (const auto& [name, args] : removals)
    EXPECT_EQ(dispatcher.call(name, args), Answer(std::unexpected(refused))) << name;
  commercial::set_current_session(commercial::build_session("user-a", "ada", "ada", commercial::kAdminRoleId, "admin",
                                                            commercial::all_permissions()));
  EXPECT_NE(dispatcher.call("memory_get_fact", {{"factKey", "core"}}), Answer(json(nullptr)));
  // Signed in they run: each removes what it names, or says that nothing of that id is stored.
  for (const auto& [name, args] : removals) {
    auto answer = dispatcher.call(name, args);
    EXPECT_TRUE(answer || answer.error().message.ends_with("不存在")) << name << ": " << answer.error().message;
  }
  EXPECT_EQ(dispatcher.call("memory_get_fact", {{"factKey", "core"}}), Answer(json(nullptr)));
  commercial::clear_current_session();
  paths::set_data_dir_override(std::nullopt);
}

// A viewer reads: every command that changes or deletes data, binds a folder or starts work needs its write
// permission, with the permission check's refusal and audit entry, before its arguments are read, and nothing
// changes. Signed out the sign-in refusal comes first; the operator and the administrator pass (their calls below
// carry arguments the command then refuses, so that they change nothing either).
TEST(CommandTable, AViewerChangesNothingAndEachWriteNeedsItsPermission) {
  test::TempDir dir;
  paths::set_data_dir_override(dir.path());
  commercial::clear_current_session();
  // The vault is a folder the operator picked, apart from the data directory.
  test::TempDir notes;
  auto state = std::make_shared<SharedState>();
  auto picked = std::make_shared<PickedPaths>();
  picked->allow_directory(notes.path());
  state->manage(picked);
  Dispatcher dispatcher(build_command_table(), nullptr, state);
  const auto call_ok = [&](const std::string& name, const json& args) {
    auto answer = dispatcher.call(name, args);
    EXPECT_TRUE(answer) << name << ": " << answer.error().message;
    return answer ? *answer : json();
  };
  // Real users in the real roles, as the store seeds them; each signs in once and its session is put back later.
  std::map<std::string, commercial::AuthSession> sessions;
  const auto log_in = [&](const std::string& username) {
    call_ok("commercial_login", {{"username", username}, {"password", "Kalvenor#2026"}});
    sessions[username] = commercial::current_session().value();
  };
  const auto sign_in = [&](const std::string& username) { commercial::set_current_session(sessions.at(username)); };
  call_ok("commercial_init_admin", {{"username", "admin"}, {"password", "Kalvenor#2026"}});
  log_in("admin");
  for (const auto& [user, role] :
       {std::pair{"victor", commercial::kViewerRoleId}, {"otto", commercial::kOperatorRoleId}}) {
    call_ok("commercial_upsert_user",
            {{"request", {{"username", user}, {"roleId", role}, {"enabled", true}, {"password", "Kalvenor#2026"}}}});
  }
  log_in("victor");
  log_in("otto");
  sign_in("admin");
  const fs::path vault = notes.path() / "vault";
  fs::create_directories(vault);
  call_ok("set_obsidian_vault_config", {{"request", {{"vaultRoot", vault.string()}}}});
  call_ok("memory_upsert_fact", {{"factKey", "core"}, {"factValue", "10.0.0.1"}, {"source", "t"}, {"confidence", 1.0}});
  const auto stored = [&] {
    return json{call_ok("memory_get_all_facts", json::object()), call_ok("get_obsidian_vault_config", json::object()),
                call_ok("workbench_list_threads", json::object()), fs::exists(vault / "Kalvenor Outputs")};
  };
  const json before = stored();

  struct Case {
    std::string name;
    std::string permission;
    json args;  // what the viewer sends: where it matters, arguments that would change something
  };
  const json bogus = {{"bogus", 1}};
  const std::vector<Case> cases = {
      {"set_obsidian_vault_config", "knowledge.write", {{"request", {{"vaultRoot", "/"}}}}},
      {"sync_obsidian_vault", "knowledge.write", bogus},
      {"upload_document", "knowledge.write", bogus},
      {"cancel_task", "knowledge.write", {{"taskId", "t-1"}}},
      {"delete_document_vectors", "knowledge.write", {{"documentId", "doc-1"}}},
      {"delete_knowledge_folder_documents", "knowledge.write", {{"folderId", "f-1"}}},
      {"rebind_knowledge_documents", "knowledge.write", {{"folderId", "f-2"}, {"documentIds", {"doc-1"}}}},
      {"reset_legacy_knowledge_base", "knowledge.write", json::object()},
      {"export_markdown_to_obsidian",
       "knowledge.write",
       {{"request", {{"title", "t"}, {"body", "b"}, {"exportType", "qa-note"}, {"createOutputDirIfMissing", true}}}}},
      {"memory_insert_conversation", "ai.inspect", bogus},
      {"memory_upsert_fact",
       "ai.inspect",
       {{"factKey", "core"}, {"factValue", "x"}, {"source", "t"}, {"confidence", 1.0}}},
      {"memory_delete_fact", "ai.inspect", {{"factKey", "core"}}},
      {"memory_insert_session_summary", "ai.inspect", bogus},
      {"workbench_seed_legacy_fact_candidates", "ai.inspect", json::object()},
      {"agent_create_run", "ai.inspect", bogus},
      {"agent_update_run", "ai.inspect", bogus},
      {"agent_cancel_run", "ai.inspect", {{"runId", "r-1"}}},
      {"agent_upsert_step", "ai.inspect", bogus},
      {"agent_insert_artifact", "ai.inspect", bogus},
      {"agent_create_approval", "ai.inspect", bogus},
      {"agent_resume_approval", "ai.inspect", bogus},
      {"agent_upsert_session_grant", "ai.inspect", bogus},
      {"agent_execute_tool", "ai.inspect", bogus},
      {"workbench_save_snapshot", "ai.inspect", bogus},
      {"workbench_upsert_memory", "ai.inspect", bogus},
      {"workbench_upsert_thread", "ai.inspect", bogus},
      {"workbench_append_thread_text", "ai.inspect", bogus},
      {"workbench_put_graph_checkpoint", "ai.inspect", bogus},
      {"workbench_put_graph_writes", "ai.inspect", bogus},
      {"workbench_delete_graph_thread", "ai.inspect", {{"threadId", "t-1"}}},
      {"workbench_upsert_context_memory", "ai.inspect", bogus},
      {"workbench_append_memory_usage_audit", "ai.inspect", bogus},
      {"workbench_capability_put_run_snapshot", "ai.inspect", bogus},
      {"workbench_capability_acquire_run_lease", "ai.inspect", bogus},
      {"mcp_call", "ai.inspect", bogus},
  };
  // Those that check their write permission themselves, after reading their arguments: the same answer.
  const std::vector<Case> self_checked = {
      {"ipam_delete_prefix", "ipam.write", {{"id", "p-1"}}},
      {"enterprise_control_start", "settings.manage", json::object()},
      {"commercial_delete_user", "user.manage", {{"id", "user-x"}}},
  };
  const auto denials = [&] {
    sign_in("admin");
    return call_ok("commercial_list_audit_logs", {{"actionFilter", "auth.permission_denied"}});
  };
  const std::size_t denied_before = denials().size();

  std::vector<Case> all = cases;
  all.insert(all.end(), self_checked.begin(), self_checked.end());
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    commercial::clear_current_session();
    EXPECT_EQ(dispatcher.call(c.name, c.args), Answer(std::unexpected(test::signed_out())));
    sign_in("victor");
    EXPECT_EQ(dispatcher.call(c.name, c.args), Answer(std::unexpected(test::lacks_permission(c.permission))));
  }
  sign_in("admin");
  EXPECT_EQ(stored(), before);
  const json logged = denials();
  ASSERT_EQ(logged.size(), denied_before + all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const json& entry = logged[all.size() - 1 - i];  // newest first
    EXPECT_EQ(entry["actor"], "victor");
    EXPECT_EQ(entry["target"], "auth");
    EXPECT_EQ(parse_json(entry["detail_json"].get<std::string>()).value(), json({{"permission", all[i].permission}}))
        << all[i].name;
  }

  // The operator's and the administrator's roles hold both permissions: the gate lets them through to the
  // command, which here refuses the arguments.
  for (const auto& user : {"otto", "admin"}) {
    sign_in(user);
    for (const auto& c : cases) {
      auto answer = dispatcher.call(c.name, bogus);
      if (!answer) {
        EXPECT_EQ(answer.error().message.find("当前用户缺少权限"), std::string::npos) << user << " " << c.name;
      }
    }
  }
  commercial::clear_current_session();
  paths::set_data_dir_override(std::nullopt);
}

// Every command of the table, the desktop's own included, names one way in. Walked as a signed-in user with no
// permission and as a viewer: each command that asks a permission refuses the caller without it before reading
// anything, and the only ones a viewer passes are those of its read permissions. Those that decide inside (the
// probes and monitors by reach, the device list by its change, the page's audit entries, the enterprise approval)
// have their own tables in their modules' suites.
TEST(CommandTable, EachCommandNamesOneWayInAndRefusesACallerWithoutItsPermission) {
  test::TempDir dir;
  paths::set_data_dir_override(dir.path());
  auto table = whole_table();
  Dispatcher dispatcher(table, nullptr, nullptr);
  const std::vector<std::string> viewer = {"device.read", "ipam.read", "knowledge.read", "audit.read"};
  struct Caller {
    std::string name;
    std::vector<std::string> permissions;
  };
  std::size_t asked = 0;
  for (const auto& caller : {Caller{"nobody", {}}, Caller{"viewer", viewer}}) {
    commercial::set_current_session(
        commercial::build_session("user-" + caller.name, caller.name, caller.name, "role-x", "x", caller.permissions));
    for (const CommandEntry* entry : table->entries()) {
      SCOPED_TRACE(caller.name + " " + entry->name);
      const auto admission = command_admission(entry->name);
      ASSERT_TRUE(admission.has_value());
      if (admission->way != CommandAdmission::Permission) continue;
      const std::string permission(admission->permission);
      if (std::ranges::find(caller.permissions, permission) != caller.permissions.end()) {
        EXPECT_TRUE(permission.ends_with(".read")) << "a viewer passes a permission that is no read";
        continue;
      }
      if (entry->admission && *entry->admission) {
        // Device work asks once the arguments are read: its admission refuses the caller.
        EXPECT_EQ((*entry->admission)(), Result<void>(std::unexpected(test::lacks_permission(permission))));
      } else {
        EXPECT_EQ(dispatcher.call(entry->name, {{"bogus", 1}}),
                  Answer(std::unexpected(test::lacks_permission(permission))));
      }
      ++asked;
    }
  }
  EXPECT_GT(asked, table->size() / 2);
  // The terminals' closing commands are among them: a viewer cannot end an operator's terminal.
  for (const auto& [name, permission] :
       {std::pair{"disconnect_ssh_session", "ssh.execute"}, {"disconnect_telnet_session", "telnet.execute"}}) {
    const auto admission = command_admission(name);
    ASSERT_TRUE(admission.has_value());
    EXPECT_EQ(admission->permission, permission) << name;
  }
  commercial::clear_current_session();
  paths::set_data_dir_override(std::nullopt);
}

// Signed out, on an installation that has its administrator, every command open to the sign-in screen is called with
// hostile values in every argument (huge, deep, of every wrong type, with NUL and broken UTF-8 bytes): each answers,
// and none signs anyone in or changes the account.
TEST(CommandTable, HostileArgumentsSignedOutSignNobodyIn) {
  test::TempDir dir;
  paths::set_data_dir_override(dir.path());
  commercial::clear_current_session();
  auto table = whole_table();
  Dispatcher dispatcher(table, nullptr, nullptr);
  ASSERT_TRUE(dispatcher.call("commercial_init_admin", {{"username", "admin"}, {"password", "Kalvenor#2026"}}));
  commercial::clear_current_session();
  json deep = json::array();
  for (int i = 0; i < 2000; ++i) deep = json::array({std::move(deep)});
  const std::vector<std::pair<std::string, json>> values = {
      {"a mebibyte of text", std::string(1 << 20, 'A')},
      {"NUL and broken UTF-8", std::string("admin\0\xff\xfe\xc0\x80", 9)},
      {"the administrator's name with a NUL", std::string("admin\0Kalvenor#2026", 19)},
      {"a huge number", 1e308},
      {"a negative number", -1},
      {"the largest integer", std::numeric_limits<std::uint64_t>::max()},
      {"null", nullptr},
      {"true", true},
      {"an empty object", json::object()},
      {"an object of the right names", {{"username", "admin"}, {"password", "Kalvenor#2026"}}},
      {"arrays 2,000 deep", deep},
      {"a session shaped object",
       {{"user_id", "user-x"},
        {"username", "admin"},
        {"role_id", commercial::kAdminRoleId},
        {"permissions", commercial::all_permissions()},
        {"session_id", "s"},
        {"expires_at", 4102444800}}},
  };
  std::size_t calls = 0;
  for (const CommandEntry* entry : table->entries()) {
    const auto admission = command_admission(entry->name);
    ASSERT_TRUE(admission.has_value()) << entry->name;
    if (admission->way != CommandAdmission::Open) continue;
    for (const auto& [what, value] : values) {
      SCOPED_TRACE(entry->name + " given " + what);
      json args = json::object();
      for (const auto& key : entry->keys) args[key] = value;
      (void)dispatcher.call(entry->name, args);
      ++calls;
      EXPECT_FALSE(commercial::current_session().has_value());
      commercial::clear_current_session();
    }
  }
  EXPECT_GT(calls, 100u);
  // Nothing of the account changed: with the guesses those calls counted forgotten (the throttle has its own
  // suite), the right password signs in.
  commercial::reset_guess_counts();
  auto signed_in = dispatcher.call("commercial_login", {{"username", "admin"}, {"password", "Kalvenor#2026"}});
  EXPECT_TRUE(signed_in) << signed_in.error().message;
  commercial::clear_current_session();
  paths::set_data_dir_override(std::nullopt);
}

// Secrets an administrator stores or is handed through commands (the IPAM sources' tokens and password, secrets in
// a source address, recovery codes, a device token, a password hash, a wrong password typed at sign-in) reach no
// viewer: every command a viewer may call, with no arguments and with the arguments of the readers that take none,
// answers without any of them, values and failure texts alike.
TEST(CommandTable, AViewerFindsNoStoredSecretInAnyAnswer) {
  test::TempDir dir;
  paths::set_data_dir_override(dir.path());
  commercial::clear_current_session();
  auto table = whole_table();
  Dispatcher dispatcher(table, nullptr, nullptr);
  const auto call_ok = [&](const std::string& name, const json& args) {
    auto answer = dispatcher.call(name, args);
    EXPECT_TRUE(answer) << name << ": " << answer.error().message;
    return answer ? *answer : json();
  };
  // Sealed as the page seals them: "Salted__", a salt, whole blocks.
  const auto sealed = [](std::string_view marker) {
    std::string bytes = fmt::format("Salted__12345678{}", marker);
    bytes.resize((bytes.size() + 15) / 16 * 16, '.');
    return encoding::base64_encode(bytes);
  };
  const std::string netbox_token = sealed("NETBOX-TOKEN"), phpipam_token = sealed("PHPIPAM-TOKEN"),
                    phpipam_password = sealed("PHPIPAM-PASS");
  std::vector<std::string> secrets = {"URL-PASS-SECRET", "URL-TOKEN-SECRET",  netbox_token, phpipam_token,
                                      phpipam_password,  "WRONG-PASS-SECRET", "$argon2"};
  call_ok("commercial_init_admin", {{"username", "admin"}, {"password", "Kalvenor#2026"}});
  EXPECT_FALSE(dispatcher.call("commercial_login", {{"username", "admin"}, {"password", "WRONG-PASS-SECRET"}}));
  const json admin = call_ok("commercial_login", {{"username", "admin"}, {"password", "Kalvenor#2026"}});
  const auto admin_session = commercial::current_session().value();
  call_ok("commercial_upsert_user", {{"request",
                                      {{"username", "victor"},
                                       {"roleId", commercial::kViewerRoleId},
                                       {"enabled", true},
                                       {"password", "Kalvenor#2026"}}}});
  call_ok("ipam_save_source_config",
          {{"config",
            {{"netbox",
              {{"url", "https://ops:URL-PASS-SECRET@netbox.kalvenor.test/?token=URL-TOKEN-SECRET"},
               {"token", netbox_token},
               {"enabled", false}}},
             {"phpipam",
              {{"url", "https://ipam.kalvenor.test/"},
               {"app_id", "app"},
               {"token", phpipam_token},
               {"username", sealed("IPAM-USER")},
               {"password", phpipam_password},
               {"enabled", false}}}}}});
  const json codes = call_ok("commercial_generate_recovery_codes",
                             {{"userId", admin_session.user_id}, {"currentPassword", "Kalvenor#2026"}});
  for (const auto& code : codes.is_object() ? codes.value("codes", json::array()) : codes) {
    if (code.is_string()) secrets.push_back(code.get<std::string>());
  }
  EXPECT_GT(secrets.size(), 7u) << codes.dump();
  secrets.push_back(call_ok("commercial_issue_device_token", json::object()).get<std::string>());

  call_ok("commercial_login", {{"username", "victor"}, {"password", "Kalvenor#2026"}});
  const auto viewer = commercial::current_session().value();
  const auto leaked = [&](const Answer& answer) {
    const std::string text = answer ? answer->dump() : answer.error().message;
    for (const auto& secret : secrets) {
      if (text.find(secret) != std::string::npos) return secret;
    }
    return std::string();
  };
  std::size_t answered = 0;
  for (const CommandEntry* entry : table->entries()) {
    const auto admission = command_admission(entry->name);
    ASSERT_TRUE(admission.has_value()) << entry->name;
    const bool for_viewer = admission->way != CommandAdmission::Permission ||
                            std::ranges::find(viewer.permissions, admission->permission) != viewer.permissions.end();
    // Signing out or in again would end the viewer's session, which the walk keeps.
    if (!for_viewer || entry->name == "commercial_logout" || entry->name == "commercial_login" ||
        entry->name == "commercial_init_admin" || entry->name == "show_main_window") {
      continue;
    }
    SCOPED_TRACE(entry->name);
    commercial::set_current_session(viewer);
    const Answer answer = dispatcher.call(entry->name, json::object());
    if (answer) ++answered;
    EXPECT_EQ(leaked(answer), "");
  }
  EXPECT_GT(answered, 10u);
  // The readers among them that name what they read.
  commercial::set_current_session(viewer);
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"commercial_list_audit_logs", {{"actionFilter", nullptr}}},
           {"commercial_list_audit_logs", {{"actionFilter", "auth.login_failed"}}},
           {"ipam_get_source_config", json::object()},
           {"commercial_get_recovery_code_status", {{"userId", admin_session.user_id}}},
           {"commercial_current_session", json::object()}}) {
    SCOPED_TRACE(name + " " + args.dump());
    EXPECT_EQ(leaked(dispatcher.call(name, args)), "");
  }
  // The administrator is shown them (the check above looks where they are).
  commercial::set_current_session(admin_session);
  EXPECT_NE(call_ok("ipam_get_source_config", json::object()).dump().find(netbox_token), std::string::npos);
  commercial::clear_current_session();
  paths::set_data_dir_override(std::nullopt);
}

// Every failure a page can meet carries a kind of the core's catalogue, which the interface shows in either language
// (the interface's own suite holds every kind of the catalogue to a text in both). Walked over the whole table: an
// argument that cannot be read, in every command that takes arguments; then the failures behind valid arguments a
// person meets most: a record that is not there, a value out of range, a setting not yet made.
// A record argument's field the reader refuses is said by its kind, the argument and the field's path, never by the
// value sent (a password typed as a number, a secret where a port goes): not in the answer, not in the log.
TEST(CommandTable, ARefusedRecordFieldIsSaidByKindAndNeverShowsTheValue) {
  test::TempDir dir;
  paths::set_data_dir_override(dir.path());
  commercial::set_current_session(commercial::build_session("user-a", "ada", "ada", commercial::kAdminRoleId, "admin",
                                                            commercial::all_permissions()));
  Dispatcher dispatcher(whole_table(), nullptr, nullptr);
  const json ssh = {{"ip", "127.0.0.1"}, {"username", "u"}, {"command", "x"}};
  const auto with = [](json record, const char* key, json value) {
    record[key] = std::move(value);
    return record;
  };
  struct Case {
    std::string command;
    json args;
    std::string value;  // as the reader would quote it
    Error expected;
  };
  const std::vector<Case> cases = {
      {"commercial_upsert_user",
       {{"request", {{"username", "u"}, {"roleId", "r"}, {"enabled", true}, {"password", 918273645}}}},
       "918273645",
       test::wrong_member("request", "commercial_upsert_user", "password", "字符串", "数字")},
      {"execute_single_ssh",
       {{"config", with(ssh, "port", "hunter2")}},
       "hunter2",
       test::wrong_member("config", "execute_single_ssh", "port", "数字", "字符串")},
      {"execute_single_ssh",
       {{"config", with(ssh, "execution_mode", "hunter3")}},
       "hunter3",
       test::member_not_one_of("config", "execute_single_ssh", "execution_mode", "auto、shell、exec")},
      {"execute_single_telnet",
       {{"config", with(ssh, "port", 7654321)}},
       "7654321",
       test::unreadable_argument("config", "execute_single_telnet", "port")},
      {"proxy_http_request",
       {{"request", {{"url", 56473829}, {"method", "GET"}}}},
       "56473829",
       test::wrong_member("request", "proxy_http_request", "url", "字符串", "数字")},
      {"start_smart_monitor",
       {{"devices", {{{"ip", "127.0.0.1"}, {"is_enabled", "hunter4"}}}}},
       "hunter4",
       test::wrong_member("devices", "start_smart_monitor", "is_enabled", "布尔值", "字符串")},
      {"ipam_upsert_vlan",
       {{"input", {{"vlan_id", "hunter5"}, {"name", "x"}}}},
       "hunter5",
       test::wrong_member("input", "ipam_upsert_vlan", "vlan_id", "数字", "字符串")},
      {"send_smtp_notification",
       {{"request", {{"host", "h"}, {"port", 25}, {"username", "u"}, {"password", 55667788}}}},
       "55667788",
       test::wrong_member("request", "send_smtp_notification", "password", "字符串", "数字")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    Answer answer = json(nullptr);
    std::string log;
    {
      test::CapturedOutput output;
      answer = dispatcher.call(c.command, c.args);
      log = output.text_so_far();
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.expected);
    EXPECT_EQ(error_envelope(answer.error()).dump().find(c.value), std::string::npos);
    // The reader's words, without the value, are in the log for whoever looks into it.
    EXPECT_NE(log.find(c.command + ": argument " + c.expected.params[1].second), std::string::npos) << log;
    EXPECT_EQ(log.find(c.value), std::string::npos) << log;
  }
}

// What is no regular file where a command reads a file the operator named (a document to parse, a backup to
// restore, a file to upload) is refused as no regular file, naming the path as the operator gave it: a folder is no
// empty file, a pipe is not waited on, a link to a folder is what it leads to.
TEST(CommandTable, WhatIsNoRegularFileNamedAsAFileIsRefusedAsSuch) {
  test::TempDir dir;
  paths::set_data_dir_override(dir.path());
  commercial::set_current_session(commercial::build_session("user-a", "ada", "ada", commercial::kAdminRoleId, "admin",
                                                            commercial::all_permissions()));
  test::TempDir picked_dir;
  auto state = std::make_shared<SharedState>();
  auto picked = std::make_shared<PickedPaths>();
  picked->allow_directory(picked_dir.path());
  state->manage(picked);
  Dispatcher dispatcher(build_command_table(), nullptr, state);
  struct Entry {
    std::string kind;
    std::function<void(const std::filesystem::path&)> make;
  };
  const std::vector<Entry> entries = {
      {"folder", [](const std::filesystem::path& at) { std::filesystem::create_directory(at); }},
      {"pipe", [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"link to a folder",
       [&](const std::filesystem::path& at) {
         const auto target = picked_dir.path() / (at.filename().string() + ".target");
         std::filesystem::create_directory(target);
         std::filesystem::create_directory_symlink(target, at);
       }},
  };
  const auto request_for = [](const std::string& command, const std::string& path) -> json {
    if (command == "parse_document") return {{"filePath", path}};
    if (command == "commercial_import_backup") {
      return {{"request",
               {{"inputPath", path},
                {"password", "long enough"},
                {"sections", json::array({"devices"})},
                {"strategy", "merge"}}}};
    }
    return {{"request",
             {{"sshConfig", {{"ip", "127.0.0.1"}, {"port", 9}, {"username", "u"}, {"password", "p"}}},
              {"localPath", path},
              {"remotePath", "/tmp/image.bin"}}},
            {"deviceId", nullptr}};
  };
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"parse_document", "notes.md"},
      {"commercial_import_backup", "settings.kvbackup"},
      {"upload_file_via_ssh", "image.bin"},
  };
  int made = 0;
  for (const auto& entry : entries) {
    for (const auto& [command, name] : commands) {
      SCOPED_TRACE(command + " on a " + entry.kind);
      const auto path = picked_dir.path() / std::to_string(++made) / name;
      std::filesystem::create_directory(path.parent_path());
      entry.make(path);
      std::promise<Answer> answered;
      dispatcher.dispatch(command, CommandArgs{request_for(command, path.string()), false}, "main",
                          [&answered](Answer answer) { answered.set_value(std::move(answer)); });
      auto answer = answered.get_future();
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      const Answer got = answer.get();
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), make_error(error_kind("file.notRegular"), {{"act", "读取文件"}, {"path", path.string()}}))
          << got.error();
    }
  }
  commercial::clear_current_session();
  paths::set_data_dir_override(std::nullopt);
}

TEST(CommandTable, EveryFailureAPageShowsHasAKindOfTheCatalogue) {
  test::TempDir dir;
  paths::set_data_dir_override(dir.path());
  commercial::set_current_session(commercial::build_session("user-a", "ada", "ada", commercial::kAdminRoleId, "admin",
                                                            commercial::all_permissions()));
  auto table = whole_table();
  Dispatcher dispatcher(table, nullptr, nullptr);

  // A payload that carries no keys reaches every command's first argument, whether the argument may be left out or
  // not, and changes nothing.
  std::size_t walked = 0;
  for (const CommandEntry* entry : table->entries()) {
    if (entry->keys.empty()) continue;
    std::promise<Answer> answered;
    dispatcher.dispatch(entry->name, CommandArgs{json(), true}, "main",
                        [&answered](Answer answer) { answered.set_value(std::move(answer)); });
    const Answer answer = answered.get_future().get();
    ASSERT_FALSE(answer) << entry->name;
    EXPECT_EQ(answer.error(),
              ::kalvenor::test::argument_error(error_kind("argument.notJson"), entry->keys.front(), entry->name))
        << entry->name << ": " << answer.error();
    ++walked;
  }
  EXPECT_GT(walked, table->size() / 2);

  struct Case {
    std::string command;
    json args;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"query_task_status", {{"taskId", "never-created"}}, "kb.taskMissing"},
      {"export_markdown_to_obsidian",
       {{"request", {{"title", "t"}, {"body", "b"}, {"exportType", "answer"}}}},
       "kb.noVault"},
      {"set_obsidian_vault_config",
       {{"request", {{"vaultRoot", (dir.path() / "nowhere").string()}}}},
       "kb.notVaultFolder"},
      {"query_knowledge_base", {{"queryText", "x"}, {"queryEmbedding", {1e39, 0}}}, "kb.badQueryVector"},
      {"call_ai_api_command",
       {{"provider", "gemini"}, {"model", "m"}, {"apiKey", ""}, {"baseUrl", nullptr}, {"prompt", "p"}},
       "ai.unknownProvider"},
      {"call_ai_api_command",
       {{"provider", "custom"}, {"model", "m"}, {"apiKey", ""}, {"baseUrl", " "}, {"prompt", "p"}},
       "ai.baseUrlEmpty"},
      {"agent_execute_tool",
       {{"payload",
         {{"runId", "r"},
          {"taskId", "t"},
          {"title", "t"},
          {"description", "d"},
          {"mode", "sudo"},
          {"riskLevel", "low"},
          {"actionType", "a"}}}},
       "memory.unsupportedMode"},
      {"workbench_capability_acquire_run_lease",
       {{"payload", {{"runId", "never-stored"}, {"ownerId", "o"}, {"ttlMs", 1000}}}},
       "memory.snapshotStale"},
      // The shell's own commands, the relay, the document reader and the workbench dispatcher.
      {"parse_document", {{"filePath", "notes/today.md"}}, "file.notAbsolute"},
      {"parse_document", {{"filePath", std::string("/tmp/a\0b.md", 11)}}, "file.hasNul"},
      // An argument refused by the reader: by its member's path, or as an item of a list.
      {"proxy_http_request", {{"request", {{"url", 5}, {"method", "GET"}}}}, "argument.memberWrongType"},
      {"execute_single_ssh",
       {{"config", {{"ip", "127.0.0.1"}, {"username", "u"}, {"command", "x"}, {"execution_mode", "x"}}}},
       "argument.memberNotOneOf"},
      {"execute_single_telnet",
       {{"config", {{"ip", "127.0.0.1"}, {"username", "u"}, {"command", "x"}, {"port", 7654321}}}},
       "argument.memberUnreadable"},
      {"probe_device_status",
       {{"ip", "127.0.0.1"}, {"ports", {22, "x"}}, {"timeoutSecs", 1}},
       "argument.itemWrongType"},
      {"proxy_http_request", {{"request", {{"url", "http://127.0.0.1:9/"}, {"method", "TRACE"}}}}, "proxy.badMethod"},
      {"proxy_http_request",
       {{"request", {{"url", "http://127.0.0.1:9/"}, {"method", "GET"}, {"timeout_ms", 1000}}}},
       "proxy.sendFailed"},
      {"mcp_call",
       {{"moduleId", "chat"},
        {"request",
         {{"intent", "chat"},
          {"query", "q"},
          {"context", {{"sessionId", "s"}, {"conversationHistory", json::array()}}}}}},
       "mcp.noAiConfig"},
      {"mcp_call",
       {{"moduleId", "chat"},
        {"request",
         {{"intent", "chat"},
          {"query", "q"},
          {"context", {{"sessionId", "s"}, {"conversationHistory", json::array()}}},
          {"params", {{"aiConfig", {{"provider", "custom"}}}}}}}},
       "mcp.aiConfigUnreadable"},
      {"device_store_patch", {{"operations", json::array()}, {"permission", "device.write"}}, "appNotReady"},
      {"no_such_command", json::object(), "commandUnknown"},
      {"commercial_delete_role", {{"id", commercial::kAdminRoleId}}, "builtinRoleKept"},
      {"commercial_upsert_role",
       {{"request", {{"id", commercial::kAdminRoleId}, {"name", "admin"}, {"permissions", json::array()}}}},
       "adminRoleFixed"},
      {"commercial_upsert_user",
       {{"request", {{"username", "nova"}, {"roleId", commercial::kViewerRoleId}, {"enabled", true}}}},
       "newUserPasswordNeeded"},
      {"commercial_upsert_user",
       {{"request", {{"id", "user-a"}, {"username", "ada"}, {"roleId", commercial::kAdminRoleId}, {"enabled", false}}}},
       "cannotDisableSelf"},
      {"commercial_record_audit",
       {{"action", "device.never_heard_of"}, {"target", "devices"}, {"detail", json::object()}},
       "auditActionUnsupported"},
      {"enterprise_control_publish_sync_snapshot", {{"snapshot", json::array()}}, "enterprise.snapshotNotObject"},
      {"enterprise_child_register",
       {{"masterAddress", " "}, {"nodeName", "n"}, {"pairingCode", "c"}},
       "enterprise.addressAndCodeNeeded"},
      {"enterprise_child_register",
       {{"masterAddress", "10.0.0.1/x"}, {"nodeName", "n"}, {"pairingCode", "c"}},
       "enterprise.badMasterAddress"},
      // A master nothing answers for: the refused connection is quoted by its kind, never in Boost's words.
      {"enterprise_child_register",
       {{"masterAddress", "127.0.0.1:9"}, {"nodeName", "n"}, {"pairingCode", "c"}},
       "enterprise.masterUnreachable"},
      {"enterprise_child_login", {{"username", " "}, {"password", "p"}}, "enterprise.credentialsNeeded"},
      {"enterprise_child_pull", json::object(), "enterprise.notBound"},
      {"send_smtp_notification",
       {{"request",
         {{"host", "127.0.0.1"},
          {"port", 25},
          {"username", ""},
          {"password", ""},
          {"from", "ops"},
          {"to", "a@example.com"},
          {"subject", "s"},
          {"body", "b"},
          {"useTls", false}}}},
       "smtp.badSender"},
      {"ipam_delete_prefix", {{"id", "never-stored"}}, "ipam.prefixMissing"},
  };
  for (const auto& c : cases) {
    const Answer answer = dispatcher.call(c.command, c.args);
    ASSERT_FALSE(answer) << c.command;
    EXPECT_EQ(answer.error().kind, c.kind) << c.command << ": " << answer.error();
    // The page shows the kind from its parameters: they fill every place of the kind's text, which reads as the
    // core's own message.
    const auto kind = std::ranges::find(all_error_kinds(), answer.error().kind, &ErrorKind::code);
    ASSERT_NE(kind, all_error_kinds().end()) << c.command;
    EXPECT_EQ(error_kind_text(*kind, answer.error().params), answer.error().message) << c.command;
    // What it quotes is kinded too, at any depth: nothing in it is read back by its words.
    EXPECT_EQ(test::unkinded_quotes(answer.error()), std::vector<std::string>{}) << c.command;
  }

  // A failure a command answers inside its result (why NetBox has no configuration, that a host answered on no port)
  // is a kinded line too, its parameters filling the kind's text.
  struct Line {
    std::string command;
    json args;
    json::json_pointer at;
    std::string kind;
    json params;
  };
  const std::vector<Line> lines = {
      {"get_netbox_config",
       {{"request", {{"url", "http://127.0.0.1:9"}, {"token", "t"}, {"device_name", " "}}}},
       json::json_pointer("/message"),
       "netbox.nameNeeded",
       json::object()},
      {"probe_device_status",
       {{"ip", "not a host!"}, {"ports", {22, 161}}, {"timeoutSecs", 1}},
       json::json_pointer("/message"),
       "probePortsSilent",
       {{"ports", "22, 161"}}},
  };
  for (const auto& c : lines) {
    const Answer answer = dispatcher.call(c.command, c.args);
    ASSERT_TRUE(answer) << c.command << ": " << answer.error();
    const json& line = answer->at(c.at);
    EXPECT_EQ(line["kind"], c.kind) << c.command << ": " << line.dump();
    EXPECT_EQ(line["params"], c.params) << c.command;
    const auto kind = std::ranges::find(all_error_kinds(), c.kind, &ErrorKind::code);
    ASSERT_NE(kind, all_error_kinds().end()) << c.command;
    ErrorParams params;
    for (const auto& [name, value] : c.params.items()) params.emplace_back(name, value.get<std::string>());
    EXPECT_EQ(error_kind_text(*kind, params), line["text"]) << c.command;
  }
  commercial::clear_current_session();
  paths::set_data_dir_override(std::nullopt);
}

}  // namespace
}  // namespace kalvenor
