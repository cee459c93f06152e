/*
 * Adapts the two team routes to the team package: each passes the request context, the Workspaces'
 * dependencies and the path id on, then answers with JSON or with the status mapped from the
 * returned error.
 */
#include "handlers/team.h"

#include "team/team.h"

namespace tolvanix::handlers {

void TeamHandler::Expand(httpx::Request& req, httpx::Response& res) const {
  auto children = team::Expand(req.ctx, workspaces_.Deps(), req.Param("id"));
  if (!children.has_value()) {
    return res.Error(httpx::HTTPStatus(children.error()), children.error().message());
  }
  // Starts as an array, so an empty list would be written as [] and not null.
  jsonx::Json list = jsonx::Json::array();
  for (const team::Child& c : *children) {
    list.push_back({{"id", c.id}, {"name", c.name}, {"role", c.role}});
  }
  res.Json(200, {{"status", "expanded"}, {"children", std::move(list)}});
}

void TeamHandler::Collapse(httpx::Request& req, httpx::Response& res) const {
  auto removed = team::Collapse(req.ctx, workspaces_.Deps(), req.Param("id"));
  if (!removed.has_value()) {
    return res.Error(httpx::HTTPStatus(removed.error()), removed.error().message());
  }
  res.Json(200, {{"status", "collapsed"}, {"removed", *removed}});
}

}  // namespace tolvanix::handlers
