/*
 * Turns one posted JSON-RPC body into an answer: Call reads it with ReadRequest, branches on the
 * method name and, for tools/call, passes the tool name and arguments to Tools::Dispatch. Dispatch
 * yields either finished text, which is wrapped at once, or a deferred wait, which CallTool wraps
 * in a function for its receiver to start. Method and tool failures travel as error objects under
 * HTTP 200; a body that cannot be read gives 400. Pinger stands apart from that path: its own
 * thread shares a list of streams with Add, under a mutex, and writes to them once a period.
 */
#include "mcp/bridge.h"

#include <cstdlib>
#include <utility>

namespace tolvanix::mcp {
namespace {

using jsonx::Json;
using OJson = nlohmann::ordered_json;

constexpr char kServerName[] = "tolvanix-a2a";
constexpr char kServerVersion[] = "1.0.0";

// The first three are the codes JSON-RPC 2.0 reserves; kToolFailed lies in the range the standard
// leaves to servers and covers every error a tool returns.
constexpr int kParseError = -32700;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kToolFailed = -32000;

// One argument of a tool. Schema gives each the type "string", and an empty enum_values means that
// any text is allowed.
struct Property {
  const char* name;
  const char* description;
  std::vector<std::string> enum_values = {};
};

// An empty required list leaves the key out, so Schema({}, {}) gives
// {"type":"object","properties":{}}. Starting from OJson::object() matters there: a default value
// would be written as null.
OJson Schema(const std::vector<Property>& props, const std::vector<std::string>& required) {
  OJson properties = OJson::object();
  for (const Property& p : props) {
    OJson prop = {{"type", "string"}, {"description", p.description}};
    if (!p.enum_values.empty()) prop["enum"] = p.enum_values;
    properties[p.name] = std::move(prop);
  }
  OJson schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = required;
  return schema;
}

OJson Tool(const char* name, const char* description, OJson schema) {
  return {{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// Built once, read-only afterwards.
const std::vector<OJson>& Catalogue() {
  // The language runs this initialiser once even when several threads arrive together, so readers
  // need no lock.
  static const std::vector<OJson> tools = [] {
    const std::vector<Property> delegate = {
        {"workspace_id", "Target workspace ID (from list_peers)"},
        {"task", "The task description to send to the target workspace"}};
    return std::vector<OJson>{
        Tool("delegate_task",
             "Delegate a task to another workspace via A2A protocol and WAIT for the response. "
             "Use for quick tasks. The target must be a peer (sibling or parent/child). Use "
             "list_peers to find available targets.",
             Schema(delegate, {"workspace_id", "task"})),
        Tool("delegate_task_async",
             "Send a task to another workspace with a short timeout (fire-and-forget). Returns "
             "immediately with a task_id — use check_task_status to poll for results.",
             Schema(delegate, {"workspace_id", "task"})),
        Tool("check_task_status",
             "Check the status of a previously submitted async task. Returns status "
             "(dispatched/success/failed) and result when available.",
             Schema({{"workspace_id", "The workspace ID the task was sent to"},
                     {"task_id", "The task_id returned by delegate_task_async"}},
                    {"workspace_id", "task_id"})),
        Tool("list_peers",
             "List all workspaces this agent can communicate with (siblings and "
             "parent/children). Returns name, ID, status, and role for each peer.",
             Schema({}, {})),
        Tool("get_workspace_info",
             "Get this workspace's own info — ID, name, role, tier, parent, status.",
             Schema({}, {})),
        Tool("send_message_to_user",
             "Send a message directly to the user's canvas chat — pushed instantly via "
             "WebSocket. Use this to acknowledge tasks, send progress updates, or deliver "
             "follow-up results.",
             Schema({{"message", "The message to send to the user"}}, {"message"})),
        Tool("commit_memory",
             "Save important information to persistent memory. Scope LOCAL (this workspace "
             "only) and TEAM (parent + siblings) are supported. GLOBAL scope is not available "
             "via the MCP bridge.",
             Schema({{"content", "The information to remember"},
                     {"scope", "Memory scope (LOCAL or TEAM — GLOBAL is blocked on the MCP bridge)",
                      {"LOCAL", "TEAM"}}},
                    {"content"})),
        Tool("recall_memory",
             "Search persistent memory for previously saved information. Returns all matching "
             "memories. GLOBAL scope is not available via the MCP bridge.",
             Schema({{"query", "Search query (empty returns all memories)"},
                     {"scope", "Filter by scope (empty returns LOCAL + TEAM; GLOBAL is blocked)",
                      {"LOCAL", "TEAM", ""}}},
                    {})),
    };
  }();
  return tools;
}

// Reads the environment on each call. Only the exact text "true" enables the tool; "TRUE" or "1"
// leaves it off.
bool SendMessageAllowed() {
  const char* v = std::getenv("TOLVANIX_MCP_ALLOW_SEND_MESSAGE");
  return v != nullptr && std::string_view(v) == "true";
}

Json Response(const Json& id) { return {{"jsonrpc", "2.0"}, {"id", id}}; }

// The id goes back as received; pass nullptr when the request's id could not be read.
Json ErrorResponse(const Json& id, int code, std::string message) {
  Json out = Response(id);
  out["error"] = {{"code", code}, {"message", std::move(message)}};
  return out;
}

// The request's fields, or the reason the body is not a request.
struct Request {
  // Any JSON kind is accepted and echoed unchanged; stays null when the request has none.
  Json id;
  std::string method;
  Json params;
  // Tells absent params from a null one. CallTool rejects the first as invalid, but takes the
  // second as an empty name and no arguments.
  bool has_params = false;
};

// Checks only the shape. A missing or null "method" passes as empty text and ends in Call as
// "method not found", while a number there is an error, as is a body that is not an object.
Result<Request> ReadRequest(std::string_view body) {
  ASSIGN_OR_RETURN(Json doc, jsonx::Parse(body));
  if (!doc.is_object()) return InvalidArgument("request must be a JSON object");
  Request r;
  if (auto id = doc.find("id"); id != doc.end()) r.id = *id;
  for (const char* key : {"jsonrpc", "method"}) {
    auto it = doc.find(key);
    if (it != doc.end() && !it->is_string() && !it->is_null()) {
      return InvalidArgument(std::string("\"") + key + "\" must be a string");
    }
  }
  r.method = jsonx::GetString(doc, "method");
  if (auto params = doc.find("params"); params != doc.end()) {
    r.params = *params;
    r.has_params = true;
  }
  return r;
}

Json ToolAnswer(const Json& id, const Result<std::string>& result) {
  if (!result.has_value()) return ErrorResponse(id, kToolFailed, result.error().message());
  Json out = Response(id);
  out["result"] = {{"content", Json::array({{{"type", "text"}, {"text", *result}}})}};
  return out;
}

// Shape errors are answered here with -32602 before any tool runs. An unknown or missing name is
// not one of them: it reaches Dispatch, whose error comes back as -32000.
std::variant<Json, LaterAnswer> CallTool(const Context& ctx, Tools& tools,
                                         std::string_view workspace_id, const Request& r) {
  if (!r.has_params) return ErrorResponse(r.id, kInvalidParams, "invalid params: params are required");
  if (!r.params.is_object() && !r.params.is_null()) {
    return ErrorResponse(r.id, kInvalidParams, "invalid params: params must be an object");
  }
  Json name = r.params.is_object() ? r.params.value("name", Json()) : Json();
  Json args = r.params.is_object() ? r.params.value("arguments", Json()) : Json();
  if (!name.is_string() && !name.is_null()) {
    return ErrorResponse(r.id, kInvalidParams, "invalid params: \"name\" must be a string");
  }
  if (!args.is_object() && !args.is_null()) {
    return ErrorResponse(r.id, kInvalidParams, "invalid params: \"arguments\" must be an object");
  }
  // Null or absent arguments become an empty object, so the tools look up keys in an object in
  // every case.
  if (args.is_null()) args = Json::object();
  auto outcome = tools.Dispatch(ctx, workspace_id,
                                name.is_string() ? name.get<std::string>() : "", args);
  if (!outcome.has_value()) return ToolAnswer(r.id, tl::unexpected(outcome.error()));
  if (auto* text = std::get_if<std::string>(&*outcome)) return ToolAnswer(r.id, std::move(*text));
  // The id is copied into the function because the Request lives in Call's frame, which is gone by
  // the time the tool's result arrives.
  return LaterAnswer([later = std::get<Tools::Later>(std::move(*outcome)),
                      id = r.id](std::function<void(RPCAnswer)> done) {
    later([id, done = std::move(done)](Result<std::string> result) {
      done({200, ToolAnswer(id, result)});
    });
  });
}

}  // namespace

Json ToolList() {
  Json out = Json::array();
  const bool allow_send = SendMessageAllowed();
  for (const OJson& tool : Catalogue()) {
    // Hiding the tool here does not disable it; SendMessageToUser makes the same check when it is
    // called.
    if (!allow_send && tool["name"] == "send_message_to_user") continue;
    // Parsed back so the keys keep the catalogue's order in the answer text.
    out.push_back(Json::parse(tool.dump()));
  }
  return out;
}

std::variant<RPCAnswer, LaterAnswer> Call(const Context& ctx, Tools& tools,
                                          std::string_view workspace_id, std::string_view body) {
  auto req = ReadRequest(body);
  if (!req.has_value()) {
    // The id is null even if the body held one: {"id":7,"method":5} fails in ReadRequest, which
    // returns no request to take the 7 from.
    return RPCAnswer{400,
                     ErrorResponse(nullptr, kParseError, "parse error: " + req.error().message())};
  }
  const Request& r = *req;
  // The client's own params are not looked at; the same protocol version is answered whatever it
  // asked for.
  if (r.method == "initialize") {
    Json out = Response(r.id);
    out["result"] = {{"protocolVersion", kProtocolVersion},
                     {"capabilities", {{"tools", {{"listChanged", false}}}}},
                     {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}}};
    return RPCAnswer{200, out};
  }
  if (r.method == "tools/list") {
    Json out = Response(r.id);
    out["result"] = {{"tools", ToolList()}};
    return RPCAnswer{200, out};
  }
  if (r.method == "tools/call") {
    auto answer = CallTool(ctx, tools, workspace_id, r);
    if (auto* now = std::get_if<Json>(&answer)) return RPCAnswer{200, std::move(*now)};
    return std::get<LaterAnswer>(std::move(answer));
  }
  if (r.method == "notifications/initialized") return RPCAnswer{200, Response(r.id)};
  return RPCAnswer{200, ErrorResponse(r.id, kMethodNotFound, "method not found: " + r.method)};
}

// The thread starts inside this initialiser list and uses the mutex, the condition and the list at
// once, so thread_ must stay the last member declared.
Pinger::Pinger(std::chrono::milliseconds period)
    : period_(period), thread_([this](std::stop_token stop) { Loop(stop); }) {}

// The stop request wakes the wait in Loop, so the join does not sit out the period; at most it
// waits for a round of writes under way.
Pinger::~Pinger() {
  thread_.request_stop();
  thread_.join();
}

// Does not wake the loop: a new stream gets its first ping when the current wait runs out, up to
// one period later.
void Pinger::Add(httpx::Deferred stream) {
  std::lock_guard<std::mutex> lock(mu_);
  streams_.push_back(std::move(stream));
}

void Pinger::Loop(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop.stop_requested()) {
    // The predicate is always false, so a spurious wake-up cannot cut the period short; only the
    // timeout or a stop ends the wait.
    wake_.wait_for(lock, stop, period_, [] { return false; });
    if (stop.stop_requested()) return;
    // Closed streams are dropped here and nowhere else, so a handle may outlive its connection by
    // about a period.
    std::erase_if(streams_, [](const httpx::Deferred& s) { return s.Closed(); });
    // Writing to a copy lets the lock go first, so Add never waits for a round of writes.
    std::vector<httpx::Deferred> open = streams_;
    lock.unlock();
    // Writes only queue bytes for the I/O side; they never block.
    for (httpx::Deferred& s : open) s.Write(": ping\n\n");
    // Both the list and the next wait_for need the lock held again.
    lock.lock();
  }
}

}  // namespace tolvanix::mcp
