// The first day in the real desktop window (GTK and its web view on a virtual display), in the interface language
// given as the first argument: the first administrator signs in (the recovery codes' hint whole on its toast), adds a
// switch and opens it; the device page at the window's default size shows the list beside the detail panel with no
// word laid over two lines and nothing that scrolls sideways; GTK's own controls follow the page's theme (dark, then
// light); the save dialog speaks the interface language whatever the system locale; a real Escape key closes
// Settings; a wrong password shows its alert without moving the sign-in button; the wheel over the detail panel scrolls
// the panel, not the page. Exit status 0 means every step passed.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/command_registry.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "shell/app_identity.hpp"
#include "shell/desktop_app.hpp"
#include "shell/gtk_desktop.hpp"
#include "shell/page_script.hpp"

namespace {

using kalvenor::json;
using kalvenor::page_script::run_in_page;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "desktop window: FAIL: %s\n", why.c_str());
  std::fflush(nullptr);
  ::_exit(1);
}

// Shared by every step's script: find by test id, type into a field and pick an option as a person would (React
// hears the input and change events), click.
constexpr const char* kPrelude = R"js(
  const q = (id) => document.querySelector(`[data-testid="${id}"]`);
  const setValue = (element, value) => {
    const prototype = element instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(prototype, 'value').set.call(element, value);
    element.dispatchEvent(new Event(element instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
  };
  const fill = (fields) => Object.entries(fields).forEach(([id, value]) => setValue(q(id), value));
  const place = (id) => JSON.stringify(q(id)?.getBoundingClientRect());
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  // What does not fit under `root`: a box that scrolls sideways, a word of `words` laid over two lines ("交换/机",
  // "Delet/e", "UX-/SW1"; only under `hyphenBreaks`, the model's cell, may a word take its second line after a
  // hyphen), a bitmap drawn larger than its pixels (blurred at the screen's scale), and whether `root` itself runs
  // past the viewport.
  const misfits = (root, words, hyphenBreaks) => {
    const scrolling = [...root.querySelectorAll('*')]
      .filter((element) => ['auto', 'scroll'].includes(getComputedStyle(element).overflowX) && element.scrollWidth > element.clientWidth + 1)
      .map((element) => element.className || element.tagName);
    const broken = [];
    for (const holder of root.querySelectorAll(words)) {
      const walker = document.createTreeWalker(holder, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const pattern = hyphenBreaks && node.parentElement?.closest(hyphenBreaks) ? /[^\s-]+-*/g : /\S+/g;
        for (const word of (node.textContent ?? '').matchAll(pattern)) {
          const range = document.createRange();
          range.setStart(node, word.index);
          range.setEnd(node, word.index + word[0].length);
          const lines = new Set([...range.getClientRects()].filter((rect) => rect.width > 0).map((rect) => Math.round(rect.top)));
          if (lines.size > 1) broken.push(word[0]);
        }
      }
    }
    // The screen's pixels to a CSS pixel: the window's scale, and the zoom a larger text scale puts on the page.
    const pixels = devicePixelRatio * (outerWidth / innerWidth);
    const blurred = [...root.querySelectorAll('img')]
      .filter((img) => img.naturalWidth < Math.round(img.getBoundingClientRect().width * pixels))
      .map((img) => `${img.src}: ${img.naturalWidth}px drawn ${img.getBoundingClientRect().width * pixels}px`);
    const box = root.getBoundingClientRect();
    const outside = box.right > innerWidth + 1 || box.bottom > innerHeight + 1 || box.left < -1 || box.top < -1;
    const page = document.documentElement.scrollWidth > document.documentElement.clientWidth;
    return {scrolling, broken, blurred, outside, page};
  };
  const fits = (root, words, hyphenBreaks) => {
    const found = misfits(root, words, hyphenBreaks);
    return JSON.stringify(found) === JSON.stringify({scrolling: [], broken: [], blurred: [], outside: false, page: false})
      ? {width: innerWidth, height: innerHeight, outerWidth, scale: devicePixelRatio}
      : {fail: found};
  };
)js";

// Every wait of the run polls every 100 ms and gives up after a minute.
constexpr int kTries = 600;

// Runs `what` on the main loop 100 ms from now: the next try of something polled.
void in_a_moment(std::function<void()> what) {
  g_timeout_add(
      100,
      +[](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> what(static_cast<std::function<void()>*>(data));
        (*what)();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(what)));
}

// Calls `next` once `ready` holds, polling on the main loop; fails with `what` when it never does.
void wait_until(const std::string& what, std::function<bool()> ready, std::function<void()> next,
                int tries_left = kTries) {
  if (ready()) return next();
  if (tries_left == 0) fail("never " + what);
  in_a_moment([what, ready, next, tries_left] { wait_until(what, ready, next, tries_left - 1); });
}

const char* const kPassword = "Kalvenor#2026first";

// A step: its script runs in the page (after the prelude) until it returns something other than null, which `then`
// checks before it calls the next step. A script that returns {fail: text} fails the run.
struct Step {
  std::string what;
  std::string body;
  std::function<void(const json&, std::function<void()>)> then = [](const json&, std::function<void()> next) {
    next();
  };
};

std::string language;  // the interface language of this run: zh-CN or en-US

bool in_chinese() { return language == "zh-CN"; }

struct Window {
  kalvenor::shell::DesktopSession session;
  std::vector<Step> steps;

  WebKitWebView* view() const { return session.desktop->web_view(); }
  GtkWidget* toplevel() const { return gtk_widget_get_toplevel(GTK_WIDGET(view())); }

  // The window opens at its default size, whole on the screen, and the page fills it: at the text scale the
  // environment asks for (GDK_DPI_SCALE), the web view zooms the page to match, so it lays out that much narrower.
  void shows_default_window(const json& viewport) const {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(toplevel()), &width, &height);
    if (width != kalvenor::shell::kMainWindowWidth || height != kalvenor::shell::kMainWindowHeight)
      fail("the window is " + std::to_string(width) + "x" + std::to_string(height));
    GdkRectangle screen;
    gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
    if (width > screen.width || height > screen.height)
      fail("the window does not fit the screen of " + std::to_string(screen.width) + "x" +
           std::to_string(screen.height));
    const char* text_scale = std::getenv("GDK_DPI_SCALE");
    const double zoom = text_scale ? std::atof(text_scale) : 1.0;
    const double expected = width / zoom, shown = viewport.value("width", 0.0);
    if (shown < expected - 1 || shown > expected + 1)
      fail("the page is " + viewport.dump() + " wide in a window of " + std::to_string(width));
    std::printf("desktop window: page %s at scale %d\n", viewport.dump().c_str(),
                gtk_widget_get_scale_factor(toplevel()));
  }

  void run(size_t index, int tries_left = kTries) {
    if (index == steps.size()) {
      std::printf("desktop window: every step passed (%s)\n", language.c_str());
      std::fflush(nullptr);
      ::_exit(0);
    }
    const Step& step = steps[index];
    run_in_page(view(), std::string(kPrelude) + step.body, [this, index, tries_left](json value) {
      const Step& step = steps[index];
      if (value.is_object() && value.contains("fail")) {
        const std::string why = step.what + ": " + value["fail"].dump();
        return shoot(index, [why] { fail(why); });
      }
      if (value.is_object() && value.contains("jsError") && tries_left == 0) fail(step.what + ": " + value.dump());
      if (value.is_null() || (value.is_object() && value.contains("jsError"))) {
        if (tries_left == 0) fail(step.what + ": never ready");
        return in_a_moment([this, index, tries_left] { run(index, tries_left - 1); });
      }
      step.then(value, [this, index] {
        std::printf("desktop window: %s\n", steps[index].what.c_str());
        std::fflush(nullptr);
        shoot(index, [this, index] { run(index + 1); });
      });
    });
  }

  // With KALVENOR_WINDOW_SHOTS set, the window as each step left it, for a person to look at.
  void shoot(size_t index, std::function<void()> next) {
    const char* dir = std::getenv("KALVENOR_WINDOW_SHOTS");
    if (!dir) return next();
    struct Shot {
      std::string path;
      std::function<void()> next;
    };
    char name[32];
    std::snprintf(name, sizeof name, "/%02zu.png", index);
    auto* shot = new Shot{std::string(dir) + name, std::move(next)};
    webkit_web_view_get_snapshot(
        view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Shot> shot(static_cast<Shot*>(data));
          if (cairo_surface_t* surface =
                  webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
            cairo_surface_write_to_png(surface, shot->path.c_str());
            cairo_surface_destroy(surface);
          }
          shot->next();
        },
        shot);
  }

  // A key pressed and released on the web view, as GTK delivers one from the keyboard.
  void press_key(guint keyval) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(view()));
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    if (!gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) || count == 0)
      fail("no key code for the key");
    const guint16 code = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    gtk_widget_grab_focus(GTK_WIDGET(view()));
    for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(view()))));
      event->key.send_event = TRUE;
      event->key.time = GDK_CURRENT_TIME;
      event->key.keyval = keyval;
      event->key.hardware_keycode = code;
      gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
  }

  // A point of the page (CSS pixels from the viewport's corner, with the viewport's `width`) on the screen, in the
  // screen's pixels: a larger text scale lays the page out narrower than the web view (its CSS pixel is larger), and
  // GDK counts in the window's own units, the screen's divided by the window's scale.
  std::pair<int, int> on_screen(const json& place) const {
    GtkWidget* widget = GTK_WIDGET(view());
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    if (place.value("width", 0.0) <= 0) fail("a place on the page without the viewport's width: " + place.dump());
    const double zoom = allocation.width / place["width"].get<double>();
    const bool own_window = gtk_widget_get_has_window(widget);
    const int x = static_cast<int>(place.value("x", 0.0) * zoom) + (own_window ? 0 : allocation.x);
    const int y = static_cast<int>(place.value("y", 0.0) * zoom) + (own_window ? 0 : allocation.y);
    int root_x = 0, root_y = 0;
    gdk_window_get_root_coords(gtk_widget_get_window(widget), x, y, &root_x, &root_y);
    const int scale = gtk_widget_get_scale_factor(widget);
    return {root_x * scale, root_y * scale};
  }

  // The pointer moved to `place`, and with `click` its first button pressed and released there, by the X server's
  // own input (xdotool through XTEST): the window gets them as it gets a hand's, so the page's hover, GTK's tooltips
  // and WebKitGTK's dropdown popups follow as they do for a person.
  void pointer(const json& place, bool click = false) const {
    const auto [x, y] = on_screen(place);
    std::vector<std::string> args = {"mousemove", std::to_string(x), std::to_string(y)};
    if (click) args.insert(args.end(), {"click", "1"});
    xdotool(std::move(args));
  }

  // The pointer moved to `place` and the wheel turned down `notches` times there, as a hand turns it.
  void wheel(const json& place, int notches) const {
    const auto [x, y] = on_screen(place);
    xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "--repeat", std::to_string(notches), "--delay",
             "20", "5"});
  }

  // A key pressed and released on the keyboard, to whichever window holds it (a popup's grab included).
  void keys(const std::string& key) const { xdotool({"key", key}); }

  // Bounded: the main loop waits for it, and with it the run's own time limit.
  static void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), {"timeout", "10", "xdotool"});
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    gint status = 0;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status,
                      &error) ||
        !g_spawn_check_wait_status(status, nullptr))
      fail("xdotool " + args[3] + " failed" + (error ? std::string(": ") + error->message : ""));
  }
};

