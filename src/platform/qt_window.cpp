// Windows with one web view each, over Qt WebEngine.
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QPalette>
#include <QImage>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEngineCookieStore>
#include <QWebEngineHistory>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWidget>
#include <QWindow>
#include <future>

#include "common/log.hpp"
#include "platform/qt_app.hpp"
#include "platform/qt_page_commands.hpp"
#include "platform/web_policy.hpp"
#include "platform/window_builder.hpp"

namespace vexo::platform {
namespace {

// Gives the view's address as a Url, or an error that quotes the text when the fully encoded form
// does not parse.
std::expected<Url, std::string> to_url(const QUrl& q) {
  const std::string text = q.toString(QUrl::FullyEncoded).toStdString();
  if (auto u = Url::parse(text)) return *u;
  return std::unexpected("the web view reports an address that does not parse: \"" + text + "\"");
}

class QtWindow;

// Every page of every window: `nav` decides the main frame (none: anything loads), sub-frames
// load web addresses only, and the engine never hands an address to the system's handler.
class Page : public QWebEnginePage {
 public:
  // Each page refuses schemes the engine does not know, so such links end here instead of reaching
  // an outside handler, and `nav` is kept for every later navigation check.
  Page(QWebEngineProfile* profile, QObject* parent, std::function<bool(const Url&)> nav)
      : QWebEnginePage(profile, parent), nav_(std::move(nav)) {
    settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
  }

 protected:
  // The navigation type is ignored; only the fully encoded address, whether it is the main frame,
  // and `nav_` reach the decision.
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) override {
    return decide_navigation(url.toString(QUrl::FullyEncoded).toStdString(), is_main_frame, nav_);
  }

 private:
  std::function<bool(const Url&)> nav_;
};

// The navigation rule for pop-ups: what popup_may_load rejects is logged as a warning and refused.
bool popup_navigation(const Url& url) {
  if (popup_may_load(url)) return true;
  write_log("WARN", "Zablokowano nawigację: " + url.str());
  return false;
}

// A pop-up window that the engine opened for a page; not in the label registry. It gets no
// initialization script and loads web addresses only.
class PopupView : public QWebEngineView {
 public:
  // Deletes itself on close, and the page's own close request closes it, so a script closing the
  // pop-up frees the widget.
  PopupView(const App& app, QWebEngineProfile* profile) {
    setAttribute(Qt::WA_DeleteOnClose);
    auto* page = new Page(profile, this, &popup_navigation);
    // The empty label gives the pop-up's page the command channel but no window identity.
    attach_page_commands(app, page, "");  // no window of ours: granted nothing
    setPage(page);
    QObject::connect(page, &QWebEnginePage::windowCloseRequested, this, &QWidget::close);
    resize(520, 680);
  }
};

// The top-level widget of one window, turning Qt's close, move and resize events into WindowEvents
// for whoever set `on_event`.
class Host : public QWidget {
 public:
  std::function<void(WindowEvent&)> on_event;

 protected:
  void closeEvent(QCloseEvent* e) override {
    WindowEvent ev{WindowEventKind::CloseRequested};
    if (on_event) on_event(ev);
    // A handler keeps the window open by setting the event's prevent_close; with no handler the
    // close goes ahead.
    if (*ev.prevent_close)
      e->ignore();
    else
      e->accept();
  }
  void moveEvent(QMoveEvent* e) override {
    QWidget::moveEvent(e);
    WindowEvent ev{WindowEventKind::Moved};
    if (on_event) on_event(ev);
  }
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    WindowEvent ev{WindowEventKind::Resized};
    if (on_event) on_event(ev);
  }
};

// One registered window: a label and weak widget pointers that any thread may hold, while every
// widget access goes through on_main or read so it runs on the event-loop thread.
class QtWindow : public Window, public std::enable_shared_from_this<QtWindow> {
 public:
  QtWindow(std::string label, QtAppCore* core) : label_(std::move(label)), core_(core) {}
  const std::string& label() const override { return label_; }

