#pragma once
// What the framework lets load where no window handler decides: every sub-frame of every window,
// and the pop-ups that the engine opens for a page. Web addresses only, so no frame or pop-up can
// reach the program's own pages or another program's scheme.
#include <functional>
#include <string_view>

#include "common/url.hpp"

namespace vexo::platform {

// https, http, about:blank and about:srcdoc, and the data and blob addresses that pages build
// their frames from.
bool subframe_may_load(const Url& url);
// https, http and about:blank, as a browser tab would.
bool popup_may_load(const Url& url);

// One navigation of a page, its address as the engine reports it: the main frame is decided by
// `main_frame_handler` (none: it loads), a sub-frame by subframe_may_load. An address that does
// not parse, and a refused sub-frame, are refused with a WARN line.
bool decide_navigation(std::string_view address, bool main_frame,
                       const std::function<bool(const Url&)>& main_frame_handler);

}  // namespace vexo::platform
