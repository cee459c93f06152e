#include "transcript/transcript.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "base/log.h"
#include "db/postgres.h"
#include "testing/peer/peer.h"
#include "testing/stores.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::transcript {
namespace {

struct Refused {
  const char* url;
  const char* why;
};
// Every refusal of the guard, in its order of checks.
const Refused kRefused[] = {
    {"ftp://agent.example/", R"(unsupported scheme "ftp")"},
    {"FILE:///etc/passwd", R"(unsupported scheme "file")"},
    {"javascript:alert(1)", R"(unsupported scheme "javascript")"},
    {"http:///transcript", "empty host"},
    {"http://metadata/", "metadata hostname blocked: metadata"},
    {"http://METADATA.google.internal/x", "metadata hostname blocked: METADATA.google.internal"},
    {"http://metadata.azure.com/", "metadata hostname blocked: metadata.azure.com"},
    {"http://169.254.169.254/latest/meta-data", "cloud metadata endpoint blocked"},
    {"http://[::ffff:169.254.169.254]/", "cloud metadata endpoint blocked"},
    {"http://[::ffff:a9fe:a9fe]:80/", "cloud metadata endpoint blocked"},
    {"http://169.254.1.2:8000/", "link-local address blocked: 169.254.1.2"},
    {"http://[::ffff:169.254.0.1]/", "link-local address blocked: ::ffff:169.254.0.1"},
    {"http://[fe80::1]/", "link-local address blocked: fe80::1"},
    {"https://[FEBF::2]:8443/", "link-local address blocked: FEBF::2"},
    {"http://224.0.0.251/", "link-local address blocked: 224.0.0.251"},
    {"http://[::ffff:224.0.0.9]/", "link-local address blocked: ::ffff:224.0.0.9"},
    {"http://[ff02::1]/", "link-local address blocked: ff02::1"},
    {"http://[fd12:3456::1]/", "IPv6 unique-local address blocked: fd12:3456::1"},
    {"http://[fdff::]/", "IPv6 unique-local address blocked: fdff::"},
};

TEST(WorkspaceURLGuardTest, RefusesMetadataAndLinkOrUniqueLocalTargets) {
  for (const auto& c : kRefused) {
    auto u = boost::urls::parse_uri(c.url);
    ASSERT_TRUE(u.has_value()) << c.url;
    Status st = ValidateWorkspaceURL(*u);
    ASSERT_FALSE(st.has_value()) << c.url;
    EXPECT_EQ(st.error().message(), c.why) << c.url;
  }
}

TEST(WorkspaceURLGuardTest, PassesEverythingElseUnresolved) {
  for (const char* url : {
           "http://localhost:8000", "http://127.0.0.1/", "http://10.0.0.5:9000/a?b=c",
           "http://192.168.1.1", "http://0.0.0.0:80", "http://[::1]:8000", "http://[fc00::1]/",
           "http://[fec0::1]/", "http://[ff05::1]/", "http://224.0.1.1/", "http://169.253.1.1/",
           "HTTPS://agent.example:443/", "http://metadata./", "http://metadata.example.com/",
           "http://my-metadata/", "http://[::ffff:10.0.0.1]/", "http://[::ffff:fd00:1]/",
       }) {
    auto u = boost::urls::parse_uri(url);
    ASSERT_TRUE(u.has_value()) << url;
    Status st = ValidateWorkspaceURL(*u);
    EXPECT_TRUE(st.has_value()) << url << ": " << st.error().message();
  }
}

// The fetch over workspace rows whose cards point at a recording agent.
class TranscriptFetchTest : public testing::StoresTest {
 protected:
  void SetUp() override {
    testing::StoresTest::SetUp();
    if (HasFatalFailure()) return;
    id_ = wsauth::test::NewWorkspace();
  }
  void SetCard(const std::string& card_json) {
    auto r = testing::TestPool().Exec(
        Context(), "UPDATE workspaces SET agent_card = $2::jsonb WHERE id = $1", id_, card_json);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  void SetURL(const std::string& url) { SetCard(jsonx::Json({{"url", url}}).dump()); }
  Result<Relay> Fetch(const Request& req = {}) { return fetcher_.Get(Context(), id_, req); }

  testing::RecordingPeer agent_;
  Fetcher fetcher_{testing::TestPool(), httpx::Client(ClientOptions("")),
                   std::chrono::milliseconds(300)};
  std::string id_;
};

TEST_F(TranscriptFetchTest, RowsWithoutAUsableURL) {
  auto none = fetcher_.Get(Context(), testing::UniqueId(), {});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(IsNotFound(none.error()));
  EXPECT_EQ(none.error().message(), "workspace not found");
  auto unreadable = fetcher_.Get(Context(), "not-a-uuid", {});
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message(), "workspace not found");

