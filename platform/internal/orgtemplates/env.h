// The environment of an org template: ".env" files beside the document and
// in a node's files directory, and the $NAME / ${NAME} references that
// channel settings and workspace directories may hold.
//
// A reference never reaches the server's own credentials: names the
// template's ".env" files define expand to the template's values, every
// other name falls back to the process environment, except the names in
// kWithheldNames, which count as unset there.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

namespace tolvanix::orgtemplates {

using EnvMap = std::map<std::string, std::string, std::less<>>;

// The server's own secrets and connection settings.
inline constexpr std::array<std::string_view, 12> kWithheldNames = {
    "ADMIN_TOKEN",          "SECRETS_ENCRYPTION_KEY",      "DATABASE_URL",
    "REDIS_URL",            "GITHUB_WEBHOOK_SECRET",       "CF_ARTIFACTS_API_TOKEN",
    "LANGFUSE_SECRET_KEY",  "AUDIT_LEDGER_SALT",           "GITHUB_APP_ID",
    "GITHUB_APP_INSTALLATION_ID", "GITHUB_APP_PRIVATE_KEY_FILE", "GITHUB_APP_PRIVATE_KEY"};

// Adds the pairs of one ".env" text to env (later lines and later files
// win). Lines are trimmed; empty lines, "#" comments, lines without "=" and
// pairs with an empty name or value are skipped; one pair of matching outer
// quotes is removed, nothing is unescaped, no "export" prefix is known.
void parseEnvText(std::string_view text, EnvMap& env);
// The same for the file root/rel; a file that is missing, unreadable, not a
// regular file or outside root adds nothing.
void parseEnvFile(const std::string& root, std::string_view rel, EnvMap& env);

// The merged ".env" values of a node: base_dir/.env, then .env in the files
// directory (when it stays inside base_dir), whose values override. Empty
// without a base directory.
EnvMap loadWorkspaceEnv(const std::string& base_dir, const std::string& files_dir);

// Shell-style expansion of $NAME and ${NAME} (and one-character special
// names such as $1 or $$): env first, then the process environment minus
// kWithheldNames; a name found nowhere expands to "". A "$" that starts no
// reference stays, an unclosed "${" and an empty "${}" are dropped.
std::string expandWithEnv(std::string_view text, const EnvMap& env);

// Whether the value as written holds a reference and its expansion is empty
// or still looks like one.
bool hasUnresolvedVarRef(std::string_view raw, std::string_view expanded);

}  // namespace tolvanix::orgtemplates
