#include "handlers/workspace.h"

#include "a2a/proxy.h"
#include "httpx/bind.h"
#include "pkg/provisionhook/provisionhook.h"
#include "wsauth/tokens.h"

namespace tolvanix::handlers {
namespace {

// The HTTP status that carries a registry error.
int HTTPStatus(const Error& e) {
  switch (e.code()) {
    case Code::kInvalidArgument:
      return 400;
    case Code::kUnauthenticated:
      return 401;
    case Code::kPermissionDenied:
      return 403;
    case Code::kNotFound:
      return 404;
    case Code::kFailedPrecondition:
      return 409;
    case Code::kUnavailable:
      return 503;
    default:
      return 500;
  }
}

void Fail(httpx::Response& res, const Error& e) { res.Error(HTTPStatus(e), e.message()); }

std::string Bearer(const httpx::Request& req) {
  return wsauth::BearerTokenFromHeader(req.headers.Get("Authorization"));
}

}  // namespace

WorkspaceHandler::WorkspaceHandler(events::Broadcaster& broadcaster,
                                   provisioner::Provisioner* provisioner, std::string platform_url,
                                   std::string configs_dir)
    : WorkspaceHandler(broadcaster, provisioner, std::move(platform_url), std::move(configs_dir),
                       db::DB()) {}

WorkspaceHandler::WorkspaceHandler(events::Broadcaster& broadcaster,
                                   provisioner::Provisioner* provisioner, std::string platform_url,
                                   std::string configs_dir, db::Pool& pool)
    : broadcaster_(broadcaster),
      provisioner_(provisioner),
      platform_url_(std::move(platform_url)),
      configs_dir_(std::move(configs_dir)),
      pool_(pool) {}

void WorkspaceHandler::RestartByID(const std::string& workspace_id) const {
  RestartByID(workspace_id, registry::RestartTrigger::kAutomatic);
}

void WorkspaceHandler::RestartByID(const std::string& workspace_id,
                                   registry::RestartTrigger trigger) const {
  registry::RestartByID(LifecycleDeps(), workspace_id, trigger);
}

void WorkspaceHandler::HibernateWorkspace(const Context& ctx,
                                          const std::string& workspace_id) const {
  (void)registry::HibernateWorkspace(ctx, Deps(), workspace_id);
}

void WorkspaceHandler::sendRestartContext(const std::string& workspace_id,
                                          registry::restartContextData data) const {
  registry::RestartContextSend send = RestartContextSender();
  if (!send) return;
  registry::sendRestartContext(pool_, send, workspace_id, std::move(data), restart_context_timing_);
}

registry::RestartContextSend WorkspaceHandler::RestartContextSender() const {
  if (proxy_ == nullptr) return nullptr;
  a2a::Proxy* proxy = proxy_;
  // A system caller without an activity row; the proxy still applies the
  // budget check and the URL lookup.
  return
      [proxy](const Context& ctx, const std::string& id, const std::string& body) -> Result<int> {
        auto answer = proxy->ProxyA2ARequest(ctx, id, body, registry::kRestartContextCaller, false);
        if (!answer.has_value()) return Unavailable(answer.error().Text());
        return answer->status;
      };
}

registry::LifecycleDeps WorkspaceHandler::LifecycleDeps() const {
  return registry::LifecycleDeps{.workspace = Deps(),
                                 .restart_locks = &restart_locks_,
                                 .send_restart_context = RestartContextSender(),
                                 .provisioning_wait = provisioning_wait_,
                                 .restart_context_timing = restart_context_timing_};
}

registry::WorkspaceDeps WorkspaceHandler::Deps() const {
  return registry::WorkspaceDeps{
      .pool = pool_,
      .events = broadcaster_,
      .configs_dir = configs_dir_,
      .platform_url = platform_url_,
      .provisioner = provisioner_,
      .cp_prov = cp_prov_,
      .env_mutators = env_mutators_.get(),
      .run_background =
          [this](std::string name, std::function<void()> task) {
            RunInBackground(std::move(name), std::move(task));
          },
  };
}

void WorkspaceHandler::RunInBackground(std::string name, std::function<void()> task) const {
  tasks_.Start(std::move(name), std::move(task));
}

void WorkspaceHandler::provisionWorkspace(const std::string& workspace_id,
                                          const std::string& template_path,
                                          registry::ConfigFiles files,
                                          registry::CreateWorkspacePayload payload) const {
  registry::provisionWorkspace(Deps(), workspace_id, template_path, std::move(files),
                               std::move(payload));
}

void WorkspaceHandler::provisionWorkspaceOpts(const std::string& workspace_id,
                                              const std::string& template_path,
                                              registry::ConfigFiles files,
                                              registry::CreateWorkspacePayload payload,
                                              bool reset_claude_session) const {
  registry::provisionWorkspaceOpts(Deps(), workspace_id, template_path, std::move(files),
                                   std::move(payload), reset_claude_session);
}

void WorkspaceHandler::provisionWorkspaceCP(const std::string& workspace_id,
                                            const std::string& template_path,
                                            registry::ConfigFiles files,
                                            registry::CreateWorkspacePayload payload) const {
  registry::provisionWorkspaceCP(Deps(), workspace_id, template_path, std::move(files),
                                 std::move(payload));
}

void WorkspaceHandler::Create(httpx::Request& req, httpx::Response& res) const {
  auto body = httpx::BodyObject(req);
  if (!body.has_value()) return Fail(res, body.error());
  auto payload = registry::CreateWorkspacePayloadFromJson(*body);
  if (!payload.has_value()) return Fail(res, payload.error());
  auto created = registry::CreateWorkspace(req.ctx, Deps(), std::move(*payload));
  if (!created.has_value()) return Fail(res, created.error());
  if (created->external) {
    return res.Json(201, {{"id", created->id}, {"status", created->status}, {"external", true}});
  }
  res.Json(201, {{"id", created->id},
                 {"status", created->status},
                 {"awareness_namespace", created->awareness_namespace},
                 {"workspace_access", created->workspace_access}});
}

void WorkspaceHandler::List(httpx::Request& req, httpx::Response& res) const {
  auto list = registry::ListWorkspaces(req.ctx, pool_);
  if (!list.has_value()) return Fail(res, list.error());
  res.Json(200, *list);
}

void WorkspaceHandler::Get(httpx::Request& req, httpx::Response& res) const {
  auto ws = registry::GetWorkspace(req.ctx, pool_, req.Param("id"));
  if (!ws.has_value()) return Fail(res, ws.error());
  res.Json(200, *ws);
}

void WorkspaceHandler::Update(httpx::Request& req, httpx::Response& res) const {
  if (auto id = registry::validateWorkspaceID(req.Param("id")); !id.has_value()) {
    return Fail(res, id.error());
  }
  auto body = httpx::BodyObject(req);
  if (!body.has_value()) return Fail(res, body.error());
  auto out =
      registry::UpdateWorkspace(req.ctx, pool_, req.Param("id"), *body, !Bearer(req).empty());
  if (!out.has_value()) return Fail(res, out.error());
  jsonx::Json answer = {{"status", "updated"}};
  if (out->needs_restart) answer["needs_restart"] = true;
  res.Json(200, answer);
}

void WorkspaceHandler::Delete(httpx::Request& req, httpx::Response& res) const {
  bool confirm = req.Query("confirm") == "true";
  auto out = registry::RemoveWorkspace(req.ctx, Deps(), req.Param("id"), confirm);
  if (!out.has_value()) return Fail(res, out.error());
  if (out->needs_confirmation) {
    jsonx::Json children = jsonx::Json::array();
    for (const auto& c : out->children) children.push_back({{"id", c.id}, {"name", c.name}});
    return res.Json(
        409, {{"status", "confirmation_required"},
              {"message",
               "This workspace has sub-workspaces. Delete with ?confirm=true to cascade delete."},
              {"children", children},
              {"children_count", out->children.size()}});
  }
  res.Json(200, {{"status", "removed"}, {"cascade_deleted", out->cascade_deleted}});
}

void WorkspaceHandler::State(httpx::Request& req, httpx::Response& res) const {
  std::string id = req.Param("id");
  auto st = registry::GetWorkspaceState(req.ctx, pool_, id, req.headers.Get("Authorization"));
  if (!st.has_value()) return Fail(res, st.error());
  if (!st->exists) return res.Json(404, {{"workspace_id", id}, {"deleted", true}});
  if (st->status == "removed") {
    return res.Json(404, {{"workspace_id", id}, {"status", "removed"}, {"deleted", true}});
  }
  res.Json(200, {{"workspace_id", id},
                 {"status", st->status},
                 {"paused", st->status == "paused"},
                 {"deleted", false}});
}

void WorkspaceHandler::Restart(httpx::Request& req, httpx::Response& res) const {
  registry::RestartRequest body = registry::RestartRequestFromBody(req.body);
  if (req.Query("reset") == "true") body.reset = true;
  auto out = registry::Restart(req.ctx, LifecycleDeps(), req.Param("id"), body);
  if (!out.has_value()) return Fail(res, out.error());
  res.Json(200, {{"status", "provisioning"},
                 {"config_dir", out->config_dir},
                 {"reset_session", out->reset_session}});
}

void WorkspaceHandler::Pause(httpx::Request& req, httpx::Response& res) const {
  auto paused = registry::Pause(req.ctx, Deps(), req.Param("id"));
  if (!paused.has_value()) return Fail(res, paused.error());
  res.Json(200, {{"status", "paused"}, {"paused_count", *paused}});
}

void WorkspaceHandler::Resume(httpx::Request& req, httpx::Response& res) const {
  auto resumed = registry::Resume(req.ctx, Deps(), req.Param("id"));
  if (!resumed.has_value()) return Fail(res, resumed.error());
  res.Json(200, {{"status", "provisioning"}, {"resumed_count", *resumed}});
}

void WorkspaceHandler::Hibernate(httpx::Request& req, httpx::Response& res) const {
  auto st = registry::Hibernate(req.ctx, Deps(), req.Param("id"));
  if (!st.has_value()) return Fail(res, st.error());
  res.Json(200, {{"status", "hibernated"}});
}

}  // namespace tolvanix::handlers
