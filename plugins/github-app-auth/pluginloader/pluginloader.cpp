/*
 * Turns environment settings into a registry with one ready mutator. BuildRegistry checks the two
 * ids, then the key path, then reads the file and leaves parsing the key to Authenticator::New;
 * the first failure is returned and no registry is made. No token is requested while loading, so
 * an id that GitHub does not know shows up only at the first mint.
 */
#include "pluginloader/pluginloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/log.h"
#include "internal/githubapp/githubapp.h"

namespace tolvanix::pluginloader {

namespace {

// Unset and empty look the same to callers.
std::string RawEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// A base-10 64-bit id with an optional sign; 0 counts as missing.
Result<int64_t> ParseID(const char* name) {
  std::string raw = RawEnv(name);
  std::string_view digits = raw;
  // from_chars takes a "-" but not a "+".
  if (digits.size() > 1 && digits[0] == '+' && digits[1] >= '0' && digits[1] <= '9') {
    digits.remove_prefix(1);
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars stops at the first character that does not fit, so the end check refuses "12x". A
  // leading space or an overflow comes back in ec.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || v == 0) {
    return InvalidArgument(
        fmt::format("{} is required and must be numeric (got {})", name, logx::Quote(raw)));
  }
  return v;
}

Result<std::string> ReadFile(const std::string& path) {
  auto fail = [&](int err) {
    return InvalidArgument(fmt::format("read private key {}: {}", logx::Quote(path),
                                       std::generic_category().message(err)));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno. A directory gets this far: it opens
      // read-only and fails on read.
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::shared_ptr<provisionhook::Registry>> BuildRegistry(const std::string& no_proxy) {
  ASSIGN_OR_RETURN(int64_t app_id, ParseID("GITHUB_APP_ID"));
  ASSIGN_OR_RETURN(int64_t installation_id, ParseID("GITHUB_APP_INSTALLATION_ID"));
  std::string key_file = RawEnv("GITHUB_APP_PRIVATE_KEY_FILE");
  if (key_file.empty()) {
    return InvalidArgument(
        "GITHUB_APP_PRIVATE_KEY_FILE is required (path to the App's RSA private key PEM)");
  }
  ASSIGN_OR_RETURN(std::string pem, ReadFile(key_file));
  auto auth = githubapp::Authenticator::New({.app_id = app_id,
                                             .installation_id = installation_id,
                                             .private_key_pem = std::move(pem),
                                             .token_endpoint = RawEnv("GITHUB_API_BASE_URL"),
                                             .no_proxy = no_proxy});
  if (!auth.has_value()) return WrapErr("init github-app-auth", auth.error());
  auto registry = provisionhook::NewRegistry();
  registry->Register(std::make_shared<githubapp::Mutator>(std::move(*auth)));
  return registry;
}

}  // namespace tolvanix::pluginloader
