// What the shell services need of the desktop they run on: the window, dialogs, the system opener and the
// process. The GTK shell implements it for real; the loopback test bridge implements it headless.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace kalvenor::shell {

// Window control by window label. Every call fails with "主窗口不存在"-style texts of its own when the window
// is gone; WindowControl::exists tells beforehand.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual bool exists(const std::string& label) = 0;
  virtual Result<void> show(const std::string& label) = 0;
  virtual Result<void> hide(const std::string& label) = 0;
  virtual Result<void> minimize(const std::string& label) = 0;
  virtual Result<void> unminimize(const std::string& label) = 0;
  virtual Result<void> set_focus(const std::string& label) = 0;
  virtual Result<bool> is_minimized(const std::string& label) = 0;
  virtual Result<bool> is_visible(const std::string& label) = 0;
  virtual Result<bool> is_focused(const std::string& label) = 0;
  virtual Result<std::string> title(const std::string& label) = 0;
  virtual Result<void> set_title(const std::string& label, const std::string& title) = 0;
  // "light", "dark", or nullopt for the system's choice.
  virtual Result<std::optional<std::string>> theme(const std::string& label) = 0;
  virtual Result<void> set_theme(const std::string& label, std::optional<std::string> theme) = 0;
  virtual Result<json> inner_size(const std::string& label) = 0;
  // While intercepting, a close request only sends the close-requested event; the page then hides the window
  // or confirms the close.
  virtual Result<void> set_close_intercept(const std::string& label, bool enabled) = 0;
  virtual Result<void> confirm_close(const std::string& label) = 0;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct DialogRequest {
  std::string kind;  // "message", "open" or "save"
  std::string title;
  // The interface's language ("zh-CN" or "en-US"): the dialog's own words follow it, not the system locale.
  std::string language = "zh-CN";
  // message
  std::string message;
  std::string level = "info";  // "info", "warning", "error"
  std::string buttons = "ok";  // "ok", "okCancel", "yesNo"
  // open / save
  std::string default_path;
  bool directory = false;
  bool multiple = false;
  std::vector<FileFilter> filters;
};

void to_json(json& j, const FileFilter& f);
void to_json(json& j, const DialogRequest& r);

// A dialog's answer: message → true when the affirmative button was chosen; open → null, a path or a list of
// paths; save → null or a path.
using DialogDone = std::function<void(Result<json>)>;

class DesktopPort : public WindowControl {
 public:
  // Shows the dialog and answers once, from any thread, when the operator has chosen.
  virtual void run_dialog(DialogRequest request, DialogDone done) = 0;
  // Opens an already checked URL (http, https, mailto, file) with the system's handler.
  virtual Result<void> open_uri(const std::string& uri) = 0;
  // Replaces the process with a fresh start of the same program.
  virtual Result<void> restart_process() = 0;
  virtual std::string shell_version() = 0;
};

// The override declarations every concrete desktop repeats, kept in one list so both stay in step with the port.
#define KALVENOR_DESKTOP_PORT_OVERRIDES                                                        \
  bool exists(const std::string& label) override;                                              \
  Result<void> show(const std::string& label) override;                                        \
  Result<void> hide(const std::string& label) override;                                        \
  Result<void> minimize(const std::string& label) override;                                    \
  Result<void> unminimize(const std::string& label) override;                                  \
  Result<void> set_focus(const std::string& label) override;                                   \
  Result<bool> is_minimized(const std::string& label) override;                                \
  Result<bool> is_visible(const std::string& label) override;                                  \
  Result<bool> is_focused(const std::string& label) override;                                  \
  Result<std::string> title(const std::string& label) override;                                \
  Result<void> set_title(const std::string& label, const std::string& title) override;         \
  Result<std::optional<std::string>> theme(const std::string& label) override;                 \
  Result<void> set_theme(const std::string& label, std::optional<std::string> theme) override; \
  Result<json> inner_size(const std::string& label) override;                                  \
  Result<void> set_close_intercept(const std::string& label, bool enabled) override;           \
  Result<void> confirm_close(const std::string& label) override;                               \
  void run_dialog(DialogRequest request, DialogDone done) override;                            \
  Result<void> open_uri(const std::string& uri) override;                                      \
  Result<void> restart_process() override;                                                     \
  std::string shell_version() override;

}  // namespace kalvenor::shell
