/*
 * Runs the traces route end to end, with a recording peer in the place of the tracing service. One
 * test starts the server twice, first without the service's settings and then with them, and
 * compares what the client receives with what the peer saw.
 */
#include "handlers/traces.h"

#include <gtest/gtest.h>

#include "testing/http.h"
#include "testing/peer/peer.h"
#include "testing/routes/routes.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::handlers {
namespace {

class TracesRouteTest : public testing::StoresTest {
 protected:
  void SetUp() override {
    testing::StoresTest::SetUp();
    if (HasFatalFailure()) return;
    id_ = wsauth::test::NewWorkspace();
    token_ = wsauth::test::Issue(id_);
  }
  httpx::ClientResponse Get() {
    return srv_.Do("GET", "/workspaces/" + id_ + "/traces", wsauth::test::BearerHeader(token_));
  }

  testing::RecordingPeer service_;
  testing::RouteTableServer srv_;
  std::string id_, token_;
};

TEST_F(TracesRouteTest, RelaysTheServiceAsJSONAndIsEmptyWithoutIt) {
  ASSERT_NO_FATAL_FAILURE(srv_.Start());
  httpx::ClientResponse off = Get();
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, "[]");
  // An empty list alone could also come from a failed call, so the peer must have seen no request.
  EXPECT_TRUE(service_.Requests().empty());

  ASSERT_NO_FATAL_FAILURE(srv_.Start({.langfuse_host = service_.URL(),
                                      .langfuse_public_key = "pk",
                                      .langfuse_secret_key = "sk"}));
  // An HTML error page shows that status and body pass through untouched while the content type
  // becomes application/json.
  service_.SetReply([](const httpx::Request&, httpx::Response& res) {
    res.Text(502, "<html>bad gateway</html>", "text/html");
  });
  httpx::ClientResponse on = Get();
  EXPECT_EQ(on.status, 502);
  EXPECT_EQ(on.body, "<html>bad gateway</html>");
  EXPECT_EQ(on.Header("Content-Type"), "application/json");
  auto got = service_.Requests();
  // Get ran twice, but the first call came before the service was configured.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].raw_query, "limit=20&orderBy=timestamp&orderDir=desc&tags=" + id_);
  EXPECT_EQ(got[0].authorization, "Basic cGs6c2s=");  // pk:sk
}

}  // namespace
}  // namespace tolvanix::handlers
