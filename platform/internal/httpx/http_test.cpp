/*
 * Checks the request, response, header and error-status types in memory, with no socket or server.
 * The request tests build a value with NewRequest and read its parts back, while the response test
 * moves from a replaceable buffered answer to a stream, after which a later answer changes
 * nothing. The last test pins the table from error codes to HTTP statuses.
 */
#include "httpx/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvanix::httpx {
namespace {

using ::testing::ElementsAre;

TEST(HeadersTest, CaseInsensitiveMultiValueOrdered) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("X-One", "1");
  h.Add("set-cookie", "b=2");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_THAT(h.Values("Set-Cookie"), ElementsAre("a=1", "b=2"));
  // Set replaces under any letter case; had it appended like Add, Values would hold two entries.
  h.Set("x-one", "uno");
  EXPECT_EQ(h.Get("X-One"), "uno");
  EXPECT_EQ(h.Values("X-One").size(), 1u);
  h.Del("SET-cookie");
  EXPECT_FALSE(h.Has("Set-Cookie"));
  EXPECT_EQ(h.Get("Missing"), "");
  // Only X-One is left: Del removed both cookies, and looking up "Missing" added no entry.
  ASSERT_EQ(h.All().size(), 1u);
}

TEST(NewRequestTest, SplitsAndDecodesTargets) {
  struct Case {
    std::string target, path, raw_path, raw_query, host;
  };
  // An escaped slash shows why both paths are kept: "/a%20b/c%2Fd" has two segments in raw_path,
  // but decodes to "/a b/c/d", which looks like three.
  for (const auto& c : std::vector<Case>{
           {"/a/b?x=1&y=2", "/a/b", "/a/b", "x=1&y=2", ""},
           {"/a%20b/c%2Fd", "/a b/c/d", "/a%20b/c%2Fd", "", ""},
           {"/q?", "/q", "/q", "", ""},
           {"http://example.test:8080/p?z", "/p", "/p", "z", "example.test:8080"},
           {"http://example.test", "/", "/", "", "example.test"},
       }) {
    SCOPED_TRACE(c.target);
    auto r = NewRequest("GET", c.target);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->raw_path, c.raw_path);
    EXPECT_EQ(r->raw_query, c.raw_query);
    EXPECT_EQ(r->host, c.host);
  }
  // "%zz" is not hex, "%2" is cut short, and the last two have neither a leading slash nor a
  // scheme.
  for (const char* bad : {"/a%zz", "/a%2", "relative/path", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(NewRequest("GET", bad).has_value());
  }
}

TEST(RequestTest, QueryParamAndClientIP) {
  auto r = NewRequest("GET", "/s?q=a+b%21&tag=x&tag=y&bad=%zz&empty=&flag");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Query("q"), "a b!");
  EXPECT_THAT(r->QueryValues("tag"), ElementsAre("x", "y"));
  EXPECT_EQ(r->Query("bad"), "");  // an undecodable pair is dropped
  EXPECT_FALSE(r->HasQuery("bad"));
  // Query gives "" for both an empty and an absent key, so only HasQuery tells them apart.
  EXPECT_TRUE(r->HasQuery("empty"));
  EXPECT_TRUE(r->HasQuery("flag"));
  EXPECT_FALSE(r->HasQuery("none"));
  r->params = {{"id", "w1"}};
  EXPECT_EQ(r->Param("id"), "w1");
  EXPECT_EQ(r->Param("other"), "");
  for (auto [addr, ip] : {std::pair{"127.0.0.1:5000", "127.0.0.1"}, std::pair{"[::1]:5000", "::1"},
                          std::pair{"10.0.0.1", "10.0.0.1"}}) {
    // The port and the IPv6 brackets are stripped; an address without a port comes back unchanged.
    r->remote_addr = addr;
    EXPECT_EQ(r->ClientIP(), ip);
  }
}

TEST(ResponseTest, BufferedAnswersAndStreamWithoutTransport) {
  Response res;
  EXPECT_FALSE(res.Written());
  res.Error(404, "workspace not found");
  EXPECT_EQ(res.status(), 404);
  EXPECT_EQ(res.body(), R"({"error":"workspace not found"})");
  res.Empty(500);  // a buffered answer may be replaced
  EXPECT_EQ(res.status(), 500);
  EXPECT_EQ(res.body(), "");
  EXPECT_FALSE(res.headers.Has("Content-Type"));

  Response s;
  auto& w = s.Stream(200);
  ASSERT_TRUE(w.Write("data: 1\n\n").has_value());
  ASSERT_TRUE(w.Flush().has_value());
  s.Json(500, {{"late", true}});  // ignored once streaming
  EXPECT_EQ(s.status(), 200);
  EXPECT_EQ(s.body(), "data: 1\n\n");
  // With no connection behind the response, taking it over fails with an error value, though
  // streamed writes still collect in body().
  EXPECT_FALSE(s.UpgradeWebSocket().has_value());
  EXPECT_FALSE(Response().Hijack().has_value());
}

TEST(HTTPStatusTest, EachCodeAnswersItsStatus) {
  struct Case {
    Code code;
    int status;
  } cases[] = {
      {Code::kInvalidArgument, 400},    {Code::kUnauthenticated, 401},
      {Code::kPermissionDenied, 403},   {Code::kNotFound, 404},
      {Code::kFailedPrecondition, 409}, {Code::kUnavailable, 503},
      {Code::kAlreadyExists, 500},      {Code::kDeadlineExceeded, 500},
      {Code::kCanceled, 500},           {Code::kInternal, 500},
  };
  // Codes without a status of their own give 500, even kAlreadyExists and kDeadlineExceeded.
  for (const Case& c : cases) {
    EXPECT_EQ(HTTPStatus(Error(c.code, "x")), c.status) << CodeName(c.code);
  }
}

}  // namespace
}  // namespace tolvanix::httpx
