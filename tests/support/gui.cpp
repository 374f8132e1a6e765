#include "support/gui.hpp"

#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QMetaEnum>
#include <QTimer>
#include <QPointer>
#include <QThread>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <cstdlib>
#include <algorithm>
#include <deque>
#include <sstream>

#include "platform/qt_page_commands.hpp"

namespace vexo::testing {
namespace {

const auto g_start = std::chrono::steady_clock::now();

std::string since_start() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_start);
  return std::to_string(ms.count()) + " ms";
}

template <class E>
std::string name_of(E value) {
  const char* key = QMetaEnum::fromType<E>().valueToKey(static_cast<int>(value));
  return key ? key : std::to_string(static_cast<int>(value));
}

std::string text(const QUrl& url) { return url.toString(QUrl::FullyEncoded).toStdString(); }

// Records what one page did: its loads, their results and its renderer processes. A child of
// the page, so it goes with it.
class PageLog : public QObject {
 public:
  explicit PageLog(QWebEnginePage* page) : QObject(page) {
    connect(page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
      std::string line = "load " + name_of(info.status()) + " " + text(info.url());
      if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus || info.isErrorPage())
        line += " (" + name_of(info.errorDomain()) + " " + std::to_string(info.errorCode()) + ": " +
                info.errorString().toStdString() + (info.isErrorPage() ? ", error page shown" : "") + ")";
      add(line);
    });
    connect(page, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
              ++renderer_changes;
              add("renderer process ended: " + name_of(status) + ", exit code " + std::to_string(code));
            });
    connect(page, &QWebEnginePage::renderProcessPidChanged, this, [this](qint64 pid) {
      ++renderer_changes;
      add("renderer process " + std::to_string(pid));
    });
    connect(page, &QWebEnginePage::lifecycleStateChanged, this,
            [this](QWebEnginePage::LifecycleState state) { add("lifecycle " + name_of(state)); });
  }
  // How often the page's document moved to another renderer process or lost its process.
  int renderer_changes = 0;

  std::string lines() const {
    std::string out;
    for (const auto& l : lines_) out += "\n    " + l;
    return out.empty() ? "\n    (none seen)" : out;
  }

 private:
  void add(std::string line) {
    lines_.push_back("at " + since_start() + ": " + std::move(line));
    if (lines_.size() > 16) lines_.pop_front();
  }
  std::deque<std::string> lines_;
};

// Found through a property of the page (PageLog has no meta-object of its own to cast to).
constexpr const char* kLogProperty = "vexoTestPageLog";

PageLog* log_of(QWebEnginePage* page) {
  return page ? static_cast<PageLog*>(page->property(kLogProperty).value<QObject*>()) : nullptr;
}

// A page's alert or confirm dialog is modal: it would hold the test in its own event loop until
// the test's time runs out. It is closed (a confirm answered no) and reported as a failure.
void watch_dialogs() {
  static QTimer* timer = nullptr;
  if (timer) return;
  timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, [] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    auto* box = qobject_cast<QMessageBox*>(dialog);
    ADD_FAILURE() << "a page opened a dialog: \"" << (box ? box->text() : dialog->windowTitle()).toStdString()
                  << "\" (closed unanswered)";
    dialog->reject();
  });
  timer->start(200);
}

// Every page of every web view gets a log as soon as the event loop runs with it.
void watch_pages() {
  watch_dialogs();
  for (QWidget* w : QApplication::allWidgets())
    if (auto* view = qobject_cast<QWebEngineView*>(w))
      if (QWebEnginePage* page = view->page(); page && !log_of(page))
        page->setProperty(kLogProperty, QVariant::fromValue<QObject*>(new PageLog(page)));
}

QWebEngineView* view_of(const platform::WindowPtr& window) {
  QWidget* host = window ? platform::host_widget(*window) : nullptr;
  return host ? host->findChild<QWebEngineView*>() : nullptr;
}

// Waits for the answer to a script just sent to `view`'s page. The engine drops the answer of a
// script sent to a document whose renderer process is then replaced (a navigation to another
// site) or ends, so the wait ends there too, without an answer: a poll simply asks again.
template <class Answered>
bool await_answer(QWebEngineView* view, const Answered& answered, std::chrono::milliseconds limit) {
  QPointer<QWebEngineView> alive = view;
  QPointer<QWebEnginePage> page = view->page();
  PageLog* log = log_of(page);
  const int changes = log ? log->renderer_changes : 0;
  pump_until([&] {
    return answered() || !alive || !page || alive->page() != page || (log && log->renderer_changes != changes);
  },
             limit);
  return answered();
}

std::optional<std::string> run_and_wait(QWebEngineView* view, const std::string& script,
                                        std::chrono::milliseconds limit) {
  watch_pages();
  auto out = std::make_shared<std::optional<std::string>>();
  view->page()->runJavaScript(QString::fromStdString(script),
                              [out](const QVariant& v) { *out = v.isValid() ? v.toString().toStdString() : "null"; });
  if (!await_answer(view, [&] { return out->has_value(); }, limit)) return std::nullopt;
  return *out;
}

}  // namespace