bool gtk_prefers_dark() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

// The first widget under `widget` (itself included) of `type`, or null.
GtkWidget* find_under(GtkWidget* widget, GType type) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* it = children; it && !found; it = it->next) found = find_under(GTK_WIDGET(it->data), type);
  g_list_free(children);
  return found;
}

// The shown popup window of GTK's own that holds the options of a <select> (WebKitGTK lists them in a tree view of
// a popup window of its own), or with `tooltip`, the shown tooltip window; null while there is none.
GtkWidget* shown_popup(bool tooltip) {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* it = windows; it; it = it->next) {
    GtkWidget* window = GTK_WIDGET(it->data);
    if (!gtk_widget_get_mapped(window)) continue;
    if (tooltip ? gtk_window_get_type_hint(GTK_WINDOW(window)) == GDK_WINDOW_TYPE_HINT_TOOLTIP
                : gtk_window_get_window_type(GTK_WINDOW(window)) == GTK_WINDOW_POPUP &&
                      find_under(window, GTK_TYPE_TREE_VIEW))
      found = window;
  }
  g_list_free(windows);
  return found;
}

// The texts a popup's list shows: every text of every row of its model.
std::vector<std::string> listed_texts(GtkWidget* popup) {
  GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(find_under(popup, GTK_TYPE_TREE_VIEW)));
  std::vector<std::string> texts;
  GtkTreeIter row;
  for (gboolean more = model && gtk_tree_model_get_iter_first(model, &row); more;
       more = gtk_tree_model_iter_next(model, &row))
    for (int column = 0; column < gtk_tree_model_get_n_columns(model); ++column) {
      if (gtk_tree_model_get_column_type(model, column) != G_TYPE_STRING) continue;
      gchar* text = nullptr;
      gtk_tree_model_get(model, &row, column, &text, -1);
      if (text) texts.emplace_back(text);
      g_free(text);
    }
  return texts;
}

