/*
 * Serves three agent calls with the same steps: bind the body into a payload, check the token of
 * the workspace the body names, do the work, then answer in JSON. The workspace id comes from the
 * body and not from the path, so binding has to come before the token check. Failures of the work
 * itself go through AnswerFailure; earlier refusals are a 400 or whatever the token check has
 * written.
 */
#include "handlers/registry_handler.h"

#include "base/json.h"
#include "httpx/bind.h"
#include "registry/heartbeat.h"
#include "wsauth/check.h"

namespace tolvanix::handlers {
namespace {

// Answers the error of a registry call: kNotFound as 404 with its text, any
// other as 500 with `failure`.
void AnswerFailure(httpx::Response& res, const Error& e, std::string_view failure) {
  if (IsNotFound(e)) return res.Error(404, e.message());
  res.Error(500, failure);
}

// The token rule of the three routes; a workspace id that is not a UUID is
// refused here, before any statement.
bool RequireAgentToken(const httpx::Request& req, httpx::Response& res, wsauth::Tokens& tokens,
                       std::string_view workspace_id) {
  // False means the refusal is already written to res, so a caller just returns.
  return wsauth::RequireWorkspaceToken(req, res, tokens, workspace_id,
                                       wsauth::WorkspaceTokenRefusals("registry"));
}

}  // namespace

// registry_ is declared before tokens_ and is therefore built first; it takes the pool from the
// parameter because tokens_ is not bound yet.
RegistryHandler::RegistryHandler(events::Broadcaster& broadcaster, wsauth::Tokens& tokens,
                                 db::Redis& redis)
    : registry_(broadcaster, tokens.pool(), redis), tokens_(tokens) {}

void RegistryHandler::Register(httpx::Request& req, httpx::Response& res) const {
  registry::RegisterPayload p;
  // RequiredKey asks only for the key, so a null agent_card passes, while an empty url fails
  // Required.
  Status st = httpx::Bind(req, httpx::Required("id", &p.id), httpx::Required("url", &p.url),
                          httpx::RequiredKey("agent_card", &p.agent_card));
  // Checked before the token, so a refused URL answers 400 even to a caller that sent none.
  if (st.has_value()) st = registry::ValidateAgentURL(p.url);
  if (!st.has_value()) return res.Error(400, st.error().message());
  if (!RequireAgentToken(req, res, tokens_, p.id)) return;

  // p is moved from here; p.id must not be read below.
  auto out = registry_.Register(req.ctx, std::move(p));
  if (!out.has_value()) return AnswerFailure(res, out.error(), "registration failed");
  jsonx::Json body = {{"status", "registered"}};
  // The key is left out, not set to null, when no token was issued.
  if (out->auth_token.has_value()) body["auth_token"] = *out->auth_token;
  res.Json(200, body);
}

void RegistryHandler::Heartbeat(httpx::Request& req, httpx::Response& res) const {
  registry::HeartbeatPayload p;
  // A body with just workspace_id is enough, but an optional value that is present must still fit:
  // active_tasks 1.5 or 2147483648 is a 400.
  auto st = httpx::Bind(req, httpx::Required("workspace_id", &p.workspace_id),
                        httpx::Optional("error_rate", &p.error_rate),
                        httpx::Optional("sample_error", &p.sample_error),
                        httpx::Optional("active_tasks", &p.active_tasks),
                        httpx::Optional("uptime_seconds", &p.uptime_seconds),
                        httpx::Optional("current_task", &p.current_task),
                        httpx::Optional("monthly_spend", &p.monthly_spend));
  if (!st.has_value()) return res.Error(400, st.error().message());
  if (!RequireAgentToken(req, res, tokens_, p.workspace_id)) return;

  auto done = registry::RecordHeartbeat(req.ctx, registry_, p);
  if (!done.has_value()) return AnswerFailure(res, done.error(), "failed to update");
  res.Json(200, {{"status", "ok"}});
}

void RegistryHandler::UpdateCard(httpx::Request& req, httpx::Response& res) const {
  registry::UpdateCardPayload p;
  auto st = httpx::Bind(req, httpx::Required("workspace_id", &p.workspace_id),
                        httpx::RequiredKey("agent_card", &p.agent_card));
  if (!st.has_value()) return res.Error(400, st.error().message());
  if (!RequireAgentToken(req, res, tokens_, p.workspace_id)) return;

  auto done = registry_.UpdateCard(req.ctx, std::move(p));
  if (!done.has_value()) return AnswerFailure(res, done.error(), "failed to update card");
  res.Json(200, {{"status", "updated"}});
}

}  // namespace tolvanix::handlers
