/*
 * Passes the caller's query values and Authorization header to the fetcher and relays the agent's
 * answer, or the error's status.
 */
#include "handlers/transcript.h"

namespace tolvanix::handlers {

void TranscriptHandler::Get(httpx::Request& req, httpx::Response& res) const {
  auto relay = fetcher_.Get(req.ctx, req.Param("id"),
                            {.since = req.Query("since"),
                             .limit = req.Query("limit"),
                             .authorization = req.headers.Get("Authorization")});
  if (!relay.has_value()) {
    const Error& e = relay.error();
    return res.Error(e.Is(transcript::kUnreachable) ? 502 : httpx::HTTPStatus(e), e.message());
  }
  res.Text(relay->status, relay->body, relay->content_type);
  // Must follow Text: when the agent names no content type, the answer carries none either.
  if (relay->content_type.empty()) res.headers.Del("Content-Type");
}

}  // namespace tolvanix::handlers
