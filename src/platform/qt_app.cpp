#include "platform/qt_app.hpp"

#include <QApplication>
#include <QWidget>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <utility>
#include <cstdlib>

#include "platform/known_folders.hpp"
#include "platform/qt_text.hpp"
#include "platform/restart.hpp"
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

Result QtAppCore::restart(RestartPlan plan) {
  // A new version that will not be started must not stay in place of the old one.
  if (!qApp) return std::unexpected(abandon_restart(plan, "no event loop is running"));
  {
    std::lock_guard lock(restart_mutex_);
    if (restart_) return std::unexpected(abandon_restart(plan, "a restart is already under way"));
    restart_ = std::move(plan);
  }
  // The program ends as it always does; Builder::run starts it again afterwards.
  return request_exit(0);
}

std::optional<RestartPlan> QtAppCore::take_restart() {
  std::lock_guard lock(restart_mutex_);
  return std::exchange(restart_, std::nullopt);
}

void QtAppCore::release_single_instance() {
  if (single_instance_) single_instance_->release();
}

namespace {
std::optional<std::filesystem::path> webview_root(const std::string& identifier) {
  auto base = local_app_data_dir();
  if (!base) return std::nullopt;
  return *base / identifier / "webview";
}
std::string generation_folder(const char* kind, int generation) {
  return generation == 0 ? std::string(kind) : std::string(kind) + "-" + std::to_string(generation);
}
// n for "storage-n", 0 for "storage", -1 for anything else.
int generation_of(const std::string& name, const char* kind) {
  if (name == kind) return 0;
  std::string prefix = std::string(kind) + "-";
  if (!name.starts_with(prefix) || name.size() == prefix.size() || name.size() > prefix.size() + 9) return -1;
  int n = 0;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}
}  // namespace

QWebEngineProfile* QtAppCore::profile() {
  if (!profile_) {
    auto root = webview_root(identifier());
    if (profile_generation_ < 0) {
      // Start on the newest storage left by the last run; older ones were cleared.
      profile_generation_ = 0;
      std::error_code ec;
      if (root && std::filesystem::is_directory(*root, ec))
        for (const auto& e : std::filesystem::directory_iterator(*root, ec))
          profile_generation_ = std::max(profile_generation_, generation_of(e.path().filename().string(), "storage"));
      remove_stale_storage();
    }
    // One persistent profile for every window, kept beside the logs in local app data.
    QString name = QString::fromStdString(generation_folder("webview", profile_generation_));
    profile_ = new QWebEngineProfile(name, qApp);
    if (root) {
      profile_->setPersistentStoragePath(path_to_qstring(*root / generation_folder("storage", profile_generation_)));
      profile_->setCachePath(path_to_qstring(*root / generation_folder("cache", profile_generation_)));
    }
    profile_->settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
    profile_->installUrlSchemeHandler(QByteArray::fromStdString(config_.local_scheme),
                                      new LocalSchemeHandler(config_.serve_page, profile_));
  }
  return profile_;
}

QWebEngineProfile* QtAppCore::renew_profile() {
  QWebEngineProfile* old = profile();
  profile_ = nullptr;
  ++profile_generation_;
  profile();
  return old;
}

void QtAppCore::remove_stale_storage() {
  auto root = webview_root(identifier());
  std::error_code ec;
  if (!root || !std::filesystem::is_directory(*root, ec)) return;
  std::vector<std::filesystem::path> stale;
  for (const auto& e : std::filesystem::directory_iterator(*root, ec)) {
    std::string name = e.path().filename().string();
    int g = std::max(generation_of(name, "storage"), generation_of(name, "cache"));
    if (g >= 0 && g != profile_generation_) stale.push_back(e.path());
  }
  // A folder still held open (Windows) goes at the next start.
  for (const auto& p : stale) std::filesystem::remove_all(p, ec);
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
  // Before any thread or helper process could see the environment.
  take_came_up_request();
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
    auto endpoint = SingleInstance::endpoint(core->identifier());
    if (!endpoint) return std::unexpected("single instance: " + endpoint.error());
    std::vector<std::string> args = utf8_strings(QCoreApplication::arguments());
    auto handler = *on_second_;
    auto claimed = SingleInstance::claim(*endpoint, args, QDir::currentPath().toStdString(),
                                         [app, handler](std::vector<std::string> a, std::string cwd) {
                                           handler(app, std::move(a), std::move(cwd));
                                         });
    if (!claimed) return std::unexpected("single instance: " + claimed.error());
    // Another instance took our arguments: end quietly before any setup. It runs from this
    // program file, so a restart after an update that waits for this process has its answer.
    if (!*claimed) {
      announce_came_up();
      std::exit(0);
    }
    auto* si = claimed->release();
    si->setParent(qApp);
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
      // Holds the single-instance lock and has its windows: a restart after an update may
      // stop waiting for it.
      announce_came_up();
    });
  }
  return app;
}

void Builder::run(const App& app, RunEventHandler on_run_event) {
  auto& core = static_cast<QtAppCore&>(app.core());
  if (on_run_event) on_run_event(app, RunEvent{RunEventKind::Ready});
  int code = QApplication::exec();
  if (on_run_event) on_run_event(app, RunEvent{RunEventKind::Exit, code});
  // Windows first, so their pages release the profile and it writes its cookies out.
  for (QWidget* w : QApplication::topLevelWidgets()) delete w;
  delete core.profile_for_shutdown();
  QCoreApplication::processEvents();
  // Last, once the profile is let go: the next start then finds no endpoint left over.
  core.release_single_instance();
  if (auto plan = core.take_restart()) {
    // No timer or check of this process may start work while it waits for the new version.
    core.pool().stop();
    QStringList arguments = QCoreApplication::arguments();
    if (!arguments.isEmpty()) arguments.removeFirst();
#ifdef _WIN32
    if (!QProcess::startDetached(core.executable(), arguments) && plan->on_start_failed)
      plan->on_start_failed(core.executable().toStdString() + " could not be started");
#else
    // The new version says that it came up through a file in the user's private folder.
    auto endpoint = SingleInstance::endpoint(core.identifier());
    auto log_dir = app.app_log_dir();
    std::filesystem::path signal_dir =
        endpoint ? endpoint->lock_file.parent_path() : log_dir ? *log_dir : std::filesystem::temp_directory_path();
    restart_program(std::move(*plan), std::filesystem::path(QFile::encodeName(core.executable()).toStdString()),
                    utf8_strings(arguments), signal_dir);
#endif
  }
  std::fflush(nullptr);
  // The engine's threads outlive static destructors' expectations: end here.
  std::_Exit(code);
}

}  // namespace vexo::platform
