// Random identifiers.
#pragma once

#include <string>

namespace tolvanix::crypto {

// A random version-4 UUID in its canonical lower-case form (workspace ids,
// message and request ids). The bytes come from OpenSSL's generator; when it
// fails the function throws std::runtime_error, a panic that ends the request
// needing the id (recovered as a 500), never a guessable id.
std::string NewUUIDv4();

}  // namespace tolvanix::crypto
