/*
 * Tests the viewport routes over HTTP, once through the full route table with a working database
 * and once through a bare server whose handler has an unreachable one. ViewportServer hides the
 * difference, so both tests use the same Call. Bodies are compared as exact text, which also pins
 * how numbers are written.
 */
#include "handlers/viewport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "db/db.h"
#include "envx/envx.h"
#include "testing/routes/routes.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::handlers {
namespace {

using Json = jsonx::Json;

struct Answer {
  int status;
  std::string body;
};

// The viewport routes, called as the local canvas calls them.
template <typename Server>
class ViewportServer {
 public:
  ViewportServer() { srv_.Start(); }
  // The two routes alone, over the given handler.
  explicit ViewportServer(const ViewportHandler& h) {
    // The lambdas hold h by reference, so the handler must outlive this server. Both routes are
    // added before Start.
    srv_.engine.GET("/canvas/viewport", [&h](auto& req, auto& res) { h.Get(req, res); });
    srv_.engine.PUT("/canvas/viewport", [&h](auto& req, auto& res) { h.Save(req, res); });
    srv_.Start();
  }
  Answer Call(const std::string& method, std::string body = "") {
    httpx::Client client;
    // The timeout turns a hung server into a failed test. The Origin header identifies the local
    // canvas, which lets PUT through without a bearer token.
    auto r = client.Do(Context().WithTimeout(std::chrono::seconds(30)),
                       {.method = method,
                        .url = "http://" + srv_.Host() + "/canvas/viewport",
                        .headers = {{"Content-Type", "application/json"},
                                    {"Origin", std::string(envx::kLocalCanvasOrigins[0])}},
                        .body = std::move(body)});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    // Status 0 matches no expected status, so a failed call also fails the caller's check.
    return r.has_value() ? Answer{r->status, r->body} : Answer{0, ""};
  }

 private:
  Server srv_;
};

TEST(ViewportTest, SaveThenReadBack) {
  ASSERT_NO_FATAL_FAILURE(testing::RequireStores());
  // The saved row may remain from an earlier run, and the first GET below expects the defaults.
  ASSERT_TRUE(testing::TestPool().Exec(Context(), "DELETE FROM canvas_viewport").has_value());
  ViewportServer<testing::RouteTableServer> srv;

  // One row for the whole canvas, so the steps build on each other.
  const struct {
    std::string method, body;
    int status;
    std::string want;
  } steps[] = {
      {"GET", "", 200, R"({"x":0,"y":0,"zoom":1})"},
      {"PUT", R"({"x":10.5,"y":-3,"zoom":1.25,"extra":"ignored"})", 200, R"({"status":"saved"})"},
      {"GET", "", 200, R"({"x":10.5,"y":-3,"zoom":1.25})"},
      {"PUT", R"({"zoom":"big"})", 400, ""},
      {"PUT", "not json", 400, ""},
      {"GET", "", 200, R"({"x":10.5,"y":-3,"zoom":1.25})"},  // refused saves changed nothing
      {"PUT", "{}", 200, R"({"status":"saved"})"},
      {"GET", "", 200, R"({"x":0,"y":0,"zoom":0})"},
  };
  // Order matters, as each GET shows the effect of the PUTs before it. The last two steps save {}
  // and read zoom back as 0, which tells a saved row of zeros from no row at all, where zoom is 1.
  for (const auto& s : steps) {
    Answer a = srv.Call(s.method, s.body);
    EXPECT_EQ(a.status, s.status) << s.method << " " << s.body << ": " << a.body;
    auto got = jsonx::Parse(a.body);
    ASSERT_TRUE(got.has_value()) << a.body;
    // An empty want stands for a refusal whose wording is left open; there just has to be some
    // error text.
    if (s.want.empty()) {
      EXPECT_FALSE(jsonx::GetString(*got, "error").empty()) << a.body;
    } else {
      EXPECT_EQ(a.body, s.want) << s.method << " " << s.body;
    }
  }
}

TEST(ViewportTest, DatabaseFailureReadsDefaultsAndRefusesSave) {
  ASSERT_NO_FATAL_FAILURE(testing::RequireStores());
  auto broken = wsauth::test::UnreachablePool();
  // Declared before the server, and so destroyed after it, because the routes refer to it.
  ViewportHandler h(*broken);
  ViewportServer<wsauth::test::LiveServer> srv(h);
  logx::Capture log;
  // A failed read still answers 200 with the defaults, while the failed save below is reported and
  // logged.
  Answer got = srv.Call("GET");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"x":0,"y":0,"zoom":1})");
  Answer saved = srv.Call("PUT", R"({"x":1})");
  EXPECT_EQ(saved.status, 500);
  EXPECT_EQ(saved.body, R"({"error":"failed to save viewport"})");
  EXPECT_TRUE(log.Contains("Save viewport error: "));
}

}  // namespace
}  // namespace tolvanix::handlers
