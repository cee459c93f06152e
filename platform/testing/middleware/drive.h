// Drives one middleware with an in-memory request (tests only).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "httpx/http.h"

namespace tolvanix::middleware::mwtest {

struct Outcome {
  bool reached_next = false;
  int status = 0;
  std::string body;
  httpx::Headers headers;
};

// The fixed peer address and host give middleware that looks at them stable values. The given
// headers replace whatever the new request had.
inline httpx::Request MakeRequest(std::string method, std::string_view target,
                                  httpx::Headers headers = {}) {
  auto req = httpx::NewRequest(std::move(method), target);
  EXPECT_TRUE(req.has_value());
  req->headers = std::move(headers);
  req->remote_addr = "192.0.2.10:40000";
  req->host = "tolvanix.test:8080";
  return std::move(*req);
}

// Runs the middleware; the next handler answers 200 "ok".
inline Outcome Drive(const httpx::Middleware& mw, httpx::Request& req) {
  httpx::Response res;
  Outcome out;
  // Runs inside the mw call and writes to out by reference. If the middleware answers by itself,
  // this is not called and reached_next stays false.
  mw(req, res, [&](httpx::Request&, httpx::Response& r) {
    out.reached_next = true;
    r.Text(200, "ok");
  });
  // Read after mw returns, so changes made after the next handler ran are included.
  out.status = res.status();
  out.body = res.body();
  out.headers = res.headers;
  return out;
}

// A named rvalue reference is an lvalue, so this calls the overload above, not itself.
inline Outcome Drive(const httpx::Middleware& mw, httpx::Request&& req) { return Drive(mw, req); }

}  // namespace tolvanix::middleware::mwtest
