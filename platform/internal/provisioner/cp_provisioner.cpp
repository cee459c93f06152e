/*
 * Provisions workspaces on a remote control plane over HTTP and asks it about their state.
 * NewCPProvisioner reads the environment and builds the client; Start posts a JSON body made by
 * ProvisionBody, and IsRunning queries a status URL. Both read the reply through AnswerObject, so
 * a malformed body acts like one without fields and not like a parse error. Start wraps transport
 * errors with the stage that failed, while IsRunning passes them on as they are.
 */
#include "provisioner/cp_provisioner.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "docker/client.h"
#include "envx/envx.h"

namespace tolvanix::provisioner {

namespace {

// Keys in the order the control plane documents. The template and the other
// configuration files stay here.
std::string ProvisionBody(const std::string& org_id, const WorkspaceConfig& cfg) {
  // An ordered_json keeps insertion order, where the plain nlohmann type would sort its keys.
  nlohmann::ordered_json env = nlohmann::ordered_json::object();
  for (const auto& [k, v] : cfg.env_vars) env[k] = v;
  // Runs after the loop over env_vars, because assigning to an existing key overwrites it: the
  // token must win over a variable of the same name.
  if (auto it = cfg.config_files.find(std::string(kAuthTokenFile)); it != cfg.config_files.end()) {
    env[std::string(kAuthTokenEnv)] = it->second;
  }
  nlohmann::ordered_json body;
  body["org_id"] = org_id;
  body["workspace_id"] = cfg.workspace_id;
  body["runtime"] = cfg.runtime;
  body["tier"] = cfg.tier;
  body["platform_url"] = cfg.platform_url;
  body["env"] = std::move(env);
  // Invalid UTF-8 is replaced, so encoding cannot fail.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The JSON object of an answer; an empty object when the body is not one.
jsonx::Json AnswerObject(std::string_view body) {
  auto j = jsonx::Parse(body);
  if (!j.has_value() || !j->is_object()) return jsonx::Json::object();
  return std::move(*j);
}

// Separates a request that could not be built, such as one with a malformed URL, from one that
// failed on its way.
tl::unexpected<Error> RequestFailure(const Error& e) {
  if (httpx::KindOf(e) == httpx::ClientErrorKind::kBuild) {
    return WrapErr("cp provisioner: create request", e);
  }
  return WrapErr("cp provisioner: send", e);
}

}  // namespace

CPProvisioner::CPProvisioner(std::string base_url, std::string org_id,
                             std::chrono::milliseconds timeout, std::string no_proxy)
    : base_url_(std::move(base_url)),
      org_id_(std::move(org_id)),
      http_(httpx::ClientOptions{.timeout = timeout, .no_proxy = std::move(no_proxy)}) {}

Result<std::string> CPProvisioner::Start(const Context& ctx, const WorkspaceConfig& cfg) {
  httpx::ClientRequest req{.method = "POST",
                           .url = base_url_ + "/cp/workspaces/provision",
                           .headers = {{"Content-Type", "application/json"}},
                           .body = ProvisionBody(org_id_, cfg)};
  auto res = http_.Do(ctx, req);
  if (!res.has_value()) return RequestFailure(res.error());
  jsonx::Json answer = AnswerObject(res->body);
  // Only 201 counts as success. A 200 that carries an instance_id still ends in the error below.
  if (res->status == 201) {
    std::string instance = jsonx::GetString(answer, "instance_id");
    logx::Printf("CP provisioner: workspace {} → EC2 instance {} ({})", cfg.workspace_id, instance,
                 jsonx::GetString(answer, "state"));
    return instance;
  }
  std::string reason = jsonx::GetString(answer, "error");
  // Without a usable "error" field the raw body becomes the reason, so plain-text answers from a
  // proxy stay visible.
  if (reason.empty()) reason = res->body;
  return Unavailable(fmt::format("cp provisioner: provision failed ({}): {}", res->status, reason));
}

Result<bool> CPProvisioner::IsRunning(const Context& ctx, std::string_view workspace_id) {
  // The id is escaped so that it stays one path segment and one query value.
  httpx::ClientRequest req{
      .method = "GET",
      .url = fmt::format("{}/cp/workspaces/{}/status?instance_id={}", base_url_,
                         docker::EscapePath(workspace_id), docker::EscapeQuery(workspace_id))};
  ASSIGN_OR_RETURN(auto res, http_.Do(ctx, req));
  // Whatever the status: an answer without a "state" reads as not running.
  return jsonx::GetString(AnswerObject(res.body), "state") == "running";
}

Result<std::shared_ptr<CPProvisioner>> NewCPProvisioner(const std::string& no_proxy) {
  const char* org = std::getenv("TOLVANIX_ORG_ID");
  if (org == nullptr || *org == '\0') {
    return InvalidArgument("TOLVANIX_ORG_ID required for control plane provisioner");
  }
  // value_or evaluates its argument eagerly, so TOLVANIX_CP_URL is read even when CP_PROVISION_URL
  // supplies the base.
  std::string base = envx::Get("CP_PROVISION_URL")
                         .value_or(envx::GetOr("TOLVANIX_CP_URL", kDefaultControlPlaneURL));
  return std::make_shared<CPProvisioner>(std::move(base), org, kControlPlaneTimeout, no_proxy);
}

}  // namespace tolvanix::provisioner
