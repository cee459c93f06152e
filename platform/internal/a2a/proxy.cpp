#include "a2a/proxy.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <system_error>
#include <utility>

#include "a2a/envelope.h"
#include "a2a/token_usage.h"
#include "activity/activity.h"
#include "activity/text.h"
#include "base/freshness.h"
#include "base/log.h"
#include "base/utf8.h"
#include "db/change_feed.h"
#include "db/keys.h"
#include "envx/envx.h"
#include "models/models.h"
#include "registry/access.h"
#include "registry/workspace.h"

namespace tolvanix::a2a {

namespace {

// Everything the pipeline reads of the target's row, in one statement: the
// budget, the URL fallback, the name for the activity summary and the
// runtime for the dead-container check. Rows of any status are read.
constexpr char kTargetSQL[] =
    "SELECT budget_limit, COALESCE(monthly_spend, 0), url, status, name, "
    "COALESCE(runtime, 'langgraph') FROM workspaces WHERE id = $1";

// Offline only from a running status, as the monitors do: a workspace that
// was paused, hibernated, removed or is provisioning (perhaps by another
// server a moment ago) stays as it is; and of many messages to one dead agent
// exactly one announces it and restarts it.
constexpr char kMarkOfflineSQL[] =
    "UPDATE workspaces SET status = 'offline', updated_at = now() "
    "WHERE id = $1 AND status IN ('online', 'degraded')";

constexpr char kRuntimeExternal[] = "external";
constexpr char kRetryAfterWaking[] = "15";
constexpr char kRetryAfterBusy[] = "30";

const bool kPlatformInDocker = detectPlatformInDocker();

// A stream of messages to one agent reads its row once: the columns above
// are announced by the database when they change (migration 011), and the
// kept row is used only while that feed has caught up (db::RowCache).
constexpr std::chrono::seconds kTargetTTL{60};
constexpr size_t kTargetMax = 65536;

// Answers up to this size are read for their usage on the thread the
// forward ends on; larger ones in the background.
constexpr size_t kParseHereBytes = 64 << 10;

proxyA2AError Refusal(int status, jsonx::Json response,
                      std::map<std::string, std::string> headers = {}) {
  return proxyA2AError{status, std::move(response), std::move(headers)};
}

proxyA2AError ErrorOnly(int status, std::string_view text) {
  return Refusal(status, {{"error", text}});
}

std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

std::optional<std::string> NullIfEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

}  // namespace

struct Proxy::Target {
  std::optional<int64_t> budget_limit;
  int64_t monthly_spend = 0;
  std::string url;
  std::string status;
  std::string name;
  std::string runtime;
};

// One forward's outcome. `error` is a failure before the answer's status line
// and headers; after them `status` is set and `read_error` or `too_large`
// tell that the body did not arrive whole.
struct Proxy::Exchange {
  std::optional<Error> error;
  int status = 0;
  std::string body;
  std::optional<Error> read_error;
  bool too_large = false;
};

bool isSystemCaller(std::string_view caller_id) {
  for (std::string_view prefix : systemCallerPrefixes) {
    if (caller_id.starts_with(prefix)) return true;
  }
  return false;
}

bool detectPlatformInDocker() {
  if (auto v = envx::Get("TOLVANIX_IN_DOCKER")) {
    if (auto b = ParseBool(*v)) return *b;
  }
  std::error_code ec;
  return std::filesystem::exists("/.dockerenv", ec);
}

bool platformInDocker() { return kPlatformInDocker; }

httpx::ClientOptions ForwardClientOptions(std::string no_proxy) {
  // Enough kept transfers that many concurrent deliveries to busy agents
  // reuse their connections instead of opening new ones.
  return httpx::ClientOptions{.max_response_bytes = kMaxResponseBodyBytes,
                              .max_idle_transfers = 1024,
                              .no_proxy = std::move(no_proxy)};
}

std::string proxyA2AError::Text() const {
  std::string text = jsonx::GetString(response, "error");
  return text.empty() ? "proxy a2a error" : text;
}

Proxy::Proxy(ProxyDeps deps)
    : deps_(std::move(deps)),
      pool_(deps_.pool),
      redis_(deps_.redis),
      own_client_(deps_.client != nullptr
                      ? nullptr
                      : std::make_unique<httpx::AsyncClient>(ForwardClientOptions(""))),
      client_(deps_.client != nullptr ? *deps_.client : *own_client_),
      in_docker_(deps_.in_docker.value_or(platformInDocker())),
      targets_(std::make_unique<db::RowCache<Target>>(
          kTargetTTL, kTargetMax,
          [](db::RowCache<Target>& c, const db::Change& ch) { c.Forget(ch.id); })),
      activity_(pool_, deps_.broadcaster, kActivityWriteTimeout),
      background_(deps_.background_workers) {}

Proxy::~Proxy() = default;

void Proxy::Drain() {
  background_.WaitIdle();  // its tasks hand their rows to activity_
  activity_.Flush();       // no waiting out a back-off: what fails now is dropped
}

Result<int> Proxy::SendRestartContext(const Context& ctx, const std::string& workspace_id,
                                      const std::string& body) {
  // A system caller without an activity row; the budget check and the URL
  // lookup still apply.
  auto answer = ProxyA2ARequest(ctx, workspace_id, body, registry::kRestartContextCaller, false);
  if (!answer.has_value()) return Unavailable(answer.error().Text());
  return answer->status;
}

Proxy::Head Proxy::Start(const Context& ctx, std::string_view target_id) {
  db::ChangeFeed::Kick(pool_, FreshnessScope::Point());
  return Head{db::GetCachedURL(redis_, ctx, target_id)};
}

namespace {

// Without a deadline of the caller's, the forward's own bound.
Context::Clock::duration ForwardBound(const Context& ctx, std::string_view caller_id) {
  if (auto left = ctx.Remaining()) return *left;
  return caller_id.empty() ? Context::Clock::duration(kForwardBoundCanvas)
                           : Context::Clock::duration(kForwardBoundWithCaller);
}

}  // namespace

ProxyResult Proxy::ProxyA2ARequest(const Context& ctx, std::string_view target_id,
                                   std::string_view body, std::string_view caller_id,
                                   bool log_activity, std::optional<Head> head) {
  auto pending = Prepare(ctx, target_id, body, caller_id, std::move(head));
  if (!pending.has_value()) return tl::unexpected(pending.error());
  auto start = std::chrono::steady_clock::now();
  // A caller that hangs up does not stop a delivery under way; its deadline
  // still bounds it.
  std::promise<Exchange> outcome;
  dispatchA2A(Context::Detached(ForwardBound(ctx, caller_id)), pending->url, pending->d.body,
              [&outcome](Exchange ex) { outcome.set_value(std::move(ex)); });
  Exchange ex = outcome.get_future().get();
  pending->d.duration_ms = ElapsedMs(start);
  return Conclude(ctx, std::move(*pending), std::move(ex), log_activity);
}

void Proxy::ProxyA2ARequestAsync(const Context& ctx, std::string_view target_id,
                                 std::string_view body, std::string_view caller_id,
                                 bool log_activity, std::optional<Head> head, Runner run,
                                 Reply done, const httpx::IoLoop* on) {
  auto prepared = Prepare(ctx, target_id, body, caller_id, std::move(head));
  if (!prepared.has_value()) return done(tl::unexpected(prepared.error()));
  Forward(ctx, std::move(*prepared), caller_id, log_activity, std::move(run), std::move(done), on);
}

void Proxy::StartAsync(const Context& ctx, std::string_view target_id,
                       std::chrono::steady_clock::time_point since,
                       std::function<void(Head)> then) {
  // The later of the two waits to end hands the head on.
  struct Join {
    std::atomic<int> left{2};
    Head head;
    std::function<void(Head)> then;
    void Done() {
      if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) then(std::move(head));
    }
  };
  auto join = std::make_shared<Join>();
  join->then = std::move(then);
  auto until = ctx.Deadline().value_or(std::chrono::steady_clock::time_point::max());
  db::ChangeFeed::WhenCaughtUp(pool_, since, until, [join](bool) { join->Done(); });
  // Unlike the blocking read, the asynchronous one does not end with ctx: a
  // bound of its own keeps a stalled Redis from holding the delivery forever
  // (a URL that was not read is looked up in the database).
  Context read = ctx;
  if (auto left = ctx.Remaining(); !left.has_value() || *left > deps_.url_read_bound) {
    read = ctx.WithTimeout(deps_.url_read_bound);
  }
  db::GetCachedURLAsync(redis_, read, target_id, [join](Result<std::string> url) {
    join->head.cached_url = std::move(url);
    join->Done();
  });
}

