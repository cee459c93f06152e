/*
 * Turns each agent memory request into one call of the memories functions and answers its result
 * as JSON. A failed step answers with the status mapped from its error and returns at once, so no
 * later step runs.
 */
#include "handlers/memories.h"

namespace tolvanix::handlers {

void MemoriesHandler::Commit(httpx::Request& req, httpx::Response& res) const {
  auto parsed = memories::ParseCommit(req.body);
  if (!parsed.has_value())
    return res.Error(httpx::HTTPStatus(parsed.error()), parsed.error().message());
  auto done = memories::Commit(req.ctx, pool_, req.Param("id"), *parsed, embed_);
  if (!done.has_value())
    return res.Error(httpx::HTTPStatus(done.error()), done.error().message());
  res.Json(201, {{"id", done->id}, {"scope", done->scope}, {"namespace", done->namespace_}});
}

void MemoriesHandler::Search(httpx::Request& req, httpx::Response& res) const {
  // A bad limit is no error: "abc", "0" and "500" all search with 50, while "7abc" gives 7.
  memories::SearchParams p{.scope = req.Query("scope"),
                           .q = req.Query("q"),
                           .namespace_ = req.Query("namespace"),
                           .limit = memories::ParseSearchLimit(req.Query("limit"))};
  auto found = memories::Search(req.ctx, access_, req.Param("id"), p, embed_);
  if (!found.has_value())
    return res.Error(httpx::HTTPStatus(found.error()), found.error().message());
  res.Json(200, *found);
}

void MemoriesHandler::Delete(httpx::Request& req, httpx::Response& res) const {
  // Another workspace's memory answers 404 just like an unknown or malformed id.
  Status st = memories::Delete(req.ctx, pool_, req.Param("id"), req.Param("memoryId"));
  if (!st.has_value()) return res.Error(httpx::HTTPStatus(st.error()), st.error().message());
  res.Json(200, {{"status", "deleted"}});
}

}  // namespace tolvanix::handlers
