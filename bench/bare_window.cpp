// The reference of bench_window_start: the plainest WebKitGTK window, built on its own from GTK and WebKitGTK
// alone (nothing of the program's code), showing a one-line page. It runs the web process with the same settings
// the program gives its own (sandbox on, tiles painted on the web process's main thread), so the memory figures
// compare like with like.
//
// It writes "@window-bench mapped" when its window maps and "@window-bench painted" once the page has drawn two
// frames, one line each on standard output; the bench reads both times and the memory from outside, then closes
// this program's standard input, which ends it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

// The page tells the window it has painted: two animation frames after its paragraph exists.
constexpr const char* kPage =
    "<!doctype html><p id=ready>Kalvenor</p>"
    "<script>requestAnimationFrame(() => requestAnimationFrame(() =>"
    " window.webkit.messageHandlers.painted.postMessage(0)));</script>";

void say(const char* line) {
  std::printf("@window-bench %s\n", line);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  g_setenv("WEBKIT_SKIA_GPU_PAINTING_THREADS", "0", FALSE);
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     say("mapped");
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::painted",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) { say("painted"); }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "painted");
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view, kPage, "about:blank");
  gtk_widget_show_all(window);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(
      input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
      +[](GIOChannel*, GIOCondition, gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  g_io_channel_unref(input);
  gtk_main();
  return 0;
}
