// Our own Docker Engine API client: JSON calls over the engine's unix socket
// (or TCP when DOCKER_HOST says tcp://), with the API version negotiated on
// first use, plus the hijacked stream that exec needs. Only the endpoints the
// server uses are here. Safe for concurrent use; one instance per process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "docker/types.h"
#include "httpx/client.h"
#include "httpx/rawconn.h"

namespace tolvanix::docker {

// The newest API version this client speaks; an engine that offers more is
// addressed with this one.
inline constexpr const char* kMaxAPIVersion = "1.41";
inline constexpr const char* kDefaultHost = "unix:///var/run/docker.sock";

struct ClientOptions {
  // "unix:///path" or "tcp://host:port".
  std::string host = kDefaultHost;
  // Fixed API version ("1.41"); empty negotiates with the engine on first use.
  std::string api_version{};
  // The NO_PROXY setting (httpx::ClientOptions::no_proxy).
  std::string no_proxy{};
};

// From DOCKER_HOST and DOCKER_API_VERSION (unset: the local engine socket,
// negotiated version). TLS to a remote engine (DOCKER_TLS_VERIFY,
// DOCKER_CERT_PATH) is refused: the transport has no client certificates.
Result<ClientOptions> OptionsFromEnv();

class Client {
 public:
  // Checks the host syntax only; the engine is first contacted by a call.
  static Result<std::shared_ptr<Client>> New(ClientOptions opts);
  // OptionsFromEnv with no_proxy, the NO_PROXY setting.
  static Result<std::shared_ptr<Client>> FromEnv(const std::string& no_proxy = "");

  const ClientOptions& options() const { return opts_; }

  // The API version in use ("1.41"), negotiating it when not done yet.
  Result<std::string> APIVersion(const Context& ctx);
  Status Ping(const Context& ctx);
  Result<VersionInfo> Version(const Context& ctx);
  Result<EngineInfo> Info(const Context& ctx);

  // Containers. `id` is a container id or name.
  Result<std::string> ContainerCreate(const Context& ctx, std::string_view name,
                                      const CreateContainerRequest& req);
  Status ContainerStart(const Context& ctx, std::string_view id);
  // Stops with the given grace period (the engine's default when nullopt).
  Status ContainerStop(const Context& ctx, std::string_view id,
                       std::optional<int> timeout_seconds = std::nullopt);
  Status ContainerRemove(const Context& ctx, std::string_view id, bool force,
                         bool remove_volumes = false);
  Result<ContainerInfo> ContainerInspect(const Context& ctx, std::string_view id);
  // filters: the engine's filter map, e.g. {"name": ["ws-"]}.
  Result<std::vector<ContainerSummary>> ContainerList(
      const Context& ctx, bool all, const std::map<std::string, std::vector<std::string>>& filters);
  // Blocks until the condition ("not-running", "next-exit", "removed") holds;
  // the exit status of the container.
  Result<int64_t> ContainerWait(const Context& ctx, std::string_view id,
                                std::string_view condition = "not-running");

  // Volumes.
  Result<VolumeInfo> VolumeCreate(const Context& ctx, std::string_view name);
  Result<VolumeInfo> VolumeInspect(const Context& ctx, std::string_view name);
  // Names of the volumes that match the engine's filters.
  Result<std::vector<std::string>> VolumeList(
      const Context& ctx, const std::map<std::string, std::vector<std::string>>& filters);
  Status VolumeRemove(const Context& ctx, std::string_view name, bool force);

  // Networks.
  Result<NetworkInfo> NetworkInspect(const Context& ctx, std::string_view name);

  // Images.
  Result<ImageInfo> ImageInspect(const Context& ctx, std::string_view ref);

  // Archives: uploads a tar stream that the engine extracts into dir.
  Status CopyToContainer(const Context& ctx, std::string_view id, std::string_view dir,
                         std::string tar, const CopyToOptions& opts = {});
  // A tar stream of path inside the container, at most max_bytes long.
  Result<std::string> CopyFromContainer(const Context& ctx, std::string_view id,
                                        std::string_view path, size_t max_bytes = 256 << 20);

  // Exec. ExecAttach starts the exec and hands over the raw connection: with
  // a terminal the bytes are the terminal's, without one the multiplexed
  // stdout/stderr frames (see stream.h). The caller owns and closes it.
  Result<std::string> ExecCreate(const Context& ctx, std::string_view container,
                                 const ExecConfig& cfg);
  Result<std::shared_ptr<httpx::RawConn>> ExecAttach(const Context& ctx, std::string_view exec_id,
                                                     bool tty);
  Result<ExecState> ExecInspect(const Context& ctx, std::string_view exec_id);

  // Drops the idle connections to the engine; later calls open new ones.
  void Close();

 private:
  struct Call {
    std::string method = "GET";
    std::string path;   // below the version prefix, escaped
    std::string query;  // without "?", escaped
    std::string body;
    std::string content_type = "application/json";
    bool versioned = true;
    std::optional<size_t> max_bytes;
  };

  explicit Client(ClientOptions opts, std::string unix_path, std::string tcp_host,
                  uint16_t tcp_port);

  std::shared_ptr<httpx::Client> Http();
  httpx::ClientOptions HttpOptions() const;
  std::string BaseURL() const;
  // One exchange; engine failures (status >= 400) become errors with the
  // engine's message.
  Result<httpx::ClientResponse> Do(const Context& ctx, const Call& call);
  Result<jsonx::Json> DoJson(const Context& ctx, const Call& call);
  Result<std::shared_ptr<httpx::RawConn>> Dial(const Context& ctx);

  const ClientOptions opts_;
  const std::string unix_path_;  // empty for TCP
  const std::string tcp_host_;
  const uint16_t tcp_port_;

  std::mutex mu_;
  std::shared_ptr<httpx::Client> http_;  // guarded by mu_
  std::string version_;                  // guarded by mu_; empty until negotiated
};

// Percent-escapes a name for one path segment ("/" escaped too unless allowed,
// as image references contain it).
std::string EscapePath(std::string_view name, bool allow_slash = false);
// Percent-escapes a query value.
std::string EscapeQuery(std::string_view value);
// "1.41" < "1.9" is false: numeric comparison of dotted versions.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace tolvanix::docker