using Colour = std::array<int, 3>;

std::string css(const Colour& colour) {
  return "rgb(" + std::to_string(colour[0]) + "," + std::to_string(colour[1]) + "," + std::to_string(colour[2]) + ")";
}

// The colour of `window` as the screen shows it, its background: the median of its pixels by brightness (its text
// and borders are the few).
Colour shown_background(GtkWidget* window) {
  GdkWindow* shown = gtk_widget_get_window(window);
  GdkPixbuf* pixbuf =
      gdk_pixbuf_get_from_window(shown, 0, 0, gdk_window_get_width(shown), gdk_window_get_height(shown));
  if (!pixbuf) fail("the popup cannot be read from the screen");
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* data = gdk_pixbuf_get_pixels(pixbuf);
  std::vector<Colour> pixels;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const guchar* pixel = data + y * stride + x * channels;
      pixels.push_back({pixel[0], pixel[1], pixel[2]});
    }
  g_object_unref(pixbuf);
  if (pixels.empty()) fail("the popup has no pixels");
  const auto middle = pixels.begin() + static_cast<std::ptrdiff_t>(pixels.size() / 2);
  std::nth_element(pixels.begin(), middle, pixels.end(),
                   [](const Colour& a, const Colour& b) { return a[0] + a[1] + a[2] < b[0] + b[1] + b[2]; });
  return *middle;
}

