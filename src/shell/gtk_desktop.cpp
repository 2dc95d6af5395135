#include "shell/gtk_desktop.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <libintl.h>

#include <cerrno>
#include <cstring>

#include "platform/error_kinds.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/json_text.hpp"
#include "platform/kinded_lines.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "platform/wiped_json.hpp"
#include "shell/app_identity.hpp"
#include "shell/main_thread.hpp"
#include "shell/self_update.hpp"
#include "shell/ui_assets.hpp"

namespace kalvenor::shell {

namespace {

constexpr const char* kBridgeName = "kalvenor";

// The interface frame's background in each theme: what the window shows until the page has painted.
constexpr const char* kLightFrameBackground = "#f4f6fa";
constexpr const char* kDarkFrameBackground = "#0f141c";
// How long the page's load waits for the window's first frame; a window that never draws still gets its page.
constexpr guint kFirstFrameWaitMs = 2000;

std::string script_for_event(const std::string& event, const json& payload) {
  const auto dump = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
  return "window.__kalvenorEmit&&window.__kalvenorEmit(" + dump(json(event)) + "," + dump(payload) + ");";
}

std::string origin_of(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return {};
  auto path_start = url.find('/', scheme_end + 3);
  return path_start == std::string::npos ? url : url.substr(0, path_start);
}

// Put into the top frame only, before any script of the page runs: it hands the page a bridge that signs each
// message with the key. The key lives in the closure; sub-frames get neither the bridge nor the key.
std::string top_frame_bridge_script(const std::string& key) {
  return "(() => {\n"
         "  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers." +
         std::string(kBridgeName) +
         ";\n"
         "  if (!handler || window !== window.top) return;\n"
         "  const key = '" +
         key +
         "';\n"
         "  const postMessage = (message) => handler.postMessage({ key, message });\n"
         "  Object.defineProperty(window, '__kalvenorBridge', { value: Object.freeze({ postMessage }) });\n"
         "})();\n";
}

bool is_external_link(const std::string& uri) {
  return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:");
}

std::string gerror_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Every answer to the page is built and sent on the main thread, in the envelope the loopback bridge uses too, so
// a failure brings its kind beside its text. It is built in the context the call came in: a script engine of the
// window's own beside it would hold its heap for the whole run.
void answer_page(PageReply page, const Answer& answer) {
  // The value is written into the envelope as text, never copied into a second JSON tree; as ASCII text, which
  // the page's engine reads far faster than UTF-8 holding Chinese text.
  const std::string text = answer ? "{\"ok\":true,\"value\":" + ascii_json_text(*answer) + "}"
                                  : ascii_json_text(error_envelope(answer.error()));
  JSCValue* value = jsc_value_new_from_json(page.context, text.c_str());
  webkit_script_message_reply_return_value(page.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(page.reply);
  g_object_unref(page.context);
}

}  // namespace

GtkDesktop::GtkDesktop(std::vector<std::string> argv) : argv_(std::move(argv)) {}

void GtkDesktop::connect(std::shared_ptr<Dispatcher> dispatcher, std::shared_ptr<ShellServices> services) {
  dispatcher_ = std::move(dispatcher);
  services_ = std::move(services);
}

void GtkDesktop::create_main_window(const std::string& start_url, const std::string& theme,
                                    std::function<void()> shown) {
  start_origin_ = origin_of(start_url);
  pending_url_ = start_url;
  after_shown_ = std::move(shown);

  // The web view's own data (local storage, caches) lives beside the application data directory, not in it:
  // the legacy migration decides by that directory being empty.
  const auto web_data = paths::user_data_root() / (std::string(kIdentifier) + "-webview");
  const auto web_cache = std::filesystem::path(g_get_user_cache_dir()) / kIdentifier;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", web_data.c_str(),
                                                                   "base-cache-directory", web_cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, kAppScheme, &GtkDesktop::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  page_key_ = encoding::hex_encode(crypto::random_bytes(32));
  WebKitUserScript* bridge_script =
      webkit_user_script_new(top_frame_bridge_script(page_key_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge_script);
  webkit_user_script_unref(bridge_script);
  g_signal_connect(content, "script-message-with-reply-received::kalvenor",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     static_cast<GtkDesktop*>(self)->on_script_message(message, reply);
                     return TRUE;
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeName, nullptr);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) -> gboolean {
                     return static_cast<GtkDesktop*>(self)->on_decide_policy(decision, type);
                   }),
                   this);
  // window.open never makes a second view: decide-policy has already sent the address to the system.
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), kDisplayName);
  gtk_window_set_default_size(GTK_WINDOW(window_), kMainWindowWidth, kMainWindowHeight);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     return static_cast<GtkDesktop*>(self)->on_delete_event();
                   }),
                   this);
  g_signal_connect(
      window_, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer self) -> gboolean {
        static_cast<GtkDesktop*>(self)->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        return FALSE;
      }),
      this);
  // The last window has closed: the event loop, and with it the process, ends.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* desktop = static_cast<GtkDesktop*>(self);
                     desktop->window_ = nullptr;
                     desktop->view_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);

  // GTK draws the page's native controls (dropdown popups, check boxes) with its theme: its dark variant with the
  // dark interface, from the first frame on.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", theme == "dark", nullptr);
  // Until the web view has a frame of its own the window's background shows; after that the view's.
  const char* background = theme == "dark" ? kDarkFrameBackground : kLightFrameBackground;
  GdkRGBA colour;
  gdk_rgba_parse(&colour, background);
  webkit_web_view_set_background_color(view_, &colour);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, fmt::format("window {{ background-color: {}; }}", background).c_str(), -1,
                                  nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  // The window comes first: starting the page's web process holds the main thread for a while, so the load
  // begins only once the window's first frame has been drawn.
  first_draw_handler_ =
      g_signal_connect_after(window_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer self) -> gboolean {
                               // Drawing ends first: the load begins on the next turn of the loop.
                               g_idle_add(
                                   +[](gpointer desktop) -> gboolean {
                                     static_cast<GtkDesktop*>(desktop)->begin_loading();
                                     return G_SOURCE_REMOVE;
                                   },
                                   self);
                               return FALSE;
                             }),
                             this);
  g_timeout_add(
      kFirstFrameWaitMs,
      +[](gpointer self) -> gboolean {
        static_cast<GtkDesktop*>(self)->begin_loading();
        return G_SOURCE_REMOVE;
      },
      this);
  gtk_widget_show_all(window_);
}

