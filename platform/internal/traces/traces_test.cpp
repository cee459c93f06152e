#include "traces/traces.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "testing/peer/peer.h"

namespace tolvanix::traces {
namespace {

constexpr const char* kSecret = "sk-lf-secret";

class TracesTest : public ::testing::Test {
 protected:
  Service ServiceAt(std::string host, std::string secret = kSecret) {
    return Service({.host = std::move(host), .public_key = "pk-lf-public",
                    .secret_key = std::move(secret)},
                   httpx::Client(ClientOptions("")));
  }
  testing::RecordingPeer service_;
};

TEST_F(TracesTest, UnconfiguredAnswersAnEmptyArrayWithoutAsking) {
  for (Settings s : {Settings{.host = "", .public_key = "pk", .secret_key = "sk"},
                     Settings{.host = service_.URL(), .public_key = "", .secret_key = "sk"},
                     Settings{.host = service_.URL(), .public_key = "pk", .secret_key = ""}}) {
    Service svc(s, httpx::Client(ClientOptions("")));
    auto r = svc.List(Context(), "ws");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "[]");
    EXPECT_EQ(r->content_type, "application/json");
  }
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(TracesTest, AsksForTheWorkspacesNewestTracesAndRelaysTheAnswer) {
  service_.SetReply([](const httpx::Request&, httpx::Response& res) {
    res.Text(401, R"({"message":"Invalid credentials"})", "text/plain");
  });
  auto r = ServiceAt(service_.URL()).List(Context(), "ws a&tags=x=y");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, R"({"message":"Invalid credentials"})");
  EXPECT_EQ(r->content_type, "application/json");

  auto got = service_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target,
            "/api/public/traces?limit=20&orderBy=timestamp&orderDir=desc&tags=ws+a%26tags%3Dx%3Dy");
  // base64("pk-lf-public:sk-lf-secret")
  EXPECT_EQ(got[0].authorization, "Basic cGstbGYtcHVibGljOnNrLWxmLXNlY3JldA==");

  // The host is used as it is, a trailing slash included.
  ASSERT_TRUE(ServiceAt(service_.URL() + "/").List(Context(), "w").has_value());
  EXPECT_EQ(service_.Requests().at(1).path, "//api/public/traces");
}

TEST_F(TracesTest, AnUnreachableServiceIsAnEmptyArrayAndLoggedWithoutKeys) {
  std::string closed;
  {
    testing::RecordingPeer gone;
    closed = gone.URL();
  }
  logx::Capture cap;
  auto r = ServiceAt(closed).List(Context(), "ws-1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "[]");
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_EQ(cap.Lines()[0].rfind("traces: tracing service unreachable for workspace ws-1: ", 0), 0u)
      << cap.Lines()[0];
  EXPECT_EQ(cap.Lines()[0].find(kSecret), std::string::npos);
  EXPECT_EQ(cap.Lines()[0].find("pk-lf-public"), std::string::npos);

  auto bad = ServiceAt("not a url").List(Context(), "ws-1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "failed to create request");
}

}  // namespace
}  // namespace tolvanix::traces
