#include "handlers/memory.h"

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/http.h"
#include "testing/routes/routes.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::handlers {
namespace {

using jsonx::Json;
using Answer = testing::JsonAnswer;

// The memory routes of the route table; calls carry the workspace's own
// token unless they say otherwise.
class MemoryRoutesTest : public testing::OwnWorkspaceRoutesTest {
 protected:

  Answer Call(const std::string& method, const std::string& path, std::string body = "",
              bool want_json = true) {
    return CallAs(client_, id_, token_, method, path, std::move(body), want_json);
  }
  Answer CallAs(httpx::Client& client, const std::string& id, const std::string& token,
                const std::string& method, const std::string& path, std::string body = "",
                bool want_json = true) {
    return testing::CallJson(
        client,
        {.method = method,
         .url = "http://" + srv_.Host() + "/workspaces/" + id + "/memory" + path,
         .headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
         .body = std::move(body)},
        want_json);
  }
  Answer Set(const Json& body) { return Call("POST", "", body.dump()); }
  // The version a successful write answered; -1 (and a failure) otherwise.
  int64_t Written(const Json& body) {
    Answer a = Set(body);
    EXPECT_EQ(a.status, 200) << body.dump() << " " << a.body.dump();
    return a.status == 200 ? a.body["version"].get<int64_t>() : -1;
  }
  // Moves an entry's expiry into the past without another write.
  void Expire(const std::string& key) {
    auto r =
        testing::TestPool().Exec(Context(),
                                 "UPDATE workspace_memory SET expires_at = now() - interval '1 s' "
                                 "WHERE workspace_id = $1 AND key = $2",
                                 id_, key);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  httpx::Client client_;
};

TEST_F(MemoryRoutesTest, EveryWriteAddsOneAndReadsShowTheEntry) {
  EXPECT_EQ(Set({{"key", "k"}, {"value", 1}}).body,
            Json({{"status", "ok"}, {"key", "k"}, {"version", 1}}));
  EXPECT_EQ(Written({{"key", "k"}, {"value", 1}}), 2);  // an unchanged value counts too
  EXPECT_EQ(Written({{"key", "k"}, {"value", {{"b", 2}, {"a", nullptr}}}}), 3);
  EXPECT_EQ(Written({{"key", "big"}, {"value", {1.5, "x", true}}}), 1);

  Answer k = Call("GET", "/k");
  ASSERT_EQ(k.status, 200);
  EXPECT_EQ(k.body["value"], Json({{"a", nullptr}, {"b", 2}}));
  EXPECT_EQ(k.body["version"], 3);
  EXPECT_FALSE(k.body.contains("expires_at"));
  EXPECT_TRUE(k.body["updated_at"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(Call("GET", "/big").body["value"], Json({1.5, "x", true}));

  Answer list = Call("GET", "");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body.size(), 2u);
  EXPECT_EQ(list.body[0]["key"], "big");  // by key
  EXPECT_EQ(list.body[1]["key"], "k");

  // Another workspace sees none of it, and cannot reach it with its token.
  std::string other = wsauth::test::NewWorkspace();
  std::string other_token = wsauth::test::Issue(other);
  EXPECT_EQ(CallAs(client_, other, other_token, "GET", "").body, Json::array());
  EXPECT_EQ(CallAs(client_, other, other_token, "GET", "/k").status, 404);
  EXPECT_EQ(CallAs(client_, id_, other_token, "GET", "/k").status, 401);
}

TEST_F(MemoryRoutesTest, ConditionalWritesAnswerBothConflictShapes) {
  struct Case {
    Json body;
    int status;
    Json answer;
  };
  const std::vector<Case> cases = {
      {{{"key", "c"}, {"value", "a"}, {"if_match_version", 0}},
       200,
       {{"status", "ok"}, {"key", "c"}, {"version", 1}}},
      {{{"key", "c"}, {"value", "a"}, {"if_match_version", 0}},
       409,
       {{"error", "if_match_version mismatch"}, {"expected_version", 0}, {"current_version", 1}}},
      {{{"key", "absent"}, {"value", "a"}, {"if_match_version", 3}},
       409,
       {{"error", "if_match_version mismatch: key does not exist"},
        {"expected_version", 3},
        {"current_version", nullptr}}},
      {{{"key", "c"}, {"value", "b"}, {"if_match_version", 1}},
       200,
       {{"status", "ok"}, {"key", "c"}, {"version", 2}}},
      {{{"key", "c"}, {"value", "c"}, {"if_match_version", 1}},
       409,
       {{"error", "if_match_version mismatch"}, {"expected_version", 1}, {"current_version", 2}}},
      // null counts as absent: an unconditional write.
      {{{"key", "c"}, {"value", "d"}, {"if_match_version", nullptr}},
       200,
       {{"status", "ok"}, {"key", "c"}, {"version", 3}}},
  };
  for (const Case& c : cases) {
    Answer a = Set(c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump();
    EXPECT_EQ(a.body, c.answer) << c.body.dump();
  }
  EXPECT_EQ(Call("GET", "/c").body["value"], "d");
  EXPECT_EQ(Call("GET", "/absent").status, 404);
}

TEST_F(MemoryRoutesTest, ExpiredEntriesAreHiddenButKeepTheirVersion) {
  // ttl 0 is expired at once, yet the next write continues its version.
  EXPECT_EQ(Written({{"key", "t0"}, {"value", 1}, {"ttl_seconds", 0}}), 1);
  EXPECT_EQ(Call("GET", "/t0").body, Json({{"error", "key not found"}}));
  EXPECT_EQ(Call("GET", "").body, Json::array());
  EXPECT_EQ(Written({{"key", "t0"}, {"value", 2}, {"ttl_seconds", -5}}), 2);
  EXPECT_EQ(Call("GET", "/t0").status, 404);

  // A conditional write on the expired version succeeds; the entry shows again
  // only when the write gives it a future expiry or none.
  EXPECT_EQ(Written({{"key", "t0"}, {"value", 3}, {"if_match_version", 2}, {"ttl_seconds", 0}}), 3);
  EXPECT_EQ(Call("GET", "/t0").status, 404);
  EXPECT_EQ(Written({{"key", "t0"}, {"value", 4}, {"if_match_version", 3}, {"ttl_seconds", 3600}}),
            4);
  Answer live = Call("GET", "/t0");
  ASSERT_EQ(live.status, 200);
  EXPECT_TRUE(live.body.contains("expires_at"));
  Expire("t0");
  EXPECT_EQ(Call("GET", "/t0").status, 404);
  // An expired entry is still there for create-only writes.
  EXPECT_EQ(Set({{"key", "t0"}, {"value", 5}, {"if_match_version", 0}}).body["current_version"], 4);
  EXPECT_EQ(Written({{"key", "t0"}, {"value", 5}, {"if_match_version", 4}}), 5);
  // Without ttl_seconds the earlier expiry goes: the entry is permanent.
  Answer permanent = Call("GET", "/t0");
  ASSERT_EQ(permanent.status, 200);
  EXPECT_FALSE(permanent.body.contains("expires_at"));
  EXPECT_EQ(permanent.body["value"], 5);

  // A time to live past the nanosecond span expires in about 292 years, or
  // is already over when negative.
  EXPECT_EQ(Written({{"key", "far"}, {"value", 1}, {"ttl_seconds", INT64_MAX}}), 1);
  Answer far = Call("GET", "/far");
  ASSERT_EQ(far.status, 200);
  int year = std::stoi(far.body["expires_at"].get<std::string>().substr(0, 4));
  EXPECT_GE(year, 2026 + 292);
  EXPECT_LE(year, 2026 + 293 + 1);
  EXPECT_EQ(Written({{"key", "past"}, {"value", 1}, {"ttl_seconds", INT64_MIN}}), 1);
  EXPECT_EQ(Call("GET", "/past").status, 404);
}

TEST_F(MemoryRoutesTest, BadBodiesAndDeletes) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not json", 400, ""},
      {"[1]", 400, "request body must be a JSON object"},
      {R"({"value": 1})", 400, "key is required"},
      {R"({"key": "", "value": 1})", 400, "key is required"},
      {R"({"key": 7, "value": 1})", 400, "field \"key\" must be a string"},
      {R"({"key": "k", "value": 1, "ttl_seconds": 1.5})", 400,
       "field \"ttl_seconds\" must be an integer"},
      {R"({"key": "k", "value": 1, "if_match_version": "1"})", 400,
       "field \"if_match_version\" must be an integer"},
      {R"({"key": "k", "value": 1, "ttl_seconds": 99999999999999999999})", 400,
       "field \"ttl_seconds\" must be an integer"},
      // The database refuses a missing value.
      {R"({"key": "k"})", 500, "failed to set memory"},
  };
  for (const Case& c : cases) {
    Answer a = Call("POST", "", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(a.Error(), c.error) << c.body;
    }
  }
  EXPECT_EQ(Call("GET", "/k").status, 404);

  // Delete answers the same whether or not the key exists, and a key written
  // again after it starts over.
  EXPECT_EQ(Call("DELETE", "/never").body, Json({{"status", "deleted"}}));
  EXPECT_EQ(Written({{"key", "d"}, {"value", 1}}), 1);
  EXPECT_EQ(Written({{"key", "d"}, {"value", 1}}), 2);
  EXPECT_EQ(Call("DELETE", "/d").body, Json({{"status", "deleted"}}));
  EXPECT_EQ(Call("GET", "/d").status, 404);
  EXPECT_EQ(Written({{"key", "d"}, {"value", 1}}), 1);

  // A key comes from the decoded path segment; one with "/" is written and
  // listed, but no route reads it by key.
  EXPECT_EQ(Written({{"key", "a b"}, {"value", 1}}), 1);
  EXPECT_EQ(Call("GET", "/a%20b").status, 200);
  EXPECT_EQ(Call("DELETE", "/a%20b").status, 200);
  EXPECT_EQ(Call("GET", "/a%20b").status, 404);
  EXPECT_EQ(Written({{"key", "a/b"}, {"value", 1}}), 1);
  EXPECT_EQ(Call("GET", "").body.size(), 2u);
  EXPECT_EQ(Call("GET", "/a/b", "", /*want_json=*/false).status, 404);
}

TEST_F(MemoryRoutesTest, ParallelWritersOfOneKey) {
  constexpr int kWriters = 16;
  auto race = [&](const Json& body) {
    std::vector<Answer> answers(kWriters);
    std::latch start(kWriters);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        httpx::Client client;
        start.arrive_and_wait();
        answers[i] = CallAs(client, id_, token_, "POST", "", body.dump());
      });
    }
    for (auto& t : writers) t.join();
    return answers;
  };

  // Unconditional writers each get their own version.
  std::set<int64_t> versions;
  for (const Answer& a : race({{"key", "u"}, {"value", 1}})) {
    ASSERT_EQ(a.status, 200) << a.body.dump();
    versions.insert(a.body["version"].get<int64_t>());
  }
  EXPECT_EQ(versions.size(), size_t{kWriters});
  EXPECT_EQ(*versions.begin(), 1);
  EXPECT_EQ(*versions.rbegin(), kWriters);

  // Create-only writers: one creates, every other one is told the version.
  int created = 0;
  for (const Answer& a : race({{"key", "once"}, {"value", 1}, {"if_match_version", 0}})) {
    if (a.status == 200) {
      ++created;
      EXPECT_EQ(a.body["version"], 1);
    } else {
      EXPECT_EQ(a.status, 409) << a.body.dump();
      EXPECT_EQ(a.body["current_version"], 1);
    }
  }
  EXPECT_EQ(created, 1);
}

}  // namespace
}  // namespace tolvanix::handlers
