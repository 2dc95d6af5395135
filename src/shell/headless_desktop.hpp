// A desktop without a display, for the loopback test bridge: the window is a record of its state, dialogs wait
// until the test answers them, and the system opener only records what it was asked to open.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>

#include "platform/events.hpp"
#include "shell/desktop_port.hpp"

namespace kalvenor::shell {

class HeadlessDesktop final : public DesktopPort {
 public:
  explicit HeadlessDesktop(std::shared_ptr<EventSink> events);

  KALVENOR_DESKTOP_PORT_OVERRIDES

  // The operator's side, driven by the test.
  json pending_dialogs();
  // Answers dialog `id` with `value` (null = cancelled); false when no such dialog waits.
  bool answer_dialog(std::uint64_t id, json value);
  // The operator closes the window: sends close-requested while the page intercepts, else the window goes.
  void request_close();
  json state();

 private:
  struct WindowState {
    bool exists = true;
    bool visible = true;
    bool minimized = false;
    bool focused = true;
    bool intercept_close = false;
    bool close_pending = false;
    std::string title;
    std::optional<std::string> theme;
  };
  template <class F>
  auto with_window(const std::string& label, F change) -> std::invoke_result_t<F, WindowState&>;

  std::shared_ptr<EventSink> events_;
  std::mutex mutex_;
  WindowState main_;
  std::uint64_t next_dialog_ = 1;
  std::map<std::uint64_t, std::pair<DialogRequest, DialogDone>> dialogs_;
  std::vector<std::string> opened_;
};

}  // namespace kalvenor::shell
