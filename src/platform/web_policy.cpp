/*
 * Lets a main frame's parsed address be decided by the window's handler, while every other address
 * must be web, about:blank, about:srcdoc, data or blob; anything else is refused and logged.
 */
#include "platform/web_policy.hpp"

#include <string>

#include "common/log.hpp"

namespace vexo::platform {
namespace {
bool is_about(const Url& url, std::string_view page) { return url.scheme() == "about" && url.path() == page; }
// An http or https address without a host does not count as web.
bool is_web(const Url& url) { return (url.scheme() == "https" || url.scheme() == "http") && url.has_host(); }
}  // namespace

bool subframe_may_load(const Url& url) {
  return is_web(url) || is_about(url, "blank") || is_about(url, "srcdoc") || url.scheme() == "data" ||
         url.scheme() == "blob";
}

bool popup_may_load(const Url& url) { return is_web(url) || is_about(url, "blank"); }

bool decide_navigation(std::string_view address, bool main_frame,
                       const std::function<bool(const Url&)>& main_frame_handler) {
  auto url = Url::parse(address);
  // A main-frame address that fails to parse skips the handler and is refused below.
  if (url && main_frame) return !main_frame_handler || main_frame_handler(*url);
  if (url && subframe_may_load(*url)) return true;
  write_log("WARN", "Zablokowano nawigację: " + std::string(address));
  return false;
}

}  // namespace vexo::platform