  Result show() override {
    return on_main([](Host* h, QWebEngineView*) { h->show(); });
  }
  Result hide() override {
    return on_main([](Host* h, QWebEngineView*) { h->hide(); });
  }
  Result unminimize() override {
    return on_main([](Host* h, QWebEngineView*) { h->setWindowState(h->windowState() & ~Qt::WindowMinimized); });
  }
  Result set_focus() override {
    return on_main([](Host* h, QWebEngineView* v) {
      h->raise();
      h->activateWindow();
      v->setFocus();
    });
  }
  Result close() override {
    // Always queued: a close asked for from the window's own navigation handler must not
    // delete the web view while it is still deciding.
    if (!host || !view) return std::unexpected(std::string("the window is closed"));
    // Only the guarded pointer is queued, so a host deleted before the call runs is skipped.
    QPointer<Host> h = host;
    QMetaObject::invokeMethod(qApp, [h] { if (h) h->close(); }, Qt::QueuedConnection);
    return {};
  }
  Result set_always_on_top(bool on) override {
    return on_main([on](Host* h, QWebEngineView*) {
      bool visible = h->isVisible();
      h->setWindowFlag(Qt::WindowStaysOnTopHint, on);
      if (visible) h->show();  // changing flags hides the window
    });
  }
  Result set_ignore_cursor_events(bool on) override {
    return on_main([on](Host* h, QWebEngineView*) {
      bool visible = h->isVisible();
      h->setWindowFlag(Qt::WindowTransparentForInput, on);
      if (visible) h->show();
    });
  }
  Result navigate(const Url& url) override {
    std::string text = url.str();
    return on_main([text](Host*, QWebEngineView* v) {
      v->setUrl(QUrl(QString::fromStdString(text), QUrl::StrictMode));
    });
  }
  Result reload() override {
    return on_main([](Host*, QWebEngineView* v) { v->reload(); });
  }
  Result eval(std::string script) override {
    return on_main([script = std::move(script)](Host*, QWebEngineView* v) {
      v->page()->runJavaScript(QString::fromStdString(script));
    });
  }
  // The result reaches `done` as compact JSON text, asynchronously on the event-loop thread.
  Result eval_with_result(std::string script, std::function<void(std::string)> done) override {
    return on_main([script = std::move(script), done = std::move(done)](Host*, QWebEngineView* v) {
      v->page()->runJavaScript(QString::fromStdString(script), [done](const QVariant& value) {
        QJsonValue json = QJsonValue::fromVariant(value);
        // QJsonDocument holds only an object or an array, so a scalar is wrapped: 42 becomes
        // "[42]" and the trimming below leaves "42".
        QJsonDocument doc = json.isObject() ? QJsonDocument(json.toObject())
                          : json.isArray()  ? QJsonDocument(json.toArray())
                                            : QJsonDocument(QJsonArray{json});
        QByteArray text = doc.toJson(QJsonDocument::Compact);
        // Scalars travel wrapped in an array; unwrap them.
        if (!json.isObject() && !json.isArray()) text = text.mid(1, text.size() - 2);
        done(text.toStdString());
      });
    });
  }
  Result set_event_hook(WindowEventHook hook) override {
    // Kept and called on the event-loop thread only.
    std::weak_ptr<QtWindow> self = weak_from_this();
    return on_main([self, hook = std::move(hook)](Host*, QWebEngineView*) {
      if (auto w = self.lock()) w->event_hook = hook;
    });
  }
  Result clear_browsing_data() override {
    return on_main([](Host*, QWebEngineView* v) {
      // The engine offers no call for site storage: clear what the shown page's origin keeps.
      v->page()->runJavaScript(QStringLiteral(
          "try { localStorage.clear(); sessionStorage.clear(); } catch (e) {}"));
      // The profile is the one core->profile() gives to every window and pop-up, so cookies, cache
      // and visited links go for all of them, while storage and history go only for this page.
      QWebEngineProfile* p = v->page()->profile();
      p->cookieStore()->deleteAllCookies();
      p->clearHttpCache();
      p->clearAllVisitedLinks();
      v->page()->history()->clear();
    });
  }

  std::expected<Url, std::string> url() const override {
    // read wraps the already fallible result once more; the two error layers fold into one here.
    auto r = read<std::expected<Url, std::string>>([](Host*, QWebEngineView* v) { return to_url(v->page()->url()); });
    return r ? *r : std::unexpected(r.error());
  }
  std::expected<LogicalSize, std::string> inner_size() const override {
    return read<LogicalSize>([](Host* h, QWebEngineView*) {
      return LogicalSize{static_cast<double>(h->width()), static_cast<double>(h->height())};
    });
  }
  std::expected<LogicalPosition, std::string> outer_position() const override {
    return read<LogicalPosition>([](Host* h, QWebEngineView*) {
      QPoint p = h->frameGeometry().topLeft();
      return LogicalPosition{static_cast<double>(p.x()), static_cast<double>(p.y())};
    });
  }
  bool is_visible() const override {
    auto r = read<bool>([](Host* h, QWebEngineView*) { return h->isVisible(); });
    return r && *r;
  }
  bool is_minimized() const override {
    auto r = read<bool>([](Host* h, QWebEngineView*) { return h->isMinimized(); });
    return r && *r;
  }

