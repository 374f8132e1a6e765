/*
 * Checks the shell's helpers and window openers without a real display. Most cases run from tables
 * of inputs with their expected answers, and each failure prints the input it was about. The local
 * page test depends on a base that is set once for the whole process, so its cases before and
 * after the base is set must stay in one test. The opener test registers recording windows in a
 * headless app and compares the exact calls each opener made.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "shell/app.hpp"
#include "shell/diagnostics.hpp"
#include "shell/main_window.hpp"
#include "shell/windows.hpp"
#include "platform/app_core.hpp"

using namespace vexo;
using namespace vexo::shell;

TEST(Start, UpdaterKeyConfigured) {
  struct Case { const char* key; bool configured; };
  // Blank or whitespace-only keys count as not configured, and so does any key that contains the
  // uppercase REPLACE_ME, even with other text around it. The lowercase form counts as configured,
  // so the match is expected to be a case-sensitive substring match.
  const Case cases[] = {
      {"", false}, {"   \t\n", false}, {"REPLACE_ME", false}, {"  abcREPLACE_MEdef ", false},
      {"replace_me", true}, {" RWQkZXkK ", true},
  };
  // Quoting the key in the failure message makes the whitespace-only cases tell apart from each
  // other.
  for (const auto& c : cases) EXPECT_EQ(updater_key_configured(c.key), c.configured) << '"' << c.key << '"';
}

TEST(Diagnostics, SixLines) {
  // A fixed timestamp makes the last line predictable, because the number appears verbatim in
  // started_at_unix.
  std::string text = diagnostics_text(1700000000);
  std::istringstream in(text);
  std::vector<std::string> lines;
  // getline drops each newline, and a doubled newline would show up as an extra empty line. So the
  // count of six, together with the check on text.back(), requires exactly six lines, each ending
  // in a newline.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Vexo Orvel Desktop diagnostics");
  EXPECT_EQ(lines[1], "version=2.0.7");
  EXPECT_EQ(lines[2], "platform=linux");
  EXPECT_EQ(lines[3], "arch=x86_64");
  EXPECT_EQ(lines[4], "app_url=https://panel.vexo.test/login");
  EXPECT_EQ(lines[5], "started_at_unix=1700000000");
  EXPECT_EQ(text.back(), '\n');
}

TEST(MainWindow, PanelAddress) {
  EXPECT_EQ(panel_host(), "panel.vexo.test");
  // panel_url is checked for a value before it is dereferenced to read the path.
  ASSERT_TRUE(panel_url());
  EXPECT_EQ(panel_url()->path(), "/login");
}

TEST(MainWindow, StatusPageAddressReplacesOnlyTheQuery) {
  auto base = Url::parse("vexo://localhost/index.html?old=1#top");
  ASSERT_TRUE(base);
  // The detail is percent-encoded as UTF-8 bytes with spaces turned into plus signs. The old query
  // old=1 is dropped, version is appended after state and detail, and the fragment #top is kept.
  Url u = status_page_url(*base, "offline", "Połączenie z internetem zostało przerwane.");
  EXPECT_EQ(u.str(),
            "vexo://localhost/index.html?state=offline&detail=Po%C5%82%C4%85czenie+z+internetem+zosta%C5%82o+"
            "przerwane.&version=2.0.7#top");
}

// The base is process-wide and set once: the cases before and after it belong to one test.
// Only the program's own scheme holds local pages: http(s) on a *.localhost name reaches any
// local web server.
TEST(MainWindow, LocalPageAddresses) {
  struct Case { const char* url; bool before; bool after; };
  const Case cases[] = {
      {"vexo://localhost/index.html", true, true},
      {"vexo://LOCALHOST./obs.html", true, true},
      {"vexo://other/index.html", false, false},
      {"vexo://pages.local/x", false, true},  // same scheme and host as the base
      {"vexo://PAGES.LOCAL./y", false, true},
      {"https://vexo.localhost/x", false, false},
      {"http://VEXO.LocalHost./x?y", false, false},
      {"http://localhost/index.html", false, false},
      {"https://pages.local/x", false, false},
      {"https://panel.vexo.test/login", false, false},
      {"file://localhost/etc/passwd", false, false},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.url);
    // Asserting on parse stops the test at an address that fails to parse, instead of
    // dereferencing an empty result.
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(is_local_page_url(*u), c.before) << c.url;
  }
  set_local_page_base(*Url::parse("vexo://pages.local/index.html"));
  // A second call with another scheme is expected to leave the first base in place, as the host
  // check on the next line shows.
  set_local_page_base(*Url::parse("other://ignored/"));
  EXPECT_EQ(local_page_base()->host(), "pages.local");
  // Only the pages.local rows change between the two columns. Their host matches regardless of
  // case and of a trailing dot, but only under the program's own scheme.
  for (const auto& c : cases) EXPECT_EQ(is_local_page_url(*Url::parse(c.url)), c.after) << c.url;
}

// The openers bring an existing window forward with exactly these operations (a display without
// a window manager cannot hold a window minimised reliably, so this is checked on a recorder).
TEST(SecondaryWindows, ExistingWindowsAreBroughtForwardNotRebuilt) {
  // Every action records its name and returns a failure, so the expected call lists also show that
  // an opener carries on after a refused step. is_visible and is_minimized both report true, which
  // is how a minimised window looks.
  struct Recorder : platform::Window {
    explicit Recorder(std::string l) : label_(std::move(l)) {}
    std::string label_;
    std::vector<std::string> calls;
    const std::string& label() const override { return label_; }
    platform::Result note(const char* what) {
      calls.emplace_back(what);
      return std::unexpected(std::string("refused"));  // errors are ignored, the next step still runs
    }
    platform::Result show() override { return note("show"); }
    platform::Result hide() override { return note("hide"); }
    platform::Result unminimize() override { return note("unminimize"); }
    platform::Result set_focus() override { return note("set_focus"); }
    platform::Result close() override { return note("close"); }
    platform::Result set_always_on_top(bool) override { return note("always_on_top"); }
    platform::Result set_ignore_cursor_events(bool) override { return note("ignore_cursor"); }
    platform::Result navigate(const Url&) override { return note("navigate"); }
    platform::Result reload() override { return note("reload"); }
    platform::Result eval(std::string) override { return note("eval"); }
    platform::Result eval_with_result(std::string, std::function<void(std::string)>) override { return note("eval"); }
    platform::Result clear_browsing_data() override { return note("clear"); }
    std::expected<Url, std::string> url() const override { return std::unexpected(std::string("x")); }
    std::expected<platform::LogicalSize, std::string> inner_size() const override {
      return std::unexpected(std::string("x"));
    }
    std::expected<platform::LogicalPosition, std::string> outer_position() const override {
      return std::unexpected(std::string("x"));
    }
    bool is_visible() const override { return true; }
    bool is_minimized() const override { return true; }
  };
  // The recorders are registered under the labels about and obs, which the openers use to find an
  // existing window.
  platform::App app = platform::App::headless("test.windows");
  auto about = std::make_shared<Recorder>("about");
  auto obs = std::make_shared<Recorder>("obs");
  app.core().add_window(about);
  app.core().add_window(obs);
  open_about_window(app);
  open_obs_window(app);
  // The about window gets no unminimize between show and set_focus. The OBS window gets one in
  // exactly that position.
  EXPECT_EQ(about->calls, (std::vector<std::string>{"show", "set_focus"})) << "a minimised about window stays so";
  EXPECT_EQ(obs->calls, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
}
