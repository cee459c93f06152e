/*
 * Sends requests to the plugin and allowlist routes through the route table, using the token and
 * workspace that the base fixture provides. Without a provisioner the tests show which checks come
 * before a container is needed and what is answered when there is none. The download test starts
 * the server over its own scratch directory to serve a real plugin.
 */
#include "handlers/plugins.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/http.h"
#include "testing/plugins/files.h"
#include "testing/routes/routes.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::handlers {
namespace {

using jsonx::Json;

// The plugin routes as the route table mounts them (no Docker provisioner,
// so no workspace has a container).
class PluginRoutesTest : public testing::OwnWorkspaceRoutesTest {
 protected:
  // An empty token stands for the workspace's own one, so a test of refusal has to pass some other
  // text.
  testing::JsonAnswer Call(const std::string& method, const std::string& path,
                           std::string body = "", std::string token = "") {
    return testing::CallJson(client_, {.method = method,
                                       .url = "http://" + srv_.Host() + path,
                                       .headers = {{"Authorization", "Bearer " + (token.empty() ? token_ : token)}},
                                       .body = std::move(body)});
  }
  std::string Own(const std::string& rest) { return "/workspaces/" + id_ + "/plugins" + rest; }
  httpx::Client client_;
};

TEST_F(PluginRoutesTest, ReadRoutesAnswerWithoutAContainer) {
  EXPECT_EQ(Call("GET", "/plugins/sources").body, Json::parse(R"({"schemes":["github","local"]})"));
  // A runtime that no plugin knows only filters the list; it is not an error.
  EXPECT_EQ(Call("GET", "/plugins?runtime=none-such").status, 200);
  EXPECT_EQ(Call("GET", Own("")).body, Json::array());
  EXPECT_EQ(Call("GET", Own("/available")).status, 200);
  auto missing = Call("GET", Own("/compatibility"));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.Error(), "runtime query parameter is required");
  // With nothing installed there is nothing incompatible, so all_compatible is true.
  EXPECT_EQ(Call("GET", Own("/compatibility?runtime=crewai")).body,
            Json::parse(R"({"target_runtime":"crewai","compatible":[],"incompatible":[],
                            "all_compatible":true})"));
}

TEST_F(PluginRoutesTest, WriteRoutesRefuseBeforeTouchingAContainer) {
  auto unknown = Call("POST", Own(""), R"({"source": "ftp://x"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body["available_schemes"], Json::parse(R"(["github","local"])"));
  EXPECT_EQ(Call("POST", Own(""), "not json").status, 400);
  // The name is checked before the container: "a..b" gets 400, while the valid name "fine" gets as
  // far as the missing container and answers 503.
  auto bad_name = Call("DELETE", Own("/a..b"));
  EXPECT_EQ(bad_name.status, 400);
  EXPECT_EQ(bad_name.Error(), "invalid plugin name: must not contain path separators or '..'");
  EXPECT_EQ(Call("DELETE", Own("/fine")).status, 503);
  EXPECT_EQ(Call("GET", Own("/a..b/download")).status, 400);
}

TEST_F(PluginRoutesTest, AllowlistRoutesSitBehindAdminAuth) {
  // The workspace's id serves as the org id here. A non-empty plugin list must turn allow_all off.
  auto put = Call("PUT", "/orgs/" + id_ + "/plugins/allowlist",
                  R"({"plugins": ["a"], "enabled_by": "ops"})");
  ASSERT_EQ(put.status, 200) << put.response.body;
  EXPECT_EQ(put.body["allow_all"], false);
  EXPECT_EQ(Call("GET", "/orgs/" + id_ + "/plugins/allowlist").body["plugins"][0]["plugin_name"], "a");
  auto refused = Call("GET", "/orgs/" + id_ + "/plugins/allowlist", "", "not-a-token");
  EXPECT_EQ(refused.status, 401);
}

TEST_F(PluginRoutesTest, DownloadAnswersTheArchiveWithItsHeaders) {
  plugins::test::ScratchDir root("plugin-routes");
  plugins::test::Files(root.path / "plugins" / "tools", {{"plugin.yaml", "version: '1'\n"}});
  std::filesystem::create_directories(root.path / "configs");
  // Only configs_dir is given; the plugins directory is found beside it.
  ASSERT_NO_FATAL_FAILURE(srv_.Start({.configs_dir = (root.path / "configs").string()}));

  EXPECT_EQ(Call("GET", "/plugins").body[0]["name"], "tools");
  // Uses the client directly, as the body is gzip data and not JSON and the headers are checked
  // too.
  auto r = client_.Do(Context().WithTimeout(std::chrono::seconds(30)),
                      {.method = "GET",
                       .url = "http://" + srv_.Host() + Own("/tools/download"),
                       .headers = {{"Authorization", "Bearer " + token_}}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->Header("Content-Type"), "application/gzip");
  EXPECT_EQ(r->Header("Content-Disposition"), "attachment; filename=\"tools.tar.gz\"");
  EXPECT_EQ(r->Header("Content-Length"), std::to_string(r->body.size()));
  EXPECT_EQ(r->Header("X-Plugin-Name"), "tools");
  EXPECT_EQ(r->Header("X-Plugin-Source"), "local://tools");
  // Gzip data begins with these two bytes.
  EXPECT_EQ(r->body.substr(0, 2), "\x1f\x8b");

  // No source is given, so the plugin name is looked up as a local one and the 404 reports that
  // source.
  auto missing = Call("GET", Own("/nope/download"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["source"], "local://nope");
}

}  // namespace
}  // namespace tolvanix::handlers
