/*
 * Runs the tools an agent may call. Dispatch picks a method by name; the methods check their
 * arguments and return text, often JSON, or an error whose message reaches the client. Delegation
 * goes through CheckedTarget, then ResolveURL, then a post on the shared asynchronous client:
 * DelegateTask returns a function that starts the post and reports the answer, while
 * DelegateTaskAsync answers first and does the rest from a background worker. The other tools read
 * or write the database under the caller's workspace id, and SendMessageToUser ends in a
 * broadcast.
 */
#include "mcp/tools.h"

#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/timefmt.h"
#include "crypto/uuid.h"
#include "db/keys.h"
#include "memories/memories.h"
#include "provisioner/provisioner.h"
#include "registry/access.h"

namespace tolvanix::mcp {
namespace {

using jsonx::Json;

// The colon at the end is part of the match: a loopback URL without a port, or one that says
// localhost, is left alone by LoopbackRule.
constexpr char kLoopbackPrefix[] = "http://127.0.0.1:";
// Equal to the LIMIT in kRecallTailSQL; raising one without the other changes nothing.
constexpr int kMaxRecalled = 50;
// A few suffice, as a job only resolves a URL and hands the post to the asynchronous client.
constexpr size_t kBackgroundWorkers = 4;

constexpr char kParentSQL[] = "SELECT parent_id::text FROM workspaces WHERE id = $1";

// A prefix that ends in AND, so each query below must add a condition. AppendPeers reads the five
// columns by position; keep their order in step with it.
constexpr char kPeerColumnsSQL[] =
    "SELECT id::text, name, COALESCE(role, ''), status, tier FROM workspaces "
    "WHERE status <> 'removed' AND ";
// $1 is the parent and $2 the caller, who is left out of its own list.
const std::string kSiblingsSQL = std::string(kPeerColumnsSQL) + "parent_id = $1 AND id <> $2";
// Workspaces without a parent count as one another's siblings.
const std::string kOtherRootsSQL = std::string(kPeerColumnsSQL) + "parent_id IS NULL AND id <> $1";
const std::string kChildrenSQL = std::string(kPeerColumnsSQL) + "parent_id = $1";
const std::string kParentPeerSQL = std::string(kPeerColumnsSQL) + "id = $1";

constexpr char kInfoSQL[] =
    "SELECT id::text, name, COALESCE(role, ''), tier, status, parent_id::text FROM workspaces "
    "WHERE id = $1";

// The same task may have several log rows; the newest one gives the status. The caller's id is
// part of the match, so a workspace cannot read the status of a task another one sent.
constexpr char kTaskStatusSQL[] =
    "SELECT status, error_detail, response_body::text FROM activity_logs "
    "WHERE workspace_id = $1 AND target_id = $2 AND request_body->>'delegation_id' = $3 "
    "ORDER BY created_at DESC LIMIT 1";

// Leaves out removed workspaces, unlike kInfoSQL, which finds them too.
constexpr char kLiveNameSQL[] = "SELECT name FROM workspaces WHERE id = $1 AND status <> 'removed'";

// $2 is used twice, as the workspace and as text for the namespace, so a memory's namespace is its
// workspace's id.
constexpr char kInsertMemorySQL[] =
    "INSERT INTO agent_memories (id, workspace_id, content, scope, namespace) "
    "VALUES ($1, $2::uuid, $3, $4, $2::text)";

// created_at leaves the database as whole microseconds since the epoch; $2
// is the ILIKE pattern, "%%" when there is no query.
constexpr char kRecallColumnsSQL[] =
    "SELECT m.id::text, m.content, m.scope, (extract(epoch FROM m.created_at) * 1000000)::bigint "
    "FROM agent_memories m ";
// Starts with AND, so it goes after a WHERE clause. The OR in the team query is in parentheses for
// this reason: without them the search text would narrow only one side of it.
constexpr char kRecallTailSQL[] = " AND m.content ILIKE $2 ORDER BY m.created_at DESC LIMIT 50";
// TEAM: the caller's own and, under a parent, its siblings' rows.
const std::string kRecallTeamSQL =
    std::string(kRecallColumnsSQL) +
    "JOIN workspaces w ON w.id = m.workspace_id WHERE m.scope = 'TEAM' AND "
    "w.status <> 'removed' AND (m.workspace_id = $1 OR w.parent_id = "
    "(SELECT parent_id FROM workspaces WHERE id = $1))" +
    kRecallTailSQL;
// Here and in the next query only the caller's own rows match; siblings' TEAM rows come solely
// from kRecallTeamSQL. For a caller without a parent that query also finds just its own, since a
// comparison with a null parent_id is never true.
const std::string kRecallLocalSQL = std::string(kRecallColumnsSQL) +
                                    "WHERE m.workspace_id = $1 AND m.scope = 'LOCAL'" +
                                    kRecallTailSQL;
const std::string kRecallOwnSQL = std::string(kRecallColumnsSQL) +
                                  "WHERE m.workspace_id = $1 AND m.scope IN ('LOCAL', 'TEAM')" +
                                  kRecallTailSQL;

// An argument as text: absent or not a string reads as empty.
std::string Arg(const Json& args, std::string_view key) { return jsonx::GetString(args, key); }

tl::unexpected<Error> ToolError(std::string text) { return Internal(std::move(text)); }

// A text as a JSON string, for the compact results built from format strings.
std::string Quoted(std::string_view s) { return jsonx::Dump(Json(std::string(s))); }

// Bytes that are not valid UTF-8 are replaced; the default handler would throw instead.
std::string Indented(const Json& j) {
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

// The first text of parts[0] when holder[key] is a non-empty array of objects
// whose first element has a non-empty "parts" array.
std::optional<std::string> FirstPartText(const Json& holder) {
  // Later parts are ignored. Empty text counts as none, which lets ExtractA2AText go on to the
  // next place it looks.
  auto parts = holder.find("parts");
  if (parts == holder.end() || !parts->is_array() || parts->empty()) return std::nullopt;
  const Json& first = (*parts)[0];
  if (!first.is_object()) return std::nullopt;
  auto text = first.find("text");
  if (text == first.end() || !text->is_string() || text->get<std::string>().empty()) {
    return std::nullopt;
  }
  return text->get<std::string>();
}

// The id is the one of the JSON-RPC call, chosen by the caller of this function; messageId is a
// fresh UUID each time.
Json A2ARequest(const std::string& id, const std::string& task) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "message/send"},
          {"params",
           {{"message",
             {{"role", "user"},
              {"parts", Json::array({{{"type", "text"}, {"text", task}}})},
              {"messageId", crypto::NewUUIDv4()}}}}}};
}

