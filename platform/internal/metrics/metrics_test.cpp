/*
 * Checks the exposition text line by line, the counting of requests sent through a real httpx
 * engine, the WebSocket gauge, and the number format on its own. The engine tests install the
 * middleware, serve requests, and then read the result back through Exposition(), so they cover
 * the path from callback to text. Memory, thread and duration figures differ from run to run, so
 * they are checked by shape and relation, while counts and headings are compared literally.
 */
#include "metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "httpx/router.h"

namespace tolvanix::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The metrics are global to the process, so they are emptied on both sides of a test: counts from
// earlier code cannot leak in, and none are left for later tests.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTest(); }
  void TearDown() override { ResetForTest(); }
};

// Splits at newlines and drops them: "a\nb\n" gives "a" and "b" and leaves start at 4, the size of
// the text. A last line without a newline is not returned, and start then falls short of the size,
// which fails the check.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "text must end with a newline";
  return out;
}

// The exposition after the five process-health series.
std::string AfterProcessSeries(const std::string& text) {
  size_t at = text.find("# HELP tolvanix_http_requests_total");
  EXPECT_NE(at, std::string::npos);
  // substr would throw on npos, so a missing heading yields an empty string and the failure
  // recorded above is what gets reported.
  return at == std::string::npos ? "" : text.substr(at);
}

// The tail of the exposition when nothing has been counted: both request families keep their HELP
// and TYPE lines but have no samples, while the gauge still writes its 0.
constexpr std::string_view kEmptyRequestFamilies =
    "# HELP tolvanix_http_requests_total Total HTTP requests served, by method, path, and "
    "status.\n"
    "# TYPE tolvanix_http_requests_total counter\n"
    "# HELP tolvanix_http_request_duration_seconds_total Cumulative HTTP request duration in "
    "seconds.\n"
    "# TYPE tolvanix_http_request_duration_seconds_total counter\n"
    "# HELP tolvanix_websocket_connections_active Number of active WebSocket connections.\n"
    "# TYPE tolvanix_websocket_connections_active gauge\n"
    "tolvanix_websocket_connections_active 0\n";

TEST_F(MetricsTest, ExpositionBeforeAnyRequest) {
  httpx::Response res;
  auto req = httpx::NewRequest("GET", "/metrics");
  ASSERT_TRUE(req.has_value());
  Handler()(*req, res);
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = res.body();

  // Five process series, each HELP, TYPE and one whole-number sample, then
  // the request families.
  const std::vector<std::string> lines = Lines(text);
  // Fatal, because the loop below indexes the first 15 lines: five series of three lines each.
  ASSERT_GE(lines.size(), 15u);
  std::vector<std::string> names;
  std::map<std::string, long long> values;
  for (size_t i = 0; i < 15; i += 3) {
    // 7 is the length of "# HELP ", and the name runs from there to the next space.
    const std::string name = lines[i].substr(7, lines[i].find(' ', 7) - 7);
    names.push_back(name);
    EXPECT_TRUE(lines[i].starts_with("# HELP " + name + " ")) << lines[i];
    EXPECT_TRUE(lines[i + 1] == "# TYPE " + name + " gauge" ||
                lines[i + 1] == "# TYPE " + name + " counter")
        << lines[i + 1];
    ASSERT_TRUE(lines[i + 2].starts_with(name + " ")) << lines[i + 2];
    const std::string value = lines[i + 2].substr(name.size() + 1);
    // Digits alone, which rules out a sign, a fraction or an exponent.
    EXPECT_EQ(value.find_first_not_of("0123456789"), std::string::npos) << lines[i + 2];
    values[name] = std::stoll(value);
  }
  EXPECT_THAT(names, ::testing::ElementsAre("tolvanix_process_threads",
                                            "tolvanix_process_resident_memory_bytes",
                                            "tolvanix_process_virtual_memory_bytes",
                                            "tolvanix_process_heap_inuse_bytes",
                                            "tolvanix_process_memory_pause_seconds_total"));
  EXPECT_EQ(lines[13], "# TYPE tolvanix_process_memory_pause_seconds_total counter");
  EXPECT_GE(values["tolvanix_process_threads"], 1);
  EXPECT_GT(values["tolvanix_process_resident_memory_bytes"], 0);
  // Resident memory is part of the virtual size, and both come from one read of the process
  // status, so they can be compared.
  EXPECT_GE(values["tolvanix_process_virtual_memory_bytes"],
            values["tolvanix_process_resident_memory_bytes"]);
  EXPECT_EQ(values["tolvanix_process_memory_pause_seconds_total"], 0);
  EXPECT_TRUE(lines[15].starts_with("# HELP tolvanix_http_requests_total"));

  // The handler was called directly, not through the middleware, so the request for "/metrics" is
  // not counted itself.
  EXPECT_EQ(AfterProcessSeries(text), kEmptyRequestFamilies);
}

