/*
 * Cuts the authority out of a URL by hand, takes the host from it, and lets plain http pass only
 * when that host is loopback. The user-information check and the host check both start from the
 * same Authority slice, so they judge the same text. The views returned point into the caller's
 * URL and must not outlive it.
 */
#include "envx/baseurl.h"

#include <arpa/inet.h>

#include <cctype>
#include <string>

namespace tolvanix::envx {
namespace {

std::string_view Authority(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view rest = url.substr(sep + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

bool LoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr addr{};
  return inet_pton(AF_INET, std::string(host).c_str(), &addr) == 1 &&
         (ntohl(addr.s_addr) >> 24) == 127;
}

// The scheme is read without regard to case, as clients read it: "HTTP://"
// is plain http too.
bool IsPlainHTTP(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view URLHost(std::string_view url) {
  std::string_view host = Authority(url);
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    return close == std::string_view::npos ? std::string_view() : host.substr(1, close - 1);
  }
  return host.substr(0, host.find(':'));
}

bool PlainHTTPAllowed(std::string_view url) {
  if (!IsPlainHTTP(url)) return true;
  if (Authority(url).find('@') != std::string_view::npos) return false;
  return LoopbackHost(URLHost(url));
}

}  // namespace tolvanix::envx
