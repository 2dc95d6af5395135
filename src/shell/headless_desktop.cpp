#include "shell/headless_desktop.hpp"

#include "platform/error_kinds.hpp"
#include "shell/app_identity.hpp"

namespace kalvenor::shell {

HeadlessDesktop::HeadlessDesktop(std::shared_ptr<EventSink> events) : events_(std::move(events)) {
  main_.title = kDisplayName;
}

template <class F>
auto HeadlessDesktop::with_window(const std::string& label, F change) -> std::invoke_result_t<F, WindowState&> {
  std::lock_guard lock(mutex_);
  if (label != kMainWindowLabel || !main_.exists) return fail(error_kind("window.missing"), {{"label", label}});
  return change(main_);
}

bool HeadlessDesktop::exists(const std::string& label) {
  std::lock_guard lock(mutex_);
  return label == kMainWindowLabel && main_.exists;
}

Result<void> HeadlessDesktop::show(const std::string& label) {
  return with_window(label, [&](WindowState& w) -> Result<void> {
    w.visible = true;
    return {};
  });
}

Result<void> HeadlessDesktop::hide(const std::string& label) {
  return with_window(label, [&](WindowState& w) -> Result<void> {
    w.visible = false;
    w.focused = false;
    return {};
  });
}

Result<void> HeadlessDesktop::minimize(const std::string& label) {
  return with_window(label, [&](WindowState& w) -> Result<void> {
    w.minimized = true;
    w.focused = false;
    return {};
  });
}

Result<void> HeadlessDesktop::unminimize(const std::string& label) {
  return with_window(label, [&](WindowState& w) -> Result<void> {
    w.minimized = false;
    return {};
  });
}

Result<void> HeadlessDesktop::set_focus(const std::string& label) {
  return with_window(label, [&](WindowState& w) -> Result<void> {
    w.focused = w.visible && !w.minimized;
    return {};
  });
}

Result<bool> HeadlessDesktop::is_minimized(const std::string& label) {
  return with_window(label, [&](WindowState& w) -> Result<bool> { return w.minimized; });
}

Result<bool> HeadlessDesktop::is_visible(const std::string& label) {
  return with_window(label, [&](WindowState& w) -> Result<bool> { return w.visible; });
}

Result<bool> HeadlessDesktop::is_focused(const std::string& label) {
  return with_window(label, [&](WindowState& w) -> Result<bool> { return w.focused; });
}

Result<std::string> HeadlessDesktop::title(const std::string& label) {
  return with_window(label, [&](WindowState& w) -> Result<std::string> { return w.title; });
}

Result<void> HeadlessDesktop::set_title(const std::string& label, const std::string& title) {
  return with_window(label, [&](WindowState& w) -> Result<void> {
    w.title = title;
    return {};
  });
}

Result<std::optional<std::string>> HeadlessDesktop::theme(const std::string& label) {
  return with_window(label, [&](WindowState& w) -> Result<std::optional<std::string>> { return w.theme; });
}

Result<void> HeadlessDesktop::set_theme(const std::string& label, std::optional<std::string> theme) {
  return with_window(label, [&](WindowState& w) -> Result<void> {
    w.theme = std::move(theme);
    return {};
  });
}

Result<json> HeadlessDesktop::inner_size(const std::string& label) {
  return with_window(label, [&](WindowState&) -> Result<json> {
    return json{{"width", kMainWindowWidth}, {"height", kMainWindowHeight}};
  });
}

Result<void> HeadlessDesktop::set_close_intercept(const std::string& label, bool enabled) {
  return with_window(label, [&](WindowState& w) -> Result<void> {
    w.intercept_close = enabled;
    return {};
  });
}

Result<void> HeadlessDesktop::confirm_close(const std::string& label) {
  return with_window(label, [&](WindowState& w) -> Result<void> {
    if (!w.close_pending) return fail(error_kind("window.noPendingClose"));
    w.close_pending = false;
    w.exists = false;
    return {};
  });
}

void HeadlessDesktop::request_close() {
  bool notify = false;
  {
    std::lock_guard lock(mutex_);
    if (!main_.exists) return;
    if (main_.intercept_close) {
      main_.close_pending = true;
      notify = true;
    } else {
      main_.exists = false;
    }
  }
  if (notify) events_->emit_to(kMainWindowLabel, kCloseRequestedEvent, json::object());
}

json HeadlessDesktop::state() {
  std::lock_guard lock(mutex_);
  return json{{"exists", main_.exists},
              {"visible", main_.visible},
              {"minimized", main_.minimized},
              {"focused", main_.focused},
              {"title", main_.title},
              {"theme", main_.theme},
              {"closeIntercepted", main_.intercept_close},
              {"opened", opened_}};
}

void HeadlessDesktop::run_dialog(DialogRequest request, DialogDone done) {
  std::lock_guard lock(mutex_);
  dialogs_.emplace(next_dialog_++, std::make_pair(std::move(request), std::move(done)));
}

json HeadlessDesktop::pending_dialogs() {
  std::lock_guard lock(mutex_);
  json out = json::array();
  for (const auto& [id, dialog] : dialogs_) {
    json item = dialog.first;
    item["id"] = id;
    out.push_back(std::move(item));
  }
  return out;
}

bool HeadlessDesktop::answer_dialog(std::uint64_t id, json value) {
  DialogDone done;
  {
    std::lock_guard lock(mutex_);
    auto it = dialogs_.find(id);
    if (it == dialogs_.end()) return false;
    done = std::move(it->second.second);
    dialogs_.erase(it);
  }
  done(std::move(value));
  return true;
}

Result<void> HeadlessDesktop::open_uri(const std::string& uri) {
  std::lock_guard lock(mutex_);
  opened_.push_back(uri);
  return {};
}

Result<void> HeadlessDesktop::restart_process() { return fail(error_kind("restart.unsupported")); }

std::string HeadlessDesktop::shell_version() { return "loopback-test-bridge"; }

}  // namespace kalvenor::shell