// An engine as the router builds it, with the metrics where they sit in the chain.
class CountedEngine {
 public:
  CountedEngine() {
    engine_.Use(Middleware());
    auto ok = [](httpx::Request&, httpx::Response& res) { res.Text(200, "ok"); };
    engine_.GET("/workspaces/:id", ok);
    engine_.POST("/workspaces/:id",
                 [](httpx::Request&, httpx::Response& res) { res.Error(400, "bad"); });
    // Leaves the response unanswered, to show that the status counted is the one the engine
    // settles on afterwards.
    engine_.GET("/silent", [](httpx::Request&, httpx::Response&) {});
    // Registered under its own method so that the request succeeds and nothing but the label
    // differs from what was sent.
    engine_.Handle("BREW", "/pot", ok);
  }
  // The request has been counted by the time this returns; the test reads the exposition straight
  // after. The return type has to stay void for ASSERT_TRUE to compile.
  void Serve(std::string method, std::string target) {
    auto req = httpx::NewRequest(std::move(method), target);
    ASSERT_TRUE(req.has_value());
    httpx::Response res;
    engine_.ServeHTTP(*req, res);
  }

 private:
  httpx::Engine engine_;
};

// Ends with the space before the value, so callers append the value and a newline. The newline
// matters: without it an expected 1 would also match 12.
std::string Sample(std::string family, std::string method, std::string path, int status) {
  return family + "{method=\"" + method + "\",path=\"" + path + "\",status=\"" +
         std::to_string(status) + "\"} ";
}

TEST_F(MetricsTest, CountsByMethodRoutePatternAndFinalStatus) {
  CountedEngine engine;
  engine.Serve("GET", "/workspaces/a");
  engine.Serve("GET", "/workspaces/b");
  engine.Serve("POST", "/workspaces/a");
  engine.Serve("GET", "/nowhere");
  engine.Serve("DELETE", "/workspaces/a");  // route exists only for other methods
  engine.Serve("GET", "/silent");           // answered 500 by the engine
  engine.Serve("BREW", "/pot");             // unusual methods share one name

  const std::string text = Exposition();
  const std::string counts = "tolvanix_http_requests_total";
  EXPECT_THAT(text, HasSubstr(Sample(counts, "GET", "/workspaces/:id", 200) + "2\n"));
  EXPECT_THAT(text, HasSubstr(Sample(counts, "POST", "/workspaces/:id", 400) + "1\n"));
  EXPECT_THAT(text, HasSubstr(Sample(counts, "GET", "unmatched", 404) + "1\n"));
  EXPECT_THAT(text, HasSubstr(Sample(counts, "DELETE", "unmatched", 404) + "1\n"));
  EXPECT_THAT(text, HasSubstr(Sample(counts, "GET", "/silent", 500) + "1\n"));
  EXPECT_THAT(text, HasSubstr(Sample(counts, "OTHER", "/pot", 200) + "1\n"));
  EXPECT_THAT(text, Not(HasSubstr("BREW")));

  // One duration sample per count sample, each written as FormatG writes it.
  int count_samples = 0, duration_samples = 0;
  for (const std::string& line : Lines(text)) {
    if (line.starts_with("tolvanix_http_requests_total{")) ++count_samples;
    if (!line.starts_with("tolvanix_http_request_duration_seconds_total{")) continue;
    ++duration_samples;
    // Cut at the last space, as a label value may contain spaces too.
    const std::string value = line.substr(line.rfind(' ') + 1);
    // The duration itself is unpredictable, so the test parses the text and formats it again; a
    // value written in another style, such as "0.000100", would not come back the same.
    EXPECT_EQ(FormatG(std::strtod(value.c_str(), nullptr)), value) << line;
  }
  // Seven requests make six series, because "/workspaces/a" and "/workspaces/b" share one route
  // pattern under GET.
  EXPECT_EQ(count_samples, 6);
  EXPECT_EQ(duration_samples, 6);
  const std::string after = AfterProcessSeries(text);
  EXPECT_THAT(after, HasSubstr(Sample("tolvanix_http_request_duration_seconds_total", "GET",
                                      "/workspaces/:id", 200)));
}

TEST_F(MetricsTest, WebSocketGauge) {
  TrackWSConnect();
  TrackWSConnect();
  TrackWSConnect();
  TrackWSDisconnect();
  // Three connects less one disconnect. The leading newline ties the match to a sample line of its
  // own.
  EXPECT_THAT(Exposition(), HasSubstr("\ntolvanix_websocket_connections_active 2\n"));
  ResetForTest();
  EXPECT_EQ(AfterProcessSeries(Exposition()), kEmptyRequestFamilies);
}

// The cases sit on both sides of each switch: 0.0001 (exponent -4) and 999999 (5) stay plain,
// while 0.00001 (-5) and 1e6 (6) take an exponent. 0.1 + 0.2 needs 17 digits to read back, and
// 5e-324 and 1.7976931348623157e+308 are the smallest and largest positive doubles.
TEST(FormatGTest, ShortestRoundTripWithExponentRule) {
  struct Case {
    double v;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {12, "12"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {120.25, "120.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.00001, "1e-05"},
      {0.000015, "1.5e-05"},
      {100000, "100000"},
      {999999, "999999"},
      {123456.789, "123456.789"},
      {1e6, "1e+06"},
      {1234567.5, "1.2345675e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatG(c.v), c.want) << c.want;
    // NaN never equals itself, so it is kept out. -0.0 equals 0, so its sign is checked by the
    // text comparison above alone.
    if (std::isfinite(c.v)) {
      EXPECT_EQ(std::strtod(FormatG(c.v).c_str(), nullptr), c.v) << c.want;
    }
  }
}

}  // namespace
}  // namespace tolvanix::metrics
