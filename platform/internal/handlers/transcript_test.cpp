/*
 * Exercises the transcript route with a recording peer acting as the workspace's agent. SetURL
 * writes the agent's address into the database, Get calls the route as the workspace, and the
 * tests compare the relayed answer with the request the peer recorded.
 */
#include "handlers/transcript.h"

#include <gtest/gtest.h>

#include "testing/http.h"
#include "testing/peer/peer.h"
#include "testing/routes/routes.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::handlers {
namespace {

using jsonx::Json;

class TranscriptRouteTest : public testing::OwnWorkspaceRoutesTest {
 protected:
  // Replaces the whole agent card, the place from which the route learns where the agent is.
  void SetURL(const std::string& url) {
    auto r = testing::TestPool().Exec(
        Context(), "UPDATE workspaces SET agent_card = $2::jsonb WHERE id = $1", id_,
        Json({{"name", "agent"}, {"url", url}}).dump());
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  httpx::ClientResponse Get(const std::string& query = "") {
    return srv_.Do("GET", "/workspaces/" + id_ + "/transcript" + query,
                   wsauth::test::BearerHeader(token_));
  }
  static Json ErrorOf(const std::string& text) { return Json({{"error", text}}); }

  testing::RecordingPeer agent_;
};

TEST_F(TranscriptRouteTest, RelaysTheAgentsAnswerWithTheCallersAuthorization) {
  ASSERT_NO_FATAL_FAILURE(SetURL(agent_.URL() + "/a2a?x=1"));
  agent_.SetReply([](const httpx::Request&, httpx::Response& res) {
    res.Text(206, "partial transcript", "text/plain; charset=utf-8");
  });
  // The path and query on the card give way to /transcript, "since" and "limit" are passed on, and
  // "other" is dropped.
  httpx::ClientResponse r = Get("?since=5&limit=2&other=3");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "partial transcript");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  auto got = agent_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/transcript?limit=2&since=5");
  EXPECT_EQ(got[0].authorization, "Bearer " + token_);
}

TEST_F(TranscriptRouteTest, RefusalsAnswerWithTheirStatus) {
  struct Case {
    std::string url;  // "" leaves the card as it is (none)
    int status;
    std::string error;
  } cases[] = {
      {"", 503, "workspace not registered (no URL on file)"},
      {"http://[::1", 400, "invalid workspace URL"},
      {"http://169.254.169.254/", 400, "workspace URL not allowed"},
      {"gopher://agent/", 400, "workspace URL not allowed"},
  };
  // The case without a URL has to run first, because later ones leave a card behind. The second
  // URL cannot be parsed; the last two are well formed but refused, one for its host and one for
  // its scheme.
  for (const auto& c : cases) {
    if (!c.url.empty()) {
      ASSERT_NO_FATAL_FAILURE(SetURL(c.url));
    }
    auto a = testing::ReadJson(Get());
    EXPECT_EQ(a.status, c.status) << c.url;
    EXPECT_EQ(a.body, ErrorOf(c.error)) << c.url;
  }

  std::string closed;
  {
    // The peer is destroyed at the end of this block, which leaves a valid URL that nothing
    // listens on any more.
    testing::RecordingPeer gone;
    closed = gone.URL();
  }
  ASSERT_NO_FATAL_FAILURE(SetURL(closed));
  auto a = testing::ReadJson(Get());
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, ErrorOf("workspace unreachable"));
  EXPECT_TRUE(agent_.Requests().empty());
}

}  // namespace
}  // namespace tolvanix::handlers
