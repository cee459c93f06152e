/*
 * Translates between the client's structs and the engine's JSON. The ToJson functions build
 * request bodies and mostly leave out fields that are empty or zero, so that the engine applies
 * its own defaults. ContainerInfoFromJson reads an inspect reply through small lookup helpers that
 * replace missing or mistyped members with empty values, so a partial reply still gives a usable
 * result.
 */
#include "docker/types.h"

namespace tolvanix::docker {
namespace {

using jsonx::Json;

// A member of an object, or null when absent or when j is no object.
const Json& Member(const Json& j, const char* key) {
  // Static because the function returns a reference, which has to stay valid after the call. A
  // null result can be passed to Member again, so nested lookups need no checks between them.
  static const Json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

int64_t Int(const Json& j, const char* key) {
  const Json& v = Member(j, key);
  // A fraction or a number in quotes also gives 0, so callers can't tell a missing value from a
  // real zero.
  return v.is_number_integer() ? v.get<int64_t>() : 0;
}

bool Bool(const Json& j, const char* key) {
  const Json& v = Member(j, key);
  return v.is_boolean() && v.get<bool>();
}

Json PortMapJson(const std::map<std::string, std::vector<PortBinding>>& ports) {
  Json out = Json::object();
  for (const auto& [port, bindings] : ports) {
    Json list = Json::array();
    for (const auto& b : bindings)
      list.push_back({{"HostIp", b.host_ip}, {"HostPort", b.host_port}});
    // A port without bindings is kept, with an empty array.
    out[port] = std::move(list);
  }
  return out;
}

}  // namespace

Json ToJson(const CreateContainerRequest& req) {
  const ContainerConfig& c = req.config;
  const HostConfig& h = req.host;
  Json j = Json::object();
  j["Image"] = c.image;
  j["Env"] = c.env;
  // An empty command is left out so that the image's own default command runs.
  if (!c.cmd.empty()) j["Cmd"] = c.cmd;
  if (!c.exposed_ports.empty()) {
    Json ports = Json::object();
    // The engine expects a set written as an object with empty values, such as {"80/tcp": {}}.
    for (const auto& p : c.exposed_ports) ports[p] = Json::object();
    j["ExposedPorts"] = std::move(ports);
  }
  if (!c.user.empty()) j["User"] = c.user;
  if (!c.working_dir.empty()) j["WorkingDir"] = c.working_dir;
  if (!c.labels.empty()) j["Labels"] = c.labels;

  Json host = Json::object();
  host["Binds"] = h.binds;
  if (!h.port_bindings.empty()) host["PortBindings"] = PortMapJson(h.port_bindings);
  if (!h.restart_policy.empty()) host["RestartPolicy"] = {{"Name", h.restart_policy}};
  if (h.privileged) host["Privileged"] = true;
  if (!h.pid_mode.empty()) host["PidMode"] = h.pid_mode;
  if (!h.network_mode.empty()) host["NetworkMode"] = h.network_mode;
  if (h.readonly_rootfs) host["ReadonlyRootfs"] = true;
  if (!h.tmpfs.empty()) host["Tmpfs"] = h.tmpfs;
  // Zero stands for no limit and is left out, as is a negative value. The same goes for the CPU
  // limit below.
  if (h.memory_bytes > 0) host["Memory"] = h.memory_bytes;
  if (h.nano_cpus > 0) host["NanoCpus"] = h.nano_cpus;
  if (h.auto_remove) host["AutoRemove"] = true;
  if (h.init) host["Init"] = true;
  j["HostConfig"] = std::move(host);

  if (!req.endpoints.empty()) {
    Json eps = Json::object();
    for (const auto& [net, ep] : req.endpoints) eps[net] = {{"Aliases", ep.aliases}};
    j["NetworkingConfig"] = {{"EndpointsConfig", std::move(eps)}};
  }
  return j;
}

Json ToJson(const ExecConfig& cfg) {
  Json j = {{"Cmd", cfg.cmd},
            {"AttachStdin", cfg.attach_stdin},
            {"AttachStdout", cfg.attach_stdout},
            {"AttachStderr", cfg.attach_stderr},
            {"Tty", cfg.tty}};
  if (!cfg.user.empty()) j["User"] = cfg.user;
  if (!cfg.working_dir.empty()) j["WorkingDir"] = cfg.working_dir;
  if (!cfg.env.empty()) j["Env"] = cfg.env;
  return j;
}

ContainerInfo ContainerInfoFromJson(const Json& j) {
  ContainerInfo info;
  info.id = jsonx::GetString(j, "Id");
  info.name = jsonx::GetString(j, "Name");
  // Only the first slash is removed: "/web" becomes "web".
  if (info.name.starts_with('/')) info.name.erase(0, 1);
  info.image = jsonx::GetString(j, "Image");
  const Json& state = Member(j, "State");
  info.running = Bool(state, "Running");
  info.status = jsonx::GetString(state, "Status");
  info.exit_code = Int(state, "ExitCode");
  const Json& ports = Member(Member(j, "NetworkSettings"), "Ports");
  if (ports.is_object()) {
    for (const auto& [port, list] : ports.items()) {
      // Creates the map entry before looking at the list. A port that is exposed but not published
      // has null here and so still appears, with no bindings.
      auto& out = info.ports[port];
      if (!list.is_array()) continue;
      for (const auto& b : list) {
        out.push_back({jsonx::GetString(b, "HostIp"), jsonx::GetString(b, "HostPort")});
      }
    }
  }
  // Keeps the whole reply, so members not picked out above stay reachable.
  info.raw = j;
  return info;
}

}  // namespace tolvanix::docker
