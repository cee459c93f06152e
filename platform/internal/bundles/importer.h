// Import: a bundle becomes a new workspace tree, each workspace provisioned
// by its own background task through the Docker provisioner.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "bundles/bundle.h"
#include "supervised/supervised.h"

namespace tolvanix::db {
class Pool;
}
namespace tolvanix::events {
class EventRecorder;
}
namespace tolvanix::provisioner {
class Provisioner;
}

namespace tolvanix::bundles {

struct ImportResult {
  std::string workspace_id;
  std::string name;
  std::string status;  // "provisioning", or "failed" when the row could not be written
  std::string error;
  std::vector<ImportResult> children;
};
// The answer's form: workspace_id, name, status, error and children, the
// last two left out when empty.
nlohmann::ordered_json ToJson(const ImportResult& r);

struct ImporterDeps {
  db::Pool& pool;
  events::EventRecorder& events;
  provisioner::Provisioner* provisioner = nullptr;  // null: rows stay "provisioning"
  std::string platform_url = "";
  // The deadline of each provisioning task.
  std::chrono::milliseconds provision_timeout = std::chrono::seconds(180);
};

class Importer {
 public:
  explicit Importer(ImporterDeps deps) : deps_(std::move(deps)) {}
  // Waits for the provisioning tasks still running.
  ~Importer() = default;
  Importer(const Importer&) = delete;
  Importer& operator=(const Importer&) = delete;

  // Creates the bundle's workspace under parent_id (a root without one), then
  // its sub-workspaces in order; each row written gets a provisioning task
  // when there is a provisioner. The rows and events use ctx; the tasks
  // outlive it. Check the skills (CheckSkills) first.
  ImportResult Import(const Context& ctx, const Bundle& b,
                      const std::optional<std::string>& parent_id);

  // Marks an imported workspace "failed" and announces it, on a fresh
  // 10-second context of its own.
  void markFailed(const std::string& workspace_id, const std::string& error);

  void WaitIdleForTest() { tasks_.WaitIdle(); }

 private:
  void Provision(const std::string& workspace_id, const Bundle& b, std::string runtime);

  const ImporterDeps deps_;
  supervised::TaskSet tasks_;  // last: destroyed first, waiting for the tasks
};

}  // namespace tolvanix::bundles
