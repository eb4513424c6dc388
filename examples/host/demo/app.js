// Proves the page works end to end: this script loaded (with the session cookie), and so did
// the stylesheet, whose colour for .ran it checks. It also tells whether it came compressed:
// the connector gzips text of a kilobyte or more for browsers that accept it, and the resource
// timing of this very script shows fewer bytes on the wire than in the file.
//
// Static content is served from a published directory: names starting with a dot stay hidden,
// byte ranges are answered, and a precompressed sibling (app.js.br, app.js.gz) would be sent in
// place of the file when the browser accepts its coding. This comment is long enough on purpose,
// so that the script itself is worth compressing.
(function () {
  var status = document.getElementById("status");
  status.className = "ran";
  var styled = getComputedStyle(status).color === "rgb(22, 113, 58)";
  var compressed = false;
  var entries = performance.getEntriesByType("resource");
  for (var i = 0; i < entries.length; ++i) {
    var entry = entries[i];
    if (/\/app\.js$/.test(entry.name) && entry.encodedBodySize > 0 &&
        entry.encodedBodySize < entry.decodedBodySize) {
      compressed = true;
    }
  }
  status.textContent = "Script ran" + (styled ? "; stylesheet applied" : "; stylesheet missing") +
      (compressed ? "; script compressed" : "; script uncompressed");
  document.getElementById("details").textContent = "Loaded from " + location.origin + location.pathname;
})();
