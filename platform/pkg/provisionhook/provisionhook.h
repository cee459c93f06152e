// The seam through which plug-ins prepare a workspace's environment before it
// starts: environment mutators run in registration order over the variables
// provisioning has gathered, and may change them or refuse the start.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tolvanix::provisionhook {

// A workspace's environment variables, name to value.
using EnvMap = std::map<std::string, std::string>;

class EnvMutator {
 public:
  virtual ~EnvMutator() = default;
  // May change *env in place; an error refuses the workspace's start.
  virtual Status MutateEnv(const Context& ctx, std::string_view workspace_id, EnvMap* env) = 0;
  // Names the mutator in error texts.
  virtual std::string Name() const = 0;
};

struct IssuedToken {
  std::string token;
  std::chrono::system_clock::time_point expires_at;
};

// Something that can hand out a current credential (the admin token route).
class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  virtual Result<IssuedToken> Token(const Context& ctx) = 0;
};

// The ordered mutator chain. Filled at start-up, read by every provisioning
// run; safe for concurrent use.
class Registry {
 public:
  // Appends; a null mutator is ignored.
  void Register(std::shared_ptr<EnvMutator> mutator);
  size_t Len() const;
  // Runs each mutator in order over env; stops at the first error, which comes
  // back as "provisionhook \"<name>\": <error>". Changes made by earlier
  // mutators stay in env. The mutators run without the registry lock held.
  Status Run(const Context& ctx, std::string_view workspace_id, EnvMap* env) const;
  // The first registered mutator that is also a TokenProvider, or null.
  std::shared_ptr<TokenProvider> FirstTokenProvider() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<EnvMutator>> mutators_;  // guarded by mu_
};

std::shared_ptr<Registry> NewRegistry();

// Run on a registry that may be absent (no plug-in loaded): passes.
Status Run(const Registry* registry, const Context& ctx, std::string_view workspace_id,
           EnvMap* env);

// The mail domain under which agents commit.
inline constexpr std::string_view kAgentEmailDomain = "agents.tolvanix.ai";

// Fills GIT_AUTHOR_NAME, GIT_AUTHOR_EMAIL, GIT_COMMITTER_NAME and
// GIT_COMMITTER_EMAIL from the workspace name where env lacks the key (a key
// present with an empty value is kept). Does nothing without a map or for a
// name that is blank.
void ApplyAgentGitIdentity(EnvMap* env, std::string_view workspace_name);

// Lower-cased name with each run of characters other than a-z and 0-9 turned
// into one "-", and "-" trimmed from both ends.
std::string SlugifyForEmail(std::string_view name);

}  // namespace tolvanix::provisionhook
