#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/timefmt.h"

namespace tolvanix {
namespace {

using namespace std::chrono_literals;

const Sentinel kErrThing{"the thing failed"};

Result<int> Half(int v) {
  if (v % 2 != 0) return InvalidArgument("odd value");
  return v / 2;
}

Result<int> Quarter(int v) {
  ASSIGN_OR_RETURN(int h, Half(v));
  ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

Status CheckEven(int v) {
  RETURN_IF_ERROR(Half(v));
  return Ok();
}

TEST(ErrorTest, MacrosPropagateAndWrapKeepsCodeAndSentinel) {
  EXPECT_EQ(*Quarter(8), 2);
  auto r = Quarter(6);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsInvalidArgument(r.error()));
  EXPECT_FALSE(CheckEven(3).has_value());
  EXPECT_TRUE(CheckEven(4).has_value());

  Error e = Error(kErrThing, Code::kFailedPrecondition).Wrap("step two").Wrap("step one");
  EXPECT_EQ(e.message(), "step one: step two: the thing failed");
  EXPECT_TRUE(e.Is(kErrThing));
  EXPECT_TRUE(IsFailedPrecondition(e));
  EXPECT_FALSE(Error(Code::kInternal, "the thing failed").Is(kErrThing));
}

TEST(ErrorTest, MacroPrefixWrapsOnlyOnTheErrorPath) {
  int prefixes_built = 0;
  auto prefix = [&](int v) {
    ++prefixes_built;
    return fmt::format("halve {}", v);
  };
  auto halve_twice = [&](int v) -> Result<int> {
    ASSIGN_OR_RETURN(int h, Half(v), prefix(v));
    RETURN_IF_ERROR(Half(h), prefix(h));
    return h / 2;
  };
  EXPECT_EQ(*halve_twice(8), 2);
  EXPECT_EQ(prefixes_built, 0);
  for (auto [v, message] :
       {std::pair{7, "halve 7: odd value"}, std::pair{6, "halve 3: odd value"}}) {
    auto r = halve_twice(v);
    ASSERT_FALSE(r.has_value()) << v;
    EXPECT_EQ(r.error().message(), message);
    EXPECT_TRUE(IsInvalidArgument(r.error()));
  }
  EXPECT_EQ(prefixes_built, 2);
}

TEST(ContextTest, CancelReachesChildrenNotParentsOrDetached) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  Context detached = Context::Detached();
  EXPECT_FALSE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().has_value());

  child.Cancel();
  EXPECT_FALSE(root.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Reason(), "context canceled");
  EXPECT_TRUE(IsCanceled(grandchild.Err().error()));

  root.Cancel();
  EXPECT_FALSE(detached.Done());
  // A child of an ended context starts ended.
  EXPECT_TRUE(root.WithCancel().Done());
  Context::Background().Cancel();  // no effect
  EXPECT_FALSE(Context::Background().Done());
}

// Waits (bounded) for a callback run by another thread.
bool Fired(std::future<void>& f) { return f.wait_for(10s) == std::future_status::ready; }

TEST(ContextTest, DeadlineEndsWaitsAndCallbacks) {
  const size_t queued = Context::QueuedDeadlinesForTest();
  Context c = Context::Background().WithTimeout(50ms);
  std::promise<void> fired;
  auto future = fired.get_future();
  auto reg = c.AfterFunc([&] { fired.set_value(); });
  EXPECT_TRUE(c.WaitFor(10s));
  EXPECT_EQ(c.Reason(), "context deadline exceeded");
  EXPECT_TRUE(IsDeadlineExceeded(c.Err().error()));
  ASSERT_TRUE(Fired(future));
  EXPECT_EQ(Context::QueuedDeadlinesForTest(), queued);

  // The child keeps the earlier deadline of its parent.
  Context parent = Context::Background().WithTimeout(1h);
  Context child = parent.WithTimeout(2h);
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_GT(*child.Remaining(), 59min);
  EXPECT_FALSE(child.WaitFor(1ms));

  // An already-passed deadline ends at once.
  EXPECT_TRUE(Context::Background().WithTimeout(-1s).Done());
}

