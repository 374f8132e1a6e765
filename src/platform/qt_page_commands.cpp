// Page commands over Qt WebChannel.
//
// The page's API lives in the page's own script world; the channel end lives in an isolated
// world that page scripts cannot reach. The two meet through DOM events on the document, which
// a frame of another origin cannot touch. Qt's transport only takes messages from the current
// main frame and only delivers to it. Every document draws a random id in the isolated world;
// an answer carries the id of the document that asked and is dropped by any other document, so
// a page that navigated away never hands its answers to the next one.
#include "platform/qt_page_commands.hpp"

#include <QFile>
#include <QJsonDocument>
#include <QObject>
#include <QPointer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <cstdio>

#include "platform/commands.hpp"
#include "platform/qt_app.hpp"

namespace vexo::platform {
namespace {

constexpr quint32 kChannelWorld = QWebEngineScript::UserWorld + 1;

// The core API: `invoke(name, args)` answers with a promise. Then the components' calls, which
// only the permission table decides on, and the URL opener's link-click handling.
const char* kCoreApi = R"JS((function () {
  "use strict";
  if (window.__VEXO_APP__) return;
  var REQUEST = "__vexo_command_request", ANSWER = "__vexo_command_answer";
  var pending = new Map();
  var next = 1;
  document.addEventListener(ANSWER, function (event) {
    var message;
    try { message = JSON.parse(event.detail); } catch (e) { return; }
    var call = message && pending.get(message.id);
    if (!call) return;
    pending.delete(message.id);
    if (Object.prototype.hasOwnProperty.call(message, "error")) call.reject(message.error);
    else call.resolve(message.ok);
  });
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = next++;
      var text;
      try {
        text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        reject(String(e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      // The call's number goes ahead of the text, so that a text the program cannot read is
      // still answered to this promise.
      document.dispatchEvent(new CustomEvent(REQUEST, { detail: id + " " + text }));
    });
  }
  window.__VEXO_APP__ = { core: { invoke: invoke } };
})();
)JS";

const char* kAutostartApi = R"JS((function () {
  var app = window.__VEXO_APP__;
  if (!app) return;
  var invoke = app.core.invoke;
  app.autostart = {
    enable: function () { return invoke("plugin:autostart|enable"); },
    disable: function () { return invoke("plugin:autostart|disable"); },
    isEnabled: function () { return invoke("plugin:autostart|is_enabled"); }
  };
})();
)JS";

const char* kOpenerApi = R"JS((function () {
  var app = window.__VEXO_APP__;
  if (!app) return;
  var invoke = app.core.invoke;
  app.opener = {
    openUrl: function (url, openWith) { return invoke("plugin:opener|open_url", { url: url, with: openWith }); },
    openPath: function (path, openWith) { return invoke("plugin:opener|open_path", { path: path, with: openWith }); },
    revealItemInDir: function (path) { return invoke("plugin:opener|reveal_item_in_dir", { path: path }); }
  };
  // A primary click on a link that asks for a new window goes to the opener instead.
  window.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var path = event.composedPath ? event.composedPath() : [];
    var link = null;
    for (var i = 0; i < path.length; i++) {
      if (path[i] && path[i].nodeName === "A" && typeof path[i].href === "string" && path[i].href) {
        link = path[i];
        break;
      }
    }
    if (!link || !(link.target === "_blank" || event.ctrlKey || event.shiftKey)) return;
    var url;
    try { url = new URL(link.href, location.href); } catch (e) { return; }
    if (["http:", "https:", "mailto:", "tel:"].indexOf(url.protocol) < 0) return;
    event.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href }).catch(function () {});
  });
})();
)JS";

const char* kProcessApi = R"JS((function () {
  var app = window.__VEXO_APP__;
  if (!app) return;
  var invoke = app.core.invoke;
  app.process = {
    exit: function (code) { return invoke("plugin:process|exit", { code: code === undefined ? 0 : code }); },
    relaunch: function () { return invoke("plugin:process|restart"); }
  };
})();
)JS";

const char* kUpdaterApi = R"JS((function () {
  var app = window.__VEXO_APP__;
  if (!app) return;
  var invoke = app.core.invoke;
  app.updater = {
    check: function (options) { return invoke("plugin:updater|check", options || {}); },
    download: function (rid) { return invoke("plugin:updater|download", { rid: rid }); },
    install: function (rid) { return invoke("plugin:updater|install", { rid: rid }); },
    downloadAndInstall: function (rid) { return invoke("plugin:updater|download_and_install", { rid: rid }); }
  };
})();
)JS";

