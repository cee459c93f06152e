/*
 * Turns a bundle into workspace rows, parent before children, and starts a container for each row
 * in the background. Import writes the row, announces it and hands the files to Provision, then
 * repeats this for each sub-workspace and returns without waiting for the containers. A task later
 * records its outcome in the same row: a url on success, or the "failed" status with an event
 * through markFailed. The caller's answer therefore says "provisioning" even when the start fails
 * afterwards.
 */
#include "bundles/importer.h"

#include <utility>

#include "base/log.h"
#include "crypto/uuid.h"
#include "db/postgres.h"
#include "events/broadcaster.h"
#include "provisioner/provisioner.h"

namespace tolvanix::bundles {
namespace {

// The row exists before its container does, so the status starts as 'provisioning' and a task has
// something to update.
constexpr char kInsertSQL[] =
    "INSERT INTO workspaces (id, name, role, tier, status, parent_id, source_bundle_id) "
    "VALUES ($1, $2, $3, $4, 'provisioning', $5, $6)";
constexpr char kRuntimeSQL[] = "UPDATE workspaces SET runtime = $2 WHERE id = $1";
constexpr char kURLSQL[] = "UPDATE workspaces SET url = $2, updated_at = now() WHERE id = $1";
constexpr char kFailedSQL[] =
    "UPDATE workspaces SET status = 'failed', updated_at = now() WHERE id = $1";

// Writes after a provisioning task get their own short deadline: the task's
// may have run out, and the outcome must still be recorded.
constexpr std::chrono::seconds kRecordTimeout{10};

// Keeps "not given" apart from an empty text in the database: a bundle without a description gets
// a NULL role, and one without an id a NULL source_bundle_id.
std::optional<std::string> NullIfEmpty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

}  // namespace

nlohmann::ordered_json ToJson(const ImportResult& r) {
  nlohmann::ordered_json out = {
      {"workspace_id", r.workspace_id}, {"name", r.name}, {"status", r.status}};
  if (!r.error.empty()) out["error"] = r.error;
  if (!r.children.empty()) {
    nlohmann::ordered_json children = nlohmann::ordered_json::array();
    for (const ImportResult& c : r.children) children.push_back(ToJson(c));
    out["children"] = std::move(children);
  }
  return out;
}

// Walks the tree depth first. Each child is given the new id of its parent, not the id in the
// bundle, so the parent's row has to be written first.
ImportResult Importer::Import(const Context& ctx, const Bundle& b,
                              const std::optional<std::string>& parent_id) {
  ImportResult result{.workspace_id = crypto::NewUUIDv4(),
                      .name = b.name,
                      .status = "provisioning",
                      .error = "",
                      .children = {}};
  const std::string& id = result.workspace_id;
  auto inserted = deps_.pool.Exec(ctx, kInsertSQL, id, b.name, NullIfEmpty(b.description), b.tier,
                                  parent_id, NullIfEmpty(b.id));
  if (!inserted.has_value()) {
    result.status = "failed";
    result.error = "failed to create workspace record: " + inserted.error().message();
    // Returning here skips the whole subtree, whose rows would have no parent to point to. The
    // caller just stores this result among its children and goes on with the next sibling.
    return result;
  }
  // Logged by the broadcaster when it fails; the import goes on either way.
  (void)deps_.events.RecordAndBroadcast(
      ctx, "WORKSPACE_PROVISIONING", id,
      {{"name", b.name}, {"tier", b.tier}, {"source_bundle_id", b.id}});

  std::string runtime = RuntimeOf(b);
  (void)deps_.pool.Exec(ctx, kRuntimeSQL, id, runtime);  // the default image serves without it
  if (deps_.provisioner != nullptr) Provision(id, b, std::move(runtime));

  for (const Bundle& child : b.sub_workspaces) {
    result.children.push_back(Import(ctx, child, id));
  }
  return result;
}

// Copies what the task needs into cfg before returning, so the bundle may be gone by the time the
// task runs.
void Importer::Provision(const std::string& workspace_id, const Bundle& b, std::string runtime) {
  // Only these: a bundle's workspace gets no template, secrets, token or mutators.
  provisioner::WorkspaceConfig cfg;
  cfg.workspace_id = workspace_id;
  cfg.config_files = buildBundleConfigFiles(b);
  cfg.tier = static_cast<int>(b.tier);
  cfg.runtime = std::move(runtime);
  cfg.platform_url = deps_.platform_url;
  // The task uses this for the pool, the events and the provisioner, so the importer must not be
  // destroyed before the task ends. Its context is detached because the request that caused the
  // import may finish long before.
  tasks_.Start("bundle-provision", [this, cfg = std::move(cfg)] {
    Context task = Context::Detached(deps_.provision_timeout);
    auto url = deps_.provisioner->Start(task, cfg);
    if (!url.has_value()) return markFailed(cfg.workspace_id, url.error().message());
    // A start may succeed without giving an address; the url column is then left as it is.
    if (url->empty()) return;
    Context record = Context::Detached(kRecordTimeout);
    (void)deps_.pool.Exec(record, kURLSQL, cfg.workspace_id, *url);  // the agent registers it too
  });
}

// Makes its own context because a common reason for the call is that the task's deadline has
// passed, and writes on that context would fail too.
void Importer::markFailed(const std::string& workspace_id, const std::string& error) {
  Context ctx = Context::Detached(kRecordTimeout);
  (void)deps_.pool.Exec(ctx, kFailedSQL, workspace_id);  // the event still tells of the failure
  (void)deps_.events.RecordAndBroadcast(ctx, "WORKSPACE_PROVISION_FAILED", workspace_id,
                                        {{"error", error}});
}

}  // namespace tolvanix::bundles