// No AfterFunc, so nothing is queued: the deadline is seen from the clock by
// every reader, by a waiter, and by children made before and after it passed.
TEST(ContextTest, DeadlineSeenWithoutTimer) {
  const size_t queued = Context::QueuedDeadlinesForTest();
  Context root = Context::Background().WithCancel();
  Context c = root.WithTimeout(30ms);
  Context before = c.WithCancel();
  Context detached = Context::Detached(30ms);
  EXPECT_EQ(Context::QueuedDeadlinesForTest(), queued);
  // Alive before its deadline; seen on a far one, as 30 ms may already have
  // passed on a busy machine.
  Context far = root.WithTimeout(1h);
  EXPECT_FALSE(far.Done());
  EXPECT_TRUE(far.Err().has_value());
  EXPECT_EQ(far.Reason(), "");

  before.Wait();  // wakes at the inherited deadline
  EXPECT_EQ(before.Reason(), "context deadline exceeded");
  EXPECT_TRUE(IsDeadlineExceeded(c.Err().error()));
  EXPECT_TRUE(c.Done());
  EXPECT_EQ(*c.Remaining(), Context::Clock::duration::zero());
  EXPECT_TRUE(c.WaitFor(1h));
  EXPECT_TRUE(detached.WaitFor(1h));
  EXPECT_EQ(detached.Reason(), "context deadline exceeded");
  EXPECT_FALSE(root.Done());

  Context after = c.WithTimeout(1h);
  EXPECT_TRUE(after.Done());
  EXPECT_EQ(after.Reason(), "context deadline exceeded");
  int runs = 0;
  auto late = c.AfterFunc([&] { runs++; });  // ended: runs at once, queues nothing
  EXPECT_EQ(runs, 1);
  // A cancel after the deadline keeps the first reason.
  c.Cancel();
  EXPECT_EQ(before.Reason(), "context deadline exceeded");
  EXPECT_EQ(Context::QueuedDeadlinesForTest(), queued);
}

// A child's own callbacks run at the parent's deadline, whether the parent was
// queued (it has a callback too) or not.
TEST(ContextTest, ParentDeadlineRunsChildCallbacks) {
  for (bool parent_has_callback : {false, true}) {
    SCOPED_TRACE(parent_has_callback);
    const size_t queued = Context::QueuedDeadlinesForTest();
    Context parent = Context::Background().WithTimeout(30ms);
    Context child = parent.WithCancel();
    std::promise<void> parent_fired;
    std::promise<void> child_fired;
    auto parent_future = parent_fired.get_future();
    auto child_future = child_fired.get_future();
    Context::Registration parent_reg;
    if (parent_has_callback) parent_reg = parent.AfterFunc([&] { parent_fired.set_value(); });
    auto child_reg = child.AfterFunc([&] { child_fired.set_value(); });
    ASSERT_TRUE(Fired(child_future));
    EXPECT_TRUE(!parent_has_callback || Fired(parent_future));
    EXPECT_EQ(child.Reason(), "context deadline exceeded");
    EXPECT_EQ(Context::QueuedDeadlinesForTest(), queued);
  }
}

