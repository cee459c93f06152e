// Reading UUID text as PostgreSQL's uuid type reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvanix {

// The 36-character lower-case form of a UUID written in any form the
// database accepts: 32 hexadecimal digits in either case, a hyphen allowed
// after any group of four, the whole optionally in braces or after
// "urn:uuid:" (any case). nullopt for anything else, so that text the
// database would refuse never reaches a statement.
std::optional<std::string> CanonicalUUID(std::string_view text);

}  // namespace tolvanix