void GtkDesktop::begin_loading() {
  if (!after_shown_) return;  // already begun
  if (window_ && first_draw_handler_) g_signal_handler_disconnect(window_, first_draw_handler_);
  first_draw_handler_ = 0;
  auto shown = std::move(after_shown_);
  after_shown_ = nullptr;
  if (view_) webkit_web_view_load_uri(view_, pending_url_.c_str());
  shown();
}

void GtkDesktop::open_bridge() {
  bridge_open_ = true;
  auto waiting = std::move(waiting_calls_);
  for (auto& call : waiting) call();
}

bool GtkDesktop::allowed_origin(const std::string& uri) const {
  const std::string origin = origin_of(uri);
  return !origin.empty() && (origin == kAppOrigin || origin == start_origin_);
}

void GtkDesktop::on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* host = nullptr;
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed) host = g_uri_get_host(parsed);
  const bool our_host = host && std::strcmp(host, "app") == 0;
  if (parsed) g_uri_unref(parsed);

  const EmbeddedAsset* asset = our_host ? find_asset(webkit_uri_scheme_request_get_path(request)) : nullptr;
  auto content = asset ? decompress_asset(*asset) : fail(error_kind("file.notFound"), {{"path", uri}});
  if (!content) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", uri.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = content->size();
  GBytes* bytes = g_bytes_new_take(g_memdup2(content->data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  // With headers of its own the response takes its type from them, not from set_content_type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_response_set_content_type(response, asset->mime);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkDesktop::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default handling
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (allowed_origin(uri) || uri == "about:blank")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Anything else never loads in the view (it could call the commands): a web link goes to the system.
  webkit_policy_decision_ignore(decision);
  if (is_external_link(uri)) {
    if (auto opened = open_uri(uri); !opened) log::info("[Shell]", "打开外部链接失败: {}", opened.error().message);
  }
  return TRUE;
}

gboolean GtkDesktop::on_delete_event() {
  if (!intercept_close_) return FALSE;  // the window closes
  close_pending_ = true;
  run_script(kMainWindowLabel, script_for_event(kCloseRequestedEvent, json::object()));
  return TRUE;
}

void GtkDesktop::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  webkit_script_message_reply_ref(reply);
  const PageReply page{reply, JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  // Only the app's own page may call the core.
  const char* current = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!current || !allowed_origin(current)) {
    answer_page(page, fail(error_kind("page.originRefused")));
    return;
  }
  char* text = jsc_value_to_json(value, 0);
  auto parsed = parse_json(text ? text : "null");
  g_free(text);
  if (!parsed) {
    answer_page(page, std::unexpected(std::move(parsed.error())));
    return;
  }
  json envelope = std::move(*parsed);
  // Only the top frame's bridge knows the key.
  const auto key = envelope.is_object() ? envelope.find("key") : envelope.end();
  if (key == envelope.end() || !key->is_string() || !crypto::same_secret(key->get<std::string>(), page_key_)) {
    answer_page(page, fail(error_kind("page.originRefused")));
    return;
  }
  json message = envelope.contains("message") ? std::move(envelope["message"]) : json(nullptr);
  if (!message.is_object()) {
    answer_page(page, fail(error_kind("page.badCall")));
    return;
  }
  if (!bridge_open_) {
    // Nothing is served before the set-up step has ended.
    waiting_calls_.push_back([this, message = std::move(message), page] { serve(message, page); });
    return;
  }
  serve(std::move(message), page);
}

