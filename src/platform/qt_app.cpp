#include "platform/qt_app.hpp"

#include <QApplication>
#include <QWidget>
#include <QBuffer>
#include <QDir>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <cstdio>
#include <cstdlib>

#include "platform/known_folders.hpp"
#include "platform/qt_text.hpp"
#include "platform/single_instance.hpp"
#include "platform/updater_component.hpp"

namespace vexo::platform {
namespace {

// Answers every request under the custom scheme from the embedded pages.
class LocalSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  explicit LocalSchemeHandler(PageServer serve, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), serve_(std::move(serve)) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QUrl url = job->requestUrl();
    if (url.host() != QLatin1String("localhost") || !serve_) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    auto page = serve_(url.path(QUrl::FullyEncoded).toStdString());
    if (!page) {
      job->fail(QWebEngineUrlRequestJob::RequestFailed);  // answered as a server error
      return;
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray::fromStdString(page->body));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(page->mime), buffer);
  }

 private:
  PageServer serve_;
};

}  // namespace

std::string local_page_address(std::string_view scheme, std::string_view path) {
  std::string out(scheme);
  out += "://localhost/";
  out += path;
  return out;
}

QtAppCore::QtAppCore(std::string identifier, ApplicationConfig config)
    : AppCore(std::move(identifier)), config_(std::move(config)) {}

QtAppCore::~QtAppCore() = default;

void QtAppCore::post_main(std::function<void()> fn) {
  if (on_main()) {
    fn();
    return;
  }
  QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
}

void QtAppCore::queue_main(std::function<void()> fn) {
  QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
}

bool QtAppCore::on_main() const { return qApp && QThread::currentThread() == qApp->thread(); }

Result QtAppCore::request_exit(int code) {
  if (!qApp) return std::unexpected(std::string("no event loop is running"));
  QMetaObject::invokeMethod(qApp, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
  return {};
}

void QtAppCore::restart() {
  restart_requested_ = true;
  (void)request_exit(0);
}

void QtAppCore::release_single_instance() {
  if (single_instance_) single_instance_->release();
}

QWebEngineProfile* QtAppCore::profile() {
  if (!profile_) {
    // One persistent profile for every window, kept beside the logs in local app data.
    profile_ = new QWebEngineProfile(QStringLiteral("webview"), qApp);
    if (auto base = local_app_data_dir()) {
      auto root = *base / identifier() / "webview";
      profile_->setPersistentStoragePath(path_to_qstring(root / "storage"));
      profile_->setCachePath(path_to_qstring(root / "cache"));
    }
    profile_->settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
    profile_->installUrlSchemeHandler(QByteArray::fromStdString(config_.local_scheme),
                                      new LocalSchemeHandler(config_.serve_page, profile_));
  }
  return profile_;
}

// ---- Builder --------------------------------------------------------------------------------

Builder::Builder(int& argc, char** argv) : argc_(argc), argv_(argv) {}

Builder& Builder::single_instance(SecondInstanceHandler on_second) {
  on_second_ = std::move(on_second);
  return *this;
}
Builder& Builder::process_control() { return *this; }
Builder& Builder::autostart(std::vector<std::string> extra_args) {
  autostart_ = true;
  autostart_args_ = std::move(extra_args);
  return *this;
}
Builder& Builder::url_opener() { return *this; }
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::updater(std::string pubkey) {
  updater_pubkey_ = std::move(pubkey);
  return *this;
}
Builder& Builder::setup(SetupHandler handler) {
  setup_ = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  on_window_event_ = std::move(handler);
  return *this;
}

std::expected<App, std::string> Builder::build(ApplicationConfig config) {
  Url::register_host_scheme(config.local_scheme);
  if (!qApp) {
    // The scheme must be known before the engine starts. Local: web pages can neither load,
    // frame nor navigate to our pages, which may load each other.
    QWebEngineUrlScheme scheme(QByteArray::fromStdString(config.local_scheme));
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                    QWebEngineUrlScheme::LocalScheme | QWebEngineUrlScheme::LocalAccessAllowed);
    QWebEngineUrlScheme::registerScheme(scheme);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QCoreApplication::setOrganizationName(QString::fromStdString(config.identifier));
    QCoreApplication::setApplicationName(QString::fromStdString(config.product_name));
    QCoreApplication::setApplicationVersion(QString::fromStdString(config.version));
    new QApplication(argc_, argv_);
    QApplication::setQuitOnLastWindowClosed(false);  // the tray keeps the program alive
  }
  // Taken now: once an update has replaced the file, the system no longer names it for us.
  const QString executable = QCoreApplication::applicationFilePath();
  std::string identifier = config.identifier;
  std::optional<UpdaterComponent> updater;
  if (updater_pubkey_) {
    updater.emplace(UpdaterComponent{config.updater, config.version, config.identifier + "/" + config.version});
    updater->settings.pubkey = *updater_pubkey_;
  }
  auto core = std::make_shared<QtAppCore>(std::move(identifier), std::move(config));
  App app(core);
  core->set_window_event_handler(on_window_event_);
  core->set_command_handlers(core->config().admit_command, invoke_handler_);
  core->set_executable(executable);
  if (updater) app.manage(std::make_shared<UpdaterComponent>(std::move(*updater)));

  if (on_second_) {
    std::string name = SingleInstance::endpoint_name(core->identifier());
    std::vector<std::string> args = utf8_strings(QCoreApplication::arguments());
    // Another instance took our arguments: end quietly before any setup.
    if (SingleInstance::hand_over(name, args, QDir::currentPath().toStdString())) std::exit(0);
    auto handler = *on_second_;
    auto* si = new SingleInstance(name, [app, handler](std::vector<std::string> a, std::string cwd) {
      handler(app, std::move(a), std::move(cwd));
    });
    si->setParent(qApp);
    std::string error;
    if (!si->listen(&error)) return std::unexpected("single instance: " + error);
    core->set_single_instance(si);
  }

  if (setup_) {
    auto setup = setup_;
    QTimer::singleShot(0, qApp, [app, setup] {
      if (auto r = setup(app); !r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        std::fflush(stderr);
        std::exit(1);
      }
    });
  }
  return app;
}

void Builder::run(const App& app, RunEventHandler on_run_event) {
  auto& core = static_cast<QtAppCore&>(app.core());
  if (on_run_event) on_run_event(app, RunEvent{RunEventKind::Ready});
  int code = QApplication::exec();
  if (on_run_event) on_run_event(app, RunEvent{RunEventKind::Exit, code});
  if (core.restart_requested()) {
    core.release_single_instance();
    QStringList args = QCoreApplication::arguments();
    QString program = core.executable();
    args.removeFirst();
    QProcess::startDetached(program, args, QDir::currentPath());
  }
  // Windows first, so their pages release the profile and it writes its cookies out.
  for (QWidget* w : QApplication::topLevelWidgets()) delete w;
  delete core.profile_for_shutdown();
  QCoreApplication::processEvents();
  std::fflush(nullptr);
  // The engine's threads outlive static destructors' expectations: end here.
  std::_Exit(code);
}

}  // namespace vexo::platform