// A flag set once `widget` has next been drawn (a draw is asked for now): the frame that draw is part of is on the
// screen by the time any later callback of the main loop reads the flag.
std::shared_ptr<bool> after_next_draw(GtkWidget* widget) {
  auto drawn = std::make_shared<bool>(false);
  g_signal_connect_data(
      widget, "draw", G_CALLBACK(+[](GtkWidget* drawing, cairo_t*, gpointer data) -> gboolean {
        *static_cast<std::shared_ptr<bool>*>(data)->get() = true;
        g_signal_handlers_disconnect_by_data(drawing, data);
        return FALSE;
      }),
      new std::shared_ptr<bool>(drawn),
      +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<bool>*>(data); }, G_CONNECT_AFTER);
  gtk_widget_queue_draw(widget);
  return drawn;
}

bool dark_colour(const Colour& colour) { return (colour[0] + colour[1] + colour[2]) / 3 < 0x80; }

// Every label under `widget`, its mnemonic marks kept.
void labels_under(GtkWidget* widget, std::vector<std::string>& into) {
  if (GTK_IS_LABEL(widget)) into.emplace_back(gtk_label_get_label(GTK_LABEL(widget)));
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(
        GTK_CONTAINER(widget),
        +[](GtkWidget* child, gpointer data) { labels_under(child, *static_cast<std::vector<std::string>*>(data)); },
        &into);
}

GtkWidget* open_file_chooser() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* it = windows; it; it = it->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
      found = GTK_WIDGET(it->data);
  g_list_free(windows);
  return found;
}

bool holds(const std::vector<std::string>& labels, const std::string& wanted) {
  for (const auto& label : labels)
    if (label == wanted) return true;
  return false;
}

// The save dialog, once open, names its buttons and places in the interface language; cancelled.
void answer_file_chooser(std::function<void()> next) {
  GtkWidget* dialog = open_file_chooser();
  std::vector<std::string> labels;
  labels_under(dialog, labels);
  // The buttons the shell names, and GTK's own words in the places list.
  const std::vector<std::string> wanted = in_chinese()
                                              ? std::vector<std::string>{"取消(_C)", "保存(_S)", "其他位置"}
                                              : std::vector<std::string>{"_Cancel", "_Save", "Other Locations"};
  for (const auto& word : wanted)
    if (!holds(labels, word)) {
      std::string all;
      for (const auto& label : labels) all += "[" + label + "]";
      fail("the save dialog lacks \"" + word + "\" in " + language + ": " + all);
    }
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  next();
}

// A <select> of the page opened by a real click, as a person opens one: GTK's dark-theme preference follows the
// page's `theme`, and the popup WebKitGTK shows (drawn with the GTK theme, not the page's colours) holds the select's
// options and is shown on the screen in the page's theme; closed again after.
void dropdown_follows_theme(Window* window, const std::string& theme, const json& select, std::function<void()> next) {
  const bool dark = theme == "dark";
  wait_until(
      "GTK's dark-theme preference following the " + theme + " page", [dark] { return gtk_prefers_dark() == dark; },
      [window, theme, dark, select, next] {
        window->pointer(select, true);
        wait_until(
            "the dropdown's popup opening", [] { return shown_popup(false) != nullptr; },
            [window, theme, dark, select, next] {
              GtkWidget* popup = shown_popup(false);
              const std::vector<std::string> labels = listed_texts(popup);
              for (const auto& option : select["options"])
                if (!holds(labels, option.get<std::string>())) fail("the popup lacks the option " + option.dump());
              // Until GTK paints the popup, the screen under it shows the page, already in the tested theme: its
              // colours are read once its list has been drawn, and that one read decides.
              auto drawn = after_next_draw(find_under(popup, GTK_TYPE_TREE_VIEW));
              wait_until(
                  "the dropdown's popup drawn", [drawn] { return *drawn; },
                  [window, theme, dark, next] {
                    GtkWidget* popup = shown_popup(false);
                    if (!popup) fail("the dropdown's popup closed before it could be read");
                    const Colour shown = shown_background(popup);
                    if (dark_colour(shown) != dark)
                      fail("the dropdown's popup on the " + theme + " page is shown " + css(shown));
                    window->keys("Escape");
                    wait_until(
                        "the dropdown's popup closing", [] { return shown_popup(false) == nullptr; }, next);
                  });
            });
      });
}

