// Addresses and geometry files of the multi-chat windows, without windows.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "shell/multi_chat.hpp"

using namespace vexo;
using namespace vexo::shell;

namespace {

const std::string kBridge = "https://desktop-bridge.vexo.invalid/open-multi-chat";
const std::string kChatFallback = "https://panel.vexo.test/login/multi-chat";
const std::string kOverlayFallback = "https://panel.vexo.test/login/multi-chat/overlay";

// An application whose directory is a fresh folder of its own.
struct AppDir {
  std::filesystem::path home, dir;
  platform::App app;
  explicit AppDir(const std::string& tag)
      : home(std::filesystem::temp_directory_path() / ("vexo-" + tag + "-" + std::to_string(::getpid()))),
        dir(home / "config" / ("pl.test." + tag)),
        app((std::filesystem::remove_all(home), ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1),
             platform::App::headless("pl.test." + tag))) {
    std::filesystem::create_directories(dir);
  }
  ~AppDir() { std::filesystem::remove_all(home); }
};

std::string read_all(std::istream& in) { return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}; }

// A window that only tells where it is.
struct PlacedWindow final : platform::Window {
  platform::LogicalPosition position;
  platform::LogicalSize size;
  PlacedWindow(platform::LogicalPosition p, platform::LogicalSize s) : position(p), size(s) {}
  const std::string& label() const override { return label_; }
  platform::Result show() override { return {}; }
  platform::Result hide() override { return {}; }
  platform::Result unminimize() override { return {}; }
  platform::Result set_focus() override { return {}; }
  platform::Result close() override { return {}; }
  platform::Result set_always_on_top(bool) override { return {}; }
  platform::Result set_ignore_cursor_events(bool) override { return {}; }
  platform::Result navigate(const Url&) override { return {}; }
  platform::Result reload() override { return {}; }
  platform::Result eval(std::string) override { return {}; }
  platform::Result eval_with_result(std::string, std::function<void(std::string)>) override { return {}; }
  platform::Result clear_browsing_data() override { return {}; }
  std::expected<Url, std::string> url() const override { return std::unexpected(std::string("none")); }
  std::expected<platform::LogicalSize, std::string> inner_size() const override { return size; }
  std::expected<platform::LogicalPosition, std::string> outer_position() const override { return position; }
  bool is_visible() const override { return true; }
  bool is_minimized() const override { return false; }

 private:
  std::string label_ = kMultiChatLabel;
};

}  // namespace

TEST(MultiChatAddress, GivenAddressOrFallBack) {
  struct Case {
    std::vector<std::string> urls;  // values of the url pairs, in order
    std::string wanted;             // "" for the fall-back
  };
  const Case cases[] = {
      {{"https://panel.vexo.test/chat?a=1&b=2"}, "https://panel.vexo.test/chat?a=1&b=2"},
      // Neither host nor port is tested, and a later url pair is not looked at.
      {{"http://127.0.0.1:8080/x", "https://second.test/"}, "http://127.0.0.1:8080/x"},
      {{"HTTPS://Other.Test/o"}, "https://other.test/o"},
      {{}, ""},
      {{""}, ""},
      {{"/multi-chat"}, ""},  // relative
      {{"multi-chat"}, ""},
      {{"https://"}, ""},  // no host: does not parse
      {{"http://exa mple.test/"}, ""},
      // These windows carry the bridge script: only web addresses load in them.
      {{"file:///etc/passwd"}, ""},
      {{"javascript:alert(1)"}, ""},
      {{"data:text/html,<b>x</b>"}, ""},
      {{"vexo://localhost/index.html"}, ""},
      {{"about:blank"}, ""},
      {{"ftp://files.test/"}, ""},
      {{"wss://chat.test/"}, ""},
      // Only the first url pair counts, even when it is unusable.
      {{"file:///x", "https://panel.vexo.test/chat"}, ""},
  };
  for (const auto& c : cases) {
    std::string query = "other=https%3A%2F%2Fa.test%2F";
    for (const auto& u : c.urls) query += "&url=" + form_encode(u);
    auto request = Url::parse(kBridge + "?" + query);
    ASSERT_TRUE(request) << query;
    auto chat = multi_chat_url(*request);
    auto overlay = multi_chat_overlay_url(*request);
    ASSERT_TRUE(chat && overlay) << query;
    EXPECT_EQ(chat->str(), c.wanted.empty() ? kChatFallback : c.wanted) << query;
    EXPECT_EQ(overlay->str(), c.wanted.empty() ? kOverlayFallback : c.wanted) << query;
  }
}

TEST(GeometryFile, CompactMembersInOrder) {
  EXPECT_EQ(window_geometry_json(100, -8, 420, 780), R"({"h":780,"w":420,"x":100,"y":-8})");
  EXPECT_EQ(window_geometry_json(INT32_MIN, INT32_MAX, UINT32_MAX, 0),
            R"({"h":0,"w":4294967295,"x":-2147483648,"y":2147483647})");
}

