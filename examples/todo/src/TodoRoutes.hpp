#pragma once

// The routes of /api/todo over a store:
//   GET  /api/todo        200, the todos as a JSON array
//   POST /api/todo        {"title":"..."} adds one: 201 with it; 400 for a body that is no such
//                         object (the body is never echoed)
//   GET  /api/todo/{id}   200 with that todo; 404 when there is none
// The store must outlive the router.

#include <memory>

#include "connector/http/Router.hpp"

namespace example::todo {

class TodoStore;

std::unique_ptr<connector::http::Router> makeTodoRouter(TodoStore& store);

}  // namespace example::todo