// GTK's tooltip for an element's `title`, once the pointer rests on it: the title's words, whole on the screen.
void gtk_tooltip_shows(const std::string& text, std::function<void()> next) {
  wait_until(
      "GTK's tooltip \"" + text + "\" showing",
      [text] {
        GtkWidget* tip = shown_popup(true);
        std::vector<std::string> labels;
        if (tip) labels_under(tip, labels);
        return holds(labels, text);
      },
      [next] {
        GdkRectangle box, screen;
        gdk_window_get_frame_extents(gtk_widget_get_window(shown_popup(true)), &box);
        gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
        if (box.x < screen.x || box.y < screen.y || box.x + box.width > screen.x + screen.width ||
            box.y + box.height > screen.y + screen.height)
          fail("the tooltip at " + std::to_string(box.x) + "," + std::to_string(box.y) + " (" +
               std::to_string(box.width) + "x" + std::to_string(box.height) + ") runs off the screen");
        next();
      });
}

// The middle of an element of the page, scrolled into view, for the pointer.
constexpr const char* kMiddle =
    "const middle = async (element) => { element.scrollIntoView({block: 'center'}); await frames();"
    " const box = element.getBoundingClientRect();"
    " return {x: box.left + box.width / 2, y: box.top + box.height / 2, width: innerWidth}; };";

// The device page at the default window, the switch's detail panel open: every word of the table and of the
// device's fields on one line, nothing sideways.
// A filter of the device list opened with a click (see `dropdown_follows_theme`).
Step dropdown_step(Window* window, const std::string& theme) {
  const std::string dark = theme == "dark" ? "true" : "false";
  return {"the dropdown's popup follows the " + theme + " page",
          std::string(kMiddle) + "if (document.documentElement.classList.contains('dark') !== " + dark +
              " || document.documentElement.lang !== '" + language +
              "') return null;"
              "const select = document.querySelector('[data-testid^=\"filter-\"]'); if (!select) return null;"
              "return {...(await middle(select)), options: [...select.options].map((option) => option.text)};",
          [window, theme](const json& select, std::function<void()> next) {
            dropdown_follows_theme(window, theme, select, next);
          }};
}

// The tips of the detail panel's buttons under the pointer: a button that cannot act yet says why (the page's own
// tip) and the configuration button's title (GTK's tooltip), each in the interface language and whole in view.
std::vector<Step> tooltip_steps(Window* window) {
  const std::string han = in_chinese() ? "true" : "false";
  return {
      {"the pointer on a button that cannot act yet",
       std::string(kMiddle) + "const button = q('open-ssh-terminal'); return button ? await middle(button) : null;",
       [window](const json& place, std::function<void()> next) {
         window->pointer(place);
         next();
       }},
      {"its reason shows whole in the interface language; the pointer on a button with a title",
       std::string(kMiddle) +
           "const tip = q('open-ssh-terminal').parentElement.querySelector('[role=tooltip]');"
           "if (getComputedStyle(tip).visibility !== 'visible') return null; await frames();"
           "const box = tip.getBoundingClientRect(), text = tip.textContent;"
           "if (/\\p{Script=Han}/u.test(text) !== " +
           han +
           ") return {fail: `a tip in the other language: ${text}`};"
           "if (box.left < 0 || box.top < 0 || box.right > innerWidth || box.bottom > innerHeight"
           "    || tip.scrollWidth > tip.clientWidth + 1 || tip.scrollHeight > tip.clientHeight + 1)"
           "  return {fail: {text, box: JSON.stringify(box), innerWidth, innerHeight}};"
           "const fit = fits(tip, '[role=tooltip]'); if (fit.fail) return fit;"
           "const config = q('open-configuration');"
           "if (/\\p{Script=Han}/u.test(config.title) !== " +
           han +
           ") return {fail: `a title in the other language: ${config.title}`};"
           "return {...(await middle(config)), title: config.title};",
       [window](const json& config, std::function<void()> next) {
         window->pointer(config);
         gtk_tooltip_shows(config["title"].get<std::string>(), next);
       }},
      {"the pointer off the buttons, their tips gone", "return {x: innerWidth / 2, y: 4, width: innerWidth};",
       [window](const json& place, std::function<void()> next) {
         window->pointer(place);
         wait_until(
             "GTK's tooltip hiding", [] { return shown_popup(true) == nullptr; }, next);
       }},
  };
}

// The cells of a device's model, the one place a word may take its second line after a hyphen
// ("S5735-L48T4X-/A1"): the list's model column and the detail panel's model field.
constexpr const char* kModelCells =
    "'[data-testid=\"devices-table\"] td:nth-child(6), [data-testid=\"detail-fields\"] "
    ".kv-detail-field:nth-child(2) dd'";

