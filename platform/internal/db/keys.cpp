#include "db/keys.h"

#include <fmt/format.h>

#include "base/ttl_cache.h"

namespace tolvanix::db {
namespace {

std::string Seconds(std::chrono::seconds s) { return std::to_string(s.count()); }

Status SetWithTTL(Redis& r, const Context& ctx, std::string key, std::string_view value,
                  std::chrono::seconds ttl) {
  RETURN_IF_ERROR(r.Do(ctx, {"SET", std::move(key), std::string(value), "EX", Seconds(ttl)}));
  return Ok();
}

Result<std::string> Get(Redis& r, const Context& ctx, std::string key) {
  ASSIGN_OR_RETURN(RedisReply reply, r.Do(ctx, {"GET", std::move(key)}));
  if (reply.type == RedisReply::Type::kNil) return Fail(Error(kErrRedisNil, Code::kNotFound));
  return std::move(reply.str);
}

// The cached URLs as this process last wrote or read them, by client and
// key, so that every message to an agent does not cost a Redis round trip.
// Writes and deletes made here go through at once; one made by another
// server is seen within kNearURLTTL.
constexpr std::chrono::seconds kNearURLTTL{1};
constexpr size_t kNearURLMax = 65536;

TTLCache<std::string>& NearURLs() {
  static auto* cache = new TTLCache<std::string>(kNearURLTTL, kNearURLMax);
  return *cache;
}

std::string NearKey(const Redis& r, std::string_view key) {
  return fmt::format("{}/{}", static_cast<const void*>(&r), key);
}

// Forgetting after the write refuses every read that may have seen the old
// value; reads that start later see the new one.
Status SetURL(Redis& r, const Context& ctx, const std::string& key, std::string_view url) {
  std::string near = NearKey(r, key);
  Status st = SetWithTTL(r, ctx, key, url, kURLCacheTTL);
  NearURLs().Forget(near);
  RETURN_IF_ERROR(st);
  NearURLs().Put(near, std::string(url), NearURLs().Generation());
  return Ok();
}

Result<std::string> GetURL(Redis& r, const Context& ctx, const std::string& key) {
  std::string near = NearKey(r, key);
  if (auto hit = NearURLs().Get(near)) return std::move(*hit);
  uint64_t generation = NearURLs().Generation();
  ASSIGN_OR_RETURN(std::string url, Get(r, ctx, key));
  if (!url.empty()) NearURLs().Put(near, url, generation);
  return url;
}

}  // namespace

std::string PresenceKey(std::string_view id) { return "ws:" + std::string(id); }
std::string URLKey(std::string_view id) { return PresenceKey(id) + ":url"; }
std::string InternalURLKey(std::string_view id) { return PresenceKey(id) + ":internal_url"; }

Status SetOnline(Redis& r, const Context& ctx, std::string_view id) {
  return SetWithTTL(r, ctx, PresenceKey(id), "online", kLivenessTTL);
}

Status RefreshTTL(Redis& r, const Context& ctx, std::string_view id) {
  // EXPIRE on a missing key answers 0 and creates nothing.
  RETURN_IF_ERROR(r.Do(ctx, {"EXPIRE", PresenceKey(id), Seconds(kLivenessTTL)}));
  return Ok();
}

Status CacheURL(Redis& r, const Context& ctx, std::string_view id, std::string_view url) {
  return SetURL(r, ctx, URLKey(id), url);
}

Result<std::string> GetCachedURL(Redis& r, const Context& ctx, std::string_view id) {
  return GetURL(r, ctx, URLKey(id));
}

Status CacheInternalURL(Redis& r, const Context& ctx, std::string_view id, std::string_view url) {
  return SetURL(r, ctx, InternalURLKey(id), url);
}

Result<std::string> GetCachedInternalURL(Redis& r, const Context& ctx, std::string_view id) {
  return GetURL(r, ctx, InternalURLKey(id));
}

void ClearWorkspaceKeys(Redis& r, const Context& ctx, std::string_view id) {
  for (std::string key : {PresenceKey(id), URLKey(id), InternalURLKey(id)}) {
    (void)r.Do(ctx, {"DEL", key});
    NearURLs().Forget(NearKey(r, key));  // after the delete, as in SetURL
  }
}

}  // namespace tolvanix::db
