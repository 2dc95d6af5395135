// Process-wide shared state that commands obtain by type, and the two terminal tables created at start-up.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kalvenor {

class SharedState {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    entries_[std::type_index(typeid(T))] = std::move(value);
  }

  // The registered instance of T, or null when none was registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::type_index(typeid(T)));
    return it == entries_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> entries_;
};

// A table from device id to its open interactive terminal. The table's mutex guards the map only; each
// terminal carries its own lock, so a busy terminal never blocks another.
template <class Session>
struct TerminalTable {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Session>> sessions;

  // The device's terminal, or null.
  std::shared_ptr<Session> find(const std::string& device_id) {
    std::lock_guard lock(mutex);
    auto it = sessions.find(device_id);
    return it == sessions.end() ? nullptr : it->second;
  }

  // Stores `terminal` under the device id and returns the terminal it replaced (or null); `announce` runs
  // under the lock, so it precedes any event of a later close or reconnect of that device.
  template <class Announce>
  std::shared_ptr<Session> store(const std::string& device_id, std::shared_ptr<Session> terminal, Announce&& announce) {
    std::lock_guard lock(mutex);
    auto replaced = std::exchange(sessions[device_id], std::move(terminal));
    announce();
    return replaced;
  }

  // Removes and returns the device's terminal (null when it has none).
  std::shared_ptr<Session> take(const std::string& device_id) {
    std::lock_guard lock(mutex);
    auto it = sessions.find(device_id);
    if (it == sessions.end()) return nullptr;
    auto taken = std::move(it->second);
    sessions.erase(it);
    return taken;
  }

  // Removes `terminal` only while it is still its device's terminal: the reader of a replaced terminal must
  // never remove the new one. True when it was removed.
  bool remove_if_current(const std::shared_ptr<Session>& terminal) {
    std::lock_guard lock(mutex);
    auto it = sessions.find(terminal->device_id);
    if (it == sessions.end() || it->second != terminal) return false;
    sessions.erase(it);
    return true;
  }
};

// The origins the interface's page is served from (the desktop's scheme, the dev server, the test bridge):
// loopback services the page reaches accept browser requests from these origins only.
struct PageOrigins {
  std::vector<std::string> origins;
};

// The terminal types are defined by the modules that own them.
struct SshTerminal;
struct TelnetTerminal;

using SshSessionMap = TerminalTable<SshTerminal>;
using TelnetSessionMap = TerminalTable<TelnetTerminal>;

// Creates the SSH table, then the Telnet table, both empty, and registers them; done before any command runs.
inline std::shared_ptr<SharedState> make_startup_state() {
  auto state = std::make_shared<SharedState>();
  auto ssh = std::make_shared<SshSessionMap>();
  auto telnet = std::make_shared<TelnetSessionMap>();
  state->manage(ssh);
  state->manage(telnet);
  return state;
}

}  // namespace kalvenor