  for (const char* card : {"", R"({"name":"a"})", R"({"url":null})", R"({"url":""})",
                           R"({"url":7})"}) {
    if (*card != '\0') {
      ASSERT_NO_FATAL_FAILURE(SetCard(card));
    }
    auto r = Fetch();
    ASSERT_FALSE(r.has_value()) << card;
    EXPECT_TRUE(IsUnavailable(r.error())) << card;
    EXPECT_EQ(r.error().message(), "workspace not registered (no URL on file)") << card;
  }

  ASSERT_NO_FATAL_FAILURE(SetURL("http://[::1"));
  auto bad = Fetch();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(IsInvalidArgument(bad.error()));
  EXPECT_EQ(bad.error().message(), "invalid workspace URL");
}

TEST_F(TranscriptFetchTest, GuardedURLsAreRefusedAndLoggedWithoutBeingFetched) {
  for (const auto& c : kRefused) {
    ASSERT_NO_FATAL_FAILURE(SetURL(c.url));
    logx::Capture cap;
    auto r = Fetch();
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_TRUE(IsInvalidArgument(r.error())) << c.url;
    EXPECT_EQ(r.error().message(), "workspace URL not allowed") << c.url;
    EXPECT_EQ(cap.Lines(), std::vector<std::string>{"transcript: workspace " + id_ +
                                                    " URL rejected: " + c.why})
        << c.url;
  }
}

TEST_F(TranscriptFetchTest, FetchesOnlyTheTranscriptPathWithTheCallersQuery) {
  ASSERT_NO_FATAL_FAILURE(SetURL("http://user:pw@127.0.0.1:" + agent_.URL().substr(17) +
                                 "/agent/base?token=x&since=old#frag"));
  agent_.SetReply([](const httpx::Request&, httpx::Response& res) {
    res.Text(203, "transcript", "text/x-transcript");
  });
  auto r = Fetch({.since = "2026-04-17T00:00:00+02:00 a&b=c", .limit = "5",
                  .authorization = "Bearer caller"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 203);
  EXPECT_EQ(r->body, "transcript");
  EXPECT_EQ(r->content_type, "text/x-transcript");
  auto none = Fetch();
  ASSERT_TRUE(none.has_value());

  auto got = agent_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/transcript");
  // Sorted keys, each value whole: the "&" and "=" stay inside "since".
  auto q = httpx::NewRequest("GET", "/?" + got[0].raw_query);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(got[0].raw_query.substr(0, 8), "limit=5&");
  EXPECT_EQ(q->Query("since"), "2026-04-17T00:00:00+02:00 a&b=c");
  EXPECT_EQ(q->QueryValues("token").size(), 0u);
  EXPECT_EQ(got[0].authorization, "Bearer caller");
  EXPECT_EQ(got[1].target, "/transcript");
  EXPECT_EQ(got[1].authorization, "Basic dXNlcjpwdw==");  // the card's own user information
}

TEST_F(TranscriptFetchTest, LongAnswersAreCutAndRedirectsReturned) {
  ASSERT_NO_FATAL_FAILURE(SetURL(agent_.URL()));
  agent_.SetReply([](const httpx::Request&, httpx::Response& res) {
    res.Text(200, std::string(3 << 20, 'x'), "application/json");
  });
  auto big = Fetch();
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ(big->status, 200);
  EXPECT_EQ(big->body.size(), 1048576u);

  testing::RecordingPeer elsewhere;
  agent_.SetReply([&](const httpx::Request&, httpx::Response& res) {
    res.Redirect(302, elsewhere.URL() + "/transcript");
  });
  auto moved = Fetch();
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->content_type, "");
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST_F(TranscriptFetchTest, SlowOrAbsentAgentsAreUnreachable) {
  ASSERT_NO_FATAL_FAILURE(SetURL(agent_.URL()));
  agent_.Stall();
  logx::Capture cap;
  auto slow = Fetch();
  agent_.Release();
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().Is(kUnreachable));
  EXPECT_EQ(slow.error().message(), "workspace unreachable");
  EXPECT_TRUE(cap.Contains("transcript: workspace " + id_ + " unreachable: "));

  std::string closed;
  {
    testing::RecordingPeer gone;
    closed = gone.URL();
  }
  ASSERT_NO_FATAL_FAILURE(SetURL(closed));
  auto refused = Fetch();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kUnreachable));
}

}  // namespace
}  // namespace tolvanix::transcript
