/*
 * Produces the bridge script by filling a template with this build's hosts, version and audio
 * time-out. The filled script acts only on https pages of the panel host or on localhost under the
 * local scheme. There it sets a frozen desktop marker unless an active one with audio devices
 * exists, tags the root element, and sends link clicks and window.open calls for the https
 * invitation, tipping or "/@" profile hosts to the same-origin open-external path. Speech and
 * audio calls navigate to the bridge host with the action as path and return promises kept by item
 * id or request id. The program settles these promises through the matching result function, and
 * audio promises also settle with a failure after the time-out.
 */
#include "shell/bridge_script.hpp"

#include <nlohmann/json.hpp>

#include "common/build_settings.hpp"
#include "shell/main_window.hpp"

namespace vexo::shell {
namespace {

// Every "@NAME@" is filled at run time: hosts and version as JSON string literals, the time-out
// as a number. The page's own "/@" profile paths are not placeholders (no closing name).
constexpr std::string_view kTemplate = R"JS((function () {
  "use strict";

  // Active on the panel and on the program's own pages only: an http page, or one on any other
  // scheme, gets nothing even when its host name matches.
  var currentHost = String((window.location && window.location.hostname) || "").toLowerCase().replace(/\.$/, "");
  var currentProtocol = String((window.location && window.location.protocol) || "").toLowerCase();
  var onPanel = currentProtocol === "https:" && currentHost === @PANEL_HOST@;
  var onLocalPage = currentProtocol === @LOCAL_PROTOCOL@ && currentHost === "localhost";
  if (!onPanel && !onLocalPage) {
    return;
  }

  var bridgeHost = @BRIDGE_HOST@;
  var invitationHost = @INVITATION_HOST@;
  var tippingHost = @TIPPING_HOST@;
  var profileHost = @PROFILE_HOST@;
  var bridgePath = "/__desktop/open-external";

  var desktopMarker = Object.freeze({
    active: true,
    platform: "desktop",
    shell: @SHELL@,
    channel: "stable",
    version: @VERSION@,
    nativeTts: true,
    nativeAudioDevices: true,
    multiChat: true,
    multiChatOverlay: true
  });

  try {
    var existingMarker = window.__VEXO_DESKTOP__;
    if (!existingMarker || !existingMarker.active || !existingMarker.nativeAudioDevices) {
      Object.defineProperty(window, "__VEXO_DESKTOP__", {
        value: desktopMarker,
        configurable: true,
        writable: false,
        enumerable: false
      });
    }
  } catch (error) {
    try {
      window.__VEXO_DESKTOP__ = desktopMarker;
    } catch (ignored) {
    }
  }

  window.__VEXO_DESKTOP_BRIDGE_VERSION__ = @VERSION@;

  function setDesktopMark() {
    if (document.documentElement) {
      document.documentElement.dataset.vexoDesktop = "true";
    }
  }

  function markDesktopDocument() {
    if (document.documentElement) {
      setDesktopMark();
      return;
    }
    document.addEventListener("DOMContentLoaded", setDesktopMark, { once: true });
  }

  markDesktopDocument();

  function externalUrl(value) {
    try {
      var url = new URL(value == null ? "" : String(value), window.location.href);
      if (url.protocol !== "https:") {
        return null;
      }
      var host = url.hostname.toLowerCase().replace(/\.$/, "");
      var path = url.pathname || "/";
      if (host === invitationHost || host === "www." + invitationHost ||
          host === tippingHost || host === "www." + tippingHost) {
        return url.href;
      }
      if ((host === profileHost || host === "www." + profileHost) && path.indexOf("/@") === 0) {
        return url.href;
      }
      return null;
    } catch (error) {
      return null;
    }
  }

  function openThroughDesktop(value) {
    var target = externalUrl(value);
    if (!target) {
      return false;
    }
    var request = new URL(bridgePath, window.location.origin);
    request.searchParams.set("url", target);
    window.location.href = request.toString();
    return true;
  }

  document.addEventListener("click", function (event) {
    var target = event.target;
    var anchor = target && typeof target.closest === "function" ? target.closest("a[href]") : null;
    if (anchor && openThroughDesktop(anchor.href)) {
      event.preventDefault();
      event.stopImmediatePropagation();
    }
  }, true);

  var nativeWindowOpen = window.open.bind(window);
  window.open = function (url, target, features) {
    if (openThroughDesktop(url)) {
      return null;
    }
    return nativeWindowOpen(url, target, features);
  };

  function bridgeRequest(action) {
    return new URL("https://" + bridgeHost + "/" + action);
  }

  function sendBridgeRequest(url) {
    window.location.href = url.toString();
  }

  var nativeTtsPending = new Map();

  window.__VEXO_NATIVE_TTS_RESULT__ = function (result) {
    var itemId = String((result && result.itemId) || "");
    var pending = nativeTtsPending.get(itemId);
    if (!pending) {
      return;
    }
    nativeTtsPending.delete(itemId);
    pending.resolve(result);
  };

  window.__VEXO_DESKTOP_TTS_PLAY__ = function (item) {
    var itemId = String((item && item.item_id) || "");
    var audioUrl = String((item && item.audio_url) || "");
    if (!/^VE-[A-F0-9]{10}$/.test(itemId) || !audioUrl) {
      return Promise.resolve({ itemId: itemId, ok: false, status: "invalid_request" });
    }
    var previous = nativeTtsPending.get(itemId);
    if (previous) {
      previous.resolve({ itemId: itemId, ok: false, status: "replaced", stopped: true });
    }
    var promise = new Promise(function (resolve) {
      nativeTtsPending.set(itemId, { resolve: resolve });
    });
    var volume = item.volume === undefined || item.volume === null ? 1 : item.volume;
    var request = bridgeRequest("tts-play");
    request.searchParams.set("item_id", itemId);
    request.searchParams.set("audio_url", audioUrl);
    request.searchParams.set("volume", String(Number(volume)));
    sendBridgeRequest(request);
    return promise;
  };

