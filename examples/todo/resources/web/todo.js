// Lists the todos, adds one through POST /api/todo, and shows those that others add as
// "todo.changed" arrives.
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
  document.getElementById("add").addEventListener("submit", function (event) {
    event.preventDefault();
    var title = document.getElementById("title");
    fetch("../api/todo", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ title: title.value })
    }).then(function (r) { return r.json(); }).then(show);
    title.value = "";
  });
  if (window.ConnectorMessaging) {
    window.ConnectorMessaging.connect().subscribe("todo.changed", show);
  }
})();
