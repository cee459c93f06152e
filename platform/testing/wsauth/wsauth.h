// Test helpers for code built on workspace tokens (the wsauth and handlers
// tests): workspace rows, tokens, environment overrides and a loopback
// server.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>

#include "db/postgres.h"
#include "httpx/client.h"
#include "httpx/router.h"
#include "httpx/server.h"
#include "testing/net.h"
#include "testing/stores.h"
#include "wsauth/internal.h"
#include "wsauth/tokens.h"

namespace tolvanix::wsauth::test {

// The token checks over the test pool, one for the test process as the
// server has one: validations made here and through a route table share
// what they remember and the uses they record. It goes with the pool, its
// writer stopped before the pool closes.
inline Tokens& TestTokens() {
  static Tokens* tokens = [] {
    auto* t = new Tokens(testing::TestPool());
    testing::TestPool().AtClose([t] { delete t; });
    return t;
  }();
  return *tokens;
}

// A new workspace row with the given status; its id.
inline std::string NewWorkspace(const std::string& status = "online") {
  std::string id = testing::UniqueId();
  auto r = testing::TestPool().Exec(Context(),
                                    "INSERT INTO workspaces (id, name, status) VALUES ($1, $2, $3)",
                                    id, "ws-" + id.substr(0, 8), status);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return id;
}

inline void SetStatus(const std::string& id, const std::string& status) {
  auto r = testing::TestPool().Exec(Context(), "UPDATE workspaces SET status = $2 WHERE id = $1",
                                    id, status);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  TestTokens().ForgetValidatedTokens();  // a change made behind the token store's back
}

inline std::string Issue(const std::string& workspace_id) {
  auto t = IssueToken(Context(), testing::TestPool(), workspace_id);
  EXPECT_TRUE(t.has_value()) << t.error().message();
  return t.value_or("");
}

// The row id of a token, found by its hash.
inline std::string TokenId(const std::string& token) {
  internal::Digest h = internal::Sha256(token);
  auto r = testing::TestPool().Exec(
      Context(), "SELECT id::text FROM workspace_auth_tokens WHERE token_hash = $1",
      pqxx::binarystring(h.data(), h.size()));
  EXPECT_TRUE(r.has_value() && r->size() == 1);
  return r.has_value() && r->size() == 1 ? (*r)[0][0].as<std::string>() : "";
}

inline int LiveCount(const std::string& workspace_id) {
  auto r = testing::TestPool().Exec(
      Context(),
      "SELECT count(*) FROM workspace_auth_tokens WHERE workspace_id = $1 AND revoked_at IS NULL",
      workspace_id);
  EXPECT_TRUE(r.has_value());
  return r.has_value() ? (*r)[0][0].as<int>() : -1;
}

// No live token anywhere, as on a fresh installation.
inline void RevokeEverything() {
  auto r = testing::TestPool().Exec(
      Context(), "UPDATE workspace_auth_tokens SET revoked_at = now() WHERE revoked_at IS NULL");
  EXPECT_TRUE(r.has_value()) << r.error().message();
}

inline std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// A pool whose every statement fails: it points at a loopback port with
// nothing listening.
inline std::unique_ptr<db::Pool> UnreachablePool() {
  std::string url =
      "postgresql://nobody@127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()) + "/none";
  auto pool =
      db::Pool::Open(url, {.max_open = 2, .max_idle = 1, .lease_wait = std::chrono::seconds(5)});
  EXPECT_TRUE(pool.has_value());
  return pool.has_value() ? std::move(*pool) : nullptr;
}

// Sets (value) or unsets (nullptr) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_.has_value()) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// An engine served on 127.0.0.1:0. Register routes on engine, then Start.
class LiveServer {
 public:
  httpx::Engine engine;

  void Start() {
    server_ = std::make_unique<httpx::Server>(engine);
    auto st = server_->Start("127.0.0.1:0");
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  httpx::ClientResponse Do(const std::string& method, const std::string& path,
                           httpx::ClientHeaders headers = {}) {
    auto r = client_.Do(Context().WithTimeout(std::chrono::seconds(30)),
                        {.method = method, .url = "http://" + Host() + path, .headers = headers});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(httpx::ClientResponse{});
  }

 private:
  std::unique_ptr<httpx::Server> server_;  // declared after engine: stops first
  httpx::Client client_;
};

inline httpx::ClientHeaders BearerHeader(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

}  // namespace tolvanix::wsauth::test