std::filesystem::path isolate_home(const std::string& tag) {
  auto root = std::filesystem::temp_directory_path() / ("vexo-" + tag + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  return root;
}

// Test runs draw without the engine's GPU path. Under Xvfb that path is Mesa's software GL on
// the engine's GPU thread: with the machine busy its first contexts fail ("Failed to send
// GpuControl.CreateCommandBuffer") and the engine falls back to software compositing part-way
// through start-up, so windows built before and after the switch are drawn differently and a run
// differs from an idle one. --disable-gpu starts every run on the software compositor, the mode
// a busy run ended up in anyway, which still draws transparent windows under a compositing
// manager. The program itself keeps the engine's default. (scripts/test.sh sets the same for the
// programs tests start.)
constexpr const char* kEngineTestFlags = "--disable-gpu";

void set_engine_flags(const std::string& extra) {
  std::string flags = kEngineTestFlags;
  if (!extra.empty()) flags += " " + extra;
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (qApp) watch_pages();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
}

void settle(std::chrono::milliseconds period) {
  pump_until([] { return false; }, period);
}

std::optional<std::string> eval_sync(const platform::WindowPtr& window, const std::string& script,
                                     std::chrono::milliseconds limit) {
  if (!window) return std::nullopt;
  if (qApp) watch_pages();
  QWebEngineView* view = view_of(window);
  auto out = std::make_shared<std::optional<std::string>>();
  if (!window->eval_with_result(script, [out](std::string json) { *out = std::move(json); })) return std::nullopt;
  bool answered = view ? await_answer(view, [&] { return out->has_value(); }, limit)
                       : pump_until([&] { return out->has_value(); }, limit);
  if (!answered) return std::nullopt;
  return *out;
}

std::optional<std::string> stringified(const platform::WindowPtr& window, const std::string& expr,
                                       std::chrono::milliseconds limit) {
  auto text = eval_sync(window, "JSON.stringify(" + expr + ")", limit);
  if (!text) return std::nullopt;
  auto outer = nlohmann::json::parse(*text, nullptr, false);
  if (!outer.is_string()) return std::nullopt;
  return outer.get<std::string>();
}

std::optional<std::string> stringified(QWebEngineView* view, const std::string& expr, std::chrono::milliseconds limit) {
  if (!view) return std::nullopt;
  auto out = run_and_wait(view, "JSON.stringify(" + expr + ")", limit);
  if (!out || *out == "null") return std::nullopt;
  return out;
}

std::string describe(QWebEngineView* view) {
  if (!view) return "the web view is gone";
  QWebEnginePage* page = view->page();
  if (!page) return "the web view has no page";
  std::ostringstream out;
  out << "the web view shows " << text(page->url()) << " (asked for " << text(page->requestedUrl()) << "), "
      << (page->isLoading() ? "still loading" : "not loading") << ", renderer process "
      << (page->renderProcessPid() ? std::to_string(page->renderProcessPid()) : std::string("none")) << ", lifecycle "
      << name_of(page->lifecycleState()) << "; what it did:";
  if (PageLog* log = log_of(page))
    out << log->lines();
  else
    out << "\n    (not watched: the page was never seen while the event loop ran)";
  auto state = stringified(view, "[location.href, document.readyState]", std::chrono::seconds(3));
  out << "\n  its document says " << (state ? *state : std::string("nothing (no answer within 3 s)"));
  return out.str();
}

std::string describe(const platform::WindowPtr& window) {
  if (!window) return "there is no such window";
  QWebEngineView* view = view_of(window);
  if (!view) return "window `" + window->label() + "` is closed";
  return "window `" + window->label() + "`: " + describe(view);
}

std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

namespace {

::testing::AssertionResult wait_loaded(const platform::WindowPtr& window, const std::function<bool(const std::string&)>& wanted,
                                       const std::string& what, std::chrono::milliseconds limit) {
  std::string last = "(nothing)";
  const auto end = std::chrono::steady_clock::now() + limit;
  bool ok = pump_until([&] {
    auto state = eval_json(window, "[location.href, document.readyState]", left_until(end));
    if (!state.is_array() || state.size() != 2 || !state[0].is_string()) return false;
    last = state.dump();
    return wanted(state[0].get<std::string>()) && state[1] == "complete";
  },
                       limit);
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << " did not finish loading within " << limit.count()
                                       << " ms; the last address and ready state seen: " << last << "\n  "
                                       << describe(window);
}

}  // namespace

::testing::AssertionResult loaded(const platform::WindowPtr& window, const std::string& address,
                                  std::chrono::milliseconds limit) {
  return wait_loaded(window, [&](const std::string& href) { return href == address; }, address, limit);
}

::testing::AssertionResult loaded_containing(const platform::WindowPtr& window, const std::string& part,
                                             std::chrono::milliseconds limit) {
  return wait_loaded(window, [&](const std::string& href) { return href.find(part) != std::string::npos; },
                     "an address containing " + part, limit);
}

::testing::AssertionResult load(const platform::WindowPtr& window, const std::string& address) {
  auto url = Url::parse(address);
  if (!url) return ::testing::AssertionFailure() << "not an address: " << address;
  if (!window) return ::testing::AssertionFailure() << "no window to load " << address << " in";
  if (auto current = window->url(); current && current->str() == url->str()) {
    auto between = Url::parse(address + (address.find('?') == std::string::npos ? "?" : "&") + "between");
    if (!window->navigate(*between)) return ::testing::AssertionFailure() << describe(window);
    if (auto r = loaded(window, between->str()); !r) return r;
  }
  if (auto r = window->navigate(*url); !r) return ::testing::AssertionFailure() << r.error();
  return loaded(window, url->str());
}

void wait_failed(const platform::WindowPtr& window, const std::string& what, const std::string& last) {
  ADD_FAILURE() << "waited in vain for " << what << "; its last value: " << last << "\n  " << describe(window);
}

}  // namespace vexo::testing
