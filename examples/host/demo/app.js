// Proves the page works end to end: this script loaded (with the session cookie), and so did
// the stylesheet, whose colour for .ran it checks.
(function () {
  var status = document.getElementById("status");
  status.className = "ran";
  var styled = getComputedStyle(status).color === "rgb(22, 113, 58)";
  status.textContent = "Script ran" + (styled ? "; stylesheet applied" : "; stylesheet missing");
  document.getElementById("details").textContent = "Loaded from " + location.origin + location.pathname;
})();
