// The A2A proxy: the one delivery path for agent-to-agent JSON-RPC messages.
// It refuses callers that the access rule keeps apart and targets whose
// budget is spent, finds the target agent's URL (waking a hibernated
// workspace), normalises the envelope, forwards it with a time bound, relays
// the agent's status and body, turns every failure into an answer the caller
// can act on, notices a dead container, and in the background records the
// exchange as an activity row, pushes events and books token usage.
//
// The HTTP route (handlers/a2a) and the server's own senders (delegation,
// chat channels, GitHub deliveries, cron schedules, the restart-context
// message) all go through Proxy::ProxyA2ARequest.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "activity/activity.h"
#include "activity/writer.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/postgres.h"
#include "db/redis.h"
#include "db/row_cache.h"
#include "events/broadcaster.h"
#include "httpx/client.h"
#include "provisioner/provisioner.h"
#include "registry/workspaces.h"
#include "supervised/supervised.h"

namespace tolvanix::a2a {

inline constexpr size_t kMaxRequestBodyBytes = 1 << 20;    // read over HTTP
inline constexpr size_t kMaxResponseBodyBytes = 10 << 20;  // read from the agent
// The forward's bound when the caller's context has no deadline.
inline constexpr std::chrono::minutes kForwardBoundWithCaller{30};
inline constexpr std::chrono::minutes kForwardBoundCanvas{5};
// The activity-row write, on a context detached from the request.
inline constexpr std::chrono::seconds kActivityWriteTimeout{30};
// Host-loopback agent URLs that become the container-network address when
// the server itself runs in a container.
inline constexpr std::string_view kLoopbackPrefix = "http://127.0.0.1:";

// Caller ids that name a sender inside the server; they skip the access
// rule, and a client that sends one in X-Workspace-ID is refused.
inline constexpr std::array<std::string_view, 4> systemCallerPrefixes = {
    "webhook:", "system:", "test:", "channel:"};
bool isSystemCaller(std::string_view caller_id);

// Whether the server runs in a container: TOLVANIX_IN_DOCKER when it is set
// and a boolean ("1", "t", "T", "TRUE", "true", "True", "0", "f", "F",
// "FALSE", "false", "False"), else whether "/.dockerenv" exists.
bool detectPlatformInDocker();
// detectPlatformInDocker() as computed once when the program starts.
bool platformInDocker();

// Whether a forward failure means the agent was busy: the deadline, or the
// connection reset or closed before the answer (a refused connection is not).
bool isUpstreamBusyError(const Error& err);

// The options of the client shared by all forwards: many kept connections,
// and no overall time-out (each forward is bounded by its own deadline).
// no_proxy is the NO_PROXY setting.
httpx::ClientOptions ForwardClientOptions(std::string no_proxy);

// A refused or failed delivery: the status, the JSON body (always with
// "error") and extra headers (only "Retry-After" is ever set).
struct proxyA2AError {
  int status = 0;
  jsonx::Json response = jsonx::Json::object();
  std::map<std::string, std::string> headers;

