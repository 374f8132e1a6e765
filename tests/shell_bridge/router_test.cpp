// The router's decisions as tables, and its handlers on an application without windows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "log_capture.hpp"
#include "native_tts/tts_playback.hpp"
#include "platform/app.hpp"
#include "platform/web_policy.hpp"
#include "shell/main_window.hpp"
#include "shell/router.hpp"
#include "shell/shell_state.hpp"
#include "support/https_panel.hpp"

using namespace vexo;
using namespace vexo::shell;
using vexo::testing::LogMark;
using vexo::testing::wait_for;

namespace {

// Parses an address written in a table. A parse failure is recorded as a non-fatal expectation
// failure, and about:blank comes back instead, so the loop goes on with the remaining rows and
// never dereferences an empty result.
Url url(std::string_view text) {
  auto u = Url::parse(text);
  EXPECT_TRUE(u) << "test address does not parse: " << text;
  return u ? *u : *Url::parse("about:blank");
}

// A single headless application, built on the first call and kept in a function-local static, is
// shared by every test below. The handlers only take it by const reference.
const platform::App& app() {
  static platform::App a = platform::App::headless("pl.orvelgreymantle.vexocontrol");
  return a;
}

// The tables treat any subdomain of vexo.test as allowed in the main window. Only this exact host
// counts as the panel for bridge requests and open-external links.
const std::string kPanel = "panel.vexo.test";
const std::string kBridge = "https://desktop-bridge.vexo.invalid";

// The main window's handler while the window shows the panel (or `shown`).
bool main_nav(const Url& address, std::optional<Url> shown = Url::parse("https://panel.vexo.test/login")) {
  // The default `shown` makes a panel page the source of each bridge request unless a test passes
  // another address. Passing nullopt models a window that cannot report what it shows.
  return handle_main_navigation(app(), kPanel, address, shown);
}

// The tables expect these rules. The host is compared lowercased with trailing dots dropped, and
// port, query and fragment are ignored. The action is the first path segment, kept case-sensitive.
// Any scheme other than https, or any other host, including a longer or shorter one, is not a
// bridge request.
TEST(BridgeRequest, HostIsNormalisedAndTheActionIsTheFirstSegment) {
  struct Case {
    std::string address;
    // nullopt means the address is not a bridge request at all. An empty string means it is a
    // bridge request with no action, as for "//retry", whose first segment is empty.
    std::optional<std::string> action;
  } cases[] = {
      {kBridge + "/retry", "retry"},
      {"https://DESKTOP-Bridge.VEXO.invalid./retry", "retry"},
      {"https://desktop-bridge.vexo.invalid.../open-logs", "open-logs"},
      {kBridge + ":8443/retry?x=1#frag", "retry"},
      {kBridge + "/tts-play/x?item_id=VE-0123456789", "tts-play"},
      {kBridge + "/Retry", "Retry"},
      {kBridge + "/", ""},
      {kBridge, ""},
      {kBridge + "//retry", ""},
      {"http://desktop-bridge.vexo.invalid/retry", std::nullopt},
      {"wss://desktop-bridge.vexo.invalid/retry", std::nullopt},
      {"https://desktop-bridge.vexo.invalid.evil.test/retry", std::nullopt},
      {"https://x.desktop-bridge.vexo.invalid/retry", std::nullopt},
      {"https://panel.vexo.test/retry", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(bridge_action(url(c.address)), c.action);
    // Both functions are checked against the same row, so is_bridge_request holds exactly when
    // bridge_action yields a value, even an empty one.
    EXPECT_EQ(is_bridge_request(url(c.address)), c.action.has_value());
  }
  // Names must match exactly. A different letter case, a trailing blank or the empty name all give
  // Unknown.
  EXPECT_EQ(parse_bridge_action("retry"), BridgeAction::Retry);
  EXPECT_EQ(parse_bridge_action("Retry"), BridgeAction::Unknown);
  EXPECT_EQ(parse_bridge_action(""), BridgeAction::Unknown);
  EXPECT_EQ(parse_bridge_action("retry "), BridgeAction::Unknown);
}

// The permission matrix of actions per window. The main window takes every known action, the
// multi-chat and overlay windows take only the rows marked in their columns, and no window takes
// Unknown.
TEST(BridgeRequest, EachWindowCarriesOutOnlyItsOwnActions) {
  struct Row {
    std::string action;
    bool main, multi_chat, overlay;
  } rows[] = {
      {"retry", true, false, false},
      {"offline", true, false, false},
      {"tts-play", true, false, false},
      {"tts-stop", true, false, false},
      {"open-logs", true, false, false},
      {"audio-devices", true, false, false},
      {"audio-status", true, false, false},
      {"audio-set-device", true, false, false},
      {"open-multi-chat", true, false, false},
      {"close-multi-chat", true, true, true},
      {"multi-chat-prefs", true, true, false},
      {"open-multi-chat-overlay", true, true, false},
      {"close-multi-chat-overlay", true, true, true},
      {"multi-chat-overlay-prefs", true, false, true},
      {"unknown", false, false, false},
      {"", false, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.action);
    auto a = parse_bridge_action(r.action);
    // Only "unknown" and "" may map to Unknown, so each other row fails here if
    // parse_bridge_action does not know its name.
    EXPECT_EQ(a == BridgeAction::Unknown, r.action == "unknown" || r.action.empty());
    EXPECT_EQ(window_accepts_action(BridgeWindow::Main, a), r.main);
    EXPECT_EQ(window_accepts_action(BridgeWindow::MultiChat, a), r.multi_chat);
    EXPECT_EQ(window_accepts_action(BridgeWindow::Overlay, a), r.overlay);
  }
}

TEST(Addresses, ExternalOnly) {
  struct Case {
    std::string address;
    bool external;
  } cases[] = {
      {"https://invite.test/abc", true},
      {"https://www.invite.test/abc", true},
      {"https://INVITE.test./abc", true},
      {"http://invite.test/abc", false},
      {"https://sub.invite.test/abc", false},
      {"https://tips.test", true},
      {"https://www.tips.test/a?b=c", true},
      {"https://www.www.tips.test/", false},
      {"http://tips.test/a", false},
      {"https://tiktok.test/@user", true},
      {"https://www.tiktok.test/@user/video/1", true},
      {"https://www.tiktok.test/video/1", false},
      {"https://tiktok.test/", false},
      {"https://m.tiktok.test/@user", false},
      {"https://panel.vexo.test/@user", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_external_only_url(url(c.address)), c.external);
  }
}

TEST(Addresses, AllowedInTheMainWindow) {
  struct Case {
    std::string address;
    bool allowed;
  } cases[] = {
      {"https://panel.vexo.test/login", true},
      {"https://PANEL.VEXO.TEST./dashboard", true},
      {"https://panel.vexo.test:8443/x", true},
      {"http://panel.vexo.test/login", false},
      {"https://cdn.vexo.test/x", true},
      {"https://a.b.c.vexo.test/x", true},
      {"https://vexo.test/", false},
      {"https://evilvexo.test/", false},
      {"https://vexo.test.evil.example/", false},
      {"https://discord.test/app", true},
      {"https://cdn.discord.test/x", true},
      {"https://discord.test.evil.example/", false},
      {"https://accounts.google.test/o/oauth2", true},
      {"https://x.accounts.google.test/", false},
      {"https://signin.tiktok.test/auth", true},
      {"https://accounts.spotify.test/authorize", true},
      {"https://www.tiktok.test/anything", true},
      {"https://tiktok.test/anything", false},
      {"about:blank", true},
      {"about:srcdoc", true},
      {"vexo://localhost/index.html", true},
      {"http://VEXO.LOCALHOST./index.html", false},
      {"https://vexo.localhost/index.html", false},
      {"http://vexo.localhost:8443/", false},
      {"https://example.test/", false},
      {"data:text/html,hello", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_navigation_allowed(url(c.address), kPanel), c.allowed);
  }
}

TEST(Addresses, OpenExternalTarget) {
  const std::string base = "https://panel.vexo.test/__desktop/open-external";
  struct Case {
    std::string address;
    std::optional<std::string> target;
  } cases[] = {
      {base + "?url=https%3A%2F%2Ftips.test%2Fa", "https://tips.test/a"},
      {"https://Panel.Vexo.Test./__desktop/open-external?url=https%3A%2F%2Ftips.test%2Fa",
       "https://tips.test/a"},
      {base + "?url=https%3A%2F%2Fwww.tiktok.test%2F%40me&url=x", "https://www.tiktok.test/@me"},
      {base + "?url=https%3A%2F%2Fpanel.vexo.test%2Fx", std::nullopt},
      {base + "?url=https%3A%2F%2Fpanel.vexo.test%2Fx&url=https%3A%2F%2Ftips.test%2Fa", std::nullopt},
      {base + "?url=http%3A%2F%2Ftips.test%2Fa", std::nullopt},
      {base + "?url=not+an+address", std::nullopt},
      {base + "?other=https%3A%2F%2Ftips.test%2Fa", std::nullopt},
      {base, std::nullopt},
      {base + "/?url=https%3A%2F%2Ftips.test%2Fa", std::nullopt},
      {"http://panel.vexo.test/__desktop/open-external?url=https%3A%2F%2Ftips.test%2Fa", std::nullopt},
      {"https://cdn.vexo.test/__desktop/open-external?url=https%3A%2F%2Ftips.test%2Fa", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto t = external_link_target(url(c.address), kPanel);
    // Targets are compared through str(), so the decoded address must match its canonical text
    // exactly.
    EXPECT_EQ(t ? std::optional(t->str()) : std::nullopt, c.target);
  }
}

// The flag is set only when alwaysOnTop, case-sensitive, has the value 1 or true after
// percent-decoding, so %31 counts but TRUE, yes and "1+" do not. With repeated parameters a true
// value sets the flag in either order, as the rows 0&1 and 1&0 show.
TEST(Addresses, AlwaysOnTopFlag) {
  struct Case {
    std::string query;
    bool flag;
  } cases[] = {
      {"", false},
      {"?alwaysOnTop=1", true},
      {"?alwaysOnTop=true", true},
      {"?alwaysOnTop=%31", true},
      {"?alwaysOnTop=yes", false},
      {"?alwaysOnTop=TRUE", false},
      {"?alwaysOnTop=1+", false},
      {"?alwaysOnTop", false},
      {"?alwaysontop=1", false},
      {"?alwaysOnTop=0&alwaysOnTop=1", true},
      {"?alwaysOnTop=1&alwaysOnTop=0", true},
      {"?clickThrough=1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Each query is appended to a multi-chat-prefs bridge address, so query_flag reads it from a
    // real bridge request.
    EXPECT_EQ(query_flag(url(kBridge + "/multi-chat-prefs" + c.query)), c.flag);
  }
}

// Each row an address as a page or the engine may write it, its parsed form under the URL
// standard's rules, what the main window's router does with it, and what the clip check says of
// it as a clip address. parsed "": the address does not parse (the engine's hook refuses it with
// a warning before the router sees it).
TEST(Addresses, StandardFormsAndTheDecisionsOnThem) {
  Url::register_host_scheme("vexo");
  // The canonical clip address. Rows that normalise to exactly this text pass the clip check,
  // while other spellings fail it with the message in their last column.
  const std::string clip = "https://panel.vexo.test/media/tts/VE-0123456789.mp3";
  struct Row {
    // router holds "allow" or "refuse" from the allow list, "bridge:" plus the action, or "open:"
    // plus the address handed to the browser.
    std::string input, parsed, router, clip_check;  // clip_check "": accepted
  } rows[] = {
      // Surrounding blanks and controls, and tabs or line breaks inside, are dropped.
      {" \t" + clip + "\n\x01", clip, "allow", ""},
      {"https://panel.vexo.test/media/t\tts/VE-0123\n456789.mp3", clip, "allow", ""},
      // Backslashes are slashes; dot segments are resolved, also percent-encoded ones.
      {"https:\\\\panel.vexo.test\\media\\tts\\VE-0123456789.mp3", clip, "allow", ""},
      {"https://panel.vexo.test/media/x/../tts/./VE-0123456789.mp3", clip, "allow", ""},
      {"https://panel.vexo.test/media/tts/%2e%2E/VE-0123456789.mp3",
       "https://panel.vexo.test/media/VE-0123456789.mp3", "allow", "Niedozwolona ścieżka audio"},
      // Escapes are not decoded before a decision.
      {"https://panel.vexo.test/media/%74ts/VE-0123456789.mp3",
       "https://panel.vexo.test/media/%74ts/VE-0123456789.mp3", "allow", "Niedozwolona ścieżka audio"},
      {"https://panel.vexo.test/media/tts/VE-0123456789%2Emp3",
       "https://panel.vexo.test/media/tts/VE-0123456789%2Emp3", "allow", "Nieprawidłowa ścieżka audio"},
      {"https://desktop-bridge.vexo.invalid/tts%2Dplay", "https://desktop-bridge.vexo.invalid/tts%2Dplay",
       "bridge:tts%2Dplay", "Niedozwolona domena audio"},
      {"https://desktop-bridge.vexo.invalid\\tts-play", "https://desktop-bridge.vexo.invalid/tts-play",
       "bridge:tts-play", "Niedozwolona domena audio"},
      // Host letter case, trailing dots, the default port; an empty query still is a query.
      {"HTTPS://Panel.VEXO.test.:443/media/tts/VE-0123456789",
       "https://panel.vexo.test./media/tts/VE-0123456789", "allow", ""},
      {clip + "?", clip + "?", "allow", "Audio URL nie może zawierać parametrów"},
      {"https://panel.vexo.test:8443/media/tts/VE-0123456789", "https://panel.vexo.test:8443/media/tts/VE-0123456789",
       "allow", "Niedozwolony port audio"},
      // User information is not the host; IPv4 number forms are addresses, not names.
      {"https://panel.vexo.test@evil.test/media/tts/VE-0123456789",
       "https://panel.vexo.test@evil.test/media/tts/VE-0123456789", "refuse", "Niedozwolona domena audio"},
      {"https://0x7f.1/media/tts/VE-0123456789", "https://127.0.0.1/media/tts/VE-0123456789", "refuse",
       "Niedozwolona domena audio"},
      {"http://2130706433/", "http://127.0.0.1/", "refuse", "Audio musi używać HTTPS"},
      // Raw characters that the standard leaves in a query.
      {"https://tips.test/pay?to=a|b^c{d}", "https://tips.test/pay?to=a|b^c{d}",
       "open:https://tips.test/pay?to=a|b^c{d}", "Niedozwolona domena audio"},
      {"https://panel.vexo.test/__desktop/open-external?url=https%3A%2F%2Ftips.test%2Fx%3Fa%3D%7Bb%7D%7Cc",
       "https://panel.vexo.test/__desktop/open-external?url=https%3A%2F%2Ftips.test%2Fx%3Fa%3D%7Bb%7D%7Cc",
       "open:https://tips.test/x?a={b}|c", "Audio URL nie może zawierać parametrów"},
      // Only the program's own scheme holds local pages.
      {"vexo://LOCALHOST/index.html", "vexo://localhost/index.html", "allow", "Audio musi używać HTTPS"},
      {"http://vexo.localhost:8443/index.html", "http://vexo.localhost:8443/index.html", "refuse",
       "Audio musi używać HTTPS"},
      {"steam://run/1234", "steam://run/1234", "refuse", "Audio musi używać HTTPS"},
      {"about:blank", "about:blank", "allow", "Audio musi używać HTTPS"},
      // Addresses that do not parse.
      {"https://panel vexo.test/", "", "", "Nieprawidłowy audio_url"},
      {"https://xn--a.vexo.test/", "", "", "Nieprawidłowy audio_url"},
      {"https://panel.vexo.test:65536/", "", "", "Nieprawidłowy audio_url"},
      {"/media/tts/VE-0123456789", "", "", "Nieprawidłowy audio_url"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    auto u = Url::parse(r.input);
    // An empty expected form means the address must fail to parse. Otherwise the canonical text is
    // compared, so dot segments, backslashes and dropped tabs are checked here.
    EXPECT_EQ(u ? u->str() : std::string(), r.parsed);
    if (u) {
      // The decision follows the router's order. A bridge action wins first, then an open-external
      // target, then an external-only address, and otherwise the allow list decides. For example,
      // tips.test/pay is refused by the allow list but is external-only, so it ends as "open:".
      std::string decision = is_navigation_allowed(*u, kPanel) ? "allow" : "refuse";
      if (auto action = bridge_action(*u))
        decision = "bridge:" + *action;
      else if (auto target = external_link_target(*u, kPanel))
        decision = "open:" + target->str();
      else if (is_external_only_url(*u))
        decision = "open:" + u->str();
      EXPECT_EQ(decision, r.router);
    }
    // The raw input, not its parsed form, is form-encoded into audio_url, so the clip check does
    // its own parsing. This is why clip plus "?" passes the router but fails the clip check for
    // having a query.
    auto request = url(kBridge + "/tts-play?item_id=VE-0123456789&audio_url=" + form_encode(r.input));
    auto checked = native_tts::validate_tts_request(request);
    // validate_tts_request yields either success or an error text, and success is written as an
    // empty string to match the table.
    EXPECT_EQ(checked ? std::string() : checked.error(), r.clip_check);
  }
}

// What the framework lets frames and pop-ups load, whatever window they belong to.
TEST(Addresses, FramesAndPopUpsLoadWebAddressesOnly) {
  vexo::testing::test_log_file();
  struct Row {
    std::string address;
    bool subframe, popup;
  } rows[] = {
      {"https://panel.vexo.test/frame", true, true},
      {"http://example.test/", true, true},
      {"about:blank", true, true},
      {"about:srcdoc", true, false},
      {"about:config", false, false},
      {"data:text/html,x", true, false},
      {"blob:https://panel.vexo.test/0b1c", true, false},
      {"vexo://localhost/index.html", false, false},
      {"steam://run/1234", false, false},
      {"ms-msdt:/id", false, false},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.address);
    EXPECT_EQ(platform::subframe_may_load(url(r.address)), r.subframe);
    EXPECT_EQ(platform::popup_may_load(url(r.address)), r.popup);
    LogMark mark;
    // For a frame that is not the main one and has no handler, the decision equals the subframe
    // column. Each refusal writes a warning holding the raw address as given.
    EXPECT_EQ(platform::decide_navigation(r.address, false, nullptr), r.subframe);
    EXPECT_EQ(mark.since().find("[WARN] Zablokowano nawigację: " + r.address + "\n") != std::string::npos, !r.subframe)
        << mark.since();
  }
  // The main frame goes to the window's handler, or loads when there is none; an address that
  // does not parse is refused with a warning before any handler.
  bool asked = false;
  // The handler records that it was asked and refuses, so the decision below can only be false if
  // the handler was consulted.
  auto handler = [&](const Url&) { asked = true; return false; };
  EXPECT_FALSE(platform::decide_navigation("steam://run/1234", true, handler));
  EXPECT_TRUE(asked);
  // With no handler the main frame loads anything that parses, even a steam: address.
  EXPECT_TRUE(platform::decide_navigation("steam://run/1234", true, nullptr));
  asked = false;
  LogMark mark;
  // The blank inside the host stops parsing, so the address is refused and warned about before the
  // handler can be asked.
  EXPECT_FALSE(platform::decide_navigation("https://a b.test/", true, handler));
  EXPECT_FALSE(asked);
  EXPECT_NE(mark.since().find("[WARN] Zablokowano nawigację: https://a b.test/\n"), std::string::npos);
}

// The fixture resets the shared online and connection-check flags before each test. It clears the
// running flag afterwards, so later tests can start a real check.
class RouterHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    vexo::testing::test_log_file();
    // Starting online lets a test see the offline action take effect as a change.
    online = true;
    connection_test_running = true;  // keeps the retry action from starting a real check
  }
  void TearDown() override { connection_test_running = false; }

  // Actions run after the handler has returned, one after the other: once a refused play sent
  // last has logged its warning, every earlier action has run.
  static void settle() {
    LogMark mark;
    // A tts-play request without an item_id is not loaded, and its refusal is logged later. Seeing
    // that line means every action queued before it has run.
    EXPECT_FALSE(main_nav(url(kBridge + "/tts-play")));
    EXPECT_TRUE(wait_for([&] { return mark.since().find("Native TTS: odrzucono") != std::string::npos; }));
  }
};

// No bridge request loads in the main window. Known actions are silent and unknown or empty ones
// are warned about. An http bridge address is no bridge request, so the allow list blocks it. An
// open-external link back to the panel has no target, but it loads as a panel page.
TEST_F(RouterHandlers, MainWindowRefusesBridgeRequestsAndBlocksOtherHosts) {
  struct Case {
    std::string address;
    bool allow;
    std::string logged;  // empty: nothing logged
  } cases[] = {
      {kBridge + "/retry", false, ""},
      {"https://DESKTOP-BRIDGE.vexo.invalid./retry", false, ""},
      {"http://desktop-bridge.vexo.invalid/retry", false,
       "[WARN] Zablokowano nawigację: http://desktop-bridge.vexo.invalid/retry\n"},
      {kBridge + "/nope?x=1", false,
       "[WARN] Nieznana akcja pulpitu: https://desktop-bridge.vexo.invalid/nope?x=1\n"},
      {kBridge + "/", false, "[WARN] Nieznana akcja pulpitu: https://desktop-bridge.vexo.invalid/\n"},
      {kBridge + "/close-multi-chat", false, ""},
      {kBridge + "/multi-chat-prefs?alwaysOnTop=1", false, ""},
      {"https://panel.vexo.test/login", true, ""},
      {"https://panel.vexo.test/__desktop/open-external?url=https%3A%2F%2Fpanel.vexo.test%2Fx", true, ""},
      {"https://accounts.google.test/o", true, ""},
      {"https://example.test/x", false, "[WARN] Zablokowano nawigację: https://example.test/x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    LogMark mark;
    EXPECT_EQ(main_nav(url(c.address)), c.allow);
    std::string logged = mark.since();
    if (c.logged.empty())
      EXPECT_EQ(logged, "");
    else
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
  }
  // After the queued retry has run, the running check and the online flag must be unchanged.
  settle();
  EXPECT_TRUE(connection_test_running) << "retry must not touch a running check";
  EXPECT_TRUE(online);
}

TEST_F(RouterHandlers, BridgeRequestsOnlyFromThePanelOrOurOwnPages) {
  const std::string request = kBridge + "/offline";
  struct Case {
    std::optional<std::string> shown;
    bool obeyed;
  } cases[] = {
      {"https://panel.vexo.test/dashboard", true},
      {"https://PANEL.vexo.test./x", true},
      {"vexo://localhost/index.html?state=offline", true},
      {"https://cdn.vexo.test/page", false},  // allowed in the window, but not the panel
      {"https://discord.test/app", false},
      {"https://accounts.google.test/o", false},
      {"http://panel.vexo.test/", false},
      {"http://vexo.localhost:8443/", false},
      {"about:blank", false},
      {std::nullopt, false},  // the window cannot say what it shows
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown.value_or("(unknown)"));
    // Reset online for each row, since an obeyed offline action clears it.
    online = true;
    LogMark mark;
    EXPECT_FALSE(main_nav(url(request), c.shown ? std::optional(url(*c.shown)) : std::nullopt));
    settle();
    // online ends false exactly when the request was obeyed.
    EXPECT_EQ(online.load(), !c.obeyed);
    EXPECT_EQ(mark.since().find("[WARN] Zablokowano nawigację: " + request + "\n") != std::string::npos, !c.obeyed)
        << mark.since();
  }
  // Without a main window to ask, nothing is obeyed.
  online = true;
  // The headless application has no main window to report its address, so the request is treated
  // like the unknown-address row.
  EXPECT_FALSE(handle_main_navigation(app(), kPanel, url(request)));
  settle();
  EXPECT_TRUE(online);
}

TEST_F(RouterHandlers, OfflineActionClearsOnline) {
  LogMark mark;
  EXPECT_FALSE(main_nav(url(kBridge + "/offline")));
  // The action runs after the handler returns, so the flag is polled rather than read at once. It
  // must log nothing.
  EXPECT_TRUE(wait_for([] { return !online.load(); }));
  EXPECT_EQ(mark.since(), "");
}

TEST_F(RouterHandlers, NewWindowPolicy) {
  struct Case {
    std::string address;
    bool allow;
    std::string logged;
  } cases[] = {
      {"https://accounts.google.test/o/oauth2", true, ""},
      {"https://panel.vexo.test/__desktop/open-external?url=https%3A%2F%2Ftips.test%2Fa", true, ""},
      {kBridge + "/retry", false,
       "[WARN] Zablokowano żądanie nowego okna: https://desktop-bridge.vexo.invalid/retry\n"},
      {"https://example.test/pop", false, "[WARN] Zablokowano żądanie nowego okna: https://example.test/pop\n"},
      {"vexo://localhost/index.html", false,
       "[WARN] Zablokowano żądanie nowego okna: vexo://localhost/index.html\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    LogMark mark;
    EXPECT_EQ(handle_new_window(app(), kPanel, url(c.address)), c.allow);
    std::string logged = mark.since();
    if (c.logged.empty())
      EXPECT_EQ(logged, "");
    else
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
  }
  // No row may start a connection check; the running flag set in SetUp must survive.
  EXPECT_TRUE(connection_test_running);
}

TEST_F(RouterHandlers, MultiChatWindowsRefuseOtherActionsSilentlyAndAllowEveryAddress) {
  LogMark mark;
  // Both handlers take the application and the address, so one loop covers the multi-chat and
  // overlay windows.
  for (auto* handler : {&handle_multi_chat_navigation, &handle_overlay_navigation}) {
    // Each listed action is one neither window accepts, plus an unknown and an empty one. Each
    // request is refused without any log line, as checked after both loops.
    for (std::string action : {"offline", "retry", "tts-play?item_id=VE-0123456789", "open-multi-chat",
                               "open-logs", "nope", ""})
      EXPECT_FALSE(handler(app(), url(kBridge + "/" + action))) << action;
    // Any address that is not a bridge request loads, whatever its scheme or host, including an
    // open-external link.
    for (std::string address : {"https://example.test/chat", "http://anything.test/",
                                "https://panel.vexo.test/__desktop/open-external?url=https%3A%2F%2Ftips.test"})
      EXPECT_TRUE(handler(app(), url(address))) << address;
  }
  EXPECT_EQ(mark.since(), "");
  settle();
  EXPECT_TRUE(online) << "offline from a multi-chat window must do nothing";
}

TEST(RetryAction, StartsAForcedCheckThatReachesThePanel) {
  vexo::testing::test_log_file();
  // A local https panel is set up for the real check, and its /login route answers with a default
  // response.
  vexo::testing::HttpsPanel panel;
  panel.use_for_curl();
  panel.route("/login", [](const vexo::testing::PanelRequest&) { return vexo::testing::PanelResponse{}; });
  // Starting offline, with five recorded failures and no check running, makes the retry action
  // start a check of its own.
  online = false;
  connection_failures = 5;
  connection_test_running = false;
  LogMark mark;
  EXPECT_FALSE(main_nav(url(kBridge + "/retry")));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The check runs in the background, so the test polls for online with no check running, bounded
  // by twenty seconds.
  while (!(online && !connection_test_running) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(online);
  // A successful check resets the failure count to zero and requests /login exactly once.
  EXPECT_EQ(connection_failures, 0u);
  EXPECT_EQ(panel.request_count("/login"), 1u);
  // The INFO line is written just after the flag is cleared.
  while (mark.since().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(mark.since().find("[INFO] Test połączenia zakończony powodzeniem"), std::string::npos);
}

// ---- the default browser ----

class OpenExternal : public ::testing::Test {
 protected:
  void SetUp() override {
    vexo::testing::test_log_file();
    // The process id in the directory name keeps parallel test processes apart.
    dir = std::filesystem::temp_directory_path() / ("vexo-opener-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(OpenExternal, PassesTheAddressAsOneArgumentWithoutAShell) {
  auto script = dir / "opener.sh";
  auto out = dir / "args.txt";
  auto marker = dir / "pwned";
  {
    std::ofstream s(script);
    // The script writes the argument count and the arguments to a temporary file and then renames
    // it. The test polls for the final name, so it never reads a half-written file.
    s << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" << out.string() << ".tmp\"\nmv \""
      << out.string() << ".tmp\" \"" << out.string() << "\"\n";
  }
  // owner_all includes the execute bit, which the opener needs to run the script.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // Characters that a shell would act on stay part of the one argument.
  Url address = url("https://tips.test/a;b'c$(touch%20" + marker.string() + ")?q=1&r=$HOME");
  bool fallback_used = false;
  // The opener gets the script as its command, a name for log lines and a fallback that only
  // records being called.
  ExternalOpener opener{{script.string()}, "test-opener", [&](const std::string&) {
                          fallback_used = true;
                          return platform::Result{};
                        }};
  LogMark mark;
  open_external_with(opener, address);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::ifstream in(out);
  std::stringstream got;
  got << in.rdbuf();
  // The first line must be 1, proving exactly one argument. The second must be the whole address,
  // unsplit and unchanged.
  EXPECT_EQ(got.str(), "1\n" + address.str() + "\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(fallback_used);
  // Everything before the first '[' is cut off, so only the level tag and the message are
  // compared. The info line must be the only thing logged.
  EXPECT_EQ(mark.since().substr(mark.since().find('[')),
            "[INFO] Otwieranie linku zewnętrznego: " + address.str() + "\n");
}

// The program is missing, so starting it fails with a "No such file or directory" warning that
// names the fallback. The fallback then receives the address text. An error line is added only
// when the fallback fails too, which the loop checks for both outcomes.
TEST_F(OpenExternal, FallsBackToTheUrlOpenerAndLogsWhenBothFail) {
  Url address = url("https://invite.test/abc");
  for (bool fallback_works : {true, false}) {
    SCOPED_TRACE(fallback_works);
    std::string opened;
    ExternalOpener opener{{(dir / "missing-browser").string()}, "test-opener",
                          [&](const std::string& a) -> platform::Result {
                            opened = a;
                            if (fallback_works) return {};
                            return std::unexpected(std::string("no handler"));
                          }};
    LogMark mark;
    open_external_with(opener, address);
    std::string logged = mark.since();
    EXPECT_EQ(opened, address.str());
    EXPECT_NE(logged.find("[WARN] Windows nie otworzył linku https://invite.test/abc: No such file or "
                          "directory. Używam fallbacku test-opener.\n"),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("[ERROR] Nie udało się otworzyć linku zewnętrznego https://invite.test/abc: "
                          "no handler\n") != std::string::npos,
              !fallback_works)
        << logged;
  }
}

}  // namespace
