/*
 * Builds the tray icon and carries out its menu entries. build_tray passes the entry list and
 * handle_tray_menu_event to the platform, and every click arrives as the entry's id string, which
 * the handler compares against the ids listed in tray_entries. Logout and clear-cache both go
 * through clear_webview_data and differ only in the line they log. Quit sets the shared quitting
 * flag before asking the application to exit.
 */
#include "shell/tray.hpp"

#include "common/build_settings.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "shell/connection.hpp"
#include "shell/main_window.hpp"
#include "shell/multi_chat.hpp"
#include "shell/app.hpp"
#include "shell/diagnostics.hpp"
#include "shell/shell_state.hpp"
#include "shell/toast.hpp"
#include "shell/update_check.hpp"
#include "shell/windows.hpp"

namespace vexo::shell {

// Each id here must match a string compared in handle_tray_menu_event, because a clicked id with
// no matching branch does nothing.
std::vector<platform::TrayEntry> tray_entries() {
  return {
      {"show", "Otwórz Vexo Orvel Desktop"},
      {"reload", "Odśwież panel"},
      {"obs_studio", "Sterowanie OBS Studio"},
      {"multi_chat", "Multi Chat"},
      {"multi_chat_overlay", "Multi Chat Overlay"},
      {"check_update", "Sprawdź aktualizacje"},
      {"", ""},
      {"logout", "Wyloguj"},
      {"clear_cache", "Wyczyść dane aplikacji"},
      {"logs", "Otwórz logi diagnostyczne"},
      {"about", "Informacje o aplikacji"},
      {"", ""},
      {"quit", "Zakończ"},
  };
}

platform::Result build_tray(const platform::App& app) {
  platform::TraySpec spec;
  spec.icon = tray_icon();
  spec.tooltip = std::string(kDisplayName);
  spec.entries = tray_entries();
  spec.on_menu_event = handle_tray_menu_event;
  auto tray = platform::build_tray_icon(app, std::move(spec));
  // The returned tray value is dropped here, and only a failure is passed on to the caller.
  if (!tray) return std::unexpected(tray.error());
  return {};
}

std::optional<Url> tray_multi_chat_url(std::string_view panel_address, std::string_view suffix) {
  std::string base(trim_unicode(panel_address));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return Url::parse(base + std::string(suffix));
}

void clear_webview_data(const platform::App& app, std::string_view info_text) {
  auto window = app.get_window(kMainLabel);
  if (!window) return;
  if (auto r = window->clear_browsing_data(); !r) {
    write_log("ERROR", "Nie udało się wyczyścić danych WebView: " + r.error());
    show_toast(app, "Nie udało się wyczyścić danych", "Uruchom aplikację ponownie i spróbuj jeszcze raz.",
               kToastError);
    return;
  }
  write_log("INFO", info_text);
  // Only after a successful clear does the shell mark itself offline and reset the failure count,
  // so the check that follows starts from zero.
  online.exchange(false);
  connection_failures.exchange(0);
  start_connection_check(app, true);
}

void handle_tray_menu_event(const platform::App& app, const std::string& id) {
  if (id == "show") {
    if (auto w = app.get_window(kMainLabel)) {
      (void)w->show();
      (void)w->unminimize();
      (void)w->set_focus();
    }
  } else if (id == "reload") {
    // While the panel is offline, a reload would only show an error page, so a connection check
    // runs instead.
    if (online.load()) {
      if (auto w = app.get_window(kMainLabel)) {
        (void)w->reload();
        (void)w->show();
        (void)w->set_focus();
      }
    } else {
      start_connection_check(app, true);
    }
  } else if (id == "obs_studio") {
    open_obs_window(app);
  } else if (id == "multi_chat") {
    if (auto url = tray_multi_chat_url(build_settings().panel_url, "/multi-chat")) open_multi_chat_window(app, *url);
  } else if (id == "multi_chat_overlay") {
    if (auto url = tray_multi_chat_url(build_settings().panel_url, "/multi-chat/overlay"))
      open_multi_chat_overlay_window(app, *url);
  } else if (id == "check_update") {
    start_update_check(app, true);
  } else if (id == "logout") {
    clear_webview_data(app, "Wylogowano i wyczyszczono sesję");
  } else if (id == "clear_cache") {
    clear_webview_data(app, "Wyczyszczono dane aplikacji");
  } else if (id == "logs") {
    open_logs_dir(app);
  } else if (id == "about") {
    open_about_window(app);
  } else if (id == "quit") {
    write_log("INFO", "Zakończenie aplikacji z menu zasobnika");
    quitting.exchange(true);
    // If the exit request fails, all C streams are flushed and _Exit ends the process without
    // running destructors or atexit handlers.
    if (!app.request_exit(0)) {
      std::fflush(nullptr);
      std::_Exit(0);
    }
  }
}

}  // namespace vexo::shell
