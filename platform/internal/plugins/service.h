// The plugin operations behind the plugin routes: the catalogue and the
// installed listings, the install pipeline (fetch into a staging directory,
// check name, size, pin and the organisation's allowlist, copy into the
// container, restart), uninstall and the download archive. Built once at
// start-up; read-only afterwards but for the delayed restarts it runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/postgres.h"
#include "docker/client.h"
#include "docker/tar.h"
#include "plugins/answer.h"
#include "plugins/manifest.h"
#include "plugins/source.h"
#include "supervised/supervised.h"
#include "wsauth/tokens.h"

namespace tolvanix::plugins {

// The runtime of a workspace ("langgraph" for none); an error when it has no row.
using RuntimeLookup = std::function<Result<std::string>(const std::string& workspace_id)>;
// Starts a workspace's automatic restart and returns at once.
using RestartFunc = std::function<void(const std::string& workspace_id)>;

struct Options {
  std::string plugins_dir;
  // The Docker provisioner's client; null without one (no container is ever found).
  std::shared_ptr<docker::Client> docker = nullptr;
  // Empty: installs and removals restart nothing.
  RestartFunc restart = nullptr;
  // PLUGIN_GITHUB_BASE_URL; empty: the public host.
  std::string github_base_url = "";
  // The token checks of the download's re-check; null: a workspace with live
  // tokens cannot download.
  wsauth::Tokens* tokens = nullptr;
  // How long after an uninstall's answer the restart starts.
  std::chrono::milliseconds uninstall_restart_delay = std::chrono::seconds(2);
};

// A fetched plugin in its "tolvanix-plugin-fetch-*" staging directory, which
// goes with this value.
class Staged {
 public:
  Staged(std::string dir, std::string name, Source source)
      : dir_(std::move(dir)), name_(std::move(name)), source_(std::move(source)) {}
  ~Staged();
  Staged(Staged&& o) noexcept
      : dir_(std::exchange(o.dir_, "")), name_(std::move(o.name_)), source_(std::move(o.source_)) {}
  Staged& operator=(Staged&&) = delete;
  Staged(const Staged&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& name() const { return name_; }
  const Source& source() const { return source_; }
  void SetName(std::string name) { name_ = std::move(name); }

 private:
  std::string dir_;
  std::string name_;
  Source source_;
};

// The download: a gzip-compressed tar of the staged tree.
struct Archive {
  std::string bytes;
  std::string name;
  std::string source_raw;
};

class Plugins {
 public:
  // Registers the local resolver over plugins_dir, then the GitHub resolver,
  // and logs the install limits (once per process).
  Plugins(Options opts, db::Pool& pool);
  // Cancels the delayed restarts not yet started and waits for the others.
  ~Plugins();
  Plugins(const Plugins&) = delete;
  Plugins& operator=(const Plugins&) = delete;

  // Set once, before requests arrive.
  void WithRuntimeLookup(RuntimeLookup lookup) { runtime_lookup_ = std::move(lookup); }
  const Registry& sources() const { return sources_; }

  std::vector<PluginInfo> ListRegistry(std::string_view runtime) const;
  std::vector<PluginInfo> ListAvailableForWorkspace(const std::string& workspace_id) const;
  // [] without a running container or when the listing cannot run; with a
  // known runtime every entry carries supported_on_runtime.
  std::vector<PluginInfo> ListInstalled(const Context& ctx, const std::string& workspace_id) const;
  // {"target_runtime", "compatible", "incompatible", "all_compatible"}; 400
  // without a runtime, 500 when the listing cannot run.
  Answer<jsonx::Json> CheckRuntimeCompatibility(const Context& ctx, const std::string& workspace_id,
                                                const std::string& runtime) const;

  // Parses, resolves, checks and fetches a source into a fresh staging
  // directory, then checks the name, the size and the pin (the SHA-256 of
  // plugin.yaml) when one is given. Nothing is left on failure.
  Answer<Staged> resolveAndStage(const Context& ctx, std::string_view source,
                                 std::string_view pin) const;
  // Copies the staged plugin into the running container at
  // /configs/plugins/<name>, gives it to 1000:1000 and starts the restart.
  Answer<void> deliverToContainer(const Context& ctx, const std::string& workspace_id,
                                  const Staged& staged) const;

  // The whole install route on the body: {"status": "installed", "plugin", "source"}.
  Answer<jsonx::Json> Install(const Context& request_ctx, const std::string& workspace_id,
                              std::string_view body) const;
  // {"status": "uninstalled", "plugin"}; the restart follows after the delay.
  Answer<jsonx::Json> Uninstall(const Context& ctx, const std::string& workspace_id,
                                const std::string& name) const;
  // The plugin fetched from source ("local://<name>" when empty) as an
  // archive; a workspace with live tokens needs one of them in authorization.
  Answer<Archive> Download(const Context& request_ctx, const std::string& workspace_id,
                           const std::string& name, const std::string& source,
                           std::string_view authorization) const;

 private:
  const Options opts_;
  db::Pool& pool_;
  Registry sources_;
  RuntimeLookup runtime_lookup_;
  // Ends the delayed restarts' waits at destruction.
  const Context stop_ = Context().WithCancel();
  // Last: joined first, while the fields above still exist.
  mutable supervised::TaskSet tasks_;
};

// The sum of the sizes of every entry below dir that is not a directory,
// links not followed; "staged plugin exceeds cap of %d bytes" as soon as it
// passes cap (a total equal to cap passes).
Result<int64_t> dirSize(const std::string& dir, int64_t cap);

// Writes the tree at dir into w in lexical order, the top directory first,
// links never followed: directories and regular files with their own file
// information, symbolic links and special files skipped. With a prefix the
// top directory is the entry prefix and the others prefix + "/" + their
// relative path; without one the top has no entry and the others are named
// by their relative path alone.
Status TarTree(const std::string& dir, const std::string& prefix, docker::TarWriter& w);

}  // namespace tolvanix::plugins