void GtkDesktop::serve(json message, PageReply reply) {
  auto answer_on_main = [reply](Answer answer) {
    post_to_main([reply, answer = std::move(answer)] { answer_page(reply, answer); });
  };
  // Moved out of the message: no second copy of the arguments (a password among them) outlives the call.
  json args = json::object();
  if (auto given = message.find("args"); given != message.end() && given->is_object()) args = std::move(*given);
  if (message.contains("cmd") && message["cmd"].is_string()) {
    dispatcher_->dispatch(message["cmd"].get<std::string>(), CommandArgs{std::move(args), false}, kMainWindowLabel,
                          answer_on_main);
    return;
  }
  if (message.contains("service") && message["service"].is_string() && message.contains("op") &&
      message["op"].is_string()) {
    // Off the main thread: file work must not stall the window; window operations hop back by themselves.
    Runtime::instance().post_blocking(
        BlockingFamily::Service,
        [services = services_, service = message["service"].get<std::string>(), op = message["op"].get<std::string>(),
         args = std::move(args), answer_on_main]() mutable {
          services->call(service, op, args, kMainWindowLabel, answer_on_main);
          // Each service reads its arguments as it is called: their texts go now.
          wipe_strings(args);
        });
    return;
  }
  answer_page(reply, fail(error_kind("page.badCall")));
}