bool Proxy::TryProxyA2ARequestAsync(const Context& ctx, std::string_view target_id,
                                    std::string_view body, std::string_view caller_id,
                                    bool log_activity, const Head& head, Runner& run, Reply& done,
                                    const httpx::IoLoop* on) {
  bool would_wait = false;
  auto prepared = Prepare(ctx, target_id, body, caller_id, head, &would_wait);
  if (would_wait) return false;
  if (!prepared.has_value()) {
    done(tl::unexpected(prepared.error()));
    return true;
  }
  Forward(ctx, std::move(*prepared), caller_id, log_activity, std::move(run), std::move(done), on);
  return true;
}

void Proxy::Forward(const Context& ctx, Pending prepared, std::string_view caller_id,
                    bool log_activity, Runner run, Reply done, const httpx::IoLoop* on) {
  auto pending = std::make_shared<Pending>(std::move(prepared));
  Context forward =
      ctx.Deadline().has_value() ? ctx : ctx.WithTimeout(ForwardBound(ctx, caller_id));
  auto start = std::chrono::steady_clock::now();
  dispatchA2A(
      forward, pending->url, pending->d.body,
      [this, ctx, pending, start, log_activity, run = std::move(run),
       done = std::move(done)](Exchange ex) mutable {
        pending->d.duration_ms = ElapsedMs(start);
        if (!ex.error.has_value()) {
          // Rows, events and usage go to the background: nothing blocks here.
          done(Conclude(ctx, std::move(*pending), std::move(ex), log_activity));
          return;
        }
        if (ctx.Done() && httpx::KindOf(*ex.error) == httpx::ClientErrorKind::kCanceled) {
          // The caller went away: the agent is not to blame, and
          // nobody reads the answer.
          if (log_activity) logA2AFailure(std::move(pending->d), ex.error->message());
          done(tl::unexpected(ErrorOnly(503, "caller went away")));
          return;
        }
        run([this, ctx, pending, ex = std::move(ex), log_activity,
             done = std::move(done)]() mutable {
          done(Conclude(ctx, std::move(*pending), std::move(ex), log_activity));
        });
      },
      on);
}

