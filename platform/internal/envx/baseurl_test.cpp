/*
 * Checks the loopback rule and the host extraction with two tables of URLs, each failure printing
 * the URL of its row. Many rows are look-alikes: a loopback address that starts a longer name, one
 * placed in the user information, an unclosed bracket, a scheme in mixed case. The host table also
 * covers an authority with a port and no host.
 */
#include "envx/baseurl.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvanix::envx {
namespace {

TEST(BaseURL, PlainHTTPOnlyForLoopback) {
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {
      {"https://slack.com", true},           {"http://127.0.0.1:8080", true},
      {"http://localhost/x", true},          {"http://[::1]:9", true},
      {"http://slack.com", false},           {"http://127.0.0.1.evil.test/", false},
      {"http://user@127.0.0.1@evil.test", false},
      {"http://user@127.0.0.1/", false},     {"http://[::1", false},
      {"HTTP://slack.com", false},           {"Http://127.0.0.1:8080", true},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainHTTPAllowed(c.value), c.ok) << c.value;
}

TEST(BaseURL, HostOfTheAuthority) {
  struct Case {
    std::string url, host;
  } cases[] = {
      {"https://h.example.test:8/p?q", "h.example.test"}, {"http://[::1]:8/x", "::1"},
      {"https://u:p@h.example.test/", "h.example.test"},  {"http://[::1", ""},
      {"http://:80/", ""},                                {"no-scheme", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(URLHost(c.url), c.host) << c.url;
}

}  // namespace
}  // namespace tolvanix::envx
