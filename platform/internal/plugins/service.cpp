#include "plugins/service.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/bind.h"
#include "base/log.h"
#include "envx/envx.h"
#include "plugins/allowlist.h"
#include "plugins/container.h"
#include "plugins/github.h"
#include "plugins/local.h"
#include "plugins/name.h"
#include "wsauth/tokens.h"

namespace tolvanix::plugins {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSourceRequired =
    "'source' is required (e.g. \"local://my-plugin\" or \"github://owner/repo\")";
constexpr const char* kUnpinned =
    "unpinned github source: append a tag or commit SHA (e.g. \"github://owner/repo#v1.2.0\"). "
    "Set PLUGIN_ALLOW_UNPINNED=true to override";

bool AllowUnpinned() { return envx::GetOr("PLUGIN_ALLOW_UNPINNED", "") == "true"; }

std::string Sha256Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

Status LStat(const fs::path& p, struct stat* st) {
  if (::lstat(p.c_str(), st) != 0) {
    return Internal(fmt::format("lstat {}: {}", p.string(), std::strerror(errno)));
  }
  return Ok();
}

Status SizeWalk(const fs::path& dir, int64_t cap, int64_t* total) {
  ASSIGN_OR_RETURN(std::vector<std::string> names, SortedDirEntries(dir.string()));
  for (const std::string& name : names) {
    struct stat st{};
    RETURN_IF_ERROR(LStat(dir / name, &st));
    if (S_ISDIR(st.st_mode)) {
      RETURN_IF_ERROR(SizeWalk(dir / name, cap, total));
      continue;
    }
    *total += st.st_size;
    if (*total > cap) return Fail(Error(Code::kFailedPrecondition,
                                        fmt::format("staged plugin exceeds cap of {} bytes", cap)));
  }
  return Ok();
}

Status StreamFile(const fs::path& p, docker::TarWriter& w) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Internal("open " + p.string());
  char buf[64 << 10];
  while (in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) RETURN_IF_ERROR(w.WriteData(std::string_view(buf, in.gcount())));
  }
  if (in.bad()) return Internal("read " + p.string());
  return Ok();
}

Status TarWalk(const fs::path& dir, const std::string& name, docker::TarWriter& w) {
  ASSIGN_OR_RETURN(std::vector<std::string> names, SortedDirEntries(dir.string()));
  for (const std::string& entry : names) {
    const fs::path p = dir / entry;
    const std::string rel = name.empty() ? entry : name + "/" + entry;
    struct stat st{};
    RETURN_IF_ERROR(LStat(p, &st));
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;  // links, devices, sockets
    RETURN_IF_ERROR(w.WriteHeader(docker::HeaderFromStat(rel, st)));
    if (S_ISDIR(st.st_mode)) {
      RETURN_IF_ERROR(TarWalk(p, rel, w));
    } else {
      RETURN_IF_ERROR(StreamFile(p, w));
    }
  }
  return Ok();
}

// A failure body that names the source as parsed.
jsonx::Json WithSource(std::string error, const Source& src) {
  return {{"error", std::move(error)}, {"source", src.Raw()}};
}

}  // namespace

