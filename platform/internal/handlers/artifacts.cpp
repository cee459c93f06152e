/*
 * Hands each artifacts route to the matching method of links_ with the workspace from the path,
 * and writes the reply it gets back.
 */
#include "handlers/artifacts.h"

namespace tolvanix::handlers {
namespace {

// Refusals and successes take the same way: the reply already carries its status and body.
void Send(httpx::Response& res, const artifacts::Reply& reply) {
  res.Json(reply.status, reply.body);
}

}  // namespace

void ArtifactsHandler::Create(httpx::Request& req, httpx::Response& res) const {
  Send(res, links_.Create(req.ctx, req.Param("id"), req.body));
}

void ArtifactsHandler::Get(httpx::Request& req, httpx::Response& res) const {
  Send(res, links_.Get(req.ctx, req.Param("id")));
}

void ArtifactsHandler::Fork(httpx::Request& req, httpx::Response& res) const {
  Send(res, links_.Fork(req.ctx, req.Param("id"), req.body));
}

void ArtifactsHandler::Token(httpx::Request& req, httpx::Response& res) const {
  Send(res, links_.Token(req.ctx, req.Param("id"), req.body));
}

}  // namespace tolvanix::handlers
