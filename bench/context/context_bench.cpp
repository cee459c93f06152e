// Context as the server uses it per request: a child of the long-lived root,
// WithTimeout around a statement or call, AfterFunc registered for the length
// of a blocking call and dropped before the deadline, Detached with a time-out
// for outbound work. Long deadlines (minutes) are the realistic case; the
// "rss_growth_MiB" counter shows what stays behind after the contexts died.
// Each case runs for a bounded time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>

#include "base/context.h"

namespace tolvanix {
namespace {

using namespace std::chrono_literals;

constexpr auto kLongDeadline = 10min;
constexpr double kMinTime = 0.5;

// The server's root context: one child per request.
const Context& Root() {
  static const Context* root = new Context(Context::Background().WithCancel());
  return *root;
}

// Resident set size now, in MiB (from /proc/self/statm).
double RssMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0;
  long pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return static_cast<double>(pages_resident) * 4096.0 / (1024.0 * 1024.0);
}

// Reports, from thread 0, how much the resident set grew over the run.
class RssGrowth {
 public:
  explicit RssGrowth(benchmark::State& state) : state_(state) {
    if (state_.thread_index() == 0) start_ = RssMiB();
  }
  ~RssGrowth() {
    if (state_.thread_index() == 0) state_.counters["rss_growth_MiB"] = RssMiB() - start_;
  }

 private:
  benchmark::State& state_;
  double start_ = 0;
};

// A request context with a statement time-out, checked a few times and dropped.
void BM_RequestWithTimeout(benchmark::State& state) {
  RssGrowth rss(state);
  for (auto _ : state) {
    Context req = Root().WithCancel();
    Context stmt = req.WithTimeout(kLongDeadline);
    benchmark::DoNotOptimize(stmt.Done());
    benchmark::DoNotOptimize(stmt.Err().has_value());
  }
}
BENCHMARK(BM_RequestWithTimeout)->MinTime(kMinTime)->ThreadRange(1, 8)->UseRealTime();

// A blocking call: AfterFunc for its length, dropped before the deadline.
void BM_AfterFuncBeforeDeadline(benchmark::State& state) {
  RssGrowth rss(state);
  for (auto _ : state) {
    Context req = Root().WithCancel();
    Context call = req.WithTimeout(kLongDeadline);
    auto reg = call.AfterFunc([] {});
    benchmark::DoNotOptimize(call.Done());
  }
}
BENCHMARK(BM_AfterFuncBeforeDeadline)->MinTime(kMinTime)->ThreadRange(1, 8)->UseRealTime();

// Outbound work that must outlive the request.
void BM_DetachedTimeout(benchmark::State& state) {
  RssGrowth rss(state);
  for (auto _ : state) {
    Context forward = Context::Detached(kLongDeadline);
    benchmark::DoNotOptimize(forward.Remaining());
  }
}
BENCHMARK(BM_DetachedTimeout)->MinTime(kMinTime)->ThreadRange(1, 8)->UseRealTime();

// A request context without deadline under the long-lived root.
void BM_RequestChild(benchmark::State& state) {
  RssGrowth rss(state);
  for (auto _ : state) {
    Context req = Root().WithCancel();
    benchmark::DoNotOptimize(req.Done());
  }
}
BENCHMARK(BM_RequestChild)->MinTime(kMinTime)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
}  // namespace tolvanix

BENCHMARK_MAIN();
