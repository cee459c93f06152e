#include "transcript/transcript.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "db/postgres.h"

namespace tolvanix::transcript {

const Sentinel kUnreachable{"workspace unreachable"};

namespace {

// Bare "metadata" and the names the clouds publish for their instance
// metadata services.
constexpr std::string_view kMetadataHosts[] = {"metadata", "metadata.google.internal",
                                               "metadata.azure.com"};

// An IP literal as 16 bytes (IPv4 in its IPv4-mapped form), or nullopt.
std::optional<std::array<uint8_t, 16>> ParseIP(const std::string& host) {
  std::array<uint8_t, 16> ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  // A zone ("fe80::1%eth0") does not change the address: it is refused as
  // the address would be.
  std::string addr = host.substr(0, host.find('%'));
  if (inet_pton(AF_INET6, addr.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool IsV4Mapped(const std::array<uint8_t, 16>& ip) {
  return std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t b) { return b == 0; }) &&
         ip[10] == 0xff && ip[11] == 0xff;
}

// The card URL's address for the transcript: path "/transcript" and a query
// of "limit" and "since" (sorted), nothing else of the card's own.
std::string TranscriptURL(boost::urls::url u, const Request& req) {
  u.set_encoded_path("/transcript");
  u.remove_fragment();
  // Values percent-encoded whole ("+", "&" and "=" included), keys sorted.
  std::string query;
  for (const auto& [key, value] : {std::pair{"limit", &req.limit}, std::pair{"since", &req.since}}) {
    if (value->empty()) continue;
    if (!query.empty()) query += '&';
    query += std::string(key) + "=" + PercentEncode(*value, "-_.~");
  }
  if (query.empty()) {
    u.remove_query();
  } else {
    u.set_encoded_query(query);
  }
  return std::string(u.buffer());
}

// The card's "url" when it is a non-empty text; none otherwise.
constexpr const char* kCardURLSQL =
    "SELECT CASE WHEN jsonb_typeof(agent_card -> 'url') = 'string' THEN agent_card ->> 'url' END "
    "FROM workspaces WHERE id = $1";

}  // namespace

Status ValidateWorkspaceURL(const boost::urls::url_view& u) {
  std::string scheme(u.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") {
    return InvalidArgument("unsupported scheme " + logx::Quote(scheme));
  }
  std::string host = u.host_address();
  if (host.empty()) return InvalidArgument("empty host");
  std::string lower = host;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view name : kMetadataHosts) {
    if (lower == name) return InvalidArgument("metadata hostname blocked: " + host);
  }
  auto ip = ParseIP(host);
  if (!ip.has_value()) return Ok();
  const auto& b = *ip;
  if (IsV4Mapped(b)) {
    if (b[12] == 169 && b[13] == 254 && b[14] == 169 && b[15] == 254) {
      return InvalidArgument("cloud metadata endpoint blocked");
    }
    if ((b[12] == 169 && b[13] == 254) || (b[12] == 224 && b[13] == 0 && b[14] == 0)) {
      return InvalidArgument("link-local address blocked: " + host);
    }
    return Ok();
  }
  if ((b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] == 0xff && b[1] == 0x02)) {
    return InvalidArgument("link-local address blocked: " + host);
  }
  if (b[0] == 0xfd) return InvalidArgument("IPv6 unique-local address blocked: " + host);
  return Ok();
}

httpx::ClientOptions ClientOptions(std::string no_proxy) {
  return {.timeout = std::chrono::seconds(15),
          .follow_redirects = false,
          .no_proxy = std::move(no_proxy)};
}

Result<Relay> Fetcher::Get(const Context& ctx, const std::string& workspace_id,
                           const Request& req) {
  auto rows = pool_.Exec(ctx, kCardURLSQL, workspace_id);
  if (!rows.has_value() || rows->empty()) return NotFound("workspace not found");
  const auto& field = (*rows)[0][0];
  if (field.is_null() || field.size() == 0) {
    return Unavailable("workspace not registered (no URL on file)");
  }
  std::string card_url = field.c_str();
  auto parsed = boost::urls::parse_uri(card_url);
  if (!parsed.has_value()) return InvalidArgument("invalid workspace URL");
  if (Status st = ValidateWorkspaceURL(*parsed); !st.has_value()) {
    logx::Printf("transcript: workspace {} URL rejected: {}", workspace_id, st.error().message());
    return InvalidArgument("workspace URL not allowed");
  }
  httpx::ClientRequest out{.method = "GET", .url = TranscriptURL(boost::urls::url(*parsed), req)};
  if (!req.authorization.empty()) out.headers.emplace_back("Authorization", req.authorization);

  Relay relay;
  bool answered = false;
  Status st = client_.Stream(
      ctx.WithTimeout(deadline_), out,
      [&](int status, const httpx::ClientHeaders& headers) {
        answered = true;
        relay.status = status;
        for (const auto& [name, value] : headers) {
          if (strcasecmp(name.c_str(), "Content-Type") == 0) {
            relay.content_type = value;
            break;
          }
        }
      },
      [&](std::string_view chunk) {
        size_t room = kMaxAnswerBytes - relay.body.size();
        relay.body.append(chunk.substr(0, room));
        return chunk.size() < room;
      });
  if (st.has_value() || (answered && relay.body.size() == kMaxAnswerBytes)) return relay;
  if (httpx::KindOf(st.error()) == httpx::ClientErrorKind::kBuild) {
    return Internal("failed to build request");
  }
  if (answered) {
    logx::Printf("transcript: workspace {} response read failed: {}", workspace_id,
                 st.error().message());
    return Internal("failed to read workspace response");
  }
  logx::Printf("transcript: workspace {} unreachable: {}", workspace_id, st.error().message());
  return Fail(Error(kUnreachable, Code::kUnavailable));
}

}  // namespace tolvanix::transcript