  // Guarded pointers: they turn null once Qt deletes the widgets, which is how every call finds
  // out that the window is closed.
  QPointer<Host> host;
  QPointer<QWebEngineView> view;
  WindowEventHook event_hook;

 private:
  // Carries an operation to the event-loop thread; fails only when the window is gone.
  Result on_main(std::function<void(Host*, QWebEngineView*)> op) {
    // On the event-loop thread the operation runs at once; from another thread it is posted, and
    // success is returned before it runs.
    if (!host || !view) return std::unexpected(std::string("the window is closed"));
    if (core_->on_main()) {
      op(host, view);
      return {};
    }
    // The copies checked again inside the task let a window closed before the task runs skip the
    // operation without touching freed widgets.
    QPointer<Host> h = host;
    QPointer<QWebEngineView> v = view;
    core_->post_main([h, v, op = std::move(op)] {
      if (h && v) op(h, v);
    });
    return {};
  }

  // Same as on_main but waits for a value, so a call from another thread blocks until the event
  // loop runs the task.
  template <class T>
  std::expected<T, std::string> read(std::function<T(Host*, QWebEngineView*)> op) const {
    if (!host || !view) return std::unexpected(std::string("the window is closed"));
    if (core_->on_main()) return op(host, view);
    auto promise = std::make_shared<std::promise<std::expected<T, std::string>>>();
    auto future = promise->get_future();
    QPointer<Host> h = host;
    QPointer<QWebEngineView> v = view;
    // The promise is shared so the task still owns it if the waiting side were gone; a window
    // closed in between still answers, with an error.
    core_->post_main([h, v, op, promise] {
      if (h && v)
        promise->set_value(op(h, v));
      else
        promise->set_value(std::unexpected(std::string("the window is closed")));
    });
    return future.get();
  }

  std::string label_;
  QtAppCore* core_;
};

// An icon from tightly packed RGBA bytes: 16 by 16 needs exactly 1024 bytes, and any other size or
// a zero side gives a null icon, which leaves the default.
QIcon icon_from(const RgbaImage& img) {
  if (img.width <= 0 || img.height <= 0 ||
      img.pixels.size() != static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 4)
    return {};
  // This QImage only points at the caller's bytes; copy() gives the pixmap pixels of its own.
  QImage q(img.pixels.data(), img.width, img.height, img.width * 4, QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(q.copy()));
}

