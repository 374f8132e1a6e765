#pragma once
// The main window: the remote panel or the local status page.
#include <optional>
#include <string>
#include <string_view>

#include "common/url.hpp"
#include "context/compiled_config.hpp"
#include "platform/app.hpp"
#include "platform/window.hpp"

namespace vexo::shell {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kDisplayName = "Vexo Orvel Desktop";
inline constexpr std::string_view kAppVersion = context::kVersionText;
// The status page's background (shell.css): the window shows it before the page paints.
inline constexpr platform::RgbColor kStatusPageBackground{0x06, 0x09, 0x14};

inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateOffline = "offline";
inline constexpr std::string_view kDetailConnecting = "Łączenie z bezpiecznym panelem VEXO…";
inline constexpr std::string_view kDetailProbeFailed =
    "Nie udało się połączyć z serwerem. Sprawdź internet lub spróbuj ponownie.";
inline constexpr std::string_view kDetailOfflineEvent = "Połączenie z internetem zostało przerwane.";

// The compiled panel address, trimmed and parsed; nullopt when it does not parse.
std::optional<Url> panel_url();
// Host of the panel address, ASCII lower case ("" without one).
std::string panel_host();

platform::Result create_main_window(const platform::App& app);
void show_local_page(const platform::App& app, std::string_view state, std::string_view detail);
void open_panel(const platform::App& app);
bool is_local_page_url(const Url& url);

// Set once, from the address the main window's first page reports.
std::optional<Url> local_page_base();
void set_local_page_base(const Url& url);

// The status-page address for a state and a detail (base with its query replaced).
Url status_page_url(const Url& base, std::string_view state, std::string_view detail);

}  // namespace vexo::shell
