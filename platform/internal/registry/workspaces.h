// The workspace service: what the workspace operations run against, built
// once by main and shared by the HTTP routes, the monitors, the A2A proxy and
// the secrets routes. It owns the restart locks, the waits of the lifecycle
// and the background tasks that provisioning and restarts run on; its
// destructor waits for those tasks.
//
// The proxy and the lifecycle need each other: a message to a hibernated
// workspace wakes it (Restarter), and a restart tells the new agent what
// happened through the proxy (RestartContextSender). Both are narrow
// interfaces, and main wires them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "db/postgres.h"
#include "db/redis.h"
#include "events/broadcaster.h"
#include "registry/lifecycle.h"
#include "registry/restart_context.h"
#include "registry/workspace.h"
#include "supervised/supervised.h"

namespace tolvanix::provisioner {
class Provisioner;
class CPProvisioner;
}  // namespace tolvanix::provisioner
namespace tolvanix::provisionhook {
class Registry;
}

namespace tolvanix::registry {

// The automatic restart as other parts hold it.
class Restarter {
 public:
  virtual ~Restarter() = default;
  // Starts the restart in the background and returns at once.
  virtual void RestartByID(const std::string& workspace_id, RestartTrigger trigger) = 0;
};

// Delivers the restart-context message to a workspace's agent: the agent's
// HTTP status, or why the message did not reach it.
class RestartContextSender {
 public:
  virtual ~RestartContextSender() = default;
  virtual Result<int> SendRestartContext(const Context& ctx, const std::string& workspace_id,
                                         const std::string& body) = 0;
};

struct WorkspacesConfig {
  db::Pool& pool;
  db::Redis& redis;
  events::EventRecorder& events;
  wsauth::Tokens& tokens;
  AccessRule& access;
  std::string platform_url;
  std::string configs_dir;
  std::string awareness_url = "";          // AWARENESS_URL
  std::string default_workspace_dir = "";  // WORKSPACE_DIR
  // The Docker provisioner, or null (control-plane mode, or no Docker).
  provisioner::Provisioner* provisioner = nullptr;
  // The control-plane provisioner, or null.
  provisioner::CPProvisioner* cp_prov = nullptr;
  // The environment-mutator chain, or null without the GitHub App plug-in.
  std::shared_ptr<provisionhook::Registry> env_mutators = nullptr;
  // The waits of the lifecycle operations (tests shorten them).
  std::chrono::milliseconds provisioning_wait = kRestartProvisioningWait;
  RestartContextTiming restart_context_timing = {};
};

class Workspaces : public Restarter {
 public:
  // Every reference and pointer of config outlives the service.
  explicit Workspaces(WorkspacesConfig config);
  // Waits for the background tasks it started.
  ~Workspaces() override = default;
  Workspaces(const Workspaces&) = delete;
  Workspaces& operator=(const Workspaces&) = delete;

  // Where the restart-context message goes; without one none is sent. Set
  // before the server serves; the sender outlives the service's tasks.
  void SetRestartContextSender(RestartContextSender* sender) { sender_ = sender; }

  // The automatic restart (registry::RestartByID) on the service's own
  // tasks: at most one at a time per workspace, only with the Docker
  // provisioner. Returns at once.
  void RestartByID(const std::string& workspace_id,
                   RestartTrigger trigger = RestartTrigger::kAutomatic) override;
  // The hibernation monitor's handler: the outcome is only logged.
  void HibernateWorkspace(const Context& ctx, const std::string& workspace_id) const;

  // What the registry operations run against, with background work on the
  // service's own tasks.
  WorkspaceDeps Deps() const;
  // The same with the restart locks, the restart-context delivery and the waits.
  registry::LifecycleDeps LifecycleDeps() const;

  db::Pool& pool() const { return config_.pool; }
  wsauth::Tokens& tokens() const { return config_.tokens; }
  AccessRule& access() const { return config_.access; }
  // The environment-mutator registry, or null.
  const std::shared_ptr<provisionhook::Registry>& env_mutators() const {
    return config_.env_mutators;
  }

  // Runs task on a thread of the service's task set and returns at once.
  void RunInBackground(std::string name, std::function<void()> task) const;
  // Blocks until every background task started so far (and those they
  // started) has returned.
  void WaitIdleForTest() const { tasks_.WaitIdle(); }

 private:
  RestartContextSend SendFunc() const;

  const WorkspacesConfig config_;
  RestartContextSender* sender_ = nullptr;
  // The automatic restart's per-workspace try-locks (own mutex).
  mutable supervised::KeyedSingleFlight restart_locks_;
  // Last: destroyed first, so running tasks still see the fields above.
  mutable supervised::TaskSet tasks_;
};

}  // namespace tolvanix::registry
