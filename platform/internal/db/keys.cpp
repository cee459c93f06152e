#include "db/keys.h"

namespace tolvanix::db {
namespace {

std::string Seconds(std::chrono::seconds s) { return std::to_string(s.count()); }

Status SetWithTTL(Redis& r, const Context& ctx, std::string key, std::string_view value,
                  std::chrono::seconds ttl) {
  RETURN_IF_ERROR(r.Do(ctx, {"SET", std::move(key), std::string(value), "EX", Seconds(ttl)}));
  return Ok();
}

// The value a GET answered; nil is kErrRedisNil.
Result<std::string> Value(Result<RedisReply> got) {
  ASSIGN_OR_RETURN(RedisReply reply, std::move(got));
  if (reply.type == RedisReply::Type::kNil) return Fail(Error(kErrRedisNil, Code::kNotFound));
  return std::move(reply.str);
}

Result<std::string> Get(Redis& r, const Context& ctx, std::string key) {
  return Value(r.Do(ctx, {"GET", std::move(key)}));
}

}  // namespace

std::string PresenceKey(std::string_view id) { return "ws:" + std::string(id); }
std::string URLKey(std::string_view id) { return PresenceKey(id) + ":url"; }
std::string InternalURLKey(std::string_view id) { return PresenceKey(id) + ":internal_url"; }

Status SetOnline(Redis& r, const Context& ctx, std::string_view id) {
  return SetWithTTL(r, ctx, PresenceKey(id), "online", kLivenessTTL);
}

// The URL keys are read from Redis every time: another server may set or
// delete them at any moment, and Redis announces that only when configured
// to (the server never configures it), so no copy is kept here.
Status CacheURL(Redis& r, const Context& ctx, std::string_view id, std::string_view url) {
  return SetWithTTL(r, ctx, URLKey(id), url, kURLCacheTTL);
}

Result<std::string> GetCachedURL(Redis& r, const Context& ctx, std::string_view id) {
  return Get(r, ctx, URLKey(id));
}

void GetCachedURLAsync(Redis& r, const Context& ctx, std::string_view id,
                       std::function<void(Result<std::string>)> done) {
  r.DoAsync(ctx, {"GET", URLKey(id)},
            [done = std::move(done)](Result<RedisReply> got) { done(Value(std::move(got))); });
}

Status CacheInternalURL(Redis& r, const Context& ctx, std::string_view id, std::string_view url) {
  return SetWithTTL(r, ctx, InternalURLKey(id), url, kURLCacheTTL);
}

Result<std::string> GetCachedInternalURL(Redis& r, const Context& ctx, std::string_view id) {
  return Get(r, ctx, InternalURLKey(id));
}

void ClearWorkspaceKeys(Redis& r, const Context& ctx, std::string_view id) {
  for (std::string key : {PresenceKey(id), URLKey(id), InternalURLKey(id)}) {
    (void)r.Do(ctx, {"DEL", std::move(key)});
  }
}

}  // namespace tolvanix::db