tl::expected<Proxy::Pending, proxyA2AError> Proxy::Prepare(
    const Context& ctx, std::string_view target_id, std::string_view body,
    std::string_view caller_id, std::optional<Head> head, bool* would_wait) {
  FreshnessScope fresh;  // the checks below share one wait for the caches
  auto wait = [would_wait] {
    *would_wait = true;
    return tl::unexpected(proxyA2AError{});
  };
  if (!head.has_value()) head = Start(ctx, target_id);
  if (!caller_id.empty() && caller_id != target_id && !isSystemCaller(caller_id)) {
    if (would_wait != nullptr) {
      if (!deps_.access.PeekCanCommunicate(caller_id, target_id)) return wait();
    } else if (!deps_.access.CanCommunicate(ctx, caller_id, target_id)) {
      logx::Printf("ProxyA2A: access denied {} → {}", caller_id, target_id);
      return tl::unexpected(
          ErrorOnly(403, "access denied: workspaces cannot communicate per hierarchy rules"));
    }
  }

  Result<std::optional<Target>> row;
  if (would_wait != nullptr) {
    auto kept = PeekTarget(target_id);
    if (!kept.has_value()) return wait();
    row = std::move(kept);
  } else {
    row = ReadTarget(ctx, target_id);
  }
  if (auto refused = checkWorkspaceBudget(target_id, row)) return tl::unexpected(*refused);
  // Without a URL from Redis the row decides, and reading it on may wake the
  // workspace or cache the URL: not from memory alone.
  bool url_cached = head->cached_url.has_value() && !head->cached_url->empty();
  if (would_wait != nullptr && !url_cached) return wait();
  auto url = resolveAgentURL(ctx, target_id, row, std::move(head->cached_url));
  if (!url.has_value()) return tl::unexpected(url.error());

  auto envelope = NormalizeEnvelope(body);
  if (!envelope.has_value()) return tl::unexpected(ErrorOnly(400, "invalid JSON"));

  // The row is read once; when that failed the summary names the id and the
  // dead-container check finds no runtime.
  std::optional<Target> target = row.has_value() ? *row : std::nullopt;
  Delivery d{std::string(target_id), std::string(caller_id), std::move(envelope->body),
             std::move(envelope->method),
             target.has_value() && !target->name.empty() ? target->name : std::string(target_id)};

  return Pending{std::move(d), std::move(*url), target.has_value() ? target->runtime : ""};
}

