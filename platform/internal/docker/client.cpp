/*
 * Turns method calls into HTTP requests to a Docker engine and its answers into typed results or
 * errors. Endpoint methods fill a Call; Do adds the version prefix, sends it through the shared
 * HTTP client and maps refusals with EngineError, and DoJson parses the body on top. The first
 * versioned call asks /version through the same Do, unversioned, and caches the answer under mu_,
 * which also guards the replaceable HTTP client. ExecAttach bypasses that client: it dials its own
 * connection, writes the upgrade request by hand and returns the connection wrapped in
 * PrefixedConn.
 */
#include "docker/client.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "envx/envx.h"

namespace tolvanix::docker {
namespace {

using jsonx::Json;

// 64 MiB, the limit Do puts on an answer's body when the Call sets no max_bytes of its own.
constexpr size_t kDefaultMaxBody = 64 << 20;
// 64 KiB, which bounds both the answer headers in ExecAttach and the body of a refused handshake.
constexpr size_t kMaxHandshakeBytes = 64 << 10;

// The engine's refusal as an error with its own message and a matching code.
Error EngineError(int status, std::string_view body) {
  std::string msg;
  // The message is looked for in three steps: the JSON "message" field, then the raw body, then a
  // text made from the status. A body that is not JSON is no failure here.
  if (auto parsed = jsonx::Parse(body); parsed.has_value()) {
    msg = jsonx::GetString(*parsed, "message");
  }
  if (msg.empty()) {
    msg = std::string(body);
    // Trailing line ends and spaces go, so "plain failure\n" reads "plain failure", and a body of
    // blanks alone falls through to the status text.
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) {
      msg.pop_back();
    }
  }
  if (msg.empty()) msg = fmt::format("engine answered status {}", status);
  Code code = Code::kInternal;
  // Callers branch on the code, so 404 must stay distinct from a broken engine. A status without a
  // case, such as 500, keeps kInternal.
  switch (status) {
    case 400:
      code = Code::kInvalidArgument;
      break;
    case 401:
    case 403:
      code = Code::kPermissionDenied;
      break;
    case 404:
      code = Code::kNotFound;
      break;
    case 409:
      code = Code::kAlreadyExists;
      break;
    case 503:
      code = Code::kUnavailable;
      break;
    default:
      break;
  }
  return Error(code, std::move(msg));
}

// Query flags have two spellings here: 1 or 0 for the container calls, true or false for volume
// removal and archive uploads.
std::string Bool01(bool b) { return b ? "1" : "0"; }
std::string BoolText(bool b) { return b ? "true" : "false"; }

// Reads the rest of a refused handshake's body (bounded) for its message.
std::string ReadRefusalBody(httpx::RawConn& conn, std::string body, size_t want) {
  char buf[4096];
  // body may already hold bytes that came with the headers, and they count towards want. A failed
  // read or the end of the stream just ends the loop, since a partial message is better than none.
  while (body.size() < want && body.size() < kMaxHandshakeBytes) {
    auto n = conn.Read(buf);
    if (!n.has_value() || *n == 0) break;
    body.append(buf, *n);
  }
  // The last read can bring more than was asked for, up to a whole buffer, so the surplus is cut
  // off.
  if (body.size() > want) body.resize(want);
  return body;
}

// A connection whose first bytes were already read during the handshake.
class PrefixedConn : public httpx::RawConn {
 public:
  PrefixedConn(std::shared_ptr<httpx::RawConn> inner, std::string prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  Result<size_t> Read(std::span<char> buf) override {
    {
      // The lock covers the prefix only and is released before the inner read. That read can block
      // for long, and Release would otherwise wait for it.
      std::lock_guard lock(mu_);
      if (!prefix_.empty()) {
        // A small buffer drains the prefix in parts: with 5 bytes held and room for 3, two calls
        // return 3 and 2, and the next one reads from inner_.
        size_t n = std::min(buf.size(), prefix_.size());
        std::copy_n(prefix_.data(), n, buf.data());
        prefix_.erase(0, n);
        return n;
      }
    }
    return inner_->Read(buf);
  }
  Status Write(std::string_view bytes) override { return inner_->Write(bytes); }
  void CloseWrite() override { inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<Released> Release() override {
    // If the inner release fails, this returns before the prefix is touched, so the held bytes are
    // still there to be read.
    ASSIGN_OR_RETURN(Released r, inner_->Release());
    std::lock_guard lock(mu_);
    // The prefix was taken off the socket before anything inner_ still holds, so it must come
    // first to keep the stream in order. The exchange empties it, so the bytes are not handed out
    // twice.
    r.pending = std::exchange(prefix_, {}) + r.pending;
    return r;
  }

 private:
  std::shared_ptr<httpx::RawConn> inner_;
  std::mutex mu_;
  std::string prefix_;  // guarded by mu_
};

Result<std::shared_ptr<httpx::RawConn>> DialUnix(const std::string& path) {
  const std::string where = "dial unix " + path;
  sockaddr_un addr{};
  // A path as long as sun_path is refused too: addr starts zeroed, and at least one zero byte must
  // remain after the copy to end the path.
  if (path.size() >= sizeof(addr.sun_path)) return InvalidArgument(where + ": path too long");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unavailable(fmt::format("{}: {}", where, std::strerror(errno)));
  int rc;
  // A signal can interrupt connect with EINTR, which says nothing about the engine, so the call is
  // repeated.
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved before close, which may overwrite errno and spoil the message.
    int err = errno;
    ::close(fd);
    return Unavailable(fmt::format("{}: {}", where, std::strerror(err)));
  }
  return httpx::detail::NewRawConn(fd, "", "unix:" + path);
}

// Splits "host:port", "[v6]:port" or "host" (port 2375).
Status ParseTCPHost(std::string_view rest, std::string& host, uint16_t& port) {
  // A lone trailing slash is tolerated, so "h:1/" parses like "h:1", while "h:1/x" is refused.
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    if (rest.substr(slash) != "/") return InvalidArgument("DOCKER_HOST must not carry a path");
    rest = rest.substr(0, slash);
  }
  std::string_view port_text;
  // Brackets are handled first because an IPv6 address has colons of its own. "[::1]:2375" gives
  // host "::1" without the brackets and port text "2375"; BaseURL puts the brackets back.
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return InvalidArgument("bad IPv6 address in DOCKER_HOST");
    host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return InvalidArgument("bad port in DOCKER_HOST");
      port_text = after.substr(1);
    }
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = std::string(rest.substr(0, colon));
    port_text = rest.substr(colon + 1);
  } else {
    host = std::string(rest);
  }
  if (host.empty()) return InvalidArgument("DOCKER_HOST names no host");
  // Stays in force when there is no port text, for "host" as well as for "host:".
  port = 2375;
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // Parsing has to consume the whole text, so "23x" is refused and not read as 23. The range
    // check keeps the cast to uint16_t lossless.
    if (ec != std::errc() || p != port_text.data() + port_text.size() || value == 0 ||
        value > 65535) {
      return InvalidArgument("bad port in DOCKER_HOST");
    }
    port = static_cast<uint16_t>(value);
  }
  return Ok();
}

}  // namespace

