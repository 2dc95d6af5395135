#include "shell/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdio>

#include "platform/error_kinds.hpp"
#include "shell/app_identity.hpp"
#include "shell/window_commands.hpp"

namespace kalvenor::shell {

namespace {

struct TrayHandlers {
  std::shared_ptr<WindowControl> windows;
};

}  // namespace

Result<Tray> create_tray(std::shared_ptr<WindowControl> windows) {
  GtkWidget* show_item = gtk_menu_item_new_with_label("显示主窗口");
  GtkWidget* quit_item = gtk_menu_item_new_with_label("退出应用");
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), show_item);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit_item);

  auto* handlers = new TrayHandlers{std::move(windows)};  // lives as long as the tray, i.e. the process
  g_signal_connect(show_item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                     // An error (the window is gone) is dropped.
                     (void)show_main_window_from_app(*static_cast<TrayHandlers*>(data)->windows);
                   }),
                   handlers);
  // Ends the process at once: running commands and tasks are not waited for.
  g_signal_connect(quit_item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer) {
                     std::fflush(nullptr);
                     ::_exit(0);
                   }),
                   nullptr);
  gtk_widget_show_all(menu);

  AppIndicator* indicator =
      app_indicator_new("main-tray", "network-workgroup", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return fail(error_kind("tray.failed"));
  app_indicator_set_title(indicator, kDisplayName);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // Indicators never deliver a primary click; the secondary-activate gesture shows the window instead.
  app_indicator_set_secondary_activate_target(indicator, show_item);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return Tray{menu};
}

}  // namespace kalvenor::shell