ProxyResult Proxy::Conclude(const Context& ctx, Pending p, Exchange ex, bool log_activity) {
  Delivery& d = p.d;
  const std::string target_id = d.target_id;
  if (ex.error.has_value()) {
    return tl::unexpected(
        handleA2ADispatchError(ctx, std::move(d), *ex.error, log_activity, p.runtime));
  }

  bool delivery_confirmed = ex.status >= 200 && ex.status <= 399;
  if (ex.too_large) {
    // A cut body would be relayed as if it were the agent's whole answer.
    logx::Printf("ProxyA2A: response from {} exceeds {} bytes (status={} delivery_confirmed={})",
                 target_id, kMaxResponseBodyBytes, ex.status, delivery_confirmed);
    if (log_activity) {
      logA2AFailure(std::move(d),
                    fmt::format("agent response exceeds {} bytes", kMaxResponseBodyBytes));
    }
    return tl::unexpected(Refusal(
        502, {{"error", "agent response too large"}, {"delivery_confirmed", delivery_confirmed}}));
  }
  if (ex.read_error.has_value()) {
    logx::Printf(
        "ProxyA2A: body read failed for {} (status={} delivery_confirmed={} bytes_read={}): {}",
        target_id, ex.status, delivery_confirmed, ex.body.size(), ex.read_error->message());
    if (log_activity && delivery_confirmed) {
      AfterAnswer(std::move(d), ex.status, std::move(ex.body), true, false);
    }
    return tl::unexpected(Refusal(502, {{"error", "failed to read agent response"},
                                        {"delivery_confirmed", delivery_confirmed}}));
  }

  A2AResponse answer{ex.status, std::move(ex.body)};
  AfterAnswer(std::move(d), answer.status, answer.body, log_activity, true);
  return answer;
}

std::optional<Proxy::Target> Proxy::PeekTarget(std::string_view id) const {
  auto key = registry::validateWorkspaceID(id);
  if (!key.has_value()) return std::nullopt;
  return targets_->Peek(pool_, *key);
}

Result<std::optional<Proxy::Target>> Proxy::ReadTarget(const Context& ctx,
                                                       std::string_view id) const {
  // Kept under the id's canonical form, the one the database announces; an
  // id that is no UUID finds no row anyway.
  auto key = registry::validateWorkspaceID(id);
  db::RowCache<Target>::Lookup lookup;
  if (key.has_value()) {
    lookup = targets_->Find(ctx, pool_, *key);
    if (lookup.hit.has_value()) return std::optional<Target>(std::move(*lookup.hit));
  }
  auto rows = pool_.Exec(ctx, kTargetSQL, id);
  if (!rows.has_value()) return Fail(rows.error());
  if (rows->empty()) return std::optional<Target>();
  const auto& r = (*rows)[0];
  Target t;
  if (!r[0].is_null()) t.budget_limit = r[0].as<int64_t>();
  t.monthly_spend = r[1].as<int64_t>();
  if (!r[2].is_null()) t.url = r[2].as<std::string>();
  t.status = r[3].as<std::string>();
  t.name = r[4].as<std::string>();
  t.runtime = r[5].as<std::string>();
  if (key.has_value()) targets_->Keep(lookup, *key, t);
  return std::optional<Target>(std::move(t));
}

std::optional<proxyA2AError> Proxy::checkWorkspaceBudget(
    std::string_view id, const Result<std::optional<Target>>& row) const {
  if (!row.has_value()) {
    // The budget must not stop messages when it cannot be read.
    logx::Printf("ProxyA2A: budget check failed for {}: {}", id, row.error().message());
    return std::nullopt;
  }
  if (!row->has_value()) return std::nullopt;  // the URL step reports the missing row
  const Target& t = **row;
  if (t.budget_limit.has_value() && t.monthly_spend >= *t.budget_limit) {
    logx::Printf("ProxyA2A: budget exceeded for {} (spend={} limit={})", id, t.monthly_spend,
                 *t.budget_limit);
    return ErrorOnly(402, "workspace budget limit exceeded");
  }
  return std::nullopt;
}