// The header names the workspace that sends the task. Everything is copied into the request, so it
// may outlive the arguments.
httpx::ClientRequest TaskRequest(std::string_view caller, const std::string& url,
                                 const std::string& request_id, const std::string& task) {
  return {
      .method = "POST",
      .url = url + "/a2a",
      .headers = {{"Content-Type", "application/json"}, {"X-Workspace-ID", std::string(caller)}},
      .body = jsonx::Dump(A2ARequest(request_id, task))};
}

// Keeps apart the three stages a post can fail in: building the request, reaching the agent, and
// reading a body whose headers had arrived. DelegateTask does not send kTooLarge here, as it
// treats that as an answer.
tl::unexpected<Error> PostFailure(const Error& err) {
  switch (httpx::KindOf(err)) {
    case httpx::ClientErrorKind::kBuild:
      return ToolError("failed to create request: " + err.message());
    case httpx::ClientErrorKind::kAfterHeaders:
      return ToolError("failed to read response: " + err.message());
    default:
      return ToolError("A2A call failed: " + err.message());
  }
}

// Appends the peers of one read; a failed read adds nothing and an
// unreadable row ends its read.
template <typename... Args>
void AppendPeers(const Context& ctx, db::Pool& pool, Json& out, const std::string& sql,
                 Args&&... args) {
  auto rows = pool.Exec(ctx, sql, std::forward<Args>(args)...);
  if (!rows.has_value()) return;
  for (const pqxx::row& row : *rows) {
    try {
      // The row is converted in full before it is added, so a value that cannot be read leaves no
      // half-filled peer. Rows added earlier stay.
      out.push_back({{"id", row[0].as<std::string>()},
                     {"name", row[1].as<std::string>()},
                     {"role", row[2].as<std::string>()},
                     {"status", row[3].as<std::string>()},
                     {"tier", row[4].as<int64_t>()}});
    } catch (const std::exception&) {
      return;
    }
  }
}

}  // namespace

