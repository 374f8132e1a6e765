(function () {
  "use strict";
  var version = window.__VEXO_DESKTOP_VERSION__;
  var element = document.getElementById("version");
  if (element) {
    element.textContent = typeof version === "string" && version !== "" ? version : "—";
  }
})();