Step device_page_fits(Window* window, const std::string& theme) {
  return {"the device page fits the default window with its detail panel (" + theme + ")",
          "const row = q('device-row'); if (!row) return null; row.querySelectorAll('td')[1].click(); await frames();"
          "if (!q('details-name')) return null; return fits(document.body, '[data-testid=\"devices-table\"], "
          "[data-testid=\"detail-fields\"]', " +
              std::string(kModelCells) + ");",
          [window](const json& viewport, std::function<void()> next) {
            window->shows_default_window(viewport);
            next();
          }};
}

// The detail panel beside the list scrolls on its own: the wheel turned over it, well past its end, moves its sections
// to their end, its last section into the window, and leaves the page where it was.
// A page too narrow for the two side by side (the window at twice the scale with larger text) lays the panel under
// the list, part of the page.
std::vector<Step> detail_panel_wheel(Window* window) {
  return {
      {"the wheel turned over the detail panel",
       "const panel = q('device-details'); if (!panel || !q('details-name')) return null; await frames();"
       "window.__wheel = null;"
       "if (panel.getBoundingClientRect().top >= q('devices-table').getBoundingClientRect().bottom)"
       "  return {stacked: true};"
       "if (panel.scrollHeight <= panel.clientHeight + 1) return {fail: 'the panel does not scroll on its own'};"
       "window.__wheel = {page: document.querySelector('.kv-page-area').scrollTop, panel: panel.scrollTop};"
       "const box = panel.getBoundingClientRect();"
       "return {x: box.left + box.width / 2, y: (Math.max(box.top, 0) + Math.min(box.bottom, innerHeight)) / 2,"
       " width: innerWidth};",
       [window](const json& place, std::function<void()> next) {
         if (!place.contains("stacked")) window->wheel(place, 40);
         next();
       }},
      {"the panel scrolled to its end, the page where it was",
       "if (!window.__wheel) return true; const panel = q('device-details'); await frames();"
       "if (panel.scrollTop < panel.scrollHeight - panel.clientHeight - 1) return null;"
       "const page = document.querySelector('.kv-page-area').scrollTop;"
       "const last = [...panel.children].filter((section) => section.getClientRects().length > 0).at(-1);"
       "const bottom = Math.round(last.getBoundingClientRect().bottom);"
       "return page === window.__wheel.page && bottom <= innerHeight ? true"
       " : {fail: {before: window.__wheel, page, lastSectionBottom: bottom, innerHeight}};"},
  };
}

