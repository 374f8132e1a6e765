/*
 * Builds a script that shows a short notice and runs it in the main window's page. toast_script
 * fills the template's placeholders with JSON string literals, and show_toast finds the main
 * window by its label and evaluates the script there, discarding the result. Each toast first
 * removes any element with the same id, so a new notice replaces the previous one. The page
 * removes the notice by itself after 6.5 seconds.
 */
#include "shell/toast.hpp"

#include "shell/bridge_script.hpp"
#include "shell/main_window.hpp"

namespace vexo::shell {
namespace {

// @KIND@, @TITLE@ and @MESSAGE@ are replaced by JSON string literals.
constexpr std::string_view kTemplate = R"JS((() => {
  const previous = document.getElementById("__vexoDesktopToast");
  if (previous) previous.remove();
  const box = document.createElement("div");
  box.id = "__vexoDesktopToast";
  box.style.cssText = "position:fixed;right:22px;bottom:22px;z-index:2147483647;width:min(390px,calc(100vw - 44px));padding:16px 18px;border-radius:14px;border:1px solid rgba(125,211,252,.36);background:rgba(10,18,32,.96);box-shadow:0 18px 60px rgba(0,0,0,.4);color:#f8fafc;font:500 14px/1.45 Inter,system-ui,sans-serif;backdrop-filter:blur(18px)";
  const accent = @KIND@ === "error" ? "#fb7185" : (@KIND@ === "success" ? "#34d399" : "#67e8f9");
  const title = document.createElement("div");
  title.style.cssText = "font-weight:800;margin-bottom:4px;color:" + accent;
  const message = document.createElement("div");
  message.style.cssText = "color:#cbd5e1";
  title.textContent = @TITLE@;
  message.textContent = @MESSAGE@;
  box.appendChild(title);
  box.appendChild(message);
  document.body.appendChild(box);
  setTimeout(() => box.remove(), 6500);
})();)JS";

}  // namespace

std::string toast_script(std::string_view title, std::string_view message, ToastKind kind) {
  // Because json_literal quotes each value and the script assigns them through textContent, quotes
  // or markup in a title or message appear as plain text.
  return fill_template(kTemplate, {{"KIND", json_literal(kind)},
                                  {"TITLE", json_literal(title)},
                                  {"MESSAGE", json_literal(message)}});
}

void show_toast(const platform::App& app, std::string_view title, std::string_view message,
                ToastKind kind) {
  auto window = app.get_window(kMainLabel);
  // Without a main window the notice is dropped, and nothing is logged.
  if (!window) return;
  (void)window->eval(toast_script(title, message, kind));
}

}  // namespace vexo::shell
