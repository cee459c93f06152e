// The workspace routes.
//
//   POST   /workspaces             WorkspaceHandler::Create  (AdminAuth)
//   GET    /workspaces             WorkspaceHandler::List    (AdminAuth)
//   GET    /workspaces/:id         WorkspaceHandler::Get     (no guard)
//   PATCH  /workspaces/:id         WorkspaceHandler::Update  (WorkspaceAuth)
//   DELETE /workspaces/:id         WorkspaceHandler::Delete  (AdminAuth)
//   GET    /workspaces/:id/state   WorkspaceHandler::State   (WorkspaceAuth)
//   POST   /workspaces/:id/restart    WorkspaceHandler::Restart    (WorkspaceAuth)
//   POST   /workspaces/:id/pause      WorkspaceHandler::Pause      (WorkspaceAuth)
//   POST   /workspaces/:id/resume     WorkspaceHandler::Resume     (WorkspaceAuth)
//   POST   /workspaces/:id/hibernate  WorkspaceHandler::Hibernate  (WorkspaceAuth)
//
// Built once at start-up; the setters run before any request is served and
// the handler is only read afterwards. The operations themselves live in
// registry/workspace.h and registry/provision.h; provisioning runs on the
// handler's own background tasks, which its destructor waits for.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "db/postgres.h"
#include "events/broadcaster.h"
#include "httpx/http.h"
#include "provisioner/cp_provisioner.h"
#include "provisioner/provisioner.h"
#include "registry/lifecycle.h"
#include "registry/provision.h"
#include "registry/restart_context.h"
#include "registry/secrets_tasks.h"
#include "registry/workspace.h"
#include "supervised/supervised.h"

namespace tolvanix::provisionhook {
class Registry;
}
namespace tolvanix::a2a {
class Proxy;
}

namespace tolvanix::handlers {

class WorkspaceHandler {
 public:
  // How other parts hold the automatic restart (RestartByID).
  using RestartHook = std::function<void(const std::string& workspace_id)>;

  // NewWorkspaceHandler: the provisioner is the Docker one, or null. Over
  // db::DB(). Both provisioners outlive the handler.
  WorkspaceHandler(events::Broadcaster& broadcaster, provisioner::Provisioner* provisioner,
                   std::string platform_url, std::string configs_dir);
  WorkspaceHandler(events::Broadcaster& broadcaster, provisioner::Provisioner* provisioner,
                   std::string platform_url, std::string configs_dir, db::Pool& pool);
  // Waits for the background tasks it started (provisioning runs).
  ~WorkspaceHandler() = default;
  WorkspaceHandler(const WorkspaceHandler&) = delete;
  WorkspaceHandler& operator=(const WorkspaceHandler&) = delete;

  void SetCPProvisioner(provisioner::CPProvisioner* cp_prov) { cp_prov_ = cp_prov; }
  void SetEnvMutators(std::shared_ptr<provisionhook::Registry> mutators) {
    env_mutators_ = std::move(mutators);
  }
  // The environment-mutator registry, or null without the GitHub App plug-in.
  std::shared_ptr<provisionhook::Registry> TokenRegistry() const { return env_mutators_; }
  // The A2A proxy that delivers the restart-context message; without one no
  // message is sent. Background tasks of this handler may call it until the
  // handler is destroyed or WaitForBackgroundForTest returns.
  void SetA2AProxy(a2a::Proxy* proxy) { proxy_ = proxy; }
  // The waits of the lifecycle operations (tests shorten them).
  void SetLifecycleTiming(std::chrono::milliseconds provisioning_wait,
                          registry::RestartContextTiming restart_context) {
    provisioning_wait_ = provisioning_wait;
    restart_context_timing_ = restart_context;
  }

  // The automatic restart (registry::RestartByID): at most one at a time per
  // workspace, only with the Docker provisioner; returns once the background
  // work has started, after up to 10 seconds' wait for a workspace still
  // provisioning. The A2A proxy calls it with RestartTrigger::kWake.
  void RestartByID(const std::string& workspace_id) const;
  void RestartByID(const std::string& workspace_id, registry::RestartTrigger trigger) const;
  // The hibernation monitor's HibernateHandler: the outcome is only logged.
  void HibernateWorkspace(const Context& ctx, const std::string& workspace_id) const;
  // Delivers the restart-context message (blocks for up to a minute).
  void sendRestartContext(const std::string& workspace_id, registry::restartContextData data) const;