// Tries the error message, then the first artifact, then the message, and takes the first text
// found. So {"result":{"artifacts":[{"parts":[{"text":"hi"}]}]}} gives "hi". An answer that is not
// JSON, or has no result object, comes back unchanged, so the agent's words are not lost.
std::string ExtractA2AText(std::string_view answer) {
  auto parsed = jsonx::Parse(answer);
  if (!parsed.has_value() || !parsed->is_object()) return std::string(answer);
  const Json& doc = *parsed;
  // An error without a text message does not end the search; the result is still tried.
  if (auto err = doc.find("error"); err != doc.end() && err->is_object()) {
    auto msg = err->find("message");
    if (msg != err->end() && msg->is_string()) return "[error] " + msg->get<std::string>();
  }
  auto result = doc.find("result");
  if (result == doc.end() || !result->is_object()) return std::string(answer);
  if (auto arts = result->find("artifacts");
      arts != result->end() && arts->is_array() && !arts->empty() && (*arts)[0].is_object()) {
    if (auto text = FirstPartText((*arts)[0])) return *text;
  }
  if (auto msg = result->find("message"); msg != result->end() && msg->is_object()) {
    if (auto text = FirstPartText(*msg)) return *text;
  }
  // No text in the known places: the whole result is returned as JSON.
  return jsonx::Dump(*result);
}

// The client, Redis, the broadcaster and the access rule are held by reference and must outlive
// this object; the pool is the access rule's own.
Tools::Tools(registry::AccessRule& access, db::Redis& redis, events::Broadcaster& broadcaster,
             httpx::AsyncClient& forwards, Options opts)
    : access_(access),
      pool_(access.pool()),
      redis_(redis),
      broadcaster_(broadcaster),
      opts_(std::move(opts)),
      forwards_(forwards),
      background_(kBackgroundWorkers) {}

Tools::~Tools() = default;

// Waits for the background jobs, which end once the post is handed to the client; an agent's
// answer to that post may still be outstanding.
void Tools::WaitIdle() { background_.WaitIdle(); }

Result<Tools::Outcome> Tools::Dispatch(const Context& ctx, std::string_view caller,
                                       std::string_view name, const Json& args) {
  // The one tool that returns a Later. The rest finish before Dispatch returns and give plain
  // text.
  if (name == "delegate_task") return DelegateTask(ctx, caller, args, kCallTimeout);
  // The lambda's return type must be written out, because its branches return both results and
  // bare errors.
  auto text = [&]() -> Result<std::string> {
    if (name == "list_peers") return ListPeers(ctx, caller);
    if (name == "get_workspace_info") return GetWorkspaceInfo(ctx, caller);
    if (name == "delegate_task_async") return DelegateTaskAsync(ctx, caller, args);
    if (name == "check_task_status") return CheckTaskStatus(ctx, caller, args);
    if (name == "send_message_to_user") return SendMessageToUser(ctx, caller, args);
    if (name == "commit_memory") return CommitMemory(ctx, caller, args);
    if (name == "recall_memory") return RecallMemory(ctx, caller, args);
    return ToolError(fmt::format("unknown tool: {}", name));
  }();
  RETURN_IF_ERROR(text);
  return Outcome(std::move(*text));
}

// Lists siblings (or the other roots), then children, then the parent. A root with another root B
// and a child C sees B, then C. A failed peer read only shortens the list, while a failed parent
// lookup is an error, since the choice of queries depends on it.
Result<std::string> Tools::ListPeers(const Context& ctx, std::string_view caller) {
  auto rows = pool_.Exec(ctx, kParentSQL, caller);
  if (!rows.has_value()) return ToolError("lookup failed: " + rows.error().message());
  if (rows->empty()) return ToolError("workspace not found");
  std::optional<std::string> parent;
  // A null parent marks a root workspace.
  if (!(*rows)[0][0].is_null()) parent = (*rows)[0][0].as<std::string>();

  Json peers = Json::array();
  if (parent.has_value()) {
    AppendPeers(ctx, pool_, peers, kSiblingsSQL, *parent, caller);
  } else {
    AppendPeers(ctx, pool_, peers, kOtherRootsSQL, caller);
  }
  AppendPeers(ctx, pool_, peers, kChildrenSQL, caller);
  if (parent.has_value()) AppendPeers(ctx, pool_, peers, kParentPeerSQL, *parent);
  if (peers.empty()) return std::string("No peers found.");
  return Indented(peers);
}

