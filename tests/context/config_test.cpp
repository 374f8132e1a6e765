#include <gtest/gtest.h>

#include <string>

#include "common/build_settings.hpp"
#include "context/app_context.hpp"

namespace vexo::context {
namespace {

TEST(CompiledConfig, CarriesIdentitySecurityAndUpdaterSettings) {
  EXPECT_EQ(kContentSecurityPolicy.size(), 93U);
  const auto config = compiled_config();
  EXPECT_EQ(config.product_name, "Vexo Orvel");
  EXPECT_EQ(config.version, "2.0.7");
  EXPECT_EQ(config.identifier, "pl.orvelgreymantle.vexocontrol");
  EXPECT_TRUE(config.app.windows.empty());
  EXPECT_TRUE(config.app.global_page_api);
  EXPECT_EQ(config.app.security.csp,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'");
  EXPECT_FALSE(config.app.security.dev_csp.has_value());
  EXPECT_FALSE(config.app.security.asset_protocol.enabled);
  EXPECT_EQ(config.app.security.capabilities, std::vector<std::string>{"obs-window"});
  EXPECT_TRUE(config.app.security.headers.empty());
  EXPECT_EQ(config.build.pages_dir, "../dist");
  EXPECT_EQ(config.bundle.icons.size(), 5U);

  ASSERT_EQ(config.components.size(), 1U);
  const auto& updater = config.updater_settings();
  // Test executables carry the test panel host and the unconfigured key.
  EXPECT_EQ(updater.at("endpoints"),
            nlohmann::json::array({"https://panel.vexo.test/api/desktop/update/{{target}}/{{arch}}/{{current_version}}"}));
  EXPECT_EQ(updater.at("endpoints").at(0), std::string(build_settings().updater_endpoint));
  EXPECT_EQ(updater.at("pubkey"), std::string(build_settings().updater_pubkey));
  EXPECT_EQ(updater.at("windows").at("installMode"), "passive");
  EXPECT_EQ(updater.size(), 3U);
}

TEST(SemanticVersion, ParsesStrictly) {
  auto v = parse_semantic_version("2.0.7");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, (SemanticVersion{2, 0, 7, {}, {}}));

  auto full = parse_semantic_version("10.20.30-rc.1.x-y+build.007");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, (SemanticVersion{10, 20, 30, {"rc", "1", "x-y"}, {"build", "007"}}));
  EXPECT_EQ(full->str(), "10.20.30-rc.1.x-y+build.007");

  for (const char* bad : {"", "2", "2.0", "2.0.7.1", "02.0.7", "2.00.7", "2.0.7-", "2.0.7+", "2.0.7-rc..1",
                          "2.0.7-01", "2.0.7+a b", "v2.0.7", " 2.0.7", "2.0.7 ", "a.b.c", "-1.0.0",
                          "2.0.-7", "18446744073709551616.0.0", "2.0.7-é"}) {
    auto r = parse_semantic_version(bad);
    EXPECT_FALSE(r.has_value()) << bad;
    if (!r) {
      EXPECT_NE(r.error().find(bad), std::string::npos);
    }
  }
}

TEST(AppContext, GeneratedContextIsComplete) {
  const auto context = build_context_thread(EmbeddedPages::compiled());
  EXPECT_EQ(context.package.name, "Vexo Orvel");
  EXPECT_EQ(context.package.version, (SemanticVersion{2, 0, 7, {}, {}}));
  EXPECT_EQ(context.package.authors, std::vector<std::string>{"Vexo Orvel Team"});
  EXPECT_EQ(context.package.description, "Desktopowy klient platformy Vexo Orvel");
  EXPECT_EQ(context.package.package_name, "vexo-control-desktop");
  EXPECT_EQ(context.pattern, PagePattern::Plain);
  EXPECT_FALSE(context.app_icon.has_value());
  EXPECT_FALSE(context.tray_icon.has_value());
  ASSERT_NE(context.pages, nullptr);
  EXPECT_TRUE(context.pages->serve_local_page("/").has_value());
  EXPECT_EQ(context.default_window_icon.rgba, default_window_icon().rgba);
}

TEST(Icons, MarkOnATransparentCorneredSquare) {
  struct Case {
    const RgbaImage& image;
    uint32_t size;
  };
  for (const Case& c : {Case{default_window_icon(), 16}, Case{tray_icon_rgba(), 32}}) {
    SCOPED_TRACE(c.size);
    const auto& img = c.image;
    ASSERT_EQ(img.width, c.size);
    ASSERT_EQ(img.height, c.size);
    ASSERT_EQ(img.rgba.size(), std::size_t{c.size} * c.size * 4);
    auto pixel = [&](uint32_t x, uint32_t y) { return &img.rgba[(std::size_t{y} * c.size + x) * 4]; };
    for (auto [x, y] : {std::pair{0U, 0U}, {c.size - 1, 0U}, {0U, c.size - 1}, {c.size - 1, c.size - 1}}) {
      EXPECT_EQ(pixel(x, y)[3], 0) << x << "," << y;
    }
    // Opaque away from the rounded corners, dark background with light letters on it.
    std::size_t light = 0, dark = 0;
    for (uint32_t y = c.size / 4; y < c.size - c.size / 4; ++y) {
      for (uint32_t x = c.size / 4; x < c.size - c.size / 4; ++x) EXPECT_EQ(pixel(x, y)[3], 255);
    }
    for (uint32_t y = 0; y < c.size; ++y) {
      for (uint32_t x = 0; x < c.size; ++x) {
        const uint8_t* p = pixel(x, y);
        if (p[3] != 255) continue;
        if (p[0] > 200 && p[1] > 200 && p[2] > 200) ++light;
        if (p[0] < 80 && p[1] < 80) ++dark;
      }
    }
    EXPECT_GT(light, 0U);
    EXPECT_GT(dark, light);
  }
}

}  // namespace
}  // namespace vexo::context
