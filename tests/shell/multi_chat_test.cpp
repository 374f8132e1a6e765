// Addresses and geometry files of the multi-chat windows, without windows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "shell/multi_chat.hpp"

using namespace vexo;
using namespace vexo::shell;

namespace {

const std::string kBridge = "https://desktop-bridge.vexo.invalid/open-multi-chat";
const std::string kChatFallback = "https://panel.vexo.test/login/multi-chat";
const std::string kOverlayFallback = "https://panel.vexo.test/login/multi-chat/overlay";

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