std::vector<Step> first_day(Window* window) {
  const std::string lang = "'" + language + "'";
  const std::vector<Step> tips = tooltip_steps(window);
  std::vector<Step> steps = {
      {"chose the personal mode", "const b = q('mode-personal'); if (!b) return null; b.click(); return true;"},
      {"made the first administrator",
       "if (!q('auth-form-firstRun')) return null;"
       "fill({username: 'admin', password: '" +
           std::string(kPassword) + "', 'confirm-password': '" + kPassword +
           "'}); await frames(); q('auth-submit').click(); return true;"},
      // The hint to make recovery codes comes as a toast whose buttons keep each word on one line ("稍/后").
      {"signed in, the recovery codes' hint whole",
       "if (!q('layout')) return null; const hint = q('recovery-hint'); if (!hint) return null;"
       "const fit = fits(hint, 'button'); if (fit.fail) return fit; q('recovery-hint-later').click(); return true;"},
      {"added a switch",
       "if (location.hash !== '#/device-management') { location.hash = '#/device-management'; return null; }"
       "const add = q('add-device'); if (!add) return null; add.click(); await frames();"
       "fill({'form-name': 'UX-SW1', 'form-ip': '192.168.100.201', 'form-vendor': '华为',"
       " 'form-model': 'S5735-L48T4X-A1', 'form-serial': '2102353HND10N4000123', 'form-group': 'core',"
       " 'form-device-type': '交换机', 'form-rack': 'A-01-U12'});"
       "await frames(); q('form-save').click(); return true;"},
      {"left the connection dialog",
       "const dialog = q('connection-dialog-ssh'); if (!dialog) return null;"
       "document.activeElement?.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"
       "await frames(); return q('connection-dialog-ssh') ? null : true;"},
      device_page_fits(window, "dark"),
      dropdown_step(window, "dark"),
      // The page asks for the dialog itself (exporting the device list), in the language it speaks.
      {"the save dialog speaks the interface language",
       "const item = q('menu-export'); if (!item) { q('more-menu').click(); return null; } item.click(); return true;",
       [](const json&, std::function<void()> next) {
         wait_until(
             "the save dialog opening", [] { return open_file_chooser() != nullptr; },
             [next] { answer_file_chooser(next); });
       }},
      {"the cancelled save dialog saved nothing and said nothing",
       "await frames(); const notice = document.querySelector('[role=\"alertdialog\"]');"
       "return notice ? {fail: notice.textContent} : true;"},
      // Settings opened the first time as a person opens it, by the sidebar's link, then its Users & Roles tab: its
      // code and then the list still to load, every frame until the list shows says it is loading (in the interface
      // language) or shows the tab it is on, never a blank panel or a backdrop with nothing on it; the list must come
      // after a loading frame, or be there on the first frame after the tab is chosen. Each frame is watched as it
      // comes, whatever the machine's speed, within a bound.
      {"Settings on Users & Roles, opened by the sidebar, loads with its loading state, never blank",
       "q('open-settings').click(); const seen = []; let chosen = false;"
       "for (const until = performance.now() + 60000; performance.now() < until;) {"
       "  await new Promise((r) => requestAnimationFrame(r));"
       "  const backdrop = document.querySelector('.kv-backdrop');"
       "  if (!backdrop) { seen.push('not open'); continue; }"
       "  const users = q('users-tab');"
       "  if (chosen && users && users.getAttribute('aria-busy') !== 'true' && users.innerText.trim()) {"
       "    const since = seen.slice(seen.indexOf('chose users') + 1);"
       "    return since.length === 0 || since.includes('loading') ? [...new Set(seen), 'list']"
       "      : {fail: `the list came with no loading state before it: ${[...new Set(since)]}`};"
       "  }"
       "  const panel = backdrop.querySelector('.kv-settings-content, .kv-dialog');"
       "  const loading = panel?.querySelector('[role=status]')?.innerText.trim();"
       "  if (loading && /\\p{Script=Han}/u.test(loading) !== " +
           std::string(in_chinese() ? "true" : "false") +
           ") return {fail: `loading in the other language: ${loading}`};"
           "  const frame = loading ? 'loading' : panel?.innerText.trim() ? 'other tab' : 'blank';"
           "  if (frame === 'blank') return {fail: [...new Set(seen), frame]};"
           "  seen.push(frame);"
           // Its tab chosen as soon as Settings shows its tabs, as a person would.
           "  const tab = q('settings-tab-users');"
           "  if (!chosen && tab) { tab.click(); chosen = true; seen.push('chose users'); }"
           "}"
           "return {fail: 'the users list never showed'};"},
      {"closed Settings", "const close = q('settings-close'); if (close) { close.click(); return null; } return true;"},
      {"opened Settings, which fits the window",
       "const center = q('settings-center'); if (!center) { q('open-settings').click(); return null; }"
       // The keys go where the focus is: Settings takes it once open. It opens on its appearance tab, measured once
       // the settings it shows have loaded and it is drawn.
       "if (!center.contains(document.activeElement) || !q('theme-light')) return null; await frames();"
       "return fits(center, 'button, [role=tab], th, td, label');",
       [window](const json&, std::function<void()> next) {
         window->press_key(GDK_KEY_Escape);
         next();
       }},
      {"Escape closed Settings", "return q('settings-center') ? null : true;"},
      {"signed out", "if (!q('sign-out')) return null; q('sign-out').click(); return true;"},
      // A wrong password: the alert line and its notice come, and the button stays where the pointer aimed; a
      // keystroke in the password field takes the alert away, and the button still stays.
      {"a wrong password keeps the sign-in button in its place",
       "if (!q('auth-form-signIn')) return null;"
       "if (!window.__button) {"
       "  fill({username: 'admin', password: 'Wrong#pass1'}); await frames(); window.__button = place('auth-submit');"
       "  q('auth-submit').click(); return null;"
       "}"
       "if (!q('auth-alert')?.textContent.trim()) return null; await frames();"
       "if (place('auth-submit') !== window.__button) return {fail: [window.__button, place('auth-submit')]};"
       "return fits(q('auth-form-signIn'), 'button, label');"},
      {"the notice of the wrong password dismissed, the password field has the keyboard",
       "const notice = document.querySelector('[role=\"alertdialog\"]');"
       "if (notice) {"
       "  const ok = [...notice.querySelectorAll('button')].find((b) => b.textContent.trim() === " +
           std::string(in_chinese() ? "'确定'" : "'OK'") +
           ");"
           "  if (!ok) return {fail: notice.outerHTML}; ok.click(); return null;"
           "}"
           "const field = q('password'); field.focus(); field.setSelectionRange(field.value.length, "
           "field.value.length);"
           "await frames(); return document.activeElement === field ? true : null;",
       [window](const json&, std::function<void()> next) {
         window->press_key(GDK_KEY_2);
         next();
       }},
      {"the alert cleared by the keystroke, the button still in its place",
       "if (q('password').value !== 'Wrong#pass12') return null; await frames();"
       "if (q('auth-alert')?.textContent.trim()) return {fail: 'the alert stayed'};"
       "return place('auth-submit') === window.__button ? true : {fail: [window.__button, place('auth-submit')]};"},
      {"signed in again",
       "if (!q('layout')) { if (q('auth-submit') && !window.__again) { window.__again = true; fill({password: '" +
           std::string(kPassword) + "'}); await frames(); q('auth-submit').click(); } return null; } return true;"},
      // A host the ARP table found is stored without a mask the table never gave: the IP page shows it with the length
      // of the subnet that holds it, or bare where none does. The user's own /32 an ARP table found later stays /32.
      // Seeded once every write has succeeded, so a refused write is reported at once.
      {"the IP page shows ARP-found hosts with their subnet's length, or bare",
       "if (!window.__arpSeeded) {"
       "  const learned = {collector_device_id: 'sw1', learned_interface: 'GE0/0/1'};"
       "  for (const [cmd, input] of [['ipam_upsert_prefix', {id: 'p-arp', prefix_cidr: '10.9.5.0/25'}],"
       "      ['ipam_upsert_ip_address', {id: 'a-arp', address_cidr: '10.9.5.1', mask_unknown: true, ...learned}],"
       "      ['ipam_upsert_ip_address', {id: 'a-arp-bare', address_cidr: '10.9.6.1', mask_unknown: true, ...learned}],"
       "      ['ipam_upsert_ip_address', {id: 'a-vip', address_cidr: '10.9.5.10/32', ...learned}]]) {"
       "    const answer = await window.__kalvenorBridge.postMessage({cmd, args: {input}});"
       "    if (!answer.ok) return {fail: answer};"
       "  }"
       "  window.__arpSeeded = true;"
       "  location.hash = '#/ipam-management'; return null;"
       "}"
       "const shown = (id) => document.querySelector(`[data-testid=\"ipam-row\"][data-id=\"${id}\"] "
       "strong`)?.innerText;"
       "const ids = ['a-arp', 'a-arp-bare', 'a-vip'];"
       "if (ids.some((id) => !shown(id))) return null;"
       "return shown('a-arp') === '10.9.5.1/25' && shown('a-arp-bare') === '10.9.6.1' && shown('a-vip') === "
       "'10.9.5.10/32' ? true : {fail: ids.map(shown)};"},
      {"switched to the light theme",
       "const answer = await window.__kalvenorBridge.postMessage({service: 'store', op: 'set', args: {path: "
       "'app-settings.json', key: 'appSettings', value: {theme: 'light', language: " +
           lang + "}}}); if (!answer.ok) return {fail: answer}; location.reload(); return true;"},
      {"the light page on the device list",
       "if (!q('layout') || document.documentElement.classList.contains('dark')) return null;"
       "if (location.hash !== '#/device-management') { location.hash = '#/device-management'; return null; }"
       "return q('device-row') ? true : null;"},
      dropdown_step(window, "light"),
      device_page_fits(window, "light"),
  };
  // The tips under the pointer on the dark page (its detail panel open), and again on the light one.
  const auto dark_dropdown = std::find_if(steps.begin(), steps.end(), [](const Step& step) {
    return step.what == "the dropdown's popup follows the dark page";
  });
  steps.insert(dark_dropdown + 1, tips.begin(), tips.end());
  const std::vector<Step> wheel = detail_panel_wheel(window);
  steps.insert(steps.end(), wheel.begin(), wheel.end());
  steps.insert(steps.end(), tips.begin(), tips.end());
  return steps;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (std::string(argv[1]) != "zh-CN" && std::string(argv[1]) != "en-US"))
    fail("give the interface language: zh-CN or en-US");
  language = argv[1];
  if (!std::getenv("XDG_DATA_HOME")) fail("run with a temporary XDG_DATA_HOME");
  // Each of the four runs (run_desktop_window.sh) ends within this, the four well within the suite's time limit.
  g_timeout_add_seconds(
      300, +[](gpointer) -> gboolean { fail("timed out"); }, nullptr);
  const auto data_dir = kalvenor::paths::data_dir();
  if (!data_dir) fail(data_dir.error().message);
  const json saved = {{"appSettings", {{"theme", "dark"}, {"language", language}}}};
  if (!kalvenor::files::write_file_atomic(*data_dir / "app-settings.json", saved.dump()))
    fail("cannot write the settings");
  auto* window = new Window;
  kalvenor::shell::DesktopOptions options;
  options.after_setup = [window](kalvenor::shell::DesktopSession& session) {
    window->session = session;
    // Closing the window (or quitting from the tray) before the last step is a failure, not an early pass.
    g_signal_connect(window->toplevel(), "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer) { fail("the window closed before every step passed"); }),
                     nullptr);
    window->steps = first_day(window);
    window->run(0);
  };
  int app_argc = 1;
  kalvenor::shell::run_desktop_app(app_argc, argv, kalvenor::build_command_table(), std::move(options));
  fail("the application ended before every step passed");
}
