// Internal to httpx: what both transports of the outbound client share (the
// error kinds and texts, the limits of one exchange, request checks), so that
// an exchange fails with the same words whichever transport carried it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpx/client.h"

namespace tolvanix::httpx::detail {

tl::unexpected<Error> ClientFail(ClientErrorKind kind, std::string msg);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool HasHeader(const ClientHeaders& headers, std::string_view name);

// The URL as error texts show it (scheme, host, port and path: never user
// info or a query), or a kBuild error for a URL that cannot be sent.
Result<std::string> ShownUrl(const std::string& url);
// The method and header names are tokens, and no value breaks a line.
Status CheckRequest(const ClientRequest& req);

// How the limits of one exchange were set, for the error texts.
struct Limits {
  std::optional<std::chrono::milliseconds> timeout;
  bool from_context = false;  // the context's deadline is the tighter bound
};
Limits ComputeLimits(const ClientOptions& opts, const Context& ctx);

// "context canceled" or "context deadline exceeded", after `what`.
tl::unexpected<Error> ContextError(const Context& ctx, const std::string& what);
// The text of a failed connect from its errno.
std::string ConnectFailure(long os_errno);

// The hosts that are never reached through a proxy: the setting and loopback.
std::string NoProxyList(std::string list);

}  // namespace tolvanix::httpx::detail
