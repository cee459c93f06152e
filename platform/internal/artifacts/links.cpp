/*
 * Links a workspace to one repository at the artifacts service and answers the routes that create,
 * read and fork it or mint a token for it. The handlers turn failures into a Reply, a status with
 * a JSON body, and run in a fixed order: configuration, database, request body, service. Create
 * writes the link row only after the service has made the repository; the other handlers find the
 * repository name through that row. Remote URLs lose their credentials before they are stored or
 * answered, and failure detail goes to the log while clients get a shorter message.
 */
#include "artifacts/links.h"

#include <re2/re2.h>

#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/bind.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "db/postgres.h"
#include "envx/baseurl.h"

namespace tolvanix::artifacts {
namespace {

constexpr char kNotConfigured[] =
    "Cloudflare Artifacts not configured — set CF_ARTIFACTS_API_TOKEN and CF_ARTIFACTS_NAMESPACE";
constexpr char kNoLink[] = "no Artifacts repo linked to this workspace";
constexpr char kAlreadyLinked[] = "workspace already has a linked Artifacts repo — delete it first";
constexpr char kQueryFailed[] = "query failed";
// Wording only: the check itself uses kRepoNamePattern, so the two must change together. One
// leading character and up to 62 more make the limit of 63.
constexpr char kBadName[] = "repo name must match ^[a-zA-Z0-9][a-zA-Z0-9_-]{0,62}$";
constexpr char kUpstream[] = "upstream service error";

// Times leave the database as whole microseconds since the epoch.
#define TOLVANIX_LINK_COLUMNS                                                       \
  "id::text, workspace_id::text, cf_repo_name, cf_namespace, "                      \
  "COALESCE(remote_url, ''), COALESCE(description, ''), "                           \
  "(extract(epoch FROM created_at) * 1000000)::bigint, "                            \
  "(extract(epoch FROM updated_at) * 1000000)::bigint"

// EXISTS yields one row whether or not a link is there, so Create reads the first cell without
// testing for an empty result.
constexpr char kExistsSQL[] =
    "SELECT EXISTS(SELECT 1 FROM workspace_artifacts WHERE workspace_id = $1)";
// RETURNING uses the same column list as kGetSQL, so RowJson reads a fresh row and a stored one
// alike.
constexpr char kInsertSQL[] =
    "INSERT INTO workspace_artifacts "
    "(workspace_id, cf_repo_name, cf_namespace, remote_url, description) "
    "VALUES ($1, $2, $3, $4, $5) RETURNING " TOLVANIX_LINK_COLUMNS;
constexpr char kGetSQL[] =
    "SELECT " TOLVANIX_LINK_COLUMNS " FROM workspace_artifacts WHERE workspace_id = $1";
constexpr char kNameSQL[] = "SELECT cf_repo_name FROM workspace_artifacts WHERE workspace_id = $1";

#undef TOLVANIX_LINK_COLUMNS

Reply Answer(int status, jsonx::Json body) { return {status, std::move(body)}; }
Reply Refusal(int status, std::string_view message) {
  return {status, {{"error", std::string(message)}}};
}
// Uses the status and message meant for clients; e.text is left for the caller to log.
Reply FromCallError(const CallError& e) { return Refusal(ErrorStatus(e), ErrorMessage(e)); }

bool ValidRepoName(std::string_view name) {
  // Compiled once, on first use. PartialMatch does not anchor by itself, so the pattern must keep
  // its own ^ and $.
  static const RE2 re(kRepoNamePattern);
  return RE2::PartialMatch(name, re);
}

std::string Time(int64_t micros) {
  return timefmt::RFC3339Nano(timefmt::SysTime{std::chrono::microseconds(micros)});
}

// The link row as the routes answer it; throws for a row that cannot be read.
jsonx::Json RowJson(const pqxx::row& row) {
  // The indexes follow the shared column list: 4 and 5 are the remote URL and description, 6 and 7
  // the times in microseconds. Adding or moving a column there means renumbering here.
  jsonx::Json out = {{"id", row[0].as<std::string>()},
                     {"workspace_id", row[1].as<std::string>()},
                     {"cf_repo_name", row[2].as<std::string>()},
                     {"cf_namespace", row[3].as<std::string>()},
                     {"created_at", Time(row[6].as<int64_t>())},
                     {"updated_at", Time(row[7].as<int64_t>())}};
  // COALESCE has made NULL an empty string, so reading it does not throw; empty values are left
  // out of the answer.
  if (auto v = row[4].as<std::string>(); !v.empty()) out["remote_url"] = v;
  if (auto v = row[5].as<std::string>(); !v.empty()) out["description"] = v;
  return out;
}

// The URL with its repository record's remote URL stripped.
jsonx::Json StrippedRepo(Repo repo) {
  repo.remote_url = StripCredentials(repo.remote_url);
  return RepoJson(repo);
}

}  // namespace

Status ValidateBaseURL(std::string_view base_url) {
  auto invalid = [](std::string_view why) {
    return InvalidArgument(fmt::format("invalid CF_ARTIFACTS_BASE_URL: {}", why));
  };
  // Read by hand: the URL library takes "127.0.0.1.example.test" for an IPv4 host.
  bool plain = base_url.starts_with("http://");
  if (!plain && !base_url.starts_with("https://")) return invalid("the scheme must be https");
  std::string_view rest = base_url.substr(plain ? 7 : 8);
  // Ends at the first "/", "?" or "#", or takes all of rest when there is none; an "@" further on,
  // in the path, is therefore allowed.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // CloneURL puts its own user info before the host and appends "/git/..." to the end, so a base
  // that already had user info, a query or a fragment would give a broken URL.
  if (rest.find_first_of("?#") != std::string_view::npos ||
      authority.find('@') != std::string_view::npos) {
    return invalid("the URL must hold only a scheme, a host and a path");
  }
  if (envx::URLHost(base_url).empty()) return invalid("the URL has no host");
  // The API token travels in a header of each request, and over plain http it would cross the
  // network unencrypted.
  if (!envx::PlainHTTPAllowed(base_url)) {
    return invalid("plain http is allowed only for a loopback host");
  }
  return Ok();
}

std::string StripCredentials(std::string_view url) {
  size_t sep = url.find("://");
  size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // The last "@" ends the user info, so a password that holds an "@" itself is removed whole.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view scheme = url.starts_with("http://") ? "http://" : "https://";
  return std::string(scheme) + std::string(url.substr(start + at + 1));
}

std::string CloneURL(std::string_view base_url, std::string_view repo, std::string_view token) {
  size_t sep = base_url.find("://");
  std::string_view scheme = base_url.substr(0, sep);
  std::string_view rest = base_url.substr(sep + 3);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  return fmt::format("{}://x:{}@{}/git/{}.git", scheme, token, rest, repo);
}

// Only a 4xx from the service passes through. A 5xx, a call that got no answer, and a 200 whose
// envelope reports failure all become 502.
int ErrorStatus(const CallError& e) {
  if (e.api && e.api->status_code >= 400 && e.api->status_code < 500) return e.api->status_code;
  return 502;
}

// The bound differs from ErrorStatus on purpose of content: a 200 with success false answers 502
// but still shows the service's own message, while 5xx and text-only failures get the general one.
std::string ErrorMessage(const CallError& e) {
  if (e.api && e.api->status_code < 500) return e.api->message;
  return kUpstream;
}

// Missing settings are not an error: client_ stays unset and the handlers answer 503 before they
// would use it. The body reads settings_, since the parameter has been moved from.
Links::Links(db::Pool& pool, Settings settings, httpx::Client http)
    : pool_(pool), settings_(std::move(settings)) {
  if (settings_.api_token.empty() || settings_.namespace_name.empty()) {
    logx::Line(
        "artifacts: CF_ARTIFACTS_API_TOKEN or CF_ARTIFACTS_NAMESPACE not set — demo endpoints "
        "will return 503");
    return;
  }
  std::string_view base = settings_.base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  client_ = std::make_unique<Client>(settings_.api_token, settings_.namespace_name,
                                     std::string(base) + "/v1/api", std::move(http));
}

// Three outcomes: an error when the query fails, an empty optional when nothing is linked, else
// the name. Callers must test both layers before writing **linked.
Result<std::optional<std::string>> Links::LinkedName(const Context& ctx,
                                                     const std::string& workspace_id) const {
  ASSIGN_OR_RETURN(pqxx::result rows, pool_.Exec(ctx, kNameSQL, workspace_id));
  if (rows.empty()) return std::optional<std::string>();
  return std::optional<std::string>(rows[0][0].as<std::string>());
}

// Null JSON means no link. An unreadable row becomes an Internal error here, so the exception does
// not escape into the handler.
Result<jsonx::Json> Links::ReadLink(const Context& ctx, const std::string& workspace_id) const {
  ASSIGN_OR_RETURN(pqxx::result rows, pool_.Exec(ctx, kGetSQL, workspace_id));
  if (rows.empty()) return jsonx::Json();
  try {
    return RowJson(rows[0]);
  } catch (const std::exception& e) {
    return Internal(e.what());
  }
}

Reply Links::Create(const Context& ctx, const std::string& workspace_id,
                    std::string_view body) const {
  if (!configured()) return Refusal(503, kNotConfigured);
  // A lookup that fails is no answer: a repository made now could not be recorded.
  auto exists = pool_.Exec(ctx, kExistsSQL, workspace_id);
  if (!exists.has_value()) {
    logx::Printf("artifacts: DB query failed for workspace {}: {}", workspace_id,
                 exists.error().message());
    return Refusal(500, kQueryFailed);
  }
  // Saves making a repository that could not be linked. It does not settle a race: two creates may
  // both pass, and the insert below decides between them.
  if ((*exists)[0][0].as<bool>()) return Refusal(409, kAlreadyLinked);

  std::string name, description, import_url, import_branch;
  int64_t import_depth = 0;
  bool read_only = false;
  auto st = jsonx::Bind(body, jsonx::Optional("name", &name),
                        jsonx::Optional("description", &description),
                        jsonx::Optional("import_url", &import_url),
                        jsonx::Optional("import_branch", &import_branch),
                        jsonx::Optional("import_depth", &import_depth),
                        jsonx::Optional("read_only", &read_only));
  if (!st.has_value()) return Refusal(400, st.error().message());
  if (name.empty()) {
    // The prefix has 12 characters, so a 36-character UUID gives a name of 48; the cut at 63
    // matters only for longer ids.
    name = ("tolvanix-ws-" + workspace_id).substr(0, 63);
  } else if (!ValidRepoName(name)) {
    return Refusal(400, kBadName);
  }

  // A CallResult has no empty state, so it starts as a blank error that one of the two branches
  // replaces.
  CallResult<Repo> repo = tl::unexpected(CallError{});
  if (!import_url.empty()) {
    if (!import_url.starts_with("https://")) return Refusal(400, "import_url must use https://");
    // An import request has no description member; the text the client sent is kept in the link
    // row alone.
    repo = client_->ImportRepo(ctx, name,
                               {.url = import_url,
                                .branch = import_branch,
                                .depth = import_depth,
                                .read_only = read_only});
  } else {
    repo = client_->CreateRepo(
        ctx, {.name = name, .description = description, .read_only = read_only});
  }
  if (!repo.has_value()) {
    logx::Printf("artifacts: CreateRepo/ImportRepo failed for workspace {}: {}", workspace_id,
                 repo.error().text);
    return FromCallError(repo.error());
  }

  // Records the name the service returned, which later calls use, and not the one asked for.
  auto row = pool_.Exec(ctx, kInsertSQL, workspace_id, repo->name, settings_.namespace_name,
                        StripCredentials(repo->remote_url), description);
  if (!row.has_value()) {
    logx::Printf("artifacts: DB insert failed for workspace {}: {}", workspace_id,
                 row.error().message());
    // The unique key: a concurrent create linked its repository first.
    if (IsAlreadyExists(row.error())) return Refusal(409, kAlreadyLinked);
    return Refusal(500, "failed to persist artifact link");
  }
  try {
    return Answer(201, RowJson((*row)[0]));
  } catch (const std::exception& e) {
    logx::Printf("artifacts: DB insert failed for workspace {}: {}", workspace_id, e.what());
    return Refusal(500, "failed to persist artifact link");
  }
}

// The stored link is the main answer and the service's record an extra: if GetRepo fails, even
// with a 404, the reply is still 200, with cf_status "unavailable" and the reason in cf_error.
Reply Links::Get(const Context& ctx, const std::string& workspace_id) const {
  if (!configured()) return Refusal(503, kNotConfigured);
  auto link = ReadLink(ctx, workspace_id);
  if (!link.has_value()) {
    logx::Printf("artifacts: DB query failed for workspace {}: {}", workspace_id,
                 link.error().message());
    return Refusal(500, kQueryFailed);
  }
  if (link->is_null()) return Refusal(404, kNoLink);
  // Copied out now because *link is moved into the answer further down.
  std::string repo_name = jsonx::GetString(*link, "cf_repo_name");
  auto repo = client_->GetRepo(ctx, repo_name);
  if (!repo.has_value()) {
    logx::Printf("artifacts: GetRepo from CF failed for {}: {}", repo_name, repo.error().text);
    return Answer(200, {{"artifact", std::move(*link)},
                        {"cf_status", "unavailable"},
                        {"cf_error", ErrorMessage(repo.error())}});
  }
  return Answer(200, {{"artifact", std::move(*link)},
                      {"cf_repo", StrippedRepo(std::move(*repo))},
                      {"cf_status", "ok"}});
}

// The link is looked up before the body is read, so an unlinked workspace gets 404 even for a
// malformed body. The fork is not recorded: the workspace stays linked to the source.
Reply Links::Fork(const Context& ctx, const std::string& workspace_id,
                  std::string_view body) const {
  if (!configured()) return Refusal(503, kNotConfigured);
  auto linked = LinkedName(ctx, workspace_id);
  if (!linked.has_value()) return Refusal(500, kQueryFailed);
  if (!linked->has_value()) return Refusal(404, kNoLink);

  ForkRepoRequest req;
  auto st = jsonx::Bind(body, jsonx::Required("name", &req.name),
                        jsonx::Optional("description", &req.description),
                        jsonx::Optional("read_only", &req.read_only),
                        jsonx::Optional("default_branch_only", &req.default_branch_only));
  if (!st.has_value()) return Refusal(400, st.error().message());
  if (!ValidRepoName(req.name)) return Refusal(400, kBadName);

  auto fork = client_->ForkRepo(ctx, **linked, req);
  if (!fork.has_value()) {
    logx::Printf("artifacts: ForkRepo failed for workspace {}: {}", workspace_id,
                 fork.error().text);
    return FromCallError(fork.error());
  }
  // Must come before the next statement, which moves fork->repo away.
  std::string remote = StripCredentials(fork->repo.remote_url);
  return Answer(201, {{"fork", StrippedRepo(std::move(fork->repo))},
                      {"object_count", fork->object_count},
                      {"remote_url", remote}});
}

Reply Links::Token(const Context& ctx, const std::string& workspace_id,
                   std::string_view body) const {
  if (!configured()) return Refusal(503, kNotConfigured);
  auto linked = LinkedName(ctx, workspace_id);
  if (!linked.has_value()) return Refusal(500, kQueryFailed);
  if (!linked->has_value()) return Refusal(404, kNoLink);

  std::string scope;
  int64_t ttl = 0;
  auto st = jsonx::Bind(body, jsonx::Optional("scope", &scope), jsonx::Optional("ttl", &ttl));
  if (!st.has_value()) return Refusal(400, st.error().message());
  if (scope.empty()) scope = "write";
  if (scope != "read" && scope != "write") return Refusal(400, "scope must be \"read\" or \"write\"");
  // An absent, zero or negative ttl takes the default, and one above the maximum is lowered to it;
  // neither is refused.
  if (ttl <= 0) ttl = kDefaultTokenTTL;
  if (ttl > kMaxTokenTTL) ttl = kMaxTokenTTL;

  const std::string& repo = **linked;
  auto token = client_->CreateToken(ctx, {.repo = repo, .scope = scope, .ttl = ttl});
  if (!token.has_value()) {
    logx::Printf("artifacts: CreateToken failed for workspace {}: {}", workspace_id,
                 token.error().text);
    return FromCallError(token.error());
  }
  // Scope and expiry are those the service granted, not those asked for. The token is neither
  // stored nor logged here, so this reply, which holds it twice, is the client's one chance to
  // keep it.
  return Answer(201, {{"token_id", token->id},
                      {"token", token->token},
                      {"scope", token->scope},
                      {"expires_at", token->expires_at},
                      {"clone_url", CloneURL(settings_.base_url, repo, token->token)},
                      {"message", "Save this token — it cannot be retrieved again."}});
}

}  // namespace tolvanix::artifacts
