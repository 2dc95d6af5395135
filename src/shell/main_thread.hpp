// Every GTK and WebKit call runs on the GTK main thread; these hop there from any other thread.
#pragma once

#include <glib.h>

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace kalvenor::shell {

// Runs `fn` on the main thread later; returns at once.
inline void post_to_main(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs `fn` on the main thread and waits for its result; runs it in place when already there.
template <class F>
auto on_main_thread(F fn) -> std::invoke_result_t<F> {
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto result = task->get_future();
  post_to_main([task] { (*task)(); });
  return result.get();
}

}  // namespace kalvenor::shell
