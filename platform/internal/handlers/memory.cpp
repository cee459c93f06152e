/*
 * Maps the key-value memory routes onto the kvmemory functions, passing the path's workspace id
 * with each call. Errors take their status and message from the failed call. A version conflict is
 * not such an error: it arrives as a successful outcome of Set and gets its own 409 body.
 */
#include "handlers/memory.h"

#include <string>
#include <variant>

#include "kvmemory/kvmemory.h"

namespace tolvanix::handlers {
void MemoryHandler::List(httpx::Request& req, httpx::Response& res) const {
  auto entries = kvmemory::List(req.ctx, pool_, req.Param("id"));
  if (!entries.has_value())
    return res.Error(httpx::HTTPStatus(entries.error()), entries.error().message());
  res.Json(200, *entries);
}

void MemoryHandler::Get(httpx::Request& req, httpx::Response& res) const {
  auto entry = kvmemory::Get(req.ctx, pool_, req.Param("id"), req.Param("key"));
  if (!entry.has_value())
    return res.Error(httpx::HTTPStatus(entry.error()), entry.error().message());
  res.Json(200, *entry);
}

void MemoryHandler::Set(httpx::Request& req, httpx::Response& res) const {
  auto parsed = kvmemory::ParseSet(req.body);
  if (!parsed.has_value())
    return res.Error(httpx::HTTPStatus(parsed.error()), parsed.error().message());
  auto outcome = kvmemory::Set(req.ctx, pool_, req.Param("id"), *parsed);
  if (!outcome.has_value())
    return res.Error(httpx::HTTPStatus(outcome.error()), outcome.error().message());
  // Expecting 3 on an absent key answers a null current version; expecting 0 on an entry at
  // version 1 answers 1. An expired entry still counts as existing.
  if (const auto* c = std::get_if<kvmemory::Conflict>(&*outcome)) {
    if (!c->current.has_value()) {
      return res.Json(409, {{"error", "if_match_version mismatch: key does not exist"},
                            {"expected_version", c->expected},
                            {"current_version", nullptr}});
    }
    return res.Json(409, {{"error", "if_match_version mismatch"},
                          {"expected_version", c->expected},
                          {"current_version", *c->current}});
  }
  // std::get throws for any alternative but Written, so a new outcome needs its own branch above.
  res.Json(200, {{"status", "ok"},
                 {"key", parsed->key},
                 {"version", std::get<kvmemory::Written>(*outcome).version}});
}

void MemoryHandler::Delete(httpx::Request& req, httpx::Response& res) const {
  // Deleting also drops the version: the key's next write starts at 1 again, whereas an expired
  // entry keeps counting.
  Status st = kvmemory::Delete(req.ctx, pool_, req.Param("id"), req.Param("key"));
  if (!st.has_value()) return res.Error(httpx::HTTPStatus(st.error()), st.error().message());
  res.Json(200, {{"status", "deleted"}});
}

}  // namespace tolvanix::handlers
