// The workspace routes.
//
//   POST   /workspaces             WorkspaceHandler::Create  (AdminAuth)
//   GET    /workspaces             WorkspaceHandler::List    (AdminAuth)
//   GET    /workspaces/:id         WorkspaceHandler::Get     (no guard)
//   PATCH  /workspaces/:id         WorkspaceHandler::Update  (WorkspaceAuth)
//   DELETE /workspaces/:id         WorkspaceHandler::Delete  (AdminAuth)
//   GET    /workspaces/:id/state   WorkspaceHandler::State   (WorkspaceAuth)
//
// Built once at start-up; the setters run before any request is served and
// the handler is only read afterwards. The operations themselves live in
// registry/workspace.h and registry/provision.h; provisioning runs on the
// handler's own background tasks, which its destructor waits for.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "db/postgres.h"
#include "events/broadcaster.h"
#include "httpx/http.h"
#include "provisioner/cp_provisioner.h"
#include "provisioner/provisioner.h"
#include "registry/provision.h"
#include "registry/secrets_tasks.h"
#include "registry/workspace.h"

namespace tolvanix::provisionhook {
class Registry;
}

namespace tolvanix::handlers {

class WorkspaceHandler {
 public:
  // Restarts one workspace (the automatic restart).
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
  void SetRestartHook(RestartHook hook) { restart_ = std::move(hook); }

  // Hands the workspace to the restart hook; nothing happens without one.
  void RestartByID(const std::string& workspace_id) const;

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

  // What the registry operations run against: this handler's fields, with
  // background work on the handler's own task set.
  registry::WorkspaceDeps Deps() const;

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
  events::Broadcaster& broadcaster_;
  provisioner::Provisioner* provisioner_;
  provisioner::CPProvisioner* cp_prov_ = nullptr;
  const std::string platform_url_;
  const std::string configs_dir_;
  std::shared_ptr<provisionhook::Registry> env_mutators_;
  RestartHook restart_;
  db::Pool& pool_;
  // Last: destroyed first, so running tasks still see the fields above.
  mutable registry::BackgroundTasks tasks_;
};

}  // namespace tolvanix::handlers