// Runs only on the event-loop thread, so the label check here and add_window below cannot be
// interleaved with another build.
std::expected<WindowPtr, std::string> build_on_main(const App& app, WindowSpec spec) {
  auto* core = dynamic_cast<QtAppCore*>(&app.core());
  if (!core) return std::unexpected(std::string("no event loop: windows cannot be built"));
  if (app.get_window(spec.label))
    return std::unexpected("a window labelled `" + spec.label + "` already exists");

  auto window = std::make_shared<QtWindow>(spec.label, core);
  auto* host = new Host;
  host->setAttribute(Qt::WA_DeleteOnClose);
  host->setWindowTitle(QString::fromStdString(spec.title));
  if (QIcon icon = icon_from(core->config().default_window_icon); !icon.isNull()) host->setWindowIcon(icon);
  auto* layout = new QVBoxLayout(host);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* view = new QWebEngineView(host);
  layout->addWidget(view);
  // The page belongs to the view, and the scripts and command channel go on before setPage and
  // before the first setUrl, so the first document already has them.
  auto* page = new Page(core->profile(), view, spec.on_navigation);
  attach_page_commands(app, page, spec.label);
  view->setPage(page);

  // The window's own script runs in the page's world at document creation, main frame only, like
  // the page API.
  if (!spec.init_script.empty()) {
    QWebEngineScript script;
    script.setName(QStringLiteral("init"));
    script.setSourceCode(QString::fromStdString(spec.init_script));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setRunsOnSubFrames(false);
    script.setWorldId(QWebEngineScript::MainWorld);
    page->scripts().insert(script);
  }
  // Without a handler newWindowRequested is not connected, so no pop-up is created for this page.
  if (spec.on_new_window) {
    auto decide = spec.on_new_window;
    QWebEngineProfile* profile = core->profile();
    QObject::connect(page, &QWebEnginePage::newWindowRequested, page,
                     [app, decide, profile](QWebEngineNewWindowRequest& request) {
                       const std::string text = request.requestedUrl().toString(QUrl::FullyEncoded).toStdString();
                       auto target = Url::parse(text);
                       if (!target) write_log("WARN", "Zablokowano żądanie nowego okna: " + text);
                       // Returning without openIn leaves the request unanswered, so no window
                       // opens.
                       if (!target || !decide(*target)) return;  // not adopted: no window opens
                       // The pop-up shares this window's profile, and with it cookies and storage.
                       auto* popup = new PopupView(app, profile);
                       request.openIn(popup->page());
                       popup->show();
                     });
  }

  // All flags are set before the first show; a frameless, tool or always-on-top window is chosen
  // here, not changed later.
  Qt::WindowFlags flags = host->windowFlags();
  if (!spec.decorations) flags |= Qt::FramelessWindowHint;
  if (spec.always_on_top) flags |= Qt::WindowStaysOnTopHint;
  if (spec.skip_taskbar) flags |= Qt::Tool;
  if (!spec.shadow) flags |= Qt::NoDropShadowWindowHint;
  host->setWindowFlags(flags);
  if (spec.transparent) {
    host->setAttribute(Qt::WA_TranslucentBackground);
    page->setBackgroundColor(Qt::transparent);
  } else if (spec.background) {
    const QColor colour(spec.background->r, spec.background->g, spec.background->b);
    QPalette palette = host->palette();
    palette.setColor(QPalette::Window, colour);
    palette.setColor(QPalette::Base, colour);
    host->setPalette(palette);
    host->setAutoFillBackground(true);
    view->setPalette(palette);
    page->setBackgroundColor(colour);
  }
  // Minimum size, then requested size, then the fixed size, in this order: setFixedSize takes the
  // size just set, so a non-resizable window keeps the requested size.
  if (spec.min_inner_size)
    host->setMinimumSize(static_cast<int>(spec.min_inner_size->width), static_cast<int>(spec.min_inner_size->height));
  if (spec.inner_size)
    host->resize(static_cast<int>(spec.inner_size->width), static_cast<int>(spec.inner_size->height));
  if (!spec.resizable) host->setFixedSize(host->size());
  if (spec.position) {
    host->move(static_cast<int>(spec.position->x), static_cast<int>(spec.position->y));
  } else if (spec.centered) {
    // Centres on the primary screen's free area: a 1920 by 1040 area and an 800 by 600 window put
    // the top-left at 560, 220.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect area = screen->availableGeometry();
      host->move(area.center() - QPoint(host->width() / 2, host->height() / 2));
    }
  }

  window->host = host;
  window->view = view;
  std::weak_ptr<QtWindow> weak = window;
  // The event handler holds the window weakly, so the widget does not keep the QtWindow alive, and
  // events after it is gone are dropped.
  host->on_event = [core, weak](WindowEvent& ev) {
    if (auto w = weak.lock()) {
      core->window_event(w, ev);
      if (auto hook = w->event_hook) hook(w, ev);
    }
  };
  std::string label = spec.label;
  // On destruction the label leaves the registry, then Destroyed goes to the core handler and to
  // the hook, which is taken out so it runs once and its captures are freed.
  QObject::connect(host, &QObject::destroyed, qApp, [core, label, raw = window.get(), weak] {
    core->remove_window(label, raw);
    if (auto w = weak.lock()) {
      WindowEvent ev{WindowEventKind::Destroyed};
      core->window_event(w, ev);
      if (auto hook = std::exchange(w->event_hook, nullptr)) hook(w, ev);
    }
  });
  // Registered before the first load, so the label is known when the page's first commands arrive.
  core->add_window(window);

  // An external address is used as given; otherwise the local page is loaded under the configured
  // local scheme.
  QUrl first = spec.external_url
                   ? QUrl(QString::fromStdString(spec.external_url->str()), QUrl::StrictMode)
                   : QUrl(QString::fromStdString(local_page_address(core->config().local_scheme, spec.local_page)));
  view->setUrl(first);
  // Focus is asked for only for a window that is shown.
  if (spec.visible) {
    if (spec.maximized)
      host->showMaximized();
    else
      host->show();
    if (spec.focused) host->activateWindow();
  }
  return window;
}

}  // namespace

// Null for a window that is not a QtWindow, or whose widget is gone.
QWidget* host_widget(const Window& window) {
  auto* w = dynamic_cast<const QtWindow*>(&window);
  return w ? w->host.data() : nullptr;
}

// On the event-loop thread it builds directly, since waiting there for a posted build would never
// end; any other thread blocks until the event loop has built the window.
std::expected<WindowPtr, std::string> build_window(const App& app, WindowSpec spec) {
  if (app.on_main_thread()) return build_on_main(app, std::move(spec));
  auto promise = std::make_shared<std::promise<std::expected<WindowPtr, std::string>>>();
  auto future = promise->get_future();
  app.run_on_main([app, spec = std::move(spec), promise]() mutable {
    promise->set_value(build_on_main(app, std::move(spec)));
  });
  return future.get();
}

}  // namespace vexo::platform
