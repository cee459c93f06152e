// The Redis keys of a workspace: presence ("ws:<id>") and the two cached URLs
// ("ws:<id>:url", "ws:<id>:internal_url"). Ids are used exactly as given.
// Errors are the client's own, unwrapped; callers decide what they mean.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/redis.h"

namespace tolvanix::db {

inline constexpr std::chrono::seconds kLivenessTTL{180};
inline constexpr std::chrono::seconds kURLCacheTTL{300};

// "ws:<id>" = "online" for kLivenessTTL, replacing value and expiry, and
// creating the key when it is gone (registration and every heartbeat).
Status SetOnline(Redis& r, const Context& ctx, std::string_view id);

Status CacheURL(Redis& r, const Context& ctx, std::string_view id, std::string_view url);

// A missing or expired key is the kNotFound error kErrRedisNil.
Result<std::string> GetCachedURL(Redis& r, const Context& ctx, std::string_view id);
// The same read through Redis::DoAsync; done runs as DoAsync's does.
void GetCachedURLAsync(Redis& r, const Context& ctx, std::string_view id,
                       std::function<void(Result<std::string>)> done);

Status CacheInternalURL(Redis& r, const Context& ctx, std::string_view id, std::string_view url);

Result<std::string> GetCachedInternalURL(Redis& r, const Context& ctx, std::string_view id);

// Deletes the three keys, one DEL each, in the order presence, url,
// internal_url; ignores every failure.
void ClearWorkspaceKeys(Redis& r, const Context& ctx, std::string_view id);

// The key names, for readers such as the expiry watcher.
std::string PresenceKey(std::string_view id);
std::string URLKey(std::string_view id);
std::string InternalURLKey(std::string_view id);

}  // namespace tolvanix::db
