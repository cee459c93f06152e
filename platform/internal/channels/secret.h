// The configuration keys stored sealed: credentials of the chat.
#pragma once

#include <array>
#include <string_view>

#include "base/error.h"
#include "channels/adapter.h"

namespace tolvanix::channels {

inline constexpr std::array<std::string_view, 5> sensitiveFields = {
    "bot_token", "webhook_secret", "verify_token", "webhook_url", "signing_secret"};
inline constexpr std::string_view kSealedPrefix = "ec1:";

// In place: non-empty plain texts become "ec1:" + Base64(Encrypt(value))
// while a key is loaded; other values and already sealed ones stay.
Status EncryptSensitiveFields(Config& config);
// In place: "ec1:" texts are opened while a key is loaded; without a key
// they stay sealed.
Status DecryptSensitiveFields(Config& config);

}  // namespace tolvanix::channels
