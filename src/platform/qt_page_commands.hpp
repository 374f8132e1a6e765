#pragma once
// The page-command transport inside Qt WebEngine. Internal to the framework layer.
#include <string>

class QWebEnginePage;
class QWidget;

namespace vexo::platform {

class App;
class Window;

// Puts the page-API scripts into every document of `page` and connects its command channel.
// Calls from the page are admitted as coming from the window `label` (empty for a page that is
// no window of ours, which is granted nothing).
void attach_page_commands(const App& app, QWebEnginePage* page, std::string label);

// The top-level widget of one of our windows; nullptr when it is gone (event-loop thread only).
QWidget* host_widget(const Window& window);

// The page-API scripts, in the order they are put into a page (tests read them).
const std::string& page_api_script();

}  // namespace vexo::platform
