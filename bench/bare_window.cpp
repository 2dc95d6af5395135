// The reference of bench_window_start: the plainest WebKitGTK window, built on its own from GTK and WebKitGTK
// alone (nothing of the program's code), showing a static card equivalent to the program's first screen (its
// heading and two choices with their Chinese texts, so the same fonts are drawn). It runs the web process with the same
// settings the program gives its own (sandbox on, tiles painted on the web process's main thread), so the memory
// figures compare like with like.
//
// It writes "@window-bench mapped" when its window maps and "@window-bench painted" once the page has drawn two
// frames, one line each on standard output; the bench reads both times and the memory from outside, then closes
// this program's standard input, which ends it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

// The page tells the window it has painted: two animation frames after its card exists.
constexpr const char* kPage =
    "<!doctype html><html lang=zh-CN><meta charset=utf-8><style>"
    "body{margin:0;display:flex;align-items:center;justify-content:center;min-height:100vh;"
    "font-family:system-ui,'Noto Sans CJK SC','WenQuanYi Micro Hei',sans-serif;background:#f4f6fa}"
    ".card{width:420px;padding:28px;border-radius:14px;background:#fff;box-shadow:0 8px 30px #0002}"
    "button{display:block;width:100%;margin-top:12px;padding:14px;text-align:left;border:1px solid #d9dee8;"
    "border-radius:10px;background:#fff;font:inherit}button "
    "span{display:block;margin-top:4px;color:#5f6b7c;font-size:13px}</style>"
    "<div class=card id=ready><h1>Kalvenor</h1><h2>\u9009\u62e9\u4f7f\u7528\u6a21\u5f0f</h2>"
    "<button><b>\u4e2a\u4eba\u7528\u6237</b><span>\u5728\u672c\u673a\u521b\u5efa\u7ba1\u7406\u5458\uff0c"
    "\u7528\u6237\u4e0e\u6570\u636e\u90fd\u4fdd\u5b58\u5728\u8fd9\u53f0\u7535\u8111\u4e0a\u3002</span></button>"
    "<button><b>\u4f01\u4e1a\u7ea7\u5ba2\u6237</b><span>\u4f5c\u4e3a\u4f01\u4e1a\u4e3b\u63a7\u8282\u70b9\uff0c"
    "\u6216\u4f5c\u4e3a\u5b50\u5ba2\u6237\u7aef\u7ed1\u5b9a\u5230\u4f01\u4e1a\u4e3b\u63a7\u3002</span></button></div>"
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