  // The "error" member when it is a non-empty text, else "proxy a2a error".
  std::string Text() const;
};

// The agent's answer as it is relayed: its status and (at most 10 MiB of) body.
struct A2AResponse {
  int status = 0;
  std::string body;
};

using ProxyResult = tl::expected<A2AResponse, proxyA2AError>;

// What the proxy works over. Every pointer must outlive the Proxy.
struct ProxyDeps {
  // Events ("A2A_RESPONSE", "ACTIVITY_LOGGED", "WORKSPACE_OFFLINE"); null: none.
  events::Broadcaster* broadcaster = nullptr;
  // The Docker provisioner's container check; null without one (control-plane
  // mode, or Docker unavailable): no dead-container check and no rewrite of
  // loopback URLs.
  provisioner::ContainerChecker* provisioner = nullptr;
  // The automatic restart, asked to wake a workspace (it runs in the
  // background); null: none.
  registry::Restarter* restarter = nullptr;
  db::Pool& pool;
  db::Redis& redis;
  // The access rule between caller and target, over pool.
  registry::AccessRule& access;
  // The forwards' client; null: one of the proxy's own (ForwardClientOptions("")).
  httpx::AsyncClient* client = nullptr;
  std::optional<bool> in_docker = std::nullopt;  // null: platformInDocker()
  size_t background_workers = 4;                 // threads that write rows and book usage
  // The longest the asynchronous start waits for Redis to give the URL; an
  // unread URL is looked up in the database.
  std::chrono::milliseconds url_read_bound{5000};
};

class Proxy : public registry::RestartContextSender {
 public:
  explicit Proxy(ProxyDeps deps);
  // Waits for the background work it started (rows, usage).
  ~Proxy() override;
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Delivers body to the target's agent as
  // caller_id ("" for the canvas and the scheduler; a workspace id; or a
  // system caller id). The caller id is used as given: no token check here.
  // The forward keeps ctx's deadline but not its cancellation; without a
  // deadline it is bounded by 30 minutes with a caller id, 5 without.
  // log_activity off (the restart-context message) writes no activity row
  // and pushes no "A2A_RESPONSE"; token usage is booked either way.
  //
  // A delivery's checks use answers kept in memory only once they are known
  // to be exact (db::RowCache), which takes a round trip to the database; the
  // target's URL kept in Redis is read while that round trip is on its way.
  // Start begins both; ProxyA2ARequest begins them itself when given no
  // head. The HTTP route starts them before it checks the caller's token,
  // within one FreshnessScope.
  struct Head {
    Result<std::string> cached_url;  // db::GetCachedURL of the target
  };
  Head Start(const Context& ctx, std::string_view target_id);
  ProxyResult ProxyA2ARequest(const Context& ctx, std::string_view target_id, std::string_view body,
                              std::string_view caller_id, bool log_activity,
                              std::optional<Head> head = std::nullopt);

  // The same delivery without a thread waiting for the agent: the checks run
  // here, the forward is left to the asynchronous client, and done runs once
  // with the outcome (before this returns for a refusal). Unlike the blocking
  // form, the forward ends when ctx is cancelled: the caller that would read
  // the answer has gone. Work that a failed forward leads to (the dead
  // container check, marking offline, the restart) is handed to run, which
  // must run it on a thread that may block; done then runs there. With
  // `on` (the I/O thread of the request that waits for the answer), the
  // forward runs on that thread (httpx::AsyncClient::Do).
  using Reply = std::function<void(ProxyResult)>;
  using Runner = std::function<void(std::function<void()>)>;
  void ProxyA2ARequestAsync(const Context& ctx, std::string_view target_id, std::string_view body,
                            std::string_view caller_id, bool log_activity, std::optional<Head> head,
                            Runner run, Reply done, const httpx::IoLoop* on = nullptr);

  // Start without a thread waiting: the round trip that makes the caches
  // exact as of `since` and the URL read in Redis both go out, and then runs
  // once with the head when both are over, on the thread that ends the later
  // one (or before this returns). then must not block.
  void StartAsync(const Context& ctx, std::string_view target_id,
                  std::chrono::steady_clock::time_point since, std::function<void(Head)> then);
  // ProxyA2ARequestAsync when every check can be answered from memory
  // without waiting (made within a FreshnessScope of the moment StartAsync
  // waited for, after it): true when it took the delivery, and done runs as
  // there; false, having used nothing, when a check would have to wait, so
  // that the caller hands ProxyA2ARequestAsync to a thread that may block.
  bool TryProxyA2ARequestAsync(const Context& ctx, std::string_view target_id,
                               std::string_view body, std::string_view caller_id, bool log_activity,
                               const Head& head, Runner& run, Reply& done,
                               const httpx::IoLoop* on = nullptr);

  // The restart-context message as "system:restart-context", without an
  // activity row; a refusal's text is the error (kUnavailable).
  Result<int> SendRestartContext(const Context& ctx, const std::string& workspace_id,
                                 const std::string& body) override;

  db::Pool& pool() const { return pool_; }
  // The forwards' client, shared with the other senders whose wait on an
  // agent must hold no thread.
  httpx::AsyncClient& client() const { return client_; }

