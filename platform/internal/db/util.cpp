#include "db/util.h"

namespace tolvanix::db::internal {

std::string_view UrlPassword(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  // The authority ends at the first '/', '?' or '#'; the userinfo at its last '@'.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return {};
  return userinfo.substr(colon + 1);
}

std::string Redact(std::string msg, std::string_view secret) {
  if (secret.empty()) return msg;
  for (size_t pos = msg.find(secret); pos != std::string::npos; pos = msg.find(secret, pos + 5)) {
    msg.replace(pos, secret.size(), "xxxxx");
  }
  return msg;
}

}  // namespace tolvanix::db::internal
