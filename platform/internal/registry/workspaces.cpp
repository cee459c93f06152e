/*
 * Binds the free registry operations to one service object: each call bundles the configuration,
 * and for restarts the shared locks too, into a deps struct and passes it on. Deps() hands out a
 * callback that leads back to RunInBackground, so work those operations start through it lands in
 * the same task set as the restarts started here.
 */
#include "registry/workspaces.h"

#include <utility>

#include "pkg/provisionhook/provisionhook.h"

namespace tolvanix::registry {

Workspaces::Workspaces(WorkspacesConfig config) : config_(std::move(config)) {}

void Workspaces::RestartByID(const std::string& workspace_id, RestartTrigger trigger) {
  // The id is captured by value because the caller's string may be gone when the task runs.
  // Capturing this works because tasks_ is destroyed before the other fields.
  RunInBackground("restart " + workspace_id, [this, workspace_id, trigger] {
    registry::RestartByID(LifecycleDeps(), workspace_id, trigger);
  });
}

void Workspaces::HibernateWorkspace(const Context& ctx, const std::string& workspace_id) const {
  (void)registry::HibernateWorkspace(ctx, Deps(), workspace_id);
}

RestartContextSend Workspaces::SendFunc() const {
  if (sender_ == nullptr) return nullptr;
  // A local copy of the pointer keeps this out of the closure, so a later SetRestartContextSender
  // call does not change a function already handed out.
  RestartContextSender* sender = sender_;
  return [sender](const Context& ctx, const std::string& id, const std::string& body) {
    return sender->SendRestartContext(ctx, id, body);
  };
}

LifecycleDeps Workspaces::LifecycleDeps() const {
  return registry::LifecycleDeps{.workspace = Deps(),
                                 .restart_locks = &restart_locks_,
                                 .send_restart_context = SendFunc(),
                                 .provisioning_wait = config_.provisioning_wait,
                                 .restart_context_timing = config_.restart_context_timing};
}

WorkspaceDeps Workspaces::Deps() const {
  return WorkspaceDeps{
      .pool = config_.pool,
      .redis = config_.redis,
      .events = config_.events,
      .tokens = config_.tokens,
      .access = config_.access,
      .configs_dir = config_.configs_dir,
      .platform_url = config_.platform_url,
      .awareness_url = config_.awareness_url,
      .default_workspace_dir = config_.default_workspace_dir,
      .provisioner = config_.provisioner,
      .cp_prov = config_.cp_prov,
      .env_mutators = config_.env_mutators.get(),
      .run_background =
          [this](std::string name, std::function<void()> task) {
            RunInBackground(std::move(name), std::move(task));
          },
  };
}

void Workspaces::RunInBackground(std::string name, std::function<void()> task) const {
  tasks_.Start(std::move(name), std::move(task));
}

}  // namespace tolvanix::registry