void GtkDesktop::run_script(const std::string& label, std::string code) {
  if (label != kMainWindowLabel) return;
  post_to_main([this, code = std::move(code)] {
    if (view_)
      webkit_web_view_evaluate_javascript(view_, code.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

template <class T, class F>
Result<T> GtkDesktop::with_window(const std::string& label, F fn) {
  return on_main_thread([&]() -> Result<T> {
    if (label != kMainWindowLabel || !window_) return fail(error_kind("window.mainMissing"));
    return fn(GTK_WINDOW(window_));
  });
}

bool GtkDesktop::exists(const std::string& label) {
  return on_main_thread([&] { return label == kMainWindowLabel && window_ != nullptr; });
}

Result<void> GtkDesktop::show(const std::string& label) {
  return with_window<void>(label, [](GtkWindow* w) -> Result<void> {
    gtk_widget_show(GTK_WIDGET(w));
    return {};
  });
}

Result<void> GtkDesktop::hide(const std::string& label) {
  return with_window<void>(label, [](GtkWindow* w) -> Result<void> {
    gtk_widget_hide(GTK_WIDGET(w));
    return {};
  });
}

Result<void> GtkDesktop::minimize(const std::string& label) {
  return with_window<void>(label, [](GtkWindow* w) -> Result<void> {
    gtk_window_iconify(w);
    return {};
  });
}

Result<void> GtkDesktop::unminimize(const std::string& label) {
  return with_window<void>(label, [](GtkWindow* w) -> Result<void> {
    gtk_window_deiconify(w);
    return {};
  });
}

Result<void> GtkDesktop::set_focus(const std::string& label) {
  return with_window<void>(label, [](GtkWindow* w) -> Result<void> {
    gtk_window_present(w);
    return {};
  });
}

Result<bool> GtkDesktop::is_minimized(const std::string& label) {
  return with_window<bool>(label, [this](GtkWindow*) -> Result<bool> { return minimized_; });
}

Result<bool> GtkDesktop::is_visible(const std::string& label) {
  return with_window<bool>(label, [](GtkWindow* w) -> Result<bool> { return gtk_widget_get_visible(GTK_WIDGET(w)); });
}

Result<bool> GtkDesktop::is_focused(const std::string& label) {
  return with_window<bool>(label, [](GtkWindow* w) -> Result<bool> { return gtk_window_is_active(w); });
}

Result<std::string> GtkDesktop::title(const std::string& label) {
  return with_window<std::string>(label, [](GtkWindow* w) -> Result<std::string> {
    const char* t = gtk_window_get_title(w);
    return std::string(t ? t : "");
  });
}

Result<void> GtkDesktop::set_title(const std::string& label, const std::string& title) {
  return with_window<void>(label, [&](GtkWindow* w) -> Result<void> {
    gtk_window_set_title(w, title.c_str());
    return {};
  });
}

Result<std::optional<std::string>> GtkDesktop::theme(const std::string& label) {
  return with_window<std::optional<std::string>>(
      label, [this](GtkWindow*) -> Result<std::optional<std::string>> { return theme_; });
}

Result<void> GtkDesktop::set_theme(const std::string& label, std::optional<std::string> theme) {
  return with_window<void>(label, [&](GtkWindow*) -> Result<void> {
    theme_ = theme;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", theme == "dark", nullptr);
    return {};
  });
}

Result<json> GtkDesktop::inner_size(const std::string& label) {
  return with_window<json>(label, [](GtkWindow* w) -> Result<json> {
    int width = 0;
    int height = 0;
    gtk_window_get_size(w, &width, &height);
    return json{{"width", width}, {"height", height}};
  });
}

Result<void> GtkDesktop::set_close_intercept(const std::string& label, bool enabled) {
  return with_window<void>(label, [&](GtkWindow*) -> Result<void> {
    intercept_close_ = enabled;
    return {};
  });
}

Result<void> GtkDesktop::confirm_close(const std::string& label) {
  return with_window<void>(label, [this](GtkWindow* w) -> Result<void> {
    if (!close_pending_) return fail(error_kind("window.noPendingClose"));
    close_pending_ = false;
    gtk_widget_destroy(GTK_WIDGET(w));
    return {};
  });
}

namespace {

// The dialog's buttons in the interface language; GTK's stock words follow the system locale instead.
struct DialogWords {
  const char* ok;
  const char* cancel;
  const char* yes;
  const char* no;
  const char* open;
  const char* save;
  const char* select_folder;
};

const DialogWords& dialog_words(const std::string& language) {
  static const DialogWords english{"_OK", "_Cancel", "_Yes", "_No", "_Open", "_Save", "_Select"};
  static const DialogWords chinese{"确定(_O)", "取消(_C)", "是(_Y)", "否(_N)", "打开(_O)", "保存(_S)", "选择(_S)"};
  return language == "en-US" ? english : chinese;
}

struct DialogRun {
  DialogRequest request;
  DialogDone done;
};

void finish_file_dialog(GtkNativeDialog* dialog, gint response, DialogRun* run) {
  json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (run->request.multiple) {
      answer = json::array();
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* it = names; it; it = it->next) {
        answer.push_back(static_cast<const char*>(it->data));
        g_free(it->data);
      }
      g_slist_free(names);
    } else if (char* name = gtk_file_chooser_get_filename(chooser)) {
      answer = name;
      g_free(name);
    }
  }
  auto done = std::move(run->done);
  delete run;
  g_object_unref(dialog);
  done(std::move(answer));
}

}  // namespace

void GtkDesktop::run_dialog(DialogRequest request, DialogDone done) {
  post_to_main([this, request = std::move(request), done = std::move(done)]() mutable {
    GtkWindow* parent = window_ ? GTK_WINDOW(window_) : nullptr;
    if (request.kind == "message") {
      const GtkMessageType type = request.level == "error"     ? GTK_MESSAGE_ERROR
                                  : request.level == "warning" ? GTK_MESSAGE_WARNING
                                                               : GTK_MESSAGE_INFO;
      const DialogWords& words = dialog_words(request.language);
      GtkWidget* dialog =
          gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", request.message.c_str());
      if (request.buttons == "yesNo") {
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), words.no, GTK_RESPONSE_NO, words.yes, GTK_RESPONSE_YES, nullptr);
      } else if (request.buttons == "okCancel") {
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), words.cancel, GTK_RESPONSE_CANCEL, words.ok, GTK_RESPONSE_OK,
                               nullptr);
      } else {
        gtk_dialog_add_button(GTK_DIALOG(dialog), words.ok, GTK_RESPONSE_OK);
      }
      if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
      auto* pending = new DialogDone(std::move(done));
      g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         auto* finish = static_cast<DialogDone*>(data);
                         auto callback = std::move(*finish);
                         delete finish;
                         gtk_widget_destroy(GTK_WIDGET(d));
                         callback(json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
                       }),
                       pending);
      gtk_widget_show(dialog);
      return;
    }
    const bool save = request.kind == "save";
    const GtkFileChooserAction action = save                ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
    follow_interface_language(request.language);
    const DialogWords& words = dialog_words(request.language);
    const char* accept = save ? words.save : request.directory ? words.select_folder : words.open;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
                                                               parent, action, accept, words.cancel);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!request.default_path.empty()) {
      const std::filesystem::path path(request.default_path);
      std::error_code ec;
      if (std::filesystem::is_directory(path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
      } else {
        if (path.has_parent_path() && path.is_absolute()) {
          gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
        }
        if (save) gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
      }
    }
    for (const auto& filter : request.filters) {
      GtkFileFilter* gtk_filter = gtk_file_filter_new();
      gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
      for (const auto& ext : filter.extensions) {
        gtk_file_filter_add_pattern(gtk_filter, ext == "*" ? "*" : ("*." + ext).c_str());
      }
      gtk_file_chooser_add_filter(chooser, gtk_filter);
    }
    auto* run = new DialogRun{std::move(request), std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(finish_file_dialog), run);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

Result<void> GtkDesktop::open_uri(const std::string& uri) {
  return on_main_thread([&]() -> Result<void> {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      return fail(error_kind("open.failed"), {{"target", uri}, {"reason", gerror_text(error)}});
    }
    return {};
  });
}