// Conversions throw on a null or unreadable column, and the catch turns that into a tool error.
// Only parent_id may be null; the key is then left out.
Result<std::string> Tools::GetWorkspaceInfo(const Context& ctx, std::string_view caller) {
  auto rows = pool_.Exec(ctx, kInfoSQL, caller);
  if (!rows.has_value()) return ToolError("lookup failed: " + rows.error().message());
  if (rows->empty()) return ToolError("workspace not found");
  const pqxx::row& row = (*rows)[0];
  try {
    Json info = {{"id", row[0].as<std::string>()},
                 {"name", row[1].as<std::string>()},
                 {"role", row[2].as<std::string>()},
                 {"tier", row[3].as<int64_t>()},
                 {"status", row[4].as<std::string>()}};
    if (!row[5].is_null()) info["parent_id"] = row[5].as<std::string>();
    return Indented(info);
  } catch (const std::exception& e) {
    return ToolError(std::string("lookup failed: ") + e.what());
  }
}

// Both kinds of delegation pass through here before any URL is looked up. The empty checks come
// first, so the access rule is not asked about a missing target.
Result<std::pair<std::string, std::string>> Tools::CheckedTarget(const Context& ctx,
                                                                 std::string_view caller,
                                                                 const Json& args) {
  std::string target = Arg(args, "workspace_id");
  std::string task = Arg(args, "task");
  if (target.empty()) return ToolError("workspace_id is required");
  if (task.empty()) return ToolError("task is required");
  if (!access_.CanCommunicate(ctx, caller, target)) {
    return ToolError(
        fmt::format("workspace {} is not authorised to communicate with {}", caller, target));
  }
  return std::make_pair(std::move(target), std::move(task));
}

Result<Tools::Later> Tools::DelegateTask(const Context& ctx, std::string_view caller,
                                         const Json& args, std::chrono::milliseconds timeout) {
  ASSIGN_OR_RETURN(auto target_task, CheckedTarget(ctx, caller, args));
  // These names refer into target_task, a local. The function returned below keeps only the
  // finished request, not these references.
  auto& [target, task] = target_task;
  ASSIGN_OR_RETURN(std::string url, ResolveURL(ctx, target));
  // Captures the client rather than this, so the function does not touch Tools when it runs; the
  // client must still be alive. The request is moved out on the first call, so call it once only.
  // The context with its timeout is made here, before the wait is started.
  return Later([&forwards = forwards_, forward = ctx.WithTimeout(timeout),
                req = TaskRequest(caller, url, crypto::NewUUIDv4(), task)](Done done) mutable {
    forwards.Do(
        forward, std::move(req), [done = std::move(done)](Status st, httpx::ClientResponse resp) {
          // An answer over the client's cap (larger than ours) is cut like
          // any other long one.
          if (!st.has_value() && httpx::KindOf(st.error()) != httpx::ClientErrorKind::kTooLarge) {
            return done(PostFailure(st.error()));
          }
          // JSON cut here will usually no longer parse, and ExtractA2AText then returns the cut
          // text as it is.
          if (resp.body.size() > kMaxAnswerBytes) resp.body.resize(kMaxAnswerBytes);
          done(ExtractA2AText(resp.body));
        });
  });
}

Result<std::string> Tools::DelegateTaskAsync(const Context& ctx, std::string_view caller,
                                             const Json& args) {
  ASSIGN_OR_RETURN(auto target_task, CheckedTarget(ctx, caller, args));
  auto [target, task] = std::move(target_task);
  std::string task_id = crypto::NewUUIDv4();
  // Doubled braces are fmt's escape for single ones. Quoted adds the quotation marks and escapes
  // the text, so a target with a quote in it still gives valid JSON.
  std::string answer = fmt::format(R"({{"task_id":{},"status":"dispatched","target_id":{}}})",
                                   Quoted(task_id), Quoted(target));
  // Nothing of the delivery is stored or announced; the caller learns only
  // that it was dispatched. The deadline counts from the call, and the post
  // waits on the asynchronous client, so no delivery waits behind another's
  // slow agent and none outlives its deadline.
  Context bg = Context::Detached(kAsyncCallTimeout);
  // The job keeps copies of the strings, since the caller's views may be gone when it runs, and
  // uses bg in place of ctx. It also uses this, so the object must outlive its jobs.
  background_.Post(
      "delegate_task_async", [this, bg, caller = std::string(caller), target, task, task_id] {
        auto url = ResolveURL(bg, target);
        // The caller already has its answer, so a failure from here on can only be logged.
        if (!url.has_value()) {
          logx::Printf("MCPHandler.delegate_task_async: resolve URL for {}: {}", target,
                       url.error().message());
          return;
        }
        // The answer is read and dropped; one past the client's cap is no failure.
        forwards_.Do(bg, TaskRequest(caller, *url, task_id, task),
                     [target](Status st, httpx::ClientResponse) {
                       if (st.has_value()) return;
                       switch (httpx::KindOf(st.error())) {
                         case httpx::ClientErrorKind::kTooLarge:
                           return;
                         case httpx::ClientErrorKind::kBuild:
                           logx::Printf("MCPHandler.delegate_task_async: create request: {}",
                                        st.error().message());
                           return;
                         default:
                           logx::Printf("MCPHandler.delegate_task_async: A2A call to {}: {}",
                                        target, st.error().message());
                       }
                     });
      });
  return answer;
}