tl::expected<std::string, proxyA2AError> Proxy::resolveAgentURL(const Context& ctx,
                                                                std::string_view id,
                                                                Result<std::optional<Target>>& row,
                                                                Result<std::string> cached) {
  std::string url;
  if (cached.has_value() && !cached->empty()) {
    url = std::move(*cached);
  } else {
    if (!row.has_value()) row = ReadTarget(ctx, id);  // one more try
    if (!row.has_value()) {
      logx::Printf("ProxyA2A lookup error: {}", row.error().message());
      return tl::unexpected(ErrorOnly(500, "lookup failed"));
    }
    if (!row->has_value()) return tl::unexpected(ErrorOnly(404, "workspace not found"));
    const Target& t = **row;
    if (t.url.empty()) {
      if (t.status == "hibernated") {
        logx::Printf("ProxyA2A: waking hibernated workspace {}", id);
        StartRestart(id);
        return tl::unexpected(
            Refusal(503,
                    {{"error", "workspace is waking from hibernation — retry in ~15 seconds"},
                     {"waking", true},
                     {"retry_after", 15}},
                    {{"Retry-After", kRetryAfterWaking}}));
      }
      return tl::unexpected(
          Refusal(503, {{"error", "workspace has no URL"}, {"status", t.status}}));
    }
    url = t.url;
    (void)db::CacheURL(redis_, ctx, id, url);  // uncached, the next message reads the row again
  }
  // The cache keeps the URL as registered; the rewrite is made per message.
  if (url.starts_with(kLoopbackPrefix) && deps_.provisioner != nullptr && in_docker_) {
    return provisioner::InternalURL(id);
  }
  return url;
}

void Proxy::dispatchA2A(const Context& forward, const std::string& url, const std::string& body,
                        std::function<void(Exchange)> done, const httpx::IoLoop* on) const {
  httpx::ClientRequest req{.method = "POST",
                           .url = url,
                           .headers = {{"Content-Type", "application/json"}},
                           .body = body};
  client_.Do(
      forward, std::move(req),
      [done = std::move(done)](Status st, httpx::ClientResponse resp) {
        Exchange ex;
        ex.status = resp.status;
        ex.body = std::move(resp.body);
        if (!st.has_value()) {
          if (httpx::KindOf(st.error()) == httpx::ClientErrorKind::kTooLarge) {
            ex.too_large = true;
          } else if (resp.status != 0) {
            ex.read_error = st.error();  // the status line and headers had arrived
          } else {
            ex.error = st.error();
          }
        }
        done(std::move(ex));
      },
      on);
}

bool isUpstreamBusyError(const Error& err) {
  auto kind = httpx::KindOf(err);
  if (kind == httpx::ClientErrorKind::kTimeout || kind == httpx::ClientErrorKind::kReset ||
      err.code() == Code::kDeadlineExceeded) {
    return true;
  }
  const std::string& text = err.message();
  return text.find(kContextDeadlineExceeded) != std::string::npos ||
         text.find("EOF") != std::string::npos ||
         text.find("connection reset") != std::string::npos;
}

proxyA2AError Proxy::handleA2ADispatchError(const Context& ctx, Delivery d, const Error& err,
                                            bool log_activity, std::string_view runtime) {
  if (httpx::KindOf(err) == httpx::ClientErrorKind::kBuild) {
    return ErrorOnly(500, "failed to create proxy request");  // nothing was sent
  }
  logx::Printf("ProxyA2A forward error: {}", err.message());
  bool dead = maybeMarkContainerDead(ctx, d.target_id, runtime);
  if (log_activity) logA2AFailure(std::move(d), err.message());
  if (dead) {
    return Refusal(503, {{"error", "workspace agent unreachable — container restart triggered"},
                         {"restarting", true}});
  }
  if (isUpstreamBusyError(err)) {
    return Refusal(503,
                   {{"error", "workspace agent busy — retry after a short backoff"},
                    {"busy", true},
                    {"retry_after", 30}},
                   {{"Retry-After", kRetryAfterBusy}});
  }
  return ErrorOnly(502, "failed to reach workspace agent");
}

bool Proxy::maybeMarkContainerDead(const Context& ctx, std::string_view id,
                                   std::string_view runtime) {
  if (deps_.provisioner == nullptr || runtime == kRuntimeExternal) return false;
  provisioner::RunningState state = deps_.provisioner->IsRunning(ctx, id);
  if (state.error.has_value()) {
    logx::Printf("ProxyA2A: IsRunning for {} returned transient error (assuming alive): {}", id,
                 state.error->message());
    return false;
  }
  if (state.running) return false;
  logx::Printf("ProxyA2A: container for {} is dead — marking offline and triggering restart", id);
  auto marked = pool_.Exec(ctx, kMarkOfflineSQL, id);
  if (auto key = registry::validateWorkspaceID(id); key.has_value()) targets_->Forget(*key);
  if (!marked.has_value()) {
    logx::Printf("ProxyA2A: failed to mark workspace {} offline: {}", id, marked.error().message());
  }
  db::ClearWorkspaceKeys(redis_, ctx, id);
  // Only the message that moved the status announces it and restarts; the
  // others arrive while that restart is under way.
  if (marked.has_value() && marked->affected_rows() > 0) {
    if (deps_.broadcaster != nullptr) {
      (void)deps_.broadcaster->RecordAndBroadcast(ctx, models::kEventWorkspaceOffline, id,
                                                  jsonx::Json::object());
    }
    StartRestart(id);
  }
  return true;
}

