// The access rule at 1, 8 and 33 generations between caller and target, and
// heartbeat ingestion from many agents over real HTTP on loopback, against
// the local PostgreSQL and Redis. Each case runs for a bounded time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/postgres.h"
#include "events/broadcaster.h"
#include "handlers/registry_handler.h"
#include "httpx/client.h"
#include "httpx/router.h"
#include "httpx/server.h"
#include "registry/access.h"
#include "registry/heartbeat.h"
#include "registry/registration.h"
#include "testing/stores.h"
#include "ws/hub.h"
#include "wsauth/check.h"
#include "wsauth/tokens.h"

namespace tolvanix {
namespace {

constexpr int kAgents = 256;
constexpr int kHeartbeatClients = 32;

std::string InsertWorkspace(const std::optional<std::string>& parent) {
  std::string id = testing::UniqueId();
  auto r = testing::TestPool().Exec(Context(),
                                    "INSERT INTO workspaces (id, name, status, parent_id) "
                                    "VALUES ($1::text::uuid, $1::text, 'online', $2)",
                                    id, parent);
  if (!r.has_value()) std::fprintf(stderr, "insert: %s\n", r.error().message().c_str());
  return id;
}

// A chain root -> ... of `generations` + 1 workspaces, built once per depth.
const std::vector<std::string>& Chain(int generations) {
  static std::mutex mu;
  static std::map<int, std::vector<std::string>> chains;
  std::lock_guard lock(mu);
  auto& chain = chains[generations];
  if (chain.empty()) {
    chain.push_back(InsertWorkspace(std::nullopt));
    for (int i = 0; i < generations; ++i) chain.push_back(InsertWorkspace(chain.back()));
  }
  return chain;
}

void BM_CanCommunicate(benchmark::State& state) {
  const auto& chain = Chain(static_cast<int>(state.range(0)));
  registry::AccessRule rule(testing::TestPool());
  for (auto _ : state) {
    // The descendant asks for its farthest ancestor: the longest walk.
    bool ok = rule.CanCommunicate(Context(), chain.back(), chain.front());
    if (!ok) {
      state.SkipWithError("refused");
      break;
    }
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_CanCommunicate)
    ->ArgName("generations")
    ->Arg(1)
    ->Arg(8)
    ->Arg(33)
    ->MinTime(1.0)
    ->Unit(benchmark::kMicrosecond);

// For comparison: one trivial statement through the pool under the same
// deadline the rule puts on its query.
void BM_PoolStatementBaseline(benchmark::State& state) {
  for (auto _ : state) {
    Context ctx =
        state.range(0) != 0 ? Context().WithTimeout(registry::kAccessLookupTimeout) : Context();
    auto r = testing::TestPool().Exec(ctx, "SELECT 1");
    if (!r.has_value()) {
      state.SkipWithError("statement failed");
      break;
    }
  }
}
BENCHMARK(BM_PoolStatementBaseline)
    ->ArgName("deadline")
    ->Arg(0)
    ->Arg(1)
    ->MinTime(1.0)
    ->Unit(benchmark::kMicrosecond);

// The registry routes served on 127.0.0.1:0, and agents holding tokens.
struct HeartbeatEnv {
  ws::Hub hub;
  events::Broadcaster broadcaster{hub, testing::TestPool(), testing::TestRedis()};
  wsauth::Tokens tokens{testing::TestPool()};
  handlers::RegistryHandler handler{broadcaster, tokens, testing::TestRedis()};
  httpx::Engine engine;
  std::unique_ptr<httpx::Server> server;
  std::string base;                                         // http://127.0.0.1:<port>
  std::vector<std::pair<std::string, std::string>> agents;  // id, token

  HeartbeatEnv() {
    // For comparison: the same exchange with a handler that does nothing.
    engine.POST("/noop", [](auto&, auto& res) { res.Json(200, {{"status", "ok"}}); });
    engine.POST("/registry/heartbeat",
                [this](auto& req, auto& res) { handler.Heartbeat(req, res); });
    server = std::make_unique<httpx::Server>(engine);
    if (auto st = server->Start("127.0.0.1:0"); !st.has_value()) {
      std::fprintf(stderr, "server: %s\n", st.error().message().c_str());
      return;
    }
    base = "http://127.0.0.1:" + std::to_string(server->port());
    for (int i = 0; i < kAgents; ++i) {
      std::string id = InsertWorkspace(std::nullopt);
      agents.emplace_back(id, wsauth::IssueToken(Context(), testing::TestPool(), id).value_or(""));
    }
  }
  ~HeartbeatEnv() {
    (void)server->Shutdown(std::chrono::seconds(5));
    hub.Close();
  }
};

// Made by the first benchmark thread that needs it; main tears it down
// before the stores go away.
std::once_flag g_env_once;
std::unique_ptr<HeartbeatEnv> g_env;

HeartbeatEnv& Env() {
  std::call_once(g_env_once, [] { g_env = std::make_unique<HeartbeatEnv>(); });
  return *g_env;
}

// Posts heartbeats of this benchmark thread's share of the agents, in turn,
// to `path`.
void PostHeartbeats(benchmark::State& state, const std::string& path) {
  HeartbeatEnv& env = Env();
  httpx::Client client;
  // Each client thread speaks for its own share of the agents in turn.
  const size_t per_thread = env.agents.size() / static_cast<size_t>(state.threads());
  const size_t first = per_thread * static_cast<size_t>(state.thread_index());
  size_t i = 0;
  for (auto _ : state) {
    const auto& [id, token] = env.agents[first + i++ % per_thread];
    std::string body = R"({"workspace_id":")" + id + R"(","error_rate":0.01,"active_tasks":1,)" +
                       R"("uptime_seconds":60,"current_task":"work"})";
    auto r = client.Do(
        Context().WithTimeout(std::chrono::seconds(10)),
        {.method = "POST",
         .url = env.base + path,
         .headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
         .body = std::move(body)});
    if (!r.has_value() || r->status != 200) {
      state.SkipWithError("heartbeat failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HeartbeatIngestion(benchmark::State& state) {
  PostHeartbeats(state, "/registry/heartbeat");
}
BENCHMARK(BM_HeartbeatIngestion)
    ->Threads(1)
    ->Threads(kHeartbeatClients)
    ->UseRealTime()
    ->MinTime(3.0)
    ->Unit(benchmark::kMicrosecond);

// The parts of one heartbeat without HTTP: the token check, then the
// heartbeat's own statements and Redis command.
void BM_HeartbeatParts(benchmark::State& state) {
  HeartbeatEnv& env = Env();
  registry::AgentRegistry reg(env.broadcaster, testing::TestPool(), testing::TestRedis());
  const bool auth = state.range(0) == 0;
  size_t i = 0;
  for (auto _ : state) {
    const auto& [id, token] = env.agents[i++ % env.agents.size()];
    Status st = auth ? wsauth::CheckWorkspaceToken(Context(), env.tokens, id, token)
                     : registry::RecordHeartbeat(Context(), reg,
                                                 {.workspace_id = id, .current_task = "work"});
    if (!st.has_value()) {
      state.SkipWithError("heartbeat part failed");
      break;
    }
  }
}
BENCHMARK(BM_HeartbeatParts)
    ->ArgName("part")  // 0: token check, 1: RecordHeartbeat
    ->Arg(0)
    ->Arg(1)
    ->MinTime(1.0)
    ->Unit(benchmark::kMicrosecond);

void BM_HttpRoundTripBaseline(benchmark::State& state) { PostHeartbeats(state, "/noop"); }
BENCHMARK(BM_HttpRoundTripBaseline)
    ->Threads(1)
    ->Threads(kHeartbeatClients)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolvanix

int main(int argc, char** argv) {
  const auto& stores = tolvanix::testing::Stores();
  if (!stores.has_value()) {
    std::fprintf(stderr, "stores: %s\n", stores.error().message().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tolvanix::g_env.reset();
  return 0;
}