  events::Broadcaster& broadcaster() const { return broadcaster_; }
  provisioner::Provisioner* provisioner() const { return provisioner_; }
  provisioner::CPProvisioner* cp_prov() const { return cp_prov_; }
  const std::string& platform_url() const { return platform_url_; }
  const std::string& configs_dir() const { return configs_dir_; }

  // 201 {"id", "status", "awareness_namespace", "workspace_access"}, or
  // {"id", "status", "external": true} for an external workspace; "status"
  // is the row's status when the answer goes out.
  void Create(httpx::Request& req, httpx::Response& res) const;
  // 200 [workspace objects], oldest first, removed ones left out.
  void List(httpx::Request& req, httpx::Response& res) const;
  // 200 one workspace object (any status) without the budget keys.
  void Get(httpx::Request& req, httpx::Response& res) const;
  // 200 {"status": "updated"} (+ "needs_restart": true when "workspace_dir"
  // was sent). A caller with a bearer token may change only name, role and
  // position.
  void Update(httpx::Request& req, httpx::Response& res) const;
  // 200 {"status": "removed", "cascade_deleted"}; 409 while live children
  // exist and ?confirm=true is missing; 404 for an unknown id.
  void Delete(httpx::Request& req, httpx::Response& res) const;
  // 200 {"workspace_id", "status", "paused", "deleted": false}; 404 with
  // "deleted": true for a removed or unknown workspace.
  void State(httpx::Request& req, httpx::Response& res) const;

  // The lifecycle routes.
  // 200 {"status": "provisioning", "config_dir", "reset_session"}; the body
  // ({"template", "apply_template", "reset", "rebuild_config"}) and ?reset=true
  // are optional. 404, 409 under a paused ancestor, 503 without Docker.
  void Restart(httpx::Request& req, httpx::Response& res) const;
  // 200 {"status": "paused", "paused_count"}.
  void Pause(httpx::Request& req, httpx::Response& res) const;
  // 200 {"status": "provisioning", "resumed_count"}; 404, 409, 503.
  void Resume(httpx::Request& req, httpx::Response& res) const;
  // 200 {"status": "hibernated"} only when it was hibernated; 409 when it
  // has active tasks or changed status; 404 unless online or degraded.
  void Hibernate(httpx::Request& req, httpx::Response& res) const;

  // What the registry operations run against: this handler's fields, with
  // background work on the handler's own task set.
  registry::WorkspaceDeps Deps() const;
  // The same with the restart locks, the restart-context delivery and the waits.
  registry::LifecycleDeps LifecycleDeps() const;

  // The provisioning runs (registry/provision.h). Each blocks for up to
  // registry::kProvisionTimeout: start them with RunInBackground after
  // answering. The Docker ones do nothing without the Docker provisioner,
  // the control-plane one nothing without that provisioner.
  void provisionWorkspace(const std::string& workspace_id, const std::string& template_path,
                          registry::ConfigFiles files,
                          registry::CreateWorkspacePayload payload) const;
  void provisionWorkspaceOpts(const std::string& workspace_id, const std::string& template_path,
                              registry::ConfigFiles files, registry::CreateWorkspacePayload payload,
                              bool reset_claude_session) const;
  void provisionWorkspaceCP(const std::string& workspace_id, const std::string& template_path,
                            registry::ConfigFiles files,
                            registry::CreateWorkspacePayload payload) const;

  // Runs task on a thread of the handler's task set and returns at once.
  void RunInBackground(std::string name, std::function<void()> task) const;
  // Blocks until every background task started so far (and those they
  // started) has returned.
  void WaitForBackgroundForTest() const { tasks_.WaitIdle(); }

 private:
  // The proxy's delivery as "system:restart-context"; empty without a proxy.
  registry::RestartContextSend RestartContextSender() const;

  events::Broadcaster& broadcaster_;
  provisioner::Provisioner* provisioner_;
  provisioner::CPProvisioner* cp_prov_ = nullptr;
  const std::string platform_url_;
  const std::string configs_dir_;
  std::shared_ptr<provisionhook::Registry> env_mutators_;
  a2a::Proxy* proxy_ = nullptr;
  std::chrono::milliseconds provisioning_wait_ = registry::kRestartProvisioningWait;
  registry::RestartContextTiming restart_context_timing_;
  db::Pool& pool_;
  // restartMu: the automatic restart's per-workspace try-locks (own mutex).
  mutable supervised::KeyedSingleFlight restart_locks_;
  // Last: destroyed first, so running tasks still see the fields above.
  mutable registry::BackgroundTasks tasks_;
};

}  // namespace tolvanix::handlers
