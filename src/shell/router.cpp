/*
 * Decides what each window may load and turns bridge requests into native actions. An https
 * navigation to the bridge host becomes an action named by the first path segment. The main window
 * obeys it only when its current page is the panel or a local page, the chat windows obey any
 * page, and window_accepts_action limits each window to its own actions. Accepted actions are
 * posted to the main thread and run by perform_action. Other addresses are allowed, blocked or
 * sent to the system browser, first through a spawned opener command and then through the system
 * fallback.
 */
#include "shell/router.hpp"

#include <cerrno>
#include <system_error>
#include <thread>

#include "common/build_settings.hpp"
#include "common/log.hpp"
#include "common/system_text.hpp"
#include "common/text.hpp"
#include "native_tts/audio_actions.hpp"
#include "native_tts/tts_playback.hpp"
#include "platform/url_opener.hpp"
#include "shell/connection.hpp"
#include "shell/diagnostics.hpp"
#include "shell/main_window.hpp"
#include "shell/multi_chat.hpp"
#include "shell/shell_state.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace vexo::shell {
namespace {

// No host gives an empty string, which every host comparison below rejects.
std::string host_of(const Url& url) { return url.has_host() ? normalise_host(url.host()) : std::string(); }

// True only strictly below the domain, on a label boundary. Example: a.example.com under
// example.com is true, while example.com itself and badexample.com are false; an empty domain
// never matches.
bool is_subdomain_of(std::string_view host, std::string_view domain) {
  return !domain.empty() && host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// An empty wanted host matches nothing, so an unset setting allows nothing, even for an address
// without a host.
bool equals_host(std::string_view host, std::string_view wanted) {
  return !wanted.empty() && host == wanted;
}

bool equals_host_or_www(std::string_view host, std::string_view wanted) {
  return !wanted.empty() &&
         (host == wanted || (host.size() == wanted.size() + 4 && host.starts_with("www.") &&
                             host.substr(4) == wanted));
}

// What an action does; the caller has already checked that the window carries it out.
void perform_action(const platform::App& app, const Url& url, BridgeAction action,
                    std::string_view action_text) {
  switch (action) {
    case BridgeAction::Retry:
      // A forced check, so the connecting page appears first.
      start_connection_check(app, true);
      break;
    case BridgeAction::Offline:
      // Clears the shared online flag before showing the offline page.
      online.exchange(false);
      show_local_page(app, kStateOffline, kDetailOfflineEvent);
      break;
    case BridgeAction::TtsPlay:
      native_tts::handle_tts_play(app, url);
      break;
    case BridgeAction::TtsStop:
      native_tts::handle_tts_stop(app);
      break;
    case BridgeAction::OpenLogs:
      open_logs_dir(app);
      break;
    case BridgeAction::AudioDevices:
    case BridgeAction::AudioStatus:
    case BridgeAction::AudioSetDevice:
      native_tts::handle_audio_action(app, url, action_text);
      break;
    case BridgeAction::OpenMultiChat:
      if (auto target = multi_chat_url(url)) open_multi_chat_window(app, *target);
      break;
    case BridgeAction::CloseMultiChat:
      if (auto w = app.get_window(kMultiChatLabel)) (void)w->close();
      break;
    case BridgeAction::MultiChatPrefs:
      // query_flag reads only alwaysOnTop, so any other query, or none, turns always-on-top off.
      if (auto w = app.get_window(kMultiChatLabel)) (void)w->set_always_on_top(query_flag(url));
      break;
    case BridgeAction::OpenMultiChatOverlay:
      if (auto target = multi_chat_overlay_url(url)) open_multi_chat_overlay_window(app, *target);
      break;
    case BridgeAction::CloseMultiChatOverlay:
      if (auto w = app.get_window(kMultiChatOverlayLabel)) {
        // Give the mouse back first, so a window that fails to close is not left click-through.
        (void)w->set_ignore_cursor_events(false);
        (void)w->close();
      }
      break;
    case BridgeAction::MultiChatOverlayPrefs:
      apply_overlay_prefs(app, url);
      break;
    case BridgeAction::Unknown:
      break;
  }
}

// A bridge request in one of the windows: carried out when the window takes the action.
void route_bridge_request(const platform::App& app, const Url& url, std::string_view action_text,
                          BridgeWindow window) {
  BridgeAction action = parse_bridge_action(action_text);
  if (action == BridgeAction::Unknown) {
    // Unknown actions are logged only from the main window; the chat windows drop them silently.
    if (window == BridgeWindow::Main) write_log("WARN", "Nieznana akcja pulpitu: " + url.str());
    return;
  }
  if (!window_accepts_action(window, action)) return;
  // The handler runs inside the engine's navigation callback, where navigating, evaluating
  // scripts or changing windows would re-enter the engine: the action runs right after it, in
  // the order the requests came.
  app.post_to_main([app, url, action, text = std::string(action_text)] { perform_action(app, url, action, text); });
}

// Starts the browser process without waiting for it. Returns the system's error text when the
// process cannot be started.
std::optional<std::string> spawn_detached(const std::vector<std::string>& command,
                                          const std::string& address) {
  // An empty command is reported as an error, which makes open_external_with use its fallback.
  if (command.empty()) return std::string("no program to start");
#ifdef _WIN32
  // The command line as the C runtime splits it. The program is always quoted; an argument
  // only when it holds a blank or a tab or is empty, because rundll32 reads its own arguments
  // and would take quotes around them as part of the text.
  auto append = [](std::wstring& line, const std::wstring& arg, bool always_quote) {
    const bool quote = always_quote || arg.empty() || arg.find_first_of(L" \t") != std::wstring::npos;
    if (quote) line += L'"';
    // Backslashes are counted so that those just before a quote can be doubled. Example: the
    // argument a\"b becomes a\\\"b: the one backslash is doubled, and the quote gets its own
    // escaping backslash.
    size_t backslashes = 0;
    for (wchar_t c : arg) {
      if (c == L'\\') {
        ++backslashes;
      } else {
        if (c == L'"') line.append(backslashes + 1, L'\\');
        backslashes = 0;
      }
      line += c;
    }
    if (quote) {
      line.append(backslashes, L'\\');
      line += L'"';
    }
  };
  std::wstring line;
  append(line, widen_utf8(command.front()), true);
  for (size_t i = 1; i < command.size(); ++i) {
    line += L' ';
    append(line, widen_utf8(command[i]), false);
  }
  line += L' ';
  // The address is one argument, quoted only when it holds a blank or a tab.
  append(line, widen_utf8(address), false);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // CreateProcessW gets the mutable command-line buffer it requires. No program name is passed, so
  // the first token of the line names the program.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return windows_error_text(GetLastError());
  // Both handles are closed at once; the browser keeps running and is never waited for here.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return std::nullopt;
#else
  // A copy, because argv needs non-const char pointers into strings that live until the spawn
  // returns.
  std::vector<std::string> args = command;
  args.push_back(address);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH for a program name without a slash, and it returns the error number
  // itself instead of setting errno.
  int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return errno_text(rc);
  // Nobody waits for the browser; a small reaper keeps the finished child from lingering.
  try {
    std::thread([pid] {
      int status = 0;
      // The wait is retried when a signal interrupts it; any other failure ends the loop.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
  return std::nullopt;
#endif
}

}  // namespace

bool is_bridge_request(const Url& url) {
  // Only https to the configured bridge host counts; an empty setting matches nothing.
  return url.scheme() == "https" && equals_host(host_of(url), build_settings().bridge_host);
}

std::optional<std::string> bridge_action(const Url& url) {
  if (!is_bridge_request(url)) return std::nullopt;
  std::string_view path = url.path();
  if (path.starts_with('/')) path.remove_prefix(1);
  // The first path segment is the action. Example: /tts-play/now gives tts-play, and a bare /
  // gives an empty name, which parses as Unknown.
  return std::string(path.substr(0, path.find('/')));
}

BridgeAction parse_bridge_action(std::string_view action) {
  static constexpr std::pair<std::string_view, BridgeAction> kActions[] = {
      {"retry", BridgeAction::Retry},
      {"offline", BridgeAction::Offline},
      {"tts-play", BridgeAction::TtsPlay},
      {"tts-stop", BridgeAction::TtsStop},
      {"open-logs", BridgeAction::OpenLogs},
      {"audio-devices", BridgeAction::AudioDevices},
      {"audio-status", BridgeAction::AudioStatus},
      {"audio-set-device", BridgeAction::AudioSetDevice},
      {"open-multi-chat", BridgeAction::OpenMultiChat},
      {"close-multi-chat", BridgeAction::CloseMultiChat},
      {"multi-chat-prefs", BridgeAction::MultiChatPrefs},
      {"open-multi-chat-overlay", BridgeAction::OpenMultiChatOverlay},
      {"close-multi-chat-overlay", BridgeAction::CloseMultiChatOverlay},
      {"multi-chat-overlay-prefs", BridgeAction::MultiChatOverlayPrefs},
  };
  // An exact, case-sensitive match; anything else is Unknown.
  for (const auto& [text, value] : kActions)
    if (text == action) return value;
  return BridgeAction::Unknown;
}

bool window_accepts_action(BridgeWindow window, BridgeAction action) {
  if (action == BridgeAction::Unknown) return false;
  // Main accepts every known action. The chat window accepts four and the overlay three, all about
  // the chat windows themselves.
  switch (window) {
    case BridgeWindow::Main:
      return true;
    case BridgeWindow::MultiChat:
      return action == BridgeAction::CloseMultiChat || action == BridgeAction::MultiChatPrefs ||
             action == BridgeAction::OpenMultiChatOverlay ||
             action == BridgeAction::CloseMultiChatOverlay;
    case BridgeWindow::Overlay:
      return action == BridgeAction::CloseMultiChat ||
             action == BridgeAction::CloseMultiChatOverlay ||
             action == BridgeAction::MultiChatOverlayPrefs;
  }
  // Reached only for a value outside the enumerators.
  return false;
}

bool is_bridge_page(const Url& page, std::string_view panel_host) {
  // The main window's current page must be the panel over https, or one of our own pages, for its
  // bridge requests to run.
  return (page.scheme() == "https" && equals_host(host_of(page), panel_host)) || is_local_page_url(page);
}

bool is_external_only_url(const Url& url) {
  if (url.scheme() != "https") return false;
  const std::string host = host_of(url);
  const auto& s = build_settings();
  // Invitation and tipping hosts open outside for any path; the profile host only for paths
  // beginning with /@.
  if (equals_host_or_www(host, s.invitation_host) || equals_host_or_www(host, s.tipping_host))
    return true;
  return equals_host_or_www(host, s.profile_host) && url.path().starts_with("/@");
}

bool is_navigation_allowed(const Url& url, std::string_view panel_host) {
  // Checked in order: our pages and about: addresses first, then only https addresses that have a
  // host.
  if (is_local_page_url(url)) return true;
  if (url.scheme() == "about") return true;
  if (url.scheme() != "https") return false;
  const std::string host = host_of(url);
  if (host.empty()) return false;
  const auto& s = build_settings();
  if (equals_host(host, panel_host)) return true;
  // Only the maker domain's subdomains are allowed, not the domain itself; the Discord domain is
  // allowed in both forms.
  if (is_subdomain_of(host, s.maker_domain)) return true;
  if (equals_host(host, s.discord_domain) || is_subdomain_of(host, s.discord_domain)) return true;
  if (equals_host(host, s.google_signin_host) || equals_host(host, s.tiktok_signin_host) ||
      equals_host(host, s.spotify_signin_host))
    return true;
  return !s.profile_host.empty() && host == "www." + std::string(s.profile_host);
}

std::optional<Url> external_link_target(const Url& url, std::string_view panel_host) {
  // Only the panel's open-external path can hand a link outside, and only when its url value is
  // itself an external-only address; every other target is refused.
  if (url.scheme() != "https" || !equals_host(host_of(url), panel_host) ||
      url.path() != kOpenExternalPath)
    return std::nullopt;
  auto value = first_query_value(url, "url");
  if (!value) return std::nullopt;
  auto target = Url::parse(*value);
  if (!target || !is_external_only_url(*target)) return std::nullopt;
  return target;
}

bool query_flag(const Url& url) {
  if (!url.query()) return false;
  // Any alwaysOnTop value of 1 or true wins, unlike apply_overlay_prefs, where the last one wins.
  for (const auto& [name, value] : form_decode_pairs(*url.query()))
    if (name == "alwaysOnTop" && (value == "1" || value == "true")) return true;
  return false;
}

bool handle_main_navigation(const platform::App& app, const std::string& panel_host, const Url& url) {
  std::optional<Url> current;
  // Without a main window or a reported address, current stays empty and every bridge request is
  // blocked.
  if (auto window = app.get_window(kMainLabel))
    if (auto shown = window->url()) current = std::move(*shown);
  return handle_main_navigation(app, panel_host, url, current);
}

bool handle_main_navigation(const platform::App& app, const std::string& panel_host, const Url& url,
                            const std::optional<Url>& current_page) {
  // The order matters: bridge requests first, then the panel's external-link path, then
  // external-only hosts, then the allow list. Returning false cancels the navigation.
  if (auto action = bridge_action(url)) {
    // Any page the main window may show can navigate to the bridge host; only the panel and our
    // own pages are obeyed (the native side reads the address, the page cannot vouch for itself).
    if (current_page && is_bridge_page(*current_page, panel_host))
      route_bridge_request(app, url, *action, BridgeWindow::Main);
    else
      write_log("WARN", "Zablokowano nawigację: " + url.str());
    return false;
  }
  if (auto target = external_link_target(url, panel_host)) {
    open_external(app, *target);
    return false;
  }
  if (is_external_only_url(url)) {
    open_external(app, url);
    return false;
  }
  if (is_navigation_allowed(url, panel_host)) return true;
  write_log("WARN", "Zablokowano nawigację: " + url.str());
  return false;
}

bool handle_new_window(const platform::App& app, const std::string& panel_host, const Url& url) {
  // External-only addresses open in the system browser, and the pop-up itself is refused.
  if (is_external_only_url(url)) {
    open_external(app, url);
    return false;
  }
  // A pop-up never shows one of our pages.
  if (is_navigation_allowed(url, panel_host) && !is_local_page_url(url)) return true;
  write_log("WARN", "Zablokowano żądanie nowego okna: " + url.str());
  return false;
}

bool handle_multi_chat_navigation(const platform::App& app, const Url& url) {
  // Any non-bridge address loads in the chat window. Its bridge requests are limited by the
  // window's kind, not by the page.
  if (auto action = bridge_action(url)) {
    route_bridge_request(app, url, *action, BridgeWindow::MultiChat);
    return false;
  }
  return true;
}

bool handle_overlay_navigation(const platform::App& app, const Url& url) {
  if (auto action = bridge_action(url)) {
    route_bridge_request(app, url, *action, BridgeWindow::Overlay);
    return false;
  }
  return true;
}

ExternalOpener default_external_opener() {
  ExternalOpener opener;
#ifdef _WIN32
  // By its full path: a bare name would be looked up in the program's and the current folder
  // before System32. Without it the system opener below takes over.
  wchar_t system_dir[MAX_PATH];
  // A result of zero, or of MAX_PATH or more, leaves the command empty. spawn_detached then fails,
  // and the system fallback opens the link.
  UINT len = GetSystemDirectoryW(system_dir, MAX_PATH);
  if (len > 0 && len < MAX_PATH)
    opener.command = {narrow_to_utf8(std::wstring_view(system_dir, len)) + "\\rundll32.exe",
                      "url.dll,FileProtocolHandler"};
#else
  opener.command = {"xdg-open"};
#endif
  opener.fallback_name = "url-opener";
  // Used only when the command cannot be started.
  opener.fallback = [](const std::string& address) { return platform::open_with_system(address); };
  return opener;
}

void open_external(const platform::App&, const Url& url) {
  // A fresh opener is built on every call; the app handle is not used.
  open_external_with(default_external_opener(), url);
}

void open_external_with(const ExternalOpener& opener, const Url& url) {
  const std::string address = url.str();
  write_log("INFO", "Otwieranie linku zewnętrznego: " + address);
  auto error = spawn_detached(opener.command, address);
  if (!error) return;
  write_log("WARN", "Windows nie otworzył linku " + address + ": " + *error + ". Używam fallbacku " +
                        opener.fallback_name + ".");
  // Without a fallback, the failure is reported as "no opener".
  platform::Result fallback = opener.fallback ? opener.fallback(address)
                                              : platform::Result(std::unexpected("no opener"));
  if (!fallback)
    write_log("ERROR", "Nie udało się otworzyć linku zewnętrznego " + address + ": " + fallback.error());
}

}  // namespace vexo::shell
