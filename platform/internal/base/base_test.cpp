#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

TEST(ContextTest, DeadlineEndsWaitsAndCallbacks) {
  Context c = Context::Background().WithTimeout(50ms);
  std::atomic<bool> fired{false};
  auto reg = c.AfterFunc([&] { fired = true; });
  EXPECT_TRUE(c.WaitFor(10s));
  EXPECT_EQ(c.Reason(), "context deadline exceeded");
  EXPECT_TRUE(IsDeadlineExceeded(c.Err().error()));
  EXPECT_TRUE(fired.load());

  // The child keeps the earlier deadline of its parent.
  Context parent = Context::Background().WithTimeout(1h);
  Context child = parent.WithTimeout(2h);
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_GT(*child.Remaining(), 59min);
  EXPECT_FALSE(child.WaitFor(1ms));

  // An already-passed deadline ends at once.
  EXPECT_TRUE(Context::Background().WithTimeout(-1s).Done());
}

TEST(ContextTest, DroppedRegistrationDoesNotRun) {
  Context c = Context::Background().WithCancel();
  std::atomic<int> runs{0};
  { auto reg = c.AfterFunc([&] { runs++; }); }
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
  };
  for (const auto& c : cases) EXPECT_EQ(logx::Quote(c.in), c.want) << c.in;
}

TEST(LogTest, CaptureCollectsLinesWithoutPrefix) {
  logx::Capture cap;
  logx::Printf("Applied {} migrations", 2);
  EXPECT_TRUE(cap.Contains("Applied 2 migrations"));
  EXPECT_EQ(cap.Lines().back(), "Applied 2 migrations");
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