// The second argument lists the punctuation that stays as it is. "?", "#" and "%" are not in it,
// so a name cannot end the path or start a query: "a b?" becomes "a%20b%3F".
std::string EscapePath(std::string_view name, bool allow_slash) {
  return PercentEncode(name, allow_slash ? "-._~:@/" : "-._~:@");
}

// "&", "=" and "/" are all escaped, so a value stays within its own parameter: "/configs&x=1"
// becomes "%2Fconfigs%26x%3D1".
std::string EscapeQuery(std::string_view value) { return EscapePath(value, false); }

int CompareVersions(std::string_view a, std::string_view b) {
  // Takes the leading number off s together with the one character after it. A non-empty s loses
  // at least one character per call, which is what ends the loop below.
  auto next = [](std::string_view& s) {
    long v = 0;
    size_t i = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      v = v * 10 + (s[i] - '0');
      ++i;
    }
    s.remove_prefix(i < s.size() ? i + 1 : i);
    return v;
  };
  // Runs until both are used up, and an exhausted side yields 0. So "1.4" against "1.4.1" compares
  // 1 with 1, 4 with 4, then 0 with 1 and returns -1, while "1.4" equals "1.4.0".
  while (!a.empty() || !b.empty()) {
    long x = next(a);
    long y = next(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

Result<ClientOptions> OptionsFromEnv() {
  ClientOptions opts;
  opts.host = envx::GetOr("DOCKER_HOST", kDefaultHost);
  opts.api_version = envx::GetOr("DOCKER_API_VERSION", "");
  // Refusing is better than quietly talking plain HTTP to an engine the user wants reached over
  // TLS. The presence of a value counts, not what it says, and a unix socket host is not affected.
  if (opts.host.starts_with("tcp://") &&
      (envx::Get("DOCKER_TLS_VERIFY").has_value() || envx::Get("DOCKER_CERT_PATH").has_value())) {
    return FailedPrecondition(
        "TLS to the Docker engine (DOCKER_TLS_VERIFY, DOCKER_CERT_PATH) is not supported");
  }
  return opts;
}

Client::Client(ClientOptions opts, std::string unix_path, std::string tcp_host, uint16_t tcp_port)
    : opts_(std::move(opts)),
      unix_path_(std::move(unix_path)),
      tcp_host_(std::move(tcp_host)),
      tcp_port_(tcp_port) {
  // HttpOptions reads the members, so it has to run after they are initialized; the parameters
  // have been moved from by then.
  http_ = std::make_shared<httpx::Client>(HttpOptions());
}

Result<std::shared_ptr<Client>> Client::New(ClientOptions opts) {
  std::string unix_path;
  std::string host;
  uint16_t port = 0;
  if (opts.host.starts_with("unix://")) {
    unix_path = opts.host.substr(7);
    // The leading slash also guarantees a non-empty unix_path_, and that is how BaseURL and Dial
    // tell a socket from TCP.
    if (!unix_path.starts_with('/')) {
      return InvalidArgument(fmt::format("unsupported DOCKER_HOST {}", logx::Quote(opts.host)));
    }
  } else if (opts.host.starts_with("tcp://")) {
    RETURN_IF_ERROR(ParseTCPHost(std::string_view(opts.host).substr(6), host, port));
  } else {
    return InvalidArgument(fmt::format("unsupported DOCKER_HOST {}", logx::Quote(opts.host)));
  }
  // Do writes the "/v" itself, so "v1.41" is stored as "1.41" to avoid a doubled letter in the
  // path.
  if (!opts.api_version.empty() && opts.api_version.starts_with('v')) {
    opts.api_version.erase(0, 1);
  }
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<Client>(new Client(std::move(opts), unix_path, host, port));
}

httpx::ClientOptions Client::HttpOptions() const {
  return httpx::ClientOptions{.unix_socket = unix_path_, .no_proxy = opts_.no_proxy};
}

Result<std::shared_ptr<Client>> Client::FromEnv(const std::string& no_proxy) {
  ASSIGN_OR_RETURN(ClientOptions opts, OptionsFromEnv());
  opts.no_proxy = no_proxy;
  return New(std::move(opts));
}

// Hands out a counted reference, so a request in progress keeps its client alive when Close swaps
// in another one.
std::shared_ptr<httpx::Client> Client::Http() {
  std::lock_guard lock(mu_);
  return http_;
}

void Client::Close() {
  // Built before the lock is taken, so other calls wait for the pointer swap alone. The negotiated
  // version is kept.
  auto fresh = std::make_shared<httpx::Client>(HttpOptions());
  std::lock_guard lock(mu_);
  // The old pool goes once the calls still using it are done.
  http_ = std::move(fresh);
}

std::string Client::BaseURL() const {
  // The socket decides where the bytes go; the URL just needs some valid host.
  if (!unix_path_.empty()) return "http://localhost";
  if (tcp_host_.find(':') != std::string::npos)
    return fmt::format("http://[{}]:{}", tcp_host_, tcp_port_);
  return fmt::format("http://{}:{}", tcp_host_, tcp_port_);
}

Result<httpx::ClientResponse> Client::Do(const Context& ctx, const Call& call) {
  std::string prefix;
  // APIVersion comes back into Do with versioned set to false. Without that flag, negotiating
  // would need a version first and recurse without end.
  if (call.versioned) {
    ASSIGN_OR_RETURN(std::string version, APIVersion(ctx));
    prefix = "/v" + version;
  }
  httpx::ClientRequest req;
  req.method = call.method;
  req.url = BaseURL() + prefix + call.path;
  if (!call.query.empty()) req.url += "?" + call.query;
  req.body = call.body;
  // POST and PUT announce a type even with an empty body, as ContainerStart and ContainerStop send
  // it.
  if (!call.body.empty() || call.method == "POST" || call.method == "PUT") {
    req.headers.emplace_back("Content-Type", call.content_type);
  }
  const size_t cap = call.max_bytes.value_or(kDefaultMaxBody);
  httpx::ClientResponse resp;
  bool over = false;
  auto st = Http()->Stream(
      ctx, req,
      [&](int status, const httpx::ClientHeaders& headers) {
        resp.status = status;
        resp.headers = headers;
      },
      [&](std::string_view chunk) {
        // Checked before appending, so the collected body stays within cap. An answer of exactly
        // cap bytes still passes.
        if (resp.body.size() + chunk.size() > cap) {
          over = true;
          return false;
        }
        resp.body.append(chunk);
        return true;
      });
  // Tested before st, so that a transfer the callback stopped is reported as too large, whatever
  // Stream returns for it.
  if (over)
    return Internal(fmt::format("{} {}: answer over {} bytes", call.method, call.path, cap));
  if (!st.has_value()) {
    return WrapErr(fmt::format("cannot reach the Docker engine at {}", opts_.host), st.error());
  }
  // Anything below 400 counts as success, including the 304 that start and stop can get.
  if (resp.status >= 400) return Fail(EngineError(resp.status, resp.body));
  return resp;
}

Result<Json> Client::DoJson(const Context& ctx, const Call& call) {
  ASSIGN_OR_RETURN(httpx::ClientResponse resp, Do(ctx, call));
  // An empty body is a success and gives a null value, which is why callers test for an object or
  // array before reading fields.
  if (resp.body.empty()) return Json();
  auto parsed = jsonx::Parse(resp.body);
  if (!parsed.has_value()) return WrapErr(call.method + " " + call.path, parsed.error());
  return std::move(*parsed);
}

Result<std::string> Client::APIVersion(const Context& ctx) {
  if (!opts_.api_version.empty()) return opts_.api_version;
  {
    // The lock is held for the lookup alone, not during the request. Two first calls at once may
    // therefore both ask the engine, and each stores its result.
    std::lock_guard lock(mu_);
    if (!version_.empty()) return version_;
  }
  Call call;
  call.path = "/version";
  call.versioned = false;
  ASSIGN_OR_RETURN(Json j, DoJson(ctx, call));
  std::string offered = jsonx::GetString(j, "ApiVersion");
  if (offered.empty()) return Internal("docker engine: /version names no ApiVersion");
  // The lower of the two versions wins: an offer of 1.45 gives 1.41, and an offer of 1.30 is used
  // as it is.
  std::string chosen = CompareVersions(offered, kMaxAPIVersion) < 0 ? offered : kMaxAPIVersion;
  std::lock_guard lock(mu_);
  version_ = chosen;
  return chosen;
}

Status Client::Ping(const Context& ctx) {
  Call call;
  call.path = "/_ping";
  // Unversioned, so a ping triggers no negotiation and tests nothing but the engine's answer.
  call.versioned = false;
  RETURN_IF_ERROR(Do(ctx, call));
  return Ok();
}

// Asks the engine each time and leaves the cached version_ alone; the ApiVersion in the result is
// the engine's own, not capped.
Result<VersionInfo> Client::Version(const Context& ctx) {
  Call call;
  call.path = "/version";
  call.versioned = false;
  ASSIGN_OR_RETURN(Json j, DoJson(ctx, call));
  return VersionInfo{jsonx::GetString(j, "Version"), jsonx::GetString(j, "ApiVersion"),
                     jsonx::GetString(j, "MinAPIVersion")};
}

Result<EngineInfo> Client::Info(const Context& ctx) {
  Call call;
  call.path = "/info";
  ASSIGN_OR_RETURN(Json j, DoJson(ctx, call));
  EngineInfo info;
  if (j.is_object()) {
    info.ncpu = j.value("NCPU", int64_t{0});
    info.mem_total = j.value("MemTotal", int64_t{0});
  }
  // Moved last, because the fields above are read from j.
  info.raw = std::move(j);
  return info;
}

Result<std::string> Client::ContainerCreate(const Context& ctx, std::string_view name,
                                            const CreateContainerRequest& req) {
  Call call;
  call.method = "POST";
  call.path = "/containers/create";
  // Without a name the parameter is left out, and the engine makes up a name itself.
  if (!name.empty()) call.query = "name=" + EscapeQuery(name);
  call.body = jsonx::Dump(ToJson(req));
  ASSIGN_OR_RETURN(Json j, DoJson(ctx, call));
  return jsonx::GetString(j, "Id");
}

Status Client::ContainerStart(const Context& ctx, std::string_view id) {
  Call call;
  call.method = "POST";
  call.path = "/containers/" + EscapePath(id) + "/start";
  RETURN_IF_ERROR(Do(ctx, call));  // 304: already running
  return Ok();
}

Status Client::ContainerStop(const Context& ctx, std::string_view id,
                             std::optional<int> timeout_seconds) {
  Call call;
  call.method = "POST";
  call.path = "/containers/" + EscapePath(id) + "/stop";
  // Zero differs from nullopt: it sends "t=0", no grace period at all, while nullopt sends
  // nothing.
  if (timeout_seconds) call.query = "t=" + std::to_string(*timeout_seconds);
  RETURN_IF_ERROR(Do(ctx, call));  // 304: already stopped
  return Ok();
}

Status Client::ContainerRemove(const Context& ctx, std::string_view id, bool force,
                               bool remove_volumes) {
  Call call;
  call.method = "DELETE";
  call.path = "/containers/" + EscapePath(id);
  call.query = "force=" + Bool01(force) + "&v=" + Bool01(remove_volumes);
  RETURN_IF_ERROR(Do(ctx, call));
  return Ok();
}

Result<ContainerInfo> Client::ContainerInspect(const Context& ctx, std::string_view id) {
  Call call;
  call.path = "/containers/" + EscapePath(id) + "/json";
  ASSIGN_OR_RETURN(Json j, DoJson(ctx, call));
  return ContainerInfoFromJson(j);
}

Result<std::vector<ContainerSummary>> Client::ContainerList(
    const Context& ctx, bool all, const std::map<std::string, std::vector<std::string>>& filters) {
  Call call;
  call.path = "/containers/json";
  call.query = "all=" + Bool01(all);
  if (!filters.empty()) call.query += "&filters=" + EscapeQuery(jsonx::Dump(Json(filters)));
  ASSIGN_OR_RETURN(Json j, DoJson(ctx, call));
  std::vector<ContainerSummary> out;
  // An answer that is not an array yields an empty list, not an error.
  if (!j.is_array()) return out;
  for (const auto& c : j) {
    ContainerSummary s;
    s.id = jsonx::GetString(c, "Id");
    s.image = jsonx::GetString(c, "Image");
    s.state = jsonx::GetString(c, "State");
    if (auto it = c.find("Names"); it != c.end() && it->is_array()) {
      for (const auto& n : *it) {
        if (!n.is_string()) continue;
        std::string name = n.get<std::string>();
        // The engine lists names with a leading slash, so "/ws-1" is stored as "ws-1", the form
        // the other calls take.
        if (name.starts_with('/')) name.erase(0, 1);
        s.names.push_back(std::move(name));
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<int64_t> Client::ContainerWait(const Context& ctx, std::string_view id,
                                      std::string_view condition) {
  Call call;
  call.method = "POST";
  call.path = "/containers/" + EscapePath(id) + "/wait";
  call.query = "condition=" + EscapeQuery(condition);
  ASSIGN_OR_RETURN(Json j, DoJson(ctx, call));
  if (j.is_object()) {
    // The engine can answer 200 and still report a failed wait in the body, so this is read before
    // the status code. A null Error or an empty Message does not count as a failure.
    if (auto it = j.find("Error"); it != j.end() && it->is_object()) {
      std::string msg = jsonx::GetString(*it, "Message");
      if (!msg.empty()) return Internal(msg);
    }
  }
  // -1 marks an answer without a status code, so it cannot pass for a clean exit with 0.
  return j.is_object() ? j.value("StatusCode", int64_t{-1}) : int64_t{-1};
}

Result<VolumeInfo> Client::VolumeCreate(const Context& ctx, std::string_view name) {
  Call call;
  call.method = "POST";
  call.path = "/volumes/create";
  call.body = jsonx::Dump(Json{{"Name", name}});
  ASSIGN_OR_RETURN(Json j, DoJson(ctx, call));
  return VolumeInfo{jsonx::GetString(j, "Name"), jsonx::GetString(j, "Mountpoint"), j};
}

Result<VolumeInfo> Client::VolumeInspect(const Context& ctx, std::string_view name) {
  Call call;
  call.path = "/volumes/" + EscapePath(name);
  ASSIGN_OR_RETURN(Json j, DoJson(ctx, call));
  return VolumeInfo{jsonx::GetString(j, "Name"), jsonx::GetString(j, "Mountpoint"), j};
}

Result<std::vector<std::string>> Client::VolumeList(
    const Context& ctx, const std::map<std::string, std::vector<std::string>>& filters) {
  Call call;
  call.path = "/volumes";
  if (!filters.empty()) call.query = "filters=" + EscapeQuery(jsonx::Dump(Json(filters)));
  ASSIGN_OR_RETURN(Json j, DoJson(ctx, call));
  std::vector<std::string> names;
  // "Volumes" can be null when nothing matches; that gives an empty list.
  if (j.is_object() && j.contains("Volumes") && j.at("Volumes").is_array()) {
    for (const auto& v : j.at("Volumes")) names.push_back(jsonx::GetString(v, "Name"));
  }
  return names;
}

Status Client::VolumeRemove(const Context& ctx, std::string_view name, bool force) {
  Call call;
  call.method = "DELETE";
  call.path = "/volumes/" + EscapePath(name);
  call.query = "force=" + BoolText(force);
  RETURN_IF_ERROR(Do(ctx, call));
  return Ok();
}

Result<NetworkInfo> Client::NetworkInspect(const Context& ctx, std::string_view name) {
  Call call;
  call.path = "/networks/" + EscapePath(name);
  ASSIGN_OR_RETURN(Json j, DoJson(ctx, call));
  return NetworkInfo{jsonx::GetString(j, "Id"), jsonx::GetString(j, "Name"),
                     jsonx::GetString(j, "Driver")};
}

Result<ImageInfo> Client::ImageInspect(const Context& ctx, std::string_view ref) {
  Call call;
  // Image references contain slashes as separators, as in "registry:5000/img:tag", so they stay;
  // other special characters are still escaped.
  call.path = "/images/" + EscapePath(ref, /*allow_slash=*/true) + "/json";
  ASSIGN_OR_RETURN(Json j, DoJson(ctx, call));
  return ImageInfo{jsonx::GetString(j, "Id"), jsonx::GetString(j, "Created"), j};
}

Status Client::CopyToContainer(const Context& ctx, std::string_view id, std::string_view dir,
                               std::string tar, const CopyToOptions& opts) {
  Call call;
  call.method = "PUT";
  call.path = "/containers/" + EscapePath(id) + "/archive";
  call.query = "path=" + EscapeQuery(dir) +
               "&noOverwriteDirNonDir=" + BoolText(opts.no_overwrite_dir_non_dir) +
               "&copyUIDGID=" + BoolText(opts.copy_uid_gid);
  call.body = std::move(tar);
  call.content_type = "application/x-tar";
  RETURN_IF_ERROR(Do(ctx, call));
  return Ok();
}

Result<std::string> Client::CopyFromContainer(const Context& ctx, std::string_view id,
                                              std::string_view path, size_t max_bytes) {
  Call call;
  call.path = "/containers/" + EscapePath(id) + "/archive";
  call.query = "path=" + EscapeQuery(path);
  // Replaces the default limit in Do. A larger archive fails as a whole and is not returned cut
  // short. Do is used directly because the body is a tar stream, not JSON.
  call.max_bytes = max_bytes;
  ASSIGN_OR_RETURN(httpx::ClientResponse resp, Do(ctx, call));
  return std::move(resp.body);
}

Result<std::string> Client::ExecCreate(const Context& ctx, std::string_view container,
                                       const ExecConfig& cfg) {
  Call call;
  call.method = "POST";
  call.path = "/containers/" + EscapePath(container) + "/exec";
  call.body = jsonx::Dump(ToJson(cfg));
  ASSIGN_OR_RETURN(Json j, DoJson(ctx, call));
  std::string id = jsonx::GetString(j, "Id");
  // Caught here because the id goes into the paths of ExecAttach and ExecInspect, where an empty
  // one would address something else.
  if (id.empty()) return Internal("exec create: the engine returned no id");
  return id;
}

Result<ExecState> Client::ExecInspect(const Context& ctx, std::string_view exec_id) {
  Call call;
  call.path = "/exec/" + EscapePath(exec_id) + "/json";
  ASSIGN_OR_RETURN(Json j, DoJson(ctx, call));
  ExecState st;
  if (j.is_object()) {
    st.running = j.value("Running", false);
    // The exit code is null until the command has ended, so it is taken over only when it is an
    // integer.
    if (auto it = j.find("ExitCode"); it != j.end() && it->is_number_integer()) {
      st.exit_code = it->get<int64_t>();
    }
    st.pid = j.value("Pid", int64_t{0});
  }
  return st;
}

Result<std::shared_ptr<httpx::RawConn>> Client::Dial(const Context& ctx) {
  Result<std::shared_ptr<httpx::RawConn>> conn =
      unix_path_.empty() ? httpx::DialTCP(ctx, tcp_host_, tcp_port_) : DialUnix(unix_path_);
  if (!conn.has_value()) {
    return WrapErr(fmt::format("cannot reach the Docker engine at {}", opts_.host), conn.error());
  }
  return conn;
}

Result<std::shared_ptr<httpx::RawConn>> Client::ExecAttach(const Context& ctx,
                                                           std::string_view exec_id, bool tty) {
  // Comes before dialing, since negotiation may need an HTTP exchange of its own on another
  // connection.
  ASSIGN_OR_RETURN(std::string version, APIVersion(ctx));
  ASSIGN_OR_RETURN(std::shared_ptr<httpx::RawConn> conn, Dial(ctx));
  // The handshake is bounded by ctx; afterwards the stream belongs to the caller.
  Context::Registration stop = ctx.AfterFunc([conn] { conn->Close(); });

  const std::string body = jsonx::Dump(Json{{"Detach", false}, {"Tty", tty}});
  const std::string path = fmt::format("/v{}/exec/{}/start", version, EscapePath(exec_id));
  // Content-Length must match the body exactly, because whatever follows it on this connection
  // already belongs to the exec's input.
  const std::string request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: docker\r\nUser-Agent: tolvanix\r\n"
      "Content-Type: application/json\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n"
      "Content-Length: {}\r\n\r\n{}",
      path, body.size(), body);
  // Cancelling ctx closes conn, which shows up here as a read or write error. The context's own
  // error is returned in that case, as it is the real cause.
  auto fail = [&](const Error& e) -> tl::unexpected<Error> {
    conn->Close();
    if (ctx.Done()) return Fail(ctx.Err().error());
    return WrapErr("exec attach", e);
  };
  if (auto st = conn->Write(request); !st.has_value()) return fail(st.error());

  std::string buf;
  size_t header_end = std::string::npos;
  char chunk[4096];
  // The whole buffer is searched each time because the blank line can be split over two reads.
  while ((header_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHandshakeBytes)
      return fail(Error(Code::kInternal, "answer headers too long"));
    auto n = conn->Read(chunk);
    if (!n.has_value()) return fail(n.error());
    if (*n == 0) return fail(Error(Code::kUnavailable, "connection closed during handshake"));
    buf.append(chunk, *n);
  }
  std::string head = buf.substr(0, header_end);
  // Skips the 4 bytes of the blank line. What remains is the start of the stream or, after a
  // refusal, of the error body.
  std::string rest = buf.substr(header_end + 4);

  // "HTTP/1.1 101 UPGRADED"
  int status = 0;
  if (size_t sp = head.find(' '); sp != std::string::npos) {
    // Parsing starts after the first space and stops at the next non-digit, giving 101 here.
    // Without a number there, status stays 0.
    std::from_chars(head.data() + sp + 1, head.data() + head.size(), status);
  }
  // Both statuses mean that the raw stream follows; the bytes in rest have to be delivered before
  // any new read.
  if (status == 101 || status == 200) {
    return std::shared_ptr<httpx::RawConn>(std::make_shared<PrefixedConn>(conn, std::move(rest)));
  }
  size_t want = kMaxHandshakeBytes;
  // Header names are case-insensitive, so the search runs on a lowercased copy.
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // The leading line break ties the match to the start of a header line. The searched text is 17
  // characters long: 2 for the break, 14 for the name and 1 for the colon.
  if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    size_t from = at + 17;
    while (from < lower.size() && lower[from] == ' ') ++from;
    size_t value = 0;
    std::from_chars(lower.data() + from, lower.data() + lower.size(), value);
    // Caps the announced length at 64 KiB. Without the header, want stays at that cap and reading
    // goes on until the connection ends.
    want = std::min(value, kMaxHandshakeBytes);
  }
  std::string refusal = ReadRefusalBody(*conn, std::move(rest), want);
  conn->Close();
  if (status == 0)
    return Fail(Error(Code::kInternal, "exec attach: malformed answer from the engine"));
  return Fail(EngineError(status, refusal));
}

}  // namespace tolvanix::docker
