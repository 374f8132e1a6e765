(function () {
  "use strict";

  var state = {
    connected: false,
    busy: false,
    snapshot: null,
    settingsLoaded: false,
    pollTimer: null
  };

  var DEFAULT_IDLE_MESSAGE = "Połącz aplikację z OBS, aby pobrać dane.";

  function byId(id) {
    return document.getElementById(id);
  }

  var el = {
    form: byId("settings-form"),
    host: byId("host"),
    port: byId("port"),
    password: byId("password"),
    passwordToggle: byId("password-toggle"),
    passwordHint: byId("password-hint"),
    remember: byId("remember"),
    saveButton: byId("save-button"),
    testButton: byId("test-button"),
    forgetButton: byId("forget-button"),
    refreshButton: byId("refresh-button"),
    pill: byId("connection-pill"),
    pillLabel: byId("connection-label"),
    alert: byId("alert"),
    alertTitle: byId("alert-title"),
    alertMessage: byId("alert-message"),
    alertClose: byId("alert-close"),
    obsVersion: byId("obs-version"),
    websocketVersion: byId("websocket-version"),
    currentScene: byId("current-scene"),
    streamCard: byId("stream-card"),
    streamStatus: byId("stream-status"),
    streamTime: byId("stream-time"),
    streamButton: byId("stream-button"),
    streamTitle: byId("stream-title"),
    recordCard: byId("record-card"),
    recordStatus: byId("record-status"),
    recordTime: byId("record-time"),
    recordButton: byId("record-button"),
    recordTitle: byId("record-title"),
    sceneCount: byId("scene-count"),
    sceneList: byId("scene-list"),
    audioCount: byId("audio-count"),
    audioList: byId("audio-list"),
    itemCount: byId("item-count"),
    itemList: byId("item-list"),
    lastSync: byId("last-sync")
  };

  // The framework's command-call function, or null when the page runs without the desktop program.
  function commandApi() {
    var api = window.__VEXO_APP__;
    if (api && api.core && typeof api.core.invoke === "function") {
      return api.core.invoke;
    }
    return null;
  }

  function call(command, args) {
    return commandApi()(command, args || {});
  }

  function passwordValue() {
    var value = el.password.value;
    return value === "" ? null : value;
  }

  function errorMessage(reason) {
    if (typeof reason === "string") {
      return reason;
    }
    if (reason !== null && typeof reason === "object" && reason.message !== undefined) {
      return String(reason.message);
    }
    try {
      var json = JSON.stringify(reason);
      if (typeof json === "string") {
        return json;
      }
    } catch (error) {
      // Falls through to the generic text.
    }
    return "Nieznany błąd.";
  }

  function showAlert(title, message, tone, delay) {
    tone = tone || "error";
    delay = delay || 0;
    el.alert.setAttribute("data-tone", tone);
    el.alertTitle.textContent = title;
    el.alertMessage.textContent = message;
    el.alert.hidden = false;
    if (delay > 0) {
      window.setTimeout(function () {
        // A newer alert with another title stays.
        if (el.alertTitle.textContent === title) {
          el.alert.hidden = true;
        }
      }, delay);
    }
  }

  function hideAlert() {
    el.alert.hidden = true;
  }

  function setConnection(connectionState, label) {
    el.pill.setAttribute("data-state", connectionState);
    el.pillLabel.textContent = label;
  }

  function setBusy(busy) {
    state.busy = busy;
    el.saveButton.disabled = busy;
    el.testButton.disabled = busy;
    el.refreshButton.disabled = busy;
  }

  function setControlsEnabled(enabled) {
    var on = Boolean(enabled) && !state.busy;
    el.streamButton.disabled = !on;
    el.recordButton.disabled = !on;
  }

  function emptyList(list, message) {
    var note = document.createElement("p");
    note.className = "empty";
    note.textContent = message;
    list.replaceChildren(note);
  }

  function resetDashboard(message) {
    message = message || DEFAULT_IDLE_MESSAGE;
    state.snapshot = null;
    el.obsVersion.textContent = "—";
    el.websocketVersion.textContent = "WebSocket —";
    el.currentScene.textContent = "—";
    el.streamCard.classList.remove("active");
    el.streamStatus.textContent = "Zatrzymana";
    el.streamTime.textContent = "00:00:00";
    el.streamTitle.textContent = "Uruchom transmisję";
    el.recordCard.classList.remove("active");
    el.recordStatus.textContent = "Zatrzymane";
    el.recordTime.textContent = "00:00:00";
    el.recordTitle.textContent = "Uruchom nagrywanie";
    el.sceneCount.textContent = "0";
    el.audioCount.textContent = "0";
    el.itemCount.textContent = "0";
    emptyList(el.sceneList, message);
    emptyList(el.audioList, message);
    emptyList(el.itemList, message);
    el.streamButton.disabled = true;
    el.recordButton.disabled = true;
  }

  function setPasswordHint(text) {
    el.passwordHint.textContent = text;
  }

  function delay(ms) {
    return new Promise(function (resolve) {
      window.setTimeout(resolve, ms);
    });
  }

  function textOr(value, fallback) {
    return typeof value === "string" && value !== "" ? value : fallback;
  }

  function listOf(value) {
    return Array.isArray(value) ? value : [];
  }

  function element(tag, className, text) {
    var node = document.createElement(tag);
    if (className) {
      node.className = className;
    }
    if (text !== undefined) {
      node.textContent = text;
    }
    return node;
  }

  function renderScenes(snapshot) {
    var scenes = listOf(snapshot.scenes);
    el.sceneCount.textContent = String(scenes.length);
    if (scenes.length === 0) {
      emptyList(el.sceneList, "OBS nie zwrócił żadnych scen.");
      return;
    }
    var rows = scenes.map(function (scene) {
      var button = element("button", scene.current ? "scene-button active" : "scene-button");
      button.type = "button";
      button.appendChild(element("span", "row-name", String(scene.name)));
      button.appendChild(element("span", "scene-tag", scene.current ? "AKTYWNA" : "PRZEŁĄCZ"));
      button.addEventListener("click", function () {
        switchScene(scene.name);
      });
      return button;
    });
    el.sceneList.replaceChildren.apply(el.sceneList, rows);
  }

  function renderAudioInputs(snapshot) {
    var inputs = listOf(snapshot.audioInputs);
    el.audioCount.textContent = String(inputs.length);
    if (inputs.length === 0) {
      emptyList(el.audioList, "Nie wykryto źródeł z obsługą dźwięku.");
      return;
    }
    var rows = inputs.map(function (input) {
      var row = element("div", "row");
      var text = element("div", "row-text");
      text.appendChild(element("span", "row-name", String(input.name)));
      text.appendChild(element("span", "row-note", String(input.kind)));
      var button = element("button", input.muted ? "state-button off" : "state-button on",
        input.muted ? "WYCISZONE" : "DŹWIĘK ON");
      button.type = "button";
      button.addEventListener("click", function () {
        setInputMute(input.name, !input.muted);
      });
      row.appendChild(text);
      row.appendChild(button);
      return row;
    });
    el.audioList.replaceChildren.apply(el.audioList, rows);
  }

  function renderSceneItems(snapshot) {
    var items = listOf(snapshot.sceneItems);
    el.itemCount.textContent = String(items.length);
    if (items.length === 0) {
      emptyList(el.itemList, "Aktywna scena nie zawiera elementów sterowanych przez WebSocket.");
      return;
    }
    var rows = items.map(function (item) {
      var row = element("div", "row");
      var text = element("div", "row-text");
      text.appendChild(element("span", "row-name", String(item.name)));
      text.appendChild(element("span", "row-note", String(item.inputKind) + (item.locked ? " • zablokowane w OBS" : "")));
      var button = element("button", item.enabled ? "state-button on" : "state-button off",
        item.enabled ? "WIDOCZNE" : "UKRYTE");
      button.type = "button";
      button.addEventListener("click", function () {
        setSceneItemEnabled(item.id, !item.enabled);
      });
      row.appendChild(text);
      row.appendChild(button);
      return row;
    });
    el.itemList.replaceChildren.apply(el.itemList, rows);
  }

  function renderSnapshot(snapshot) {
    state.snapshot = snapshot;
    state.connected = true;
    setConnection("connected", "OBS połączony");

    el.obsVersion.textContent = textOr(snapshot.obsVersion, "nieznana");
    el.websocketVersion.textContent = "WebSocket " + textOr(snapshot.websocketVersion, "—");
    el.currentScene.textContent = textOr(snapshot.currentScene, "—");

    var streaming = snapshot.streaming || {};
    var streamActive = streaming.active === true;
    el.streamCard.classList.toggle("active", streamActive);
    el.streamStatus.textContent = streamActive ? (streaming.reconnecting ? "Ponowne łączenie" : "Na żywo") : "Zatrzymana";
    el.streamTime.textContent = textOr(streaming.timecode, "00:00:00");
    el.streamTitle.textContent = streamActive ? "Zatrzymaj transmisję" : "Uruchom transmisję";

    var recording = snapshot.recording || {};
    var recordActive = recording.active === true;
    el.recordCard.classList.toggle("active", recordActive);
    el.recordStatus.textContent = recordActive ? (recording.paused ? "Wstrzymane" : "Nagrywanie") : "Zatrzymane";
    el.recordTime.textContent = textOr(recording.timecode, "00:00:00");
    el.recordTitle.textContent = recordActive ? "Zatrzymaj nagrywanie" : "Uruchom nagrywanie";

    renderScenes(snapshot);
    renderAudioInputs(snapshot);
    renderSceneItems(snapshot);

    setControlsEnabled(true);
    el.lastSync.textContent = "Synchronizacja " + new Date().toLocaleTimeString("pl-PL");
  }

  function applySavedPassword(hasSavedPassword, savedHint) {
    setPasswordHint(hasSavedPassword ? "Hasło jest bezpiecznie zapisane w Windows Credential Manager." : savedHint);
    el.forgetButton.disabled = !hasSavedPassword;
  }

  async function loadSettings() {
    if (!commandApi()) {
      setConnection("error", "Brak mostu aplikacji");
      showAlert("Moduł desktopowy niedostępny",
        "Nie udało się uruchomić lokalnego mostu aplikacji. Uruchom moduł z aplikacji desktopowej.");
      return;
    }
    var settings;
    try {
      settings = await call("obs_get_settings");
    } catch (error) {
      setConnection("error", "Błąd ustawień");
      showAlert("Nie udało się odczytać ustawień", errorMessage(error));
      return;
    }
    el.host.value = settings.host;
    el.port.value = String(settings.port);
    el.remember.checked = Boolean(settings.rememberPassword);
    applySavedPassword(Boolean(settings.hasSavedPassword), "Hasło nie jest zapisane.");
    state.settingsLoaded = true;
    await refreshSnapshot({ silent: true });
  }

  async function refreshSnapshot(options) {
    var silent = Boolean(options && options.silent);
    var force = Boolean(options && options.force);
    if (!commandApi() || (!state.settingsLoaded && !force) || (state.busy && !force)) {
      return;
    }
    setBusy(true);
    if (!silent) {
      setConnection("connecting", "Synchronizacja…");
    }
    try {
      var snapshot = await call("obs_get_snapshot", { password: passwordValue() });
      renderSnapshot(snapshot);
    } catch (error) {
      state.connected = false;
      setConnection("error", "OBS rozłączony");
      resetDashboard("Oczekiwanie na ponowne uruchomienie OBS…");
      if (!silent) {
        showAlert("OBS jest niedostępny", errorMessage(error));
      }
    } finally {
      setBusy(false);
      setControlsEnabled(state.connected);
    }
  }

  function readPort() {
    var port = parseInt(el.port.value, 10);
    return isNaN(port) ? null : port;
  }

  async function saveAndConnect(event) {
    if (event) {
      event.preventDefault();
    }
    if (!commandApi() || state.busy) {
      return;
    }
    setBusy(true);
    setConnection("connecting", "Zapisywanie…");
    try {
      var view = await call("obs_save_settings", {
        settings: {
          host: el.host.value.trim(),
          port: readPort(),
          rememberPassword: el.remember.checked
        },
        password: passwordValue()
      });
      applySavedPassword(Boolean(view.hasSavedPassword), view.rememberPassword
        ? "Wpisz hasło, aby zapisać je w Windows."
        : "Hasło działa tylko do zamknięcia tego okna.");
      await refreshSnapshot({ silent: false, force: true });
      if (state.connected) {
        showAlert("Połączono z OBS", "Ustawienia zostały zapisane, a lokalne sterowanie jest aktywne.", "success", 4500);
      }
    } catch (error) {
      state.connected = false;
      setConnection("error", "Połączenie nieudane");
      resetDashboard("OBS jest obecnie niedostępny.");
      showAlert("Nie udało się połączyć z OBS", errorMessage(error));
    } finally {
      setBusy(false);
      setControlsEnabled(state.connected);
    }
  }

  async function testConnection() {
    if (!commandApi() || state.busy) {
      return;
    }
    setBusy(true);
    setConnection("connecting", "Test połączenia…");
    try {
      var info = await call("obs_test_connection", { password: passwordValue() });
      setConnection("connected", "OBS połączony");
      showAlert("Test zakończony powodzeniem", "OBS " + info.obsVersion + ", obs-websocket " + info.websocketVersion + ".",
        "success", 5000);
    } catch (error) {
      setConnection("error", "Połączenie nieudane");
      showAlert("Test połączenia nieudany", errorMessage(error));
    } finally {
      setBusy(false);
      setControlsEnabled(state.connected);
    }
  }

  // The common road of the actions: call, success alert and a silent forced refresh, or the
  // failure alert.
  async function runAction(command, args, successTitle, hideAfter, failureTitle, waitBeforeRefresh, onSuccess) {
    setBusy(true);
    try {
      var result = await call(command, args);
      showAlert(successTitle, errorMessage(result), "success", hideAfter);
      if (onSuccess) {
        onSuccess();
        return;
      }
      if (waitBeforeRefresh > 0) {
        await delay(waitBeforeRefresh);
      }
      await refreshSnapshot({ silent: true, force: true });
    } catch (error) {
      showAlert(failureTitle, errorMessage(error));
    } finally {
      setBusy(false);
      setControlsEnabled(state.connected);
    }
  }

  function switchScene(sceneName) {
    if (!commandApi() || state.busy || (state.snapshot && sceneName === state.snapshot.currentScene)) {
      return;
    }
    return runAction("obs_set_scene", { sceneName: sceneName, password: passwordValue() },
      "Scena przełączona", 2600, "Nie udało się przełączyć sceny", 0);
  }

  function setSceneItemEnabled(sceneItemId, enabled) {
    if (!commandApi() || state.busy || !state.snapshot || !state.snapshot.currentScene) {
      return;
    }
    return runAction("obs_set_scene_item_enabled", {
      sceneName: state.snapshot.currentScene,
      sceneItemId: sceneItemId,
      enabled: enabled,
      password: passwordValue()
    }, enabled ? "Źródło pokazane" : "Źródło ukryte", 2300, "Nie udało się zmienić widoczności źródła", 0);
  }

  function setInputMute(inputName, muted) {
    if (!commandApi() || state.busy) {
      return;
    }
    return runAction("obs_set_input_mute", { inputName: inputName, muted: muted, password: passwordValue() },
      muted ? "Źródło wyciszone" : "Dźwięk włączony", 2300, "Nie udało się zmienić dźwięku", 0);
  }

  function toggleStream() {
    if (!commandApi() || state.busy || !state.connected) {
      return;
    }
    var streaming = Boolean(state.snapshot && state.snapshot.streaming && state.snapshot.streaming.active);
    if (!window.confirm(streaming ? "Zatrzymać aktualną transmisję w OBS?" : "Uruchomić transmisję w OBS?")) {
      return;
    }
    return runAction("obs_toggle_stream", { password: passwordValue() },
      "Sterowanie transmisją", 3500, "Nie udało się przełączyć transmisji", 500);
  }

  function toggleRecord() {
    if (!commandApi() || state.busy || !state.connected) {
      return;
    }
    var recording = Boolean(state.snapshot && state.snapshot.recording && state.snapshot.recording.active);
    if (!window.confirm(recording ? "Zatrzymać aktualne nagrywanie w OBS?" : "Uruchomić nagrywanie w OBS?")) {
      return;
    }
    return runAction("obs_toggle_record", { password: passwordValue() },
      "Sterowanie nagrywaniem", 3500, "Nie udało się przełączyć nagrywania", 500);
  }

  function forgetPassword() {
    if (!commandApi() || state.busy || el.forgetButton.disabled) {
      return;
    }
    if (!window.confirm("Usunąć zapisane hasło OBS z Windows Credential Manager?")) {
      return;
    }
    return runAction("obs_forget_password", {}, "Hasło usunięte", 3500, "Nie udało się usunąć hasła", 0, function () {
      el.password.value = "";
      el.remember.checked = false;
      setPasswordHint("Hasło nie jest zapisane.");
      el.forgetButton.disabled = true;
    });
  }

  function togglePasswordVisibility() {
    var hidden = el.password.type === "password";
    el.password.type = hidden ? "text" : "password";
    el.passwordToggle.textContent = hidden ? "🙈" : "👁";
  }

  el.form.addEventListener("submit", saveAndConnect);
  el.testButton.addEventListener("click", testConnection);
  el.refreshButton.addEventListener("click", function () {
    refreshSnapshot({ silent: false, force: true });
  });
  el.streamButton.addEventListener("click", toggleStream);
  el.recordButton.addEventListener("click", toggleRecord);
  el.forgetButton.addEventListener("click", forgetPassword);
  el.passwordToggle.addEventListener("click", togglePasswordVisibility);
  el.alertClose.addEventListener("click", hideAlert);

  resetDashboard();
  loadSettings();
  state.pollTimer = window.setInterval(function () {
    refreshSnapshot({ silent: true });
  }, 5000);
  window.addEventListener("pagehide", function () {
    if (state.pollTimer !== null) {
      window.clearInterval(state.pollTimer);
      state.pollTimer = null;
    }
  });
})();