// The isolated end: forwards the page's requests, as their text, with the call's number, this
// document's id and address, and hands back only the answers meant for this document.
const char* kChannelEnd = R"JS((function () {
  "use strict";
  var REQUEST = "__vexo_command_request", ANSWER = "__vexo_command_answer";
  var bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  var doc = Array.prototype.map.call(bytes, function (b) { return (b + 256).toString(16).slice(1); }).join("");
  var target = null, queue = [];
  function send(message) { if (target) target.invoke(message); else queue.push(message); }
  new QWebChannel(qt.webChannelTransport, function (channel) {
    target = channel.objects.commands;
    var waiting = queue;
    queue = [];
    waiting.forEach(send);
  });
  document.addEventListener(REQUEST, function (event) {
    var detail = event.detail;
    if (typeof detail !== "string") return;
    var space = detail.indexOf(" ");
    if (space < 1 || space > 15) return;
    var id = detail.slice(0, space);
    if (!/^[0-9]+$/.test(id)) return;
    // The request goes on as the page wrote it. Turned into a value and back into text here, it
    // would cost a frame per level of nesting, and one nested deeper than that allows would be
    // dropped without an answer.
    send(JSON.stringify({ doc: doc, href: location.href, id: Number(id), request: detail.slice(space + 1) }));
  }, true);
  window.__vexoCommandAnswer = function (to, id, answer) {
    if (to !== doc) return;
    answer.id = id;
    document.dispatchEvent(new CustomEvent(ANSWER, { detail: JSON.stringify(answer) }));
  };
})();
)JS";

QString channel_end_script() {
  QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "page commands: the web channel client script is missing\n");
    return {};
  }
  return QString::fromUtf8(file.readAll()) + QLatin1Char('\n') + QString::fromUtf8(kChannelEnd);
}

bool is_local_address(const QUrl& url, const std::string& scheme) {
  return url.isValid() && url.scheme() == QString::fromStdString(scheme) && url.host() == QLatin1String("localhost");
}

// The channel end of one page: knows its window and its page, nothing the page says.
class CommandEndpoint : public QObject {
  Q_OBJECT
 public:
  CommandEndpoint(const App& app, QWebEnginePage* page, std::string label)
      : QObject(page), app_(app), core_(static_cast<QtAppCore&>(app.core())), page_(page), label_(std::move(label)) {}

  Q_INVOKABLE void invoke(const QString& message) {
    auto request = read_page_request(message.toStdString());
    if (!request) return;

    const std::string& scheme = core_.config().local_scheme;
    QUrl current = page_->url();
    QUrl reported(request->href ? QString::fromStdString(*request->href) : QString());
    CommandCaller caller;
    caller.window_label = label_;
    caller.webview_label = label_;
    caller.url = current.toString(QUrl::FullyEncoded).toStdString();
    // Local only when the view shows our scheme; the document's own report can only take that
    // away (a document still live while the view already names the next address).
    caller.local = is_local_address(current, scheme) && is_local_address(reported, scheme);

    QPointer<QWebEnginePage> page = page_;
    auto answer = [app = app_, page, doc = std::move(request->doc), id = std::move(request->id)](
                      nlohmann::ordered_json reply) {
      std::string script = "window.__vexoCommandAnswer && window.__vexoCommandAnswer(" + nlohmann::json(doc).dump() +
                           ", " + id.dump() + ", " + reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                           ");";
      app.run_on_main([page, script = std::move(script)] {
        if (page) page->runJavaScript(QString::fromStdString(script), kChannelWorld);
      });
    };
    dispatch_page_command(app_, std::move(request->call), std::move(caller), std::move(answer));
  }

 private:
  App app_;
  QtAppCore& core_;
  QWebEnginePage* page_;
  std::string label_;
};

}  // namespace

const std::string& page_api_script() {
  static const std::string text = std::string(kCoreApi) + kAutostartApi + kOpenerApi + kProcessApi + kUpdaterApi;
  return text;
}

void attach_page_commands(const App& app, QWebEnginePage* page, std::string label) {
  static const QString channel_end = channel_end_script();

  if (!static_cast<QtAppCore&>(app.core()).config().page_api) return;  // no API: nothing to call with

  QWebEngineScript api;
  api.setName(QStringLiteral("page-api"));
  api.setSourceCode(QString::fromStdString(page_api_script()));
  api.setInjectionPoint(QWebEngineScript::DocumentCreation);
  api.setRunsOnSubFrames(false);
  api.setWorldId(QWebEngineScript::MainWorld);
  page->scripts().insert(api);

  QWebEngineScript end;
  end.setName(QStringLiteral("page-command-channel"));
  end.setSourceCode(channel_end);
  end.setInjectionPoint(QWebEngineScript::DocumentCreation);
  end.setRunsOnSubFrames(false);
  end.setWorldId(kChannelWorld);
  page->scripts().insert(end);

  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("commands"), new CommandEndpoint(app, page, std::move(label)));
  page->setWebChannel(channel, kChannelWorld);
}

}  // namespace vexo::platform

#include "qt_page_commands.moc"
