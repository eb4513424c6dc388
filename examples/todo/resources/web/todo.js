// Lists the todos and shows each one added, by this page or any other, as "todo.changed"
// arrives. While the live channel is open, the page adds through it ("todo.add"), so that the
// list grows only from what the application publishes; before that, through POST /api/todo.
(function () {
  "use strict";
  var list = document.getElementById("todos");
  var shown = {};
  function show(todo) {
    if (shown[todo.id]) {
      return;
    }
    shown[todo.id] = true;
    var item = document.createElement("li");
    item.textContent = todo.title;
    item.dataset.id = String(todo.id);
    list.appendChild(item);
  }
  fetch("../api/todo").then(function (r) { return r.json(); }).then(function (todos) {
    todos.forEach(show);
  });
  var channel = window.ConnectorMessaging ? window.ConnectorMessaging.connect() : null;
  var live = false;
  if (channel) {
    channel.subscribe("todo.changed", show);
    // Marked for the reader (and the page's tests): what is added now comes back live.
    channel.addEventListener("open", function () {
      live = true;
      document.body.dataset.live = "true";
    });
    channel.addEventListener("close", function () {
      live = false;
      delete document.body.dataset.live;
    });
  }
  document.getElementById("add").addEventListener("submit", function (event) {
    event.preventDefault();
    var title = document.getElementById("title");
    var todo = { title: title.value };
    title.value = "";
    if (live && channel.publish("todo.add", todo)) {
      return;
    }
    fetch("../api/todo", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(todo)
    }).then(function (r) { return r.json(); }).then(show);
  });
})();
