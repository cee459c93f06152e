// The rule for the outside services' base URLs read at start-up: plain http
// only for a loopback host, so that a token never travels in clear to a real
// host.
#pragma once

#include <string_view>

namespace tolvanix::envx {

// The host of an absolute URL's authority, without the brackets of an IPv6
// literal; "" when there is none or its bracket is left open.
std::string_view URLHost(std::string_view url);

// Whether url passes the rule: anything but plain http, or plain http without
// user information to "localhost", "::1" or an address in 127.0.0.0/8. Read
// by hand: a URL library takes "127.0.0.1.example.test" for an IPv4 host.
bool PlainHTTPAllowed(std::string_view url);

}  // namespace tolvanix::envx
