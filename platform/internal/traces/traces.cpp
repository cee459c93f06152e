#include "traces/traces.h"

#include <openssl/evp.h>

#include <chrono>
#include <string_view>

#include "base/log.h"
#include "base/strings.h"

namespace tolvanix::traces {
namespace {

// A query value as forms encode it: a space as "+", every byte but letters,
// digits and "-_.~" as %XX, so "&" and "=" stay inside the one value.
std::string QueryEscape(std::string_view s) {
  std::string encoded = PercentEncode(s, "-_.~ ");
  for (char& c : encoded) {
    if (c == ' ') c = '+';
  }
  return encoded;
}

std::string BasicAuth(std::string_view user, std::string_view password) {
  std::string plain = std::string(user) + ":" + std::string(password);
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

}  // namespace

httpx::ClientOptions ClientOptions(std::string no_proxy) {
  return {.timeout = std::chrono::seconds(10), .no_proxy = std::move(no_proxy)};
}

Result<Relay> Service::List(const Context& ctx, const std::string& workspace_id) {
  if (settings_.host.empty() || settings_.public_key.empty() || settings_.secret_key.empty()) {
    return Relay{};
  }
  httpx::ClientRequest req{
      .method = "GET",
      .url = settings_.host + "/api/public/traces?limit=20&orderBy=timestamp&orderDir=desc&tags=" +
             QueryEscape(workspace_id),
      .headers = {{"Authorization", BasicAuth(settings_.public_key, settings_.secret_key)}}};
  Relay relay;
  relay.body.clear();
  bool answered = false;
  Status st = client_.Stream(
      ctx, req,
      [&](int status, const httpx::ClientHeaders&) {
        answered = true;
        relay.status = status;
      },
      [&](std::string_view chunk) {
        size_t room = kMaxAnswerBytes - relay.body.size();
        relay.body.append(chunk.substr(0, room));
        return chunk.size() < room;
      });
  if (st.has_value() || answered) return relay;  // a body cut short keeps what came
  if (httpx::KindOf(st.error()) == httpx::ClientErrorKind::kBuild) {
    return Internal("failed to create request");
  }
  // The error names the request's URL at most; the keys travel in a header.
  logx::Printf("traces: tracing service unreachable for workspace {}: {}", workspace_id,
               st.error().message());
  return Relay{};
}

}  // namespace tolvanix::traces
