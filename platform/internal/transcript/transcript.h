// An agent's own transcript, fetched from the URL its agent card names and
// relayed as it comes, behind a guard against cloud metadata endpoints and
// link-local or unique-local addresses.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "base/context.h"
#include "base/error.h"
#include "httpx/client.h"

namespace tolvanix::db {
class Pool;
}

namespace tolvanix::transcript {

// The refusal of a card URL, or Ok. Names are not resolved: only the names
// of the metadata services and IP literals are refused.
Status ValidateWorkspaceURL(const boost::urls::url_view& u);

// The client agents are reached with: 15 seconds per exchange, redirects
// returned as they came.
httpx::ClientOptions ClientOptions(std::string no_proxy);

// The most of an agent's answer that is relayed; the rest is cut.
inline constexpr size_t kMaxAnswerBytes = 1 << 20;

// The error of an agent that could not be reached (502).
extern const Sentinel kUnreachable;

struct Request {
  std::string since = "";          // passed on when not empty
  std::string limit = "";          // passed on when not empty
  std::string authorization = "";  // the caller's header, passed on when not empty
};

struct Relay {
  int status = 0;
  std::string body;
  std::string content_type;  // "" when the agent sent none
};

class Fetcher {
 public:
  // deadline: the bound on each fetch (inside the client's own time-out).
  Fetcher(db::Pool& pool, httpx::Client client,
          std::chrono::milliseconds deadline = std::chrono::seconds(10))
      : pool_(pool), client_(std::move(client)), deadline_(deadline) {}

  // GET <card URL>/transcript?limit=..&since=.. within the deadline. Errors
  // (the answer's text): kNotFound "workspace not found"; kUnavailable
  // "workspace not registered (no URL on file)"; kInvalidArgument "invalid
  // workspace URL" or "workspace URL not allowed"; kInternal "failed to build
  // request"; kUnreachable "workspace unreachable".
  Result<Relay> Get(const Context& ctx, const std::string& workspace_id, const Request& req);

 private:
  db::Pool& pool_;
  httpx::Client client_;
  const std::chrono::milliseconds deadline_;
};

}  // namespace tolvanix::transcript