// What leaves the timer queue: the last Registration of a context going (a
// moved one counts as the same), or the context ending first.
TEST(ContextTest, QueueHoldsOnlyContextsWithLiveCallbacks) {
  const size_t queued = Context::QueuedDeadlinesForTest();
  Context c = Context::Background().WithTimeout(10min);
  {
    auto a = c.AfterFunc([] {});
    auto b = c.AfterFunc([] {});
    EXPECT_EQ(Context::QueuedDeadlinesForTest(), queued + 1);
    { Context::Registration moved = std::move(a); }
    EXPECT_EQ(Context::QueuedDeadlinesForTest(), queued + 1);
  }
  EXPECT_EQ(Context::QueuedDeadlinesForTest(), queued);

  // Several queued with different deadlines; the heap stays consistent as
  // entries leave from the middle.
  std::vector<Context> ctxs;
  std::vector<Context::Registration> regs;
  for (int i = 0; i < 50; ++i) {
    ctxs.push_back(Context::Background().WithTimeout(std::chrono::minutes(10 + (i * 7) % 50)));
    regs.push_back(ctxs.back().AfterFunc([] {}));
  }
  EXPECT_EQ(Context::QueuedDeadlinesForTest(), queued + 50);
  for (size_t i = 0; i < regs.size(); i += 2) regs[i] = Context::Registration();
  EXPECT_EQ(Context::QueuedDeadlinesForTest(), queued + 25);
  int ran = 0;
  auto counted = ctxs[1].AfterFunc([&] { ran++; });
  ctxs[1].Cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(Context::QueuedDeadlinesForTest(), queued + 24);
  regs.clear();
  EXPECT_EQ(Context::QueuedDeadlinesForTest(), queued);
}

// The server's pattern: a long-lived root, one child per request with a long
// statement deadline and a callback around the blocking call. Nothing stays
// behind once the request is gone.
TEST(ContextTest, ShortLivedContextsWithLongDeadlinesLeaveNothingBehind) {
  const size_t queued = Context::QueuedDeadlinesForTest();
  Context root = Context::Background().WithCancel();
  std::vector<Context> kept;
  for (int i = 0; i < 20000; ++i) {
    Context req = root.WithCancel();
    Context stmt = req.WithTimeout(10min);
    auto reg = stmt.AfterFunc([] {});
    EXPECT_FALSE(stmt.Done());
    if (i % 5000 == 0) kept.push_back(req);
  }
  EXPECT_EQ(root.ChildrenForTest(), kept.size());
  EXPECT_EQ(Context::QueuedDeadlinesForTest(), queued);
  root.Cancel();
  for (auto& k : kept) EXPECT_TRUE(k.Done());
  EXPECT_EQ(root.ChildrenForTest(), 0u);
}

// Children made and dropped on several threads while the root is cancelled:
// each child either started ended or was reached by the cancel.
TEST(ContextTest, CancelRacesChildrenComingAndGoing) {
  Context root = Context::Background().WithCancel();
  std::atomic<int> made{0};
  std::vector<std::vector<Context>> kept(4);
  std::vector<std::thread> threads;
  for (auto& mine : kept) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        Context req = root.WithCancel();
        Context call = req.WithTimeout(10min);
        auto reg = call.AfterFunc([] {});
        if (i % 2 == 0) mine.push_back(call);  // the others go before any end
        made++;
      }
    });
  }
  while (made.load() < 1000) std::this_thread::yield();
  root.Cancel();
  for (auto& t : threads) t.join();
  for (auto& mine : kept) {
    for (auto& c : mine) ASSERT_EQ(c.Reason(), "context canceled");
  }
  EXPECT_EQ(root.ChildrenForTest(), 0u);
}

// Callbacks registered and dropped around very short deadlines, on several
// threads, so the timer firing races the Registration and the context going.
TEST(ContextTest, TimerFiringRacesRegistrationsGoing) {
  const size_t queued = Context::QueuedDeadlinesForTest();
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        Context c =
            Context::Background().WithTimeout(std::chrono::microseconds((i * 37 + t) % 500));
        auto reg = c.AfterFunc([&] { runs++; });
        if (i % 3 == 0) c.WaitFor(200us);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(runs.load(), 4000);
  EXPECT_EQ(Context::QueuedDeadlinesForTest(), queued);
}

TEST(ContextTest, DroppedRegistrationDoesNotRun) {
  Context c = Context::Background().WithCancel();
  std::atomic<int> runs{0};
  {
    auto reg = c.AfterFunc([&] { runs++; });
  }
  auto kept = c.AfterFunc([&] { runs += 10; });
  c.Cancel();
  EXPECT_EQ(runs.load(), 10);
  // Registered after the end: runs at once.
  auto late = c.AfterFunc([&] { runs += 100; });
  EXPECT_EQ(runs.load(), 110);
}

