/*
 * Reads the chat platforms' base addresses from the environment and sends HTTP requests through
 * one shared client. ReadSettings stops at the first refused value, so its caller gets a full
 * Settings or an error. Do runs a request under a time limit and a body limit and turns a client
 * error into a short labelled text. An HTTP error status still comes back as a normal response,
 * for the caller to judge.
 */
#include "channels/outbound.h"

#include <optional>

#include <fmt/format.h>

#include "envx/baseurl.h"
#include "envx/envx.h"

namespace tolvanix::channels {
namespace {

Status ReadOne(const char* name, std::string* out) {
  auto v = envx::Get(name);
  // An unset or empty variable keeps the default already in *out.
  if (!v.has_value() || v->empty()) return Ok();
  if (!envx::PlainHTTPAllowed(*v)) {
    return InvalidArgument(fmt::format("invalid {}: plain http is allowed only for a loopback host",
                                       name));
  }
  *out = *v;
  return Ok();
}

}  // namespace

Result<Settings> ReadSettings() {
  Settings s;
  RETURN_IF_ERROR(ReadOne("TELEGRAM_API_BASE_URL", &s.telegram_api_base));
  RETURN_IF_ERROR(ReadOne("SLACK_API_BASE_URL", &s.slack_api_base));
  RETURN_IF_ERROR(ReadOne("SLACK_WEBHOOK_URL_PREFIX", &s.slack_webhook_prefix));
  RETURN_IF_ERROR(ReadOne("DISCORD_WEBHOOK_URL_PREFIX", &s.discord_webhook_prefix));
  RETURN_IF_ERROR(ReadOne("LARK_WEBHOOK_URL_PREFIX", &s.lark_webhook_prefix));
  RETURN_IF_ERROR(ReadOne("FEISHU_WEBHOOK_URL_PREFIX", &s.feishu_webhook_prefix));
  return s;
}

// Redirects are not followed, so a 3xx comes back as the answer, which the Slack adapter counts as
// a failed send.
Outbound::Outbound()
    : client_(httpx::ClientOptions{.connect_timeout = kConnectTimeout,
                                   .follow_redirects = false,
                                   .max_idle_transfers = 16}) {}

Result<OutboundResponse> Outbound::Do(const Context& ctx, httpx::ClientRequest req,
                                      std::chrono::milliseconds timeout, size_t max_body,
                                      std::string_view what) {
  Context call = ctx.WithTimeout(timeout);
  OutboundResponse out;
  bool cut = false;
  Status st = client_.Stream(
      call, req, [&](int status, const httpx::ClientHeaders&) { out.status = status; },
      [&](std::string_view chunk) {
        // With max_body 4096, 4000 bytes held and a chunk of 200, room is 96: 96 bytes are kept
        // and reading stops. The body can't outgrow max_body, so the subtraction never wraps.
        size_t room = max_body - out.body.size();
        out.body.append(chunk.substr(0, room));
        if (chunk.size() >= room) {
          cut = true;
          return false;  // the rest is not read
        }
        return true;
      });
  // Ending the read early may surface as a client error, so a cut answer whose status has arrived
  // still counts as success.
  if (st.has_value() || (cut && out.status != 0)) return out;
  const std::string label(what.empty() ? std::string_view(req.method) : what);
  switch (httpx::KindOf(st.error())) {
    case httpx::ClientErrorKind::kRefused:
      return Unavailable(label + ": no route to host");
    case httpx::ClientErrorKind::kTimeout:
      return DeadlineExceeded(label + ": i/o timeout");
    case httpx::ClientErrorKind::kCanceled:
      return Canceled(label + ": context canceled");
    case httpx::ClientErrorKind::kBuild:
      return InvalidArgument(label + ": cannot build request");
    default:
      return Unavailable(label + ": " + std::string(httpx::KindName(httpx::KindOf(st.error()))));
  }
}

}  // namespace tolvanix::channels
