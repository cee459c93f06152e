// JSON answers of routes served on loopback, for handler tests. Header-only;
// the test binary links httpx through its package.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/json.h"
#include "httpx/client.h"

namespace tolvanix::testing {

// An answer as route tests read it.
struct JsonAnswer {
  int status = 0;                  // 0 when no answer came
  jsonx::Json body;                // the body parsed; null when it is not JSON
  httpx::ClientResponse response;  // headers and body as they arrived
  std::string Error() const { return jsonx::GetString(body, "error"); }
};

// The answer with its body parsed. With want_json, a body that is not JSON
// fails the test.
inline JsonAnswer ReadJson(httpx::ClientResponse r, bool want_json = true) {
  auto parsed = jsonx::Parse(r.body);
  if (want_json) {
    EXPECT_TRUE(parsed.has_value()) << r.body;
  }
  const int status = r.status;
  return {status, parsed.value_or(jsonx::Json()), std::move(r)};
}

// Sends req within the time-out and reads the answer as ReadJson does; a
// request that gets no answer fails the test and gives status 0.
inline JsonAnswer CallJson(httpx::Client& client, const httpx::ClientRequest& req,
                           bool want_json = true,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto r = client.Do(Context().WithTimeout(timeout), req);
  EXPECT_TRUE(r.has_value()) << req.method << " " << req.url << ": " << r.error().message();
  if (!r.has_value()) return {};
  return ReadJson(std::move(*r), want_json);
}

}  // namespace tolvanix::testing