// No access check is made: the query matches only rows logged under the caller's own id.
Result<std::string> Tools::CheckTaskStatus(const Context& ctx, std::string_view caller,
                                           const Json& args) {
  std::string target = Arg(args, "workspace_id");
  std::string task_id = Arg(args, "task_id");
  if (target.empty()) return ToolError("workspace_id is required");
  if (task_id.empty()) return ToolError("task_id is required");
  auto rows = pool_.Exec(ctx, kTaskStatusSQL, caller, target, task_id);
  if (!rows.has_value()) return ToolError("status lookup failed: " + rows.error().message());
  // An unknown task is a normal result with status "not_found", not a tool error.
  if (rows->empty()) {
    return fmt::format(
        R"({{"task_id":{},"status":"not_found","note":"task not tracked or not yet dispatched"}})",
        Quoted(task_id));
  }
  const pqxx::row& row = (*rows)[0];
  // A null status reads as empty text. The error and result keys appear only when the row has
  // them.
  Json out = {{"status", row[0].is_null() ? "" : row[0].as<std::string>()},
              {"target_id", target},
              {"task_id", task_id}};
  if (!row[1].is_null() && !row[1].as<std::string>().empty())
    out["error"] = row[1].as<std::string>();
  // The logged body goes through the same extraction as a live answer, so both kinds of delegation
  // read alike.
  if (!row[2].is_null()) out["result"] = ExtractA2AText(row[2].as<std::string>());
  return Indented(out);
}

Result<std::string> Tools::SendMessageToUser(const Context& ctx, std::string_view caller,
                                             const Json& args) {
  std::string message = Arg(args, "message");
  if (message.empty()) return ToolError("message is required");
  // Checked on every call and independent of ToolList, so a client that knows the name cannot use
  // the tool while it is disabled.
  const char* allow = std::getenv("TOLVANIX_MCP_ALLOW_SEND_MESSAGE");
  if (allow == nullptr || std::string_view(allow) != "true") {
    return ToolError(
        "send_message_to_user is not enabled on this MCP bridge (set "
        "TOLVANIX_MCP_ALLOW_SEND_MESSAGE=true)");
  }
  auto rows = pool_.Exec(ctx, kLiveNameSQL, caller);
  // A failed query and a removed workspace give the same message.
  if (!rows.has_value() || rows->empty()) return ToolError("workspace not found");
  std::string name = (*rows)[0][0].is_null() ? "" : (*rows)[0][0].as<std::string>();
  broadcaster_.BroadcastOnly(
      caller, "AGENT_MESSAGE",
      {{"message", message}, {"workspace_id", std::string(caller)}, {"name", name}});
  return std::string("Message sent.");
}

Result<std::string> Tools::CommitMemory(const Context& ctx, std::string_view caller,
                                        const Json& args) {
  std::string content = Arg(args, "content");
  if (content.empty()) return ToolError("content is required");
  std::string scope = Arg(args, "scope");
  // Without a scope a memory is private to the workspace.
  if (scope.empty()) scope = memories::kScopeLocal;
  // GLOBAL gets its own message, ahead of the general check that would refuse it as well.
  if (scope == memories::kScopeGlobal) {
    return ToolError("GLOBAL scope is not permitted via the MCP bridge — use LOCAL or TEAM");
  }
  if (scope != memories::kScopeLocal && scope != memories::kScopeTeam) {
    return ToolError("scope must be LOCAL or TEAM");
  }
  // Credentials are redacted here as on the memories route: an agent's tool
  // call is no safer a place to keep them in the clear.
  auto [redacted, changed] = memories::RedactSecrets(caller, content);
  (void)changed;
  std::string id = crypto::NewUUIDv4();
  // Stores the redacted text, never content itself.
  auto st = pool_.Exec(ctx, kInsertMemorySQL, id, caller, redacted, scope);
  // The database's message goes to the log; the client gets a fixed text.
  if (!st.has_value()) {
    logx::Printf("MCPHandler.commit_memory workspace={}: {}", caller, st.error().message());
    return ToolError("failed to save memory");
  }
  return fmt::format(R"({{"id":{},"scope":{}}})", Quoted(id), Quoted(scope));
}

