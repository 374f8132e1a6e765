(function () {
  "use strict";

  var STATES = {
    connecting: {
      label: "ŁĄCZENIE Z SERWEREM",
      title: "Uruchamianie panelu VEXO",
      icon: "↗",
      detail: "Sprawdzamy bezpieczne połączenie z serwerem.",
      actions: false
    },
    offline: {
      label: "BRAK POŁĄCZENIA",
      title: "Panel jest chwilowo niedostępny",
      icon: "!",
      detail: "Sprawdź połączenie z internetem i spróbuj ponownie.",
      actions: true
    }
  };

  // textContent only: the detail comes from the address and must never become markup.
  function setText(id, text) {
    var element = document.getElementById(id);
    if (element) {
      element.textContent = text;
    }
  }

  function applyState(state, message) {
    // Own properties only, so names such as "toString" fall back to connecting as well.
    var name = Object.prototype.hasOwnProperty.call(STATES, state) ? state : "connecting";
    var row = STATES[name];
    var detail = message === undefined || message === null ? "" : String(message);

    var card = document.getElementById("status-card");
    if (card) {
      card.setAttribute("data-state", name);
    }
    setText("status-label", row.label);
    setText("status-title", row.title);
    setText("status-icon", row.icon);
    setText("status-detail", detail !== "" ? detail : row.detail);

    var actions = document.getElementById("offline-actions");
    if (actions) {
      actions.hidden = !row.actions;
    }
  }

  window.__desktopSetState = applyState;

  var params = new URLSearchParams(window.location.search);
  var version = params.get("version");
  setText("app-version", version ? version : "—");
  applyState(params.get("state") || "connecting", params.get("detail") || "");
})();
