#include "base/ttl_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

namespace tolvanix {
namespace {

using namespace std::chrono_literals;

TEST(TTLCacheTest, EntriesLiveTheirTimeOnly) {
  // A hit is checked on a long lifetime: 30 ms may pass before the next line
  // on a busy machine.
  TTLCache<int> lasting(1h, 8);
  lasting.Put("a", 1, lasting.TicketFor("a"));
  EXPECT_EQ(lasting.Get("a"), 1);
  EXPECT_EQ(lasting.Get("b"), std::nullopt);

  TTLCache<int> cache(30ms, 8);
  cache.Put("a", 1, cache.TicketFor("a"));
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(cache.Get("a"), std::nullopt) << "an entry past its lifetime is a miss";

  TTLCache<int> off(0ms, 8);
  off.Put("a", 1, off.TicketFor("a"));
  EXPECT_EQ(off.Get("a"), std::nullopt) << "a zero lifetime keeps nothing";
}

TEST(TTLCacheTest, ForgettingRefusesAnswersReadBefore) {
  TTLCache<int> cache(1h, 8);
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"forget of the key", [&] { cache.Forget("x"); }},
      {"clear", [&] { cache.Clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache.Put("k", 1, cache.TicketFor("k"));
    auto before = cache.TicketFor("x");  // a reader starts asking the source
    c.change();                          // meanwhile something changes
    cache.Put("x", 2, before);           // the reader's old answer
    EXPECT_EQ(cache.Get("x"), std::nullopt);
    cache.Put("x", 3, cache.TicketFor("x"));
    EXPECT_EQ(cache.Get("x"), 3);
    cache.Clear();
  }
  // Forgetting keys of other stripes refuses nothing: of 200 other keys,
  // most do not share the stripe of "x".
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    std::string other = "other" + std::to_string(i);
    auto before = cache.TicketFor("x");
    cache.Forget(other);
    cache.Put("x", i, before);
    if (cache.Get("x") != i) ++refused;
  }
  EXPECT_LT(refused, 50);
}

TEST(TTLCacheTest, StaysWithinItsSize) {
  TTLCache<int> cache(1h, 3);
  auto put = [&](const std::string& key, int v) { cache.Put(key, v, cache.TicketFor(key)); };
  for (int i = 0; i < 3; ++i) put(std::to_string(i), i);
  put("1", 10);  // replacing an entry needs no room
  EXPECT_EQ(cache.Get("0"), 0);
  EXPECT_EQ(cache.Get("1"), 10);
  put("3", 3);  // full of live entries: starts over
  EXPECT_EQ(cache.Get("3"), 3);
  EXPECT_EQ(cache.Get("0"), std::nullopt);
}

}  // namespace
}  // namespace tolvanix