Staged::~Staged() {
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

Result<int64_t> dirSize(const std::string& dir, int64_t cap) {
  int64_t total = 0;
  RETURN_IF_ERROR(SizeWalk(dir, cap, &total));
  return total;
}

Status TarTree(const std::string& dir, const std::string& prefix, docker::TarWriter& w) {
  struct stat st{};
  RETURN_IF_ERROR(LStat(dir, &st));
  if (!prefix.empty()) RETURN_IF_ERROR(w.WriteHeader(docker::HeaderFromStat(prefix, st)));
  return TarWalk(dir, prefix, w);
}

Plugins::Plugins(Options opts, db::Pool& pool) : opts_(std::move(opts)), pool_(pool) {
  sources_.Register(std::make_shared<LocalResolver>(opts_.plugins_dir));
  sources_.Register(std::make_shared<GithubResolver>(defaultGitRunner, opts_.github_base_url));
  logInstallLimitsOnce();
}

Plugins::~Plugins() { stop_.Cancel(); }

std::vector<PluginInfo> Plugins::ListRegistry(std::string_view runtime) const {
  return listRegistryFiltered(opts_.plugins_dir, runtime);
}

std::vector<PluginInfo> Plugins::ListAvailableForWorkspace(const std::string& workspace_id) const {
  std::string runtime;
  if (runtime_lookup_) {
    if (auto r = runtime_lookup_(workspace_id); r.has_value()) runtime = *r;
  }
  return listRegistryFiltered(opts_.plugins_dir, runtime);
}

std::vector<PluginInfo> Plugins::ListInstalled(const Context& ctx,
                                               const std::string& workspace_id) const {
  const std::string container = findRunningContainer(ctx, opts_.docker.get(), workspace_id);
  if (container.empty()) return {};
  auto list = readInstalledPlugins(ctx, *opts_.docker, container);
  if (!list.has_value()) return {};
  if (runtime_lookup_) {
    if (auto rt = runtime_lookup_(workspace_id); rt.has_value() && !rt->empty()) {
      for (PluginInfo& p : *list) p.supported_on_runtime = supportsRuntime(p, *rt);
    }
  }
  return std::move(*list);
}

Answer<jsonx::Json> Plugins::CheckRuntimeCompatibility(const Context& ctx,
                                                       const std::string& workspace_id,
                                                       const std::string& runtime) const {
  if (runtime.empty()) return Refuse(400, "runtime query parameter is required");
  jsonx::Json compatible = jsonx::Json::array(), incompatible = jsonx::Json::array();
  const std::string container = findRunningContainer(ctx, opts_.docker.get(), workspace_id);
  if (!container.empty()) {
    auto list = readInstalledPlugins(ctx, *opts_.docker, container);
    if (!list.has_value()) return Refuse(500, "failed to list installed plugins");
    for (const PluginInfo& p : *list) {
      (supportsRuntime(p, runtime) ? compatible : incompatible).push_back(ToJson(p));
    }
  }
  const bool all = incompatible.empty();
  return jsonx::Json{{"target_runtime", runtime},
                     {"compatible", std::move(compatible)},
                     {"incompatible", std::move(incompatible)},
                     {"all_compatible", all}};
}

Answer<Staged> Plugins::resolveAndStage(const Context& ctx, std::string_view source_text,
                                        std::string_view pin) const {
  if (source_text.empty()) return Refuse(400, kSourceRequired);
  auto src = ParseSource(source_text);
  if (!src.has_value()) return Refuse(400, src.error().message());
  auto resolver = sources_.Resolve(*src);
  if (!resolver.has_value()) {
    return Refuse(400, jsonx::Json{{"error", resolver.error().message()},
                                   {"available_schemes", sources_.Schemes()}});
  }
  if (src->scheme == "local") {
    if (Status st = validatePluginName(src->spec); !st.has_value()) {
      return Refuse(400, st.error().message());
    }
  }
  const bool github = src->scheme == "github";
  if (github && src->spec.find('#') == std::string::npos && !AllowUnpinned()) {
    return Refuse(422, WithSource(kUnpinned, *src));
  }
  auto dir = MakeTempDir("tolvanix-plugin-fetch-");
  if (!dir.has_value()) return Refuse(500, "failed to create staging dir");
  // Owns the directory from here on: every way out below removes it.
  Staged staged(*dir, "", *src);

  auto fetched = (*resolver)->Fetch(ctx, src->spec, staged.dir());
  if (!fetched.has_value()) {
    const Error& e = fetched.error();
    logx::Printf("Plugin install: resolver {} failed for {}: {}", src->scheme, src->spec,
                 e.message());
    const bool timed_out = IsDeadlineExceeded(e) || (ctx.Done() && IsDeadlineExceeded(ctx.Err().error()));
    const int status = e.Is(kErrPluginNotFound) ? 404 : timed_out ? 504 : 502;
    return Refuse(status,
                  WithSource(fmt::format("failed to fetch plugin from {}: {}", src->scheme,
                                         e.message()),
                             *src));
  }
  // A branch moves under the same ref: only tags and commits pin.
  if (github && !fetched->branch.empty() && !AllowUnpinned()) {
    return Refuse(422, WithSource(kUnpinned, *src));
  }
  if (Status st = validatePluginName(fetched->name); !st.has_value()) {
    return Refuse(400, WithSource(fmt::format("resolver returned invalid plugin name {}: {}",
                                              logx::Quote(fetched->name), st.error().message()),
                                  *src));
  }
  const int64_t cap = CurrentInstallLimits().max_dir_bytes;
  if (auto size = dirSize(staged.dir(), cap); !size.has_value()) {
    return Refuse(413, WithSource(size.error().message(), *src));
  }
  if (!pin.empty()) {
    std::ifstream in(fs::path(staged.dir()) / "plugin.yaml", std::ios::binary);
    std::string manifest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad()) {
      return Refuse(422, WithSource("sha256 check failed: plugin.yaml not found in staged plugin",
                                    *src));
    }
    const std::string got = Sha256Hex(manifest);
    if (!EqualFoldASCII(got, pin)) {
      return Refuse(422, WithSource(fmt::format("sha256 mismatch: expected {}, got {}", pin, got),
                                    *src));
    }
  }
  staged.SetName(fetched->name);
  return staged;
}