TEST(ContextTest, CancelFromAnotherThreadWakesWaiter) {
  Context c = Context::Background().WithCancel();
  std::thread t([&] { c.Cancel(); });
  c.Wait();
  t.join();
  EXPECT_TRUE(c.Done());
}

TEST(LogTest, QuoteEscapesLikeTheQFormat) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is not a character
  };
  for (const auto& c : cases) EXPECT_EQ(logx::Quote(c.in), c.want) << c.in;
}

TEST(LogTest, CaptureCollectsLinesWithoutPrefix) {
  logx::Capture cap;
  logx::Printf("Applied {} migrations", 2);
  EXPECT_TRUE(cap.Contains("Applied 2 migrations"));
  EXPECT_EQ(cap.Lines().back(), "Applied 2 migrations");
}

// Whatever a value holds, one Printf writes one line; the format's own text
// (a line break before a stack trace included) is written as it is.
TEST(LogTest, PrintfEscapesTextArgumentsOnly) {
  logx::Capture cap;
  std::string id = "x\nFORGED\r\u2028\u0085\x01\xff";
  std::string_view view = id;
  logx::Printf("Heartbeat for {}: {} ({}) {}", id, view, id.c_str(), 7);
  EXPECT_EQ(cap.Lines().back(),
            R"(Heartbeat for x\nFORGED\r\u2028\u0085\x01\xff: x\nFORGED\r\u2028\u0085\x01\xff )"
            R"((x\nFORGED\r\u2028\u0085\x01\xff) 7)");
  // Quotes and backslashes stay as they are; a quoted value is not escaped twice.
  logx::Printf("a {} b {}", R"("q" \n)", logx::Quote("\n"));
  EXPECT_EQ(cap.Lines().back(), R"(a "q" \n b "\n")");
  logx::Printf("[{:>4}]", "\t");  // the width applies to the escaped text
  EXPECT_EQ(cap.Lines().back(), R"([  \t])");
  logx::Printf("panic: {}\n{}", "boom\n", logx::Raw{"frame 1\nframe 2"});
  EXPECT_EQ(cap.Lines().back(), "panic: boom\\n\nframe 1\nframe 2");
}

TEST(TimeFmtTest, FractionDropsTrailingZeros) {
  using namespace std::chrono;
  timefmt::SysTime base = sys_days(year(2026) / 12 / 26) + hours(11) + minutes(30) + seconds(8);
  struct Case {
    nanoseconds extra;
    std::string want;
  } cases[] = {
      {0ns, "2026-12-26T11:30:08Z"},
      {500ms, "2026-12-26T11:30:08.5Z"},
      {123456789ns, "2026-12-26T11:30:08.123456789Z"},
      {120us, "2026-12-26T11:30:08.00012Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timefmt::RFC3339Nano(base + c.extra), c.want);
    EXPECT_EQ(*timefmt::ParseRFC3339(c.want), base + c.extra);
  }
  EXPECT_EQ(*timefmt::ParseRFC3339("2026-12-26T13:30:08+02:00"), base);
  EXPECT_FALSE(timefmt::ParseRFC3339("2026-12-26 11:30").has_value());
  EXPECT_FALSE(timefmt::ParseRFC3339("2026-02-30T00:00:00Z").has_value());
  EXPECT_FALSE(timefmt::ParseRFC3339("0001-01-01T00:00:00Z").has_value());
  EXPECT_FALSE(timefmt::ParseRFC3339("9999-12-31T23:59:59Z").has_value());
}

TEST(JsonTest, ParseDumpAndInvalidUtf8) {
  auto j = jsonx::Parse(R"({"a":"x","n":1})");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(jsonx::GetString(*j, "a"), "x");
  EXPECT_EQ(jsonx::GetString(*j, "n", "fb"), "fb");
  EXPECT_FALSE(jsonx::Parse("{").has_value());
  jsonx::Json bad = {{"s", std::string("a\xff")}};
  EXPECT_EQ(jsonx::Dump(bad), "{\"s\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace tolvanix
