/*
 * Turns the generated AppContext into the framework's ApplicationConfig. Identity, local scheme,
 * window icon, page API flag and updater settings are copied into it. Two closures share ownership
 * of the context, one answering command admission through its permissions and one serving embedded
 * pages. The second overload builds its context on the calling thread.
 */
#include <memory>

#include "common/build_settings.hpp"
#include "context/app_context.hpp"
#include "shell/app.hpp"

namespace vexo::shell {
namespace {

platform::RgbaImage to_platform(const context::RgbaImage& img) {
  return platform::RgbaImage{static_cast<int>(img.width), static_cast<int>(img.height), img.rgba};
}

}  // namespace

platform::ApplicationConfig application_config(std::shared_ptr<const context::AppContext> ctx) {
  platform::ApplicationConfig config;
  config.identifier = ctx->config.identifier;
  config.product_name = ctx->config.product_name;
  config.version = ctx->config.version;
  config.local_scheme = std::string(build_settings().local_scheme);
  config.default_window_icon = to_platform(ctx->default_window_icon);
  config.page_api = ctx->config.app.global_page_api;
  // Admission reads only what the framework itself knows of the caller.
  config.admit_command = [ctx](std::string_view command, const platform::CommandCaller& caller) {
    // A local caller is judged without an address; any other caller by the URL the framework
    // reports for it.
    auto context = caller.local ? context::CallerContext::local() : context::CallerContext::remote(caller.url);
    return ctx->permissions.admits(command, caller.window_label, caller.webview_label, context);
  };
  const auto& updater = ctx->config.updater_settings();
  // at() throws when a key is missing and get<std::string>() when a value is not a string, so
  // malformed updater settings end config building with an exception.
  for (const auto& endpoint : updater.at("endpoints")) config.updater.endpoints.push_back(endpoint.get<std::string>());
  config.updater.pubkey = updater.at("pubkey").get<std::string>();
  config.updater.windows_install_mode = updater.at("windows").at("installMode").get<std::string>();
  // The engine cannot set response headers from a custom scheme: the policy travels as the
  // first element of the page's head instead.
  config.serve_page = [ctx](std::string_view path) -> std::optional<platform::LocalPageResponse> {
    auto page = ctx->pages->serve_local_page(path);
    // An unknown path gives no response; a page with a policy gets the policy inserted into its
    // body, and its mime type passes through unchanged.
    if (!page) return std::nullopt;
    platform::LocalPageResponse out{std::move(page->body), std::move(page->mime), page->csp};
    if (out.csp) out.body = context::insert_csp_meta(out.body, *out.csp);
    return out;
  };
  return config;
}

platform::ApplicationConfig application_config() {
  return application_config(std::make_shared<const context::AppContext>(
      context::generated_context(context::EmbeddedPages::compiled())));
}

platform::RgbaImage tray_icon() { return to_platform(context::tray_icon_rgba()); }

}  // namespace vexo::shell