Answer<void> Plugins::deliverToContainer(const Context& ctx, const std::string& workspace_id,
                                         const Staged& staged) const {
  const std::string container = findRunningContainer(ctx, opts_.docker.get(), workspace_id);
  if (container.empty()) return Refuse(503, "workspace container not running");
  // The archive holds plugins/<name>/...; extracted at /configs.
  auto copy = [&]() -> Status {
    docker::TarWriter w;
    if (Status st = TarTree(staged.dir(), "plugins/" + staged.name(), w); !st.has_value()) {
      return WrapErr("failed to create tar from " + staged.dir(), st.error());
    }
    auto tar = w.Finish();
    if (!tar.has_value()) return WrapErr("failed to close tar", tar.error());
    return opts_.docker->CopyToContainer(ctx, container, "/configs", std::move(*tar));
  };
  if (Status st = copy(); !st.has_value()) {
    logx::Printf("Plugin install: failed to copy {} to {}: {}", staged.name(), workspace_id,
                 st.error().message());
    return Refuse(500, "failed to copy plugin to container");
  }
  const std::string dir = kContainerPluginsDir + staged.name();
  auto chown = execInContainerAs(ctx, *opts_.docker, container, "root",
                                 {"chown", "-R", "1000:1000", dir});
  if (!chown.has_value() || chown->exit_code != 0) {
    logx::Printf("Plugin install: chown {} in {}: {}", dir, workspace_id,
                 chown.has_value() ? fmt::format("exit status {}", chown->exit_code.value_or(-1))
                                   : chown.error().message());
  }
  if (opts_.restart) opts_.restart(workspace_id);
  return {};
}

Answer<jsonx::Json> Plugins::Install(const Context& request_ctx, const std::string& workspace_id,
                                     std::string_view body) const {
  const InstallLimits limits = CurrentInstallLimits();
  if (static_cast<int64_t>(body.size()) > limits.body_max_bytes) {
    return Refuse(400, "http: request body too large");
  }
  const Context ctx = request_ctx.WithTimeout(limits.fetch_timeout);
  std::string source, pin;
  if (Status st = jsonx::Bind(body, jsonx::Optional("source", &source),
                              jsonx::Optional("sha256", &pin));
      !st.has_value()) {
    return Refuse(400, st.error().message());
  }
  auto staged = resolveAndStage(ctx, source, pin);
  if (!staged.has_value()) return tl::unexpected(staged.error());
  AllowlistDecision allow = checkOrgPluginAllowlist(ctx, pool_, workspace_id, staged->name());
  if (allow.blocked) return Refuse(allow.status, allow.reason);
  if (auto st = deliverToContainer(ctx, workspace_id, *staged); !st.has_value()) {
    return tl::unexpected(st.error());
  }
  logx::Printf("Plugin install: {} via {} \u2192 workspace {} (restarting)", staged->name(),
               staged->source().scheme, workspace_id);
  return jsonx::Json{
      {"status", "installed"}, {"plugin", staged->name()}, {"source", staged->source().Raw()}};
}

