/*
 * Checks that the artifacts routes pass from the HTTP server through to the outside service, which
 * a fake replaces. The routes are first called without settings, then the server is started with
 * the fake's address, and each route is called once more. The fake records the calls it receives,
 * so the test can also check what was sent out.
 */
#include "handlers/artifacts.h"

#include <gtest/gtest.h>

#include "testing/artifacts/fake_artifacts.h"
#include "testing/http.h"
#include "testing/routes/routes.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::handlers {
namespace {

class ArtifactsRouteTest : public testing::OwnWorkspaceRoutesTest {
 protected:
  testing::JsonAnswer Call(const std::string& method, const std::string& path,
                           std::string body = "{}") {
    return testing::CallJson(client_, {.method = method,
                                       .url = "http://" + srv_.Host() + "/workspaces/" + id_ +
                                              "/artifacts" + path,
                                       .headers = wsauth::test::BearerHeader(token_),
                                       .body = std::move(body)});
  }
  httpx::Client client_;
  testing::FakeArtifacts service_;
};

TEST_F(ArtifactsRouteTest, TheFourRoutesReachTheServiceOnceConfigured) {
  for (auto [method, path] : {std::pair{"POST", ""}, std::pair{"GET", ""},
                              std::pair{"POST", "/fork"}, std::pair{"POST", "/token"}}) {
    auto off = Call(method, path);
    EXPECT_EQ(off.status, 503) << method << path;
  }
  // The 503 is given before anything is sent, so the fake has seen no call.
  EXPECT_TRUE(service_.Calls().empty());

  ASSERT_NO_FATAL_FAILURE(srv_.Start({.artifacts_base_url = service_.BaseURL(),
                                      .artifacts_api_token = "tok",
                                      .artifacts_namespace = "ns"}));
  auto created = Call("POST", "", R"({"name":"repo1"})");
  ASSERT_EQ(created.status, 201) << created.response.body;
  EXPECT_EQ(created.body["workspace_id"], id_);
  auto shown = Call("GET", "");
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body["cf_status"], "ok");
  auto fork = Call("POST", "/fork", R"({"name":"copy"})");
  EXPECT_EQ(fork.status, 201);
  auto token = Call("POST", "/token", R"({"scope":"read"})");
  EXPECT_EQ(token.status, 201);
  EXPECT_EQ(token.body["scope"], "read");
  auto calls = service_.Calls();
  // Four requests led to four calls in the same order, so index 0 belongs to the creation and
  // index 3 to the token.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].path, "/v1/api/namespaces/ns/repos");
  // The service gets the configured API token, not the workspace token that the caller sent.
  EXPECT_EQ(calls[3].authorization, "Bearer tok");
}

}  // namespace
}  // namespace tolvanix::handlers
