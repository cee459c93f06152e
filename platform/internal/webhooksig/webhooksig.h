// The proofs that outside platforms attach to what they push to the server:
// HMAC-SHA256 signatures (GitHub, Slack), Ed25519 signatures (Discord) and
// shared secrets; their callers compare with crypto::ConstantTimeEqual.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvanix::webhooksig {

// Hexadecimal digits of either case, two per byte; nullopt for an odd count
// or any other character.
std::optional<std::string> HexDecode(std::string_view hex);
// Lower-case hexadecimal.
std::string HexEncode(std::string_view bytes);
// The 32-byte HMAC-SHA256 of data under key.
std::string HMACSHA256(std::string_view key, std::string_view data);
// Whether signature (64 raw bytes) is the Ed25519 signature of message under
// the 32-byte raw public key.
bool VerifyEd25519(std::string_view public_key, std::string_view message,
                   std::string_view signature);

}  // namespace tolvanix::webhooksig