Answer<jsonx::Json> Plugins::Uninstall(const Context& ctx, const std::string& workspace_id,
                                       const std::string& name) const {
  if (Status st = validatePluginName(name); !st.has_value()) {
    return Refuse(400, st.error().message());
  }
  const std::string container = findRunningContainer(ctx, opts_.docker.get(), workspace_id);
  if (container.empty()) return Refuse(503, "workspace container not running");
  docker::Client& docker = *opts_.docker;
  auto log_exit = [&](std::string_view what, const Result<std::optional<int64_t>>& code) {
    if (code.has_value() && *code == 0) return;
    logx::Printf("Plugin uninstall: {} in {}: {}", what, workspace_id,
                 code.has_value() ? fmt::format("exit status {}", code->value_or(-1))
                                  : code.error().message());
  };
  auto exit_of = [](const Result<ExecOutput>& r) -> Result<std::optional<int64_t>> {
    if (!r.has_value()) return Fail(r.error());
    return r->exit_code;
  };

  const std::vector<std::string> skills =
      readPluginSkillsFromContainer(ctx, docker, container, name);
  log_exit("memory filter for " + name, stripPluginMarkersFromMemory(ctx, docker, container, name));
  for (const std::string& skill : skills) {
    if (Status st = validatePluginName(skill); !st.has_value()) {
      logx::Printf("Plugin uninstall: skipping invalid skill name {} in {}: {}", logx::Quote(skill),
                   name, st.error().message());
      continue;
    }
    const std::string dir = kContainerSkillsDir + skill;
    log_exit("rm " + dir,
             exit_of(execInContainerAs(ctx, docker, container, "root", {"rm", "-rf", dir})));
  }
  const std::string dir = kContainerPluginsDir + name;
  auto rm = execInContainerAs(ctx, docker, container, "root", {"rm", "-rf", dir});
  if (!rm.has_value()) {
    logx::Printf("Plugin uninstall: failed to remove {} from {}: {}", name, workspace_id,
                 rm.error().message());
    return Refuse(500, "failed to remove plugin");
  }
  log_exit("rm " + dir, exit_of(rm));
  (void)execInContainerAs(ctx, docker, container, "", {"sync"});  // best effort
  if (opts_.restart) {
    tasks_.Start("plugin uninstall restart", [this, workspace_id] {
      if (!stop_.WaitFor(opts_.uninstall_restart_delay)) opts_.restart(workspace_id);
    });
  }
  logx::Printf("Plugin uninstall: {} from workspace {} (restarting)", name, workspace_id);
  return jsonx::Json{{"status", "uninstalled"}, {"plugin", name}};
}

Answer<Archive> Plugins::Download(const Context& request_ctx, const std::string& workspace_id,
                                  const std::string& name, const std::string& source,
                                  std::string_view authorization) const {
  if (Status st = validatePluginName(name); !st.has_value()) {
    return Refuse(400, st.error().message());
  }
  auto live = wsauth::HasAnyLiveToken(request_ctx, pool_, workspace_id);
  if (!live.has_value()) {
    logx::Printf("wsauth: plugin.Download HasAnyLiveToken({}) failed: {}", workspace_id,
                 live.error().message());
    return Refuse(500, "auth check failed");
  }
  if (*live) {
    const std::string token = wsauth::BearerTokenFromHeader(authorization);
    if (token.empty()) return Refuse(401, "missing workspace auth token");
    Status st = opts_.tokens != nullptr
                    ? opts_.tokens->ValidateToken(request_ctx, workspace_id, token)
                    : Status(Fail(Error(wsauth::kErrInvalidToken, Code::kUnauthenticated)));
    if (!st.has_value()) {
      if (!st.error().Is(wsauth::kErrInvalidToken)) {
        logx::Printf("wsauth: plugin.Download ValidateToken({}) failed: {}", workspace_id,
                     st.error().message());
        return Refuse(500, "auth check failed");
      }
      return Refuse(401, "invalid workspace auth token");
    }
  }
  const std::string src = source.empty() ? "local://" + name : source;
  const Context ctx = request_ctx.WithTimeout(CurrentInstallLimits().fetch_timeout);
  auto staged = resolveAndStage(ctx, src, "");
  if (!staged.has_value()) return tl::unexpected(staged.error());
  if (staged->name() != name) {
    return Refuse(400, jsonx::Json{{"error", fmt::format("source resolved to plugin {} but URL "
                                                         "requested {}",
                                                         logx::Quote(staged->name()),
                                                         logx::Quote(name))},
                                   {"resolved_name", staged->name()},
                                   {"requested_name", name}});
  }
  docker::TarWriter w(/*gzip=*/true);
  if (Status st = TarTree(staged->dir(), "", w); !st.has_value()) {
    logx::Printf("plugin.Download: tar pack failed for {}: {}", name, st.error().message());
    return Refuse(500, jsonx::Json{{"error", "failed to pack plugin"}, {"plugin", name}});
  }
  // One close ends both the tar stream and the gzip stream here.
  auto bytes = w.Finish();
  if (!bytes.has_value()) {
    logx::Printf("plugin.Download: tar close failed for {}: {}", name, bytes.error().message());
    return Refuse(500, "failed to finalize tar");
  }
  return Archive{std::move(*bytes), name, staged->source().Raw()};
}

}  // namespace tolvanix::plugins