activity::ActivityParams Proxy::Delivery::Row(std::string status, std::string summary) && {
  activity::ActivityParams p;
  p.workspace_id = target_id;
  p.activity_type = activity::kTypeA2AReceive;
  p.source_id = NullIfEmpty(caller_id);
  p.target_id = std::move(target_id);
  p.method = method;
  p.summary = std::move(summary);
  p.request_body = activity::RawJson{std::move(body)};
  p.duration_ms = duration_ms;
  p.status = std::move(status);
  return p;
}

void Proxy::AfterAnswer(Delivery d, int status, std::string answer, bool log_activity,
                        bool book_usage) {
  std::string id = d.target_id;
  // The row, and for the canvas the answer itself.
  std::optional<activity::ActivityParams> row;
  bool push_response = false;
  if (log_activity) {
    push_response = d.caller_id.empty() && status < 400 && deps_.broadcaster != nullptr;
    std::string summary = d.method + " → " + d.name;
    row = std::move(d).Row(status < 400 ? activity::kStatusOK : activity::kStatusError,
                           std::move(summary));
  }
  if (!row.has_value() && !book_usage) return;
  // A small answer that no event carries is read here, and only booking its
  // usage (a database write) goes to the background, which saves a
  // hand-over; otherwise one task makes one copy and one parse for all three.
  if (!push_response && answer.size() <= kParseHereBytes) {
    RecordAnswer(std::move(id), std::move(answer), std::move(row), false, book_usage, false);
    return;
  }
  background_.Post("a2a-after-answer", [this, id = std::move(id), answer = std::move(answer),
                                        row = std::move(row), push_response, book_usage]() mutable {
    RecordAnswer(std::move(id), std::move(answer), std::move(row), push_response, book_usage, true);
  });
}

void Proxy::RecordAnswer(std::string id, std::string answer,
                         std::optional<activity::ActivityParams> row, bool push_response,
                         bool book_usage, bool in_background) {
  std::optional<Result<jsonx::Json>> parsed;
  if (push_response || book_usage) parsed = jsonx::Parse(utf8::Valid(answer));
  // Read before the answer moves into the event.
  TokenCounts counts = book_usage && parsed->has_value() ? UsageOf(**parsed) : TokenCounts{};
  if (push_response) {
    if (parsed->has_value()) {
      jsonx::Json event = {{"method", *row->method}, {"duration_ms", *row->duration_ms}};
      event["response_body"] = std::move(**parsed);
      deps_.broadcaster->BroadcastOnly(id, models::kEventA2AResponse, event);
    } else {
      logx::Printf("BroadcastOnly: marshal error: {}", parsed->error().message());
    }
  }
  if (counts.input > 0 || counts.output > 0) {
    if (in_background) {
      upsertTokenUsage(Context::Detached(), pool_, id, counts.input, counts.output);
    } else {
      background_.Post("a2a-token-usage", [this, id = std::move(id), counts] {
        upsertTokenUsage(Context::Detached(), pool_, id, counts.input, counts.output);
      });
    }
  }
  if (row.has_value()) {
    row->response_body = activity::RawJson{std::move(answer)};
    activity_.Log(std::move(*row));
  }
}

void Proxy::logA2AFailure(Delivery d, std::string error) {
  std::string summary = "A2A request to " + d.name + " failed: " + error;
  activity::ActivityParams p = std::move(d).Row(activity::kStatusError, std::move(summary));
  p.error_detail = std::move(error);
  activity_.Log(std::move(p));
}

void Proxy::StartRestart(std::string_view id) {
  // The proxy restarts only a workspace it has just marked offline, or wakes
  // a hibernated one; the wake mode handles both.
  if (deps_.restarter != nullptr) {
    deps_.restarter->RestartByID(std::string(id), registry::RestartTrigger::kWake);
  }
}

}  // namespace tolvanix::a2a