  // For the shutdown sequence, once no request runs any more: blocks until
  // the activity rows, events and token usage handed to the background so
  // far are written; a row the database refuses now is dropped, not retried.
  void Drain();

  // Tests: Drain.
  void WaitIdleForTest() { Drain(); }

 private:
  struct Target;
  struct Exchange;
  // What the activity row of one delivery is made of.
  struct Delivery {
    std::string target_id;
    std::string caller_id;
    std::string body;  // the normalised envelope
    std::string method;
    std::string name;  // the target's name, or its id
    int64_t duration_ms = 0;
    // The "a2a_receive" row of the delivery; consumes it.
    activity::ActivityParams Row(std::string status, std::string summary) &&;
  };

  // A delivery that passed its checks, ready to be forwarded.
  struct Pending {
    Delivery d;
    std::string url;
    std::string runtime;  // for the dead-container check; "" when the row was not read
  };
  // With would_wait set the checks use only what memory holds and never
  // wait: a check that would sets *would_wait and the result means nothing.
  tl::expected<Pending, proxyA2AError> Prepare(const Context& ctx, std::string_view target_id,
                                               std::string_view body, std::string_view caller_id,
                                               std::optional<Head> head,
                                               bool* would_wait = nullptr);
  // The forward of a delivery that passed its checks.
  void Forward(const Context& ctx, Pending pending, std::string_view caller_id, bool log_activity,
               Runner run, Reply done, const httpx::IoLoop* on);
  // The answer made of a finished forward; blocks only for a forward error.
  ProxyResult Conclude(const Context& ctx, Pending p, Exchange ex, bool log_activity);

  // The target's row, kept while it is exact (db::RowCache).
  Result<std::optional<Target>> ReadTarget(const Context& ctx, std::string_view id) const;
  // The kept row only, without waiting; nothing when it would have to be read.
  std::optional<Target> PeekTarget(std::string_view id) const;
  std::optional<proxyA2AError> checkWorkspaceBudget(std::string_view id,
                                                    const Result<std::optional<Target>>& row) const;
  tl::expected<std::string, proxyA2AError> resolveAgentURL(const Context& ctx, std::string_view id,
                                                           Result<std::optional<Target>>& row,
                                                           Result<std::string> cached_url);
  // Forwards body; done runs once on the client's thread (or on `on`).
  void dispatchA2A(const Context& forward, const std::string& url, const std::string& body,
                   std::function<void(Exchange)> done, const httpx::IoLoop* on = nullptr) const;
  proxyA2AError handleA2ADispatchError(const Context& ctx, Delivery d, const Error& err,
                                       bool log_activity, std::string_view runtime);
  bool maybeMarkContainerDead(const Context& ctx, std::string_view id, std::string_view runtime);
  // The row of an answered delivery with "A2A_RESPONSE" for the canvas, and
  // the usage the answer reports; nothing here blocks.
  void AfterAnswer(Delivery d, int status, std::string answer, bool log_activity, bool book_usage);
  // What AfterAnswer does with the answer: the event, the usage and the
  // row; in_background tells whether it may book the usage itself.
  void RecordAnswer(std::string id, std::string answer, std::optional<activity::ActivityParams> row,
                    bool push_response, bool book_usage, bool in_background);
  // In the background: the row of a failed delivery.
  void logA2AFailure(Delivery d, std::string error);
  // Wakes the workspace through the automatic restart.
  void StartRestart(std::string_view id);

  ProxyDeps deps_;
  db::Pool& pool_;
  db::Redis& redis_;
  std::unique_ptr<httpx::AsyncClient> own_client_;  // set when deps name no client
  httpx::AsyncClient& client_;
  const bool in_docker_;
  std::unique_ptr<db::RowCache<Target>> targets_;  // rows by canonical id
  activity::Writer activity_;         // the rows, in batches; drained after background_
  supervised::WorkQueue background_;  // destroyed first: drains the events and usage still queued
};

}  // namespace tolvanix::a2a