Result<void> GtkDesktop::restart_process() {
  std::vector<char*> args;
  for (auto& arg : argv_) args.push_back(arg.data());
  args.push_back(nullptr);
  // The path the program was started from: after an installed update /proc/self/exe names the old, deleted file.
  const auto program = running_executable();
  ::execv(program.c_str(), args.data());
  return fail(error_with_cause(error_kind("restart.failed"), {}, "reason", files::system_failure(errno)));
}

std::string GtkDesktop::shell_version() {
  return fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                     webkit_get_micro_version());
}

void WebViewEvents::emit_all(const std::string& event, const json& payload) {
  emit_to(kMainWindowLabel, event, payload);  // "main" is the only window
}

void WebViewEvents::emit_to(const std::string& window, const std::string& event, const json& payload) {
  if (auto desktop = desktop_.lock()) desktop->run_script(window, script_for_event(event, payload));
}

// GTK's own words in the file chooser (places, columns, the overwrite question) come from its translations,
// looked up at the moment the dialog is built. LANGUAGE exists from the start (see
// prepare_web_process_environment), so replacing its value here never grows the environment under another thread.
// gettext keeps the words it found for the locale, not for LANGUAGE: setting the text domain again drops them, or a
// switch of the interface language would go on showing the other language's words.
void follow_interface_language(const std::string& language) {
  g_setenv("LANGUAGE", language == "en-US" ? "en_US:en" : "zh_CN:zh", TRUE);
  textdomain(textdomain(nullptr));
}

}  // namespace kalvenor::shell