  window.__VEXO_DESKTOP_TTS_STOP__ = function () {
    nativeTtsPending.forEach(function (pending, itemId) {
      pending.resolve({ itemId: itemId, ok: false, status: "stopped", stopped: true });
    });
    nativeTtsPending.clear();
    sendBridgeRequest(bridgeRequest("tts-stop"));
  };

  var nativeAudioPending = new Map();
  var nativeAudioTimeoutMs = @AUDIO_TIMEOUT_MS@;
  var nativeAudioSequence = 0;

  window.__VEXO_NATIVE_AUDIO_RESULT__ = function (result) {
    var requestId = String((result && result.requestId) || "");
    var pending = nativeAudioPending.get(requestId);
    if (!pending) {
      return;
    }
    nativeAudioPending.delete(requestId);
    clearTimeout(pending.timer);
    pending.resolve(result);
  };

  function nativeAudioRequest(action, params) {
    nativeAudioSequence += 1;
    var requestId = "audio-" + Date.now() + "-" + nativeAudioSequence;
    var promise = new Promise(function (resolve) {
      var timer = setTimeout(function () {
        nativeAudioPending.delete(requestId);
        resolve({
          requestId: requestId,
          action: action,
          ok: false,
          detail: "Przekroczono czas odpowiedzi audio (" + (nativeAudioTimeoutMs / 1000) + " s)."
        });
      }, nativeAudioTimeoutMs);
      nativeAudioPending.set(requestId, { resolve: resolve, timer: timer });
    });
    var request = new URL("https://" + bridgeHost + "/" + action);
    request.searchParams.set("request_id", requestId);
    Object.keys(params || {}).forEach(function (name) {
      var value = params[name];
      request.searchParams.set(name, value === undefined || value === null ? "" : String(value));
    });
    sendBridgeRequest(request);
    return promise;
  }

  window.__VEXO_DESKTOP_AUDIO_DEVICES__ = function () {
    return nativeAudioRequest("audio-devices", {});
  };

  window.__VEXO_DESKTOP_AUDIO_STATUS__ = function () {
    return nativeAudioRequest("audio-status", {});
  };

  window.__VEXO_DESKTOP_AUDIO_SET_DEVICE__ = function (deviceId) {
    return nativeAudioRequest("audio-set-device", { device_id: deviceId ? String(deviceId) : "" });
  };

  window.addEventListener("offline", function () {
    sendBridgeRequest(bridgeRequest("offline"));
  });
})();
)JS";

// Only a non-empty run of ASCII capitals and underscores is a name, so "@@" or an "@" followed by
// ordinary code is never taken for a placeholder.
bool is_placeholder_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
  return true;
}

}  // namespace

std::string json_literal(std::string_view text) {
  // Indent -1 gives one line, ensure_ascii false leaves non-ASCII characters as UTF-8, and the
  // replace handler puts U+FFFD in place of invalid UTF-8 bytes instead of throwing.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Walks the text from one "@" to the next and looks up the enclosed name for each pair. On a hit
// the value is emitted and scanning resumes after the closing "@". Otherwise only the opening "@"
// is copied and scanning resumes right after it, so the other "@" may still open a later pair.
std::string fill_template(std::string_view text,
                          const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string out;
  // The extra 256 bytes only size the first allocation for the inserted values; the string still
  // grows when they are longer.
  out.reserve(text.size() + 256);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find('@', pos);
    // No "@" left: the rest is appended after the loop.
    if (open == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    // A final "@" with no partner leaves value null and is copied as it is.
    size_t close = text.find('@', open + 1);
    const std::string* value = nullptr;
    if (close != std::string_view::npos) {
      std::string_view name = text.substr(open + 1, close - open - 1);
      // The search does not stop at the first match, so for a name listed twice the last value
      // wins.
      if (is_placeholder_name(name))
        for (const auto& [k, v] : values)
          if (k == name) value = &v;
    }
    if (value) {
      out += *value;
      pos = close + 1;
    } else {
      // Worked case from the template: the "@" of the profile check's "/@" pairs with the first
      // "@" of @AUDIO_TIMEOUT_MS@. The text between them holds lowercase code, so only that "@" is
      // copied and the scan restarts one character later, where @AUDIO_TIMEOUT_MS@ is then found
      // and replaced.
      out += '@';
      pos = open + 1;
    }
  }
  // Text after the last "@", or the whole text when it has none, is copied unchanged.
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string bridge_script(std::chrono::milliseconds audio_timeout) {
  // Every string value goes through json_literal, so each of those placeholders becomes a quoted
  // literal, and the local scheme gets a trailing ":" to match location.protocol. The time-out
  // goes in as a bare number: the default 20000 ms becomes 20000, which the script's time-out
  // message shows as 20 s.
  const auto& s = build_settings();
  return fill_template(
      kTemplate, {{"PANEL_HOST", json_literal(panel_host())},
                  {"LOCAL_PROTOCOL", json_literal(std::string(s.local_scheme) + ":")},
                  {"BRIDGE_HOST", json_literal(s.bridge_host)},
                  {"INVITATION_HOST", json_literal(s.invitation_host)},
                  {"TIPPING_HOST", json_literal(s.tipping_host)},
                  {"PROFILE_HOST", json_literal(s.profile_host)},
                  {"SHELL", json_literal(kDesktopShellWord)},
                  {"VERSION", json_literal(kAppVersion)},
                  {"AUDIO_TIMEOUT_MS", std::to_string(audio_timeout.count())}});
}

}  // namespace vexo::shell
