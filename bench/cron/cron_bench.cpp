// ComputeNextRun as its callers use it: once per fire and per API write, and
// twice per schedule in the fleet health view. Each case starts from a spread
// of instants over a year so that no single start hides a slow walk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "cron/cron.h"

namespace tolvanix::cron {
namespace {

using std::chrono::system_clock;

// 1000 instants from 2026-01-01 on, 8 h 45 min 13 s apart (about a year).
const std::vector<system_clock::time_point>& Instants() {
  static const auto* instants = [] {
    auto* v = new std::vector<system_clock::time_point>;
    system_clock::time_point t{std::chrono::seconds{1767225600}};
    for (int i = 0; i < 1000; ++i, t += std::chrono::seconds{8 * 3600 + 45 * 60 + 13}) {
      v->push_back(t);
    }
    return v;
  }();
  return *instants;
}

void Next(benchmark::State& state, const char* expr, const char* zone) {
  const auto& instants = Instants();
  size_t i = 0;
  for (auto _ : state) {
    auto next = ComputeNextRun(expr, zone, instants[i]);
    if (!next.has_value()) std::abort();
    benchmark::DoNotOptimize(next);
    i = (i + 1) % instants.size();
  }
}

BENCHMARK_CAPTURE(Next, every_15_minutes_utc, "*/15 * * * *", "");
BENCHMARK_CAPTURE(Next, daily_9am_new_york, "0 9 * * *", "America/New_York");
BENCHMARK_CAPTURE(Next, weekdays_utc, "30 8 * * MON-FRI", "UTC");
BENCHMARK_CAPTURE(Next, weekdays_berlin, "30 8 * * MON-FRI", "Europe/Berlin");
BENCHMARK_CAPTURE(Next, leap_day_utc, "0 0 29 2 *", "");
BENCHMARK_CAPTURE(Next, leap_day_tokyo, "0 0 29 2 *", "Asia/Tokyo");

// The failing search walks the whole eight years.
void NoMatch(benchmark::State& state) {
  const auto& instants = Instants();
  size_t i = 0;
  for (auto _ : state) {
    auto next = ComputeNextRun("0 0 30 2 *", "Europe/Berlin", instants[i]);
    if (next.has_value()) std::abort();
    benchmark::DoNotOptimize(next);
    i = (i + 1) % instants.size();
  }
}
BENCHMARK(NoMatch);

}  // namespace
}  // namespace tolvanix::cron

BENCHMARK_MAIN();