Result<std::string> Tools::RecallMemory(const Context& ctx, std::string_view caller,
                                        const Json& args) {
  std::string query = Arg(args, "query");
  std::string scope = Arg(args, "scope");
  if (scope == memories::kScopeGlobal) {
    return ToolError(
        "GLOBAL scope is not permitted via the MCP bridge — use LOCAL, TEAM, or empty");
  }
  // An empty scope reads the caller's own LOCAL and TEAM rows, without those of siblings; for
  // these the scope must be TEAM.
  const std::string& sql = scope == memories::kScopeTeam    ? kRecallTeamSQL
                           : scope == memories::kScopeLocal ? kRecallLocalSQL
                                                            : kRecallOwnSQL;
  // The search is for a substring, without regard to case: "plan" becomes "%plan%" and also finds
  // "Planning".
  auto rows = pool_.Exec(ctx, sql, caller, "%" + query + "%");
  if (!rows.has_value()) return ToolError("memory search failed: " + rows.error().message());
  // The entries keep their keys in this order, not sorted.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const pqxx::row& row : *rows) {
    if (static_cast<int>(out.size()) >= kMaxRecalled) break;
    try {
      // The count of microseconds is taken as the time since the epoch, so no date text is parsed
      // and the session's time zone has no effect.
      timefmt::SysTime created{std::chrono::microseconds(row[3].as<int64_t>())};
      nlohmann::ordered_json m;
      m["id"] = row[0].as<std::string>();
      m["content"] = row[1].as<std::string>();
      m["scope"] = row[2].as<std::string>();
      m["created_at"] = timefmt::RFC3339Nano(created);
      out.push_back(std::move(m));
    } catch (const std::exception&) {
      continue;  // an unreadable row is skipped
    }
  }
  if (out.empty()) return std::string("No memories found.");
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string Tools::LoopbackRule(std::string_view target, std::string url) const {
  if (opts_.in_docker && url.starts_with(kLoopbackPrefix)) return provisioner::InternalURL(target);
  return url;
}

// Tries the cached internal URL (in Docker only), the cached URL, then the database. A cache error
// counts as a miss, so the lookup goes on without Redis. The URL found in the database is not
// written back to the cache.
Result<std::string> Tools::ResolveURL(const Context& ctx, std::string_view target) {
  if (opts_.in_docker) {
    auto internal = db::GetCachedInternalURL(redis_, ctx, target);
    // Returned as it is, without LoopbackRule, being an internal address already.
    if (internal.has_value() && !internal->empty()) return *internal;
  }
  auto cached = db::GetCachedURL(redis_, ctx, target);
  if (cached.has_value() && !cached->empty()) return LoopbackRule(target, *cached);
  auto rows = pool_.Exec(ctx, "SELECT url, status FROM workspaces WHERE id = $1", target);
  if (!rows.has_value()) {
    // An id that is not a UUID names no workspace.
    if (IsInvalidArgument(rows.error()))
      return ToolError(fmt::format("workspace {} not found", target));
    return ToolError("workspace lookup failed: " + rows.error().message());
  }
  if (rows->empty()) return ToolError(fmt::format("workspace {} not found", target));
  const pqxx::row& row = (*rows)[0];
  std::string url = row[0].is_null() ? "" : row[0].as<std::string>();
  // The row exists but has no address; the status in the message tells the agent what state the
  // workspace is in.
  if (url.empty()) {
    return ToolError(fmt::format("workspace {} has no URL (status: {})", target,
                                 row[1].is_null() ? "" : row[1].as<std::string>()));
  }
  return LoopbackRule(target, std::move(url));
}

}  // namespace tolvanix::mcp
