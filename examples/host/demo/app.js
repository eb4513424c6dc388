// Proves the page works end to end: this script loaded (with the session cookie), and so did
// the stylesheet, whose colour for .ran it checks. It also tells whether it came compressed:
// the connector gzips text of a kilobyte or more for browsers that accept it, and the resource
// timing of this very script shows fewer bytes on the wire than in the file.
//
// Static content is served from a published directory: names starting with a dot stay hidden,
// byte ranges are answered, and a precompressed sibling (app.js.br, app.js.gz) would be sent in
// place of the file when the browser accepts its coding. This comment is long enough on purpose,
// so that the script itself is worth compressing.
//
// Then the live channel both ways: the application's clock arrives, and an echo request is
// answered; once both have worked the page tells the application on "demo.log". When the channel
// closes (the application stopped or restarts its endpoint) the page says it is reconnecting;
// once it is back and the clock ticks again, it tells the application "reconnected".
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

  if (!window.ConnectorMessaging) {
    document.getElementById("live").textContent = "The live channel's script did not load.";
    return;
  }
  var channel = ConnectorMessaging.connect();
  var live = document.getElementById("live");
  var seen = {clock: false, echo: false, told: false};
  // From a close until the first tick after the channel opened again.
  var away = {closed: false, reopened: false};
  function check() {
    if (seen.clock && seen.echo && !seen.told) {
      seen.told = true;
      live.className = "ran";
      live.textContent = "Live channel: clock and echo work";
      channel.publish("demo.log", "clock and echo work");
    }
  }
  function echo(text) {
    return channel.request("demo.echo", {text: text}).then(function (data) {
      document.getElementById("echo-answer").textContent = data.text;
      return data.text === text;
    }, function (error) {
      document.getElementById("echo-answer").textContent = "failed: " + error.message;
      return false;
    });
  }
  channel.subscribe("demo.clock", function (data) {
    document.getElementById("clock").textContent = data.time;
    seen.clock = true;
    if (away.reopened) {
      away.closed = away.reopened = false;
      live.className = "ran";
      live.textContent = "Live channel: reconnected; the clock ticks again";
      channel.publish("demo.log", "reconnected");
    }
    check();
  });
  channel.addEventListener("open", function () {
    if (away.closed) {
      away.reopened = true;
      live.textContent = "Live channel: reconnected; waiting for the clock.";
    }
    if (!seen.echo) {
      echo("hello").then(function (ok) {
        seen.echo = ok;
        check();
      });
    }
  });
  channel.addEventListener("close", function (event) {
    away.closed = true;
    away.reopened = false;
    live.className = "pending";
    live.textContent = "The live channel closed (" + event.detail.code + "); reconnecting...";
  });
  document.getElementById("echo").addEventListener("submit", function (event) {
    event.preventDefault();
    echo(document.getElementById("echo-text").value);
  });
})();