TEST(GeometryFile, ReadBack) {
  struct Case {
    const char* text;
    bool some;
    WindowGeometry chat, overlay;
  };
  const Case cases[] = {
      {R"({"h":780,"w":420,"x":100,"y":-8})", true, {100, -8, 420, 780}, {100, -8, 420, 780}},
      // Raised to each window's minimum; the minimum itself stays.
      {R"({"h":300,"w":200,"x":0,"y":0})", true, {0, 0, 360, 420}, {0, 0, 280, 360}},
      {R"({"h":420,"w":360,"x":0,"y":0})", true, {0, 0, 360, 420}, {0, 0, 360, 420}},
      // Any JSON number, any member order, other members ignored.
      {R"({"y":2.5e1,"x":-1.25,"w":500.5,"h":9e2,"maximized":true})", true, {-1.25, 25, 500.5, 900},
       {-1.25, 25, 500.5, 900}},
      {R"({"h":780,"w":-420,"x":1,"y":2})", true, {1, 2, 360, 780}, {1, 2, 280, 780}},
      {R"({"h":780,"w":420,"x":"10","y":0})", false, {}, {}},
      {R"({"h":780,"w":420,"x":10})", false, {}, {}},
      {R"({"h":780,"w":420,"x":null,"y":0})", false, {}, {}},
      {R"([780,420,0,0])", false, {}, {}},
      {R"(42)", false, {}, {}},
      {R"({"h":780,"w":420,"x":1,"y":2)", false, {}, {}},
      {"", false, {}, {}},
      {"\xff\xfe{}", false, {}, {}},
  };
  auto same = [](const WindowGeometry& a, const WindowGeometry& b) {
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
  };
  for (const auto& c : cases) {
    auto chat = parse_window_geometry(c.text, kMultiChatGeometry);
    auto overlay = parse_window_geometry(c.text, kOverlayGeometry);
    ASSERT_EQ(chat.has_value(), c.some) << c.text;
    ASSERT_EQ(overlay.has_value(), c.some) << c.text;
    if (!c.some) continue;
    EXPECT_TRUE(same(*chat, c.chat)) << c.text << " -> " << chat->x << "," << chat->y << " " << chat->w << "x" << chat->h;
    EXPECT_TRUE(same(*overlay, c.overlay)) << c.text;
  }
}

TEST(GeometryFile, LivesInTheApplicationDirectory) {
  auto home = std::filesystem::temp_directory_path() / ("vexo-multi-chat-units-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  auto app = platform::App::headless("pl.test.multichat");
  const auto dir = home / "config" / "pl.test.multichat";
  EXPECT_EQ(window_geometry_path(app, kMultiChatGeometry), dir / "multi_chat_window.json");
  EXPECT_EQ(window_geometry_path(app, kOverlayGeometry), dir / "multi_chat_overlay_window.json");

  EXPECT_FALSE(load_window_geometry(app, kMultiChatGeometry)) << "no file yet";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "multi_chat_window.json") << R"({"h":300,"w":200,"x":-1920,"y":0})";
  auto chat = load_window_geometry(app, kMultiChatGeometry);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->x, -1920);
  EXPECT_EQ(chat->w, 360);
  EXPECT_FALSE(load_window_geometry(app, kOverlayGeometry)) << "each window has its own file";

  // A folder where the file should be cannot be read.
  std::filesystem::create_directories(dir / "multi_chat_overlay_window.json");
  EXPECT_FALSE(load_window_geometry(app, kOverlayGeometry));
  std::filesystem::remove_all(home);
}

// The file is read no further than a few KiB: anything bigger, or an endless device behind a
// link, counts as a file that does not parse (the window opens centred at its default size).
TEST(GeometryFile, ReadNoFurtherThanTheLimit) {
  AppDir app_dir("multi-chat-limit");
  const std::string valid = R"({"h":780,"w":420,"x":1,"y":2})";
  struct Case {
    const char* what;
    std::string text;  // the file's text; "" with `link` set: a symlink instead
    const char* link;
    bool some;
  };
  const Case cases[] = {
      {"valid, padded to the limit", valid + std::string(kGeometryFileLimit - valid.size(), ' '), nullptr, true},
      {"valid, one byte past the limit", valid + std::string(kGeometryFileLimit + 1 - valid.size(), ' '), nullptr,
       false},
      {"valid object, then a MiB of blanks", valid + std::string(1 << 20, ' '), nullptr, false},
      {"a MiB of blanks, then a valid object", std::string(1 << 20, ' ') + valid, nullptr, false},
      {"link to an endless device", "", "/dev/zero", false},
      {"link to a valid file", "", "valid.json", true},
  };
  std::ofstream(app_dir.dir / "valid.json") << valid;
  const auto path = window_geometry_path(app_dir.app, kMultiChatGeometry);
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    if (c.link)
      std::filesystem::create_symlink(c.link, path);
    else
      std::ofstream(path, std::ios::binary) << c.text;
    auto g = load_window_geometry(app_dir.app, kMultiChatGeometry);
    EXPECT_EQ(g.has_value(), c.some) << c.what;
    if (g && c.some) {
      EXPECT_TRUE(g->x == 1 && g->y == 2 && g->w == 420 && g->h == 780) << c.what;
    }
  }
}

// A save puts a new file in place of the old one in one step; the old file is never cut short,
// so a reader (or a crash) in the middle of a save finds one whole text or the other.
TEST(GeometryFile, SaveReplacesTheFileWhole) {
  AppDir app_dir("multi-chat-save");
  const auto path = window_geometry_path(app_dir.app, kOverlayGeometry);
  const std::string old_text = R"({"h":360,"w":280,"x":5,"y":6})";
  std::ofstream(path, std::ios::binary) << old_text;
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::ifstream held(path, std::ios::binary);  // opened before the save, read after it
  ASSERT_TRUE(held);

  PlacedWindow window({100, -8}, {420, 780});
  save_window_geometry(app_dir.app, window, kOverlayGeometry);

  EXPECT_EQ(read_all(held), old_text) << "the old file was rewritten in place";
  std::ifstream now(path, std::ios::binary);
  EXPECT_EQ(read_all(now), R"({"h":780,"w":420,"x":100,"y":-8})");
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(app_dir.dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"multi_chat_overlay_window.json"}) << "no temporary file is left";
  auto read_back = load_window_geometry(app_dir.app, kOverlayGeometry);
  ASSERT_TRUE(read_back);
  EXPECT_TRUE(read_back->x == 100 && read_back->y == -8 && read_back->w == 420 && read_back->h == 780);
}
