(function () {
  "use strict";
  var note = document.getElementById("obs-note");
  if (note) {
    note.setAttribute("data-ready", "true");
  }
})();
