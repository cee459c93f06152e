#include "pkg/provisionhook/provisionhook.h"

#include <re2/re2.h>

#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/strings.h"

namespace tolvanix::provisionhook {

void Registry::Register(std::shared_ptr<EnvMutator> mutator) {
  if (!mutator) return;
  std::unique_lock lock(mu_);
  mutators_.push_back(std::move(mutator));
}

size_t Registry::Len() const {
  std::shared_lock lock(mu_);
  return mutators_.size();
}

Status Registry::Run(const Context& ctx, std::string_view workspace_id, EnvMap* env) const {
  std::vector<std::shared_ptr<EnvMutator>> chain;
  {
    std::shared_lock lock(mu_);
    chain = mutators_;
  }
  for (const auto& m : chain) {
    auto st = m->MutateEnv(ctx, workspace_id, env);
    if (!st.has_value()) return WrapErr("provisionhook " + logx::Quote(m->Name()), st.error());
  }
  return Ok();
}

std::shared_ptr<TokenProvider> Registry::FirstTokenProvider() const {
  std::shared_lock lock(mu_);
  for (const auto& m : mutators_) {
    if (auto p = std::dynamic_pointer_cast<TokenProvider>(m)) return p;
  }
  return nullptr;
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

Status Run(const Registry* registry, const Context& ctx, std::string_view workspace_id,
           EnvMap* env) {
  if (registry == nullptr) return Ok();
  return registry->Run(ctx, workspace_id, env);
}

namespace {

RE2::Options Latin1() {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  return opts;
}
// Latin-1 so that every byte of a non-ASCII character (or of invalid UTF-8)
// simply counts as "not a-z0-9".
const RE2 kGitIdentitySlugPattern("[^a-z0-9]+", Latin1());

// Lower-cases ASCII letters, and the two non-ASCII capitals whose lower case is
// an ASCII letter (U+0130 to "i", KELVIN SIGN U+212A to "k"). Every other
// non-ASCII character lower-cases to a non-ASCII one, which the slug pattern
// replaces anyway, so it is left as it is.
std::string LowerForSlug(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (s.substr(i, 2) == "\xC4\xB0") {
      out.push_back('i');
      i += 1;
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::string SlugifyForEmail(std::string_view name) {
  std::string s = LowerForSlug(name);
  RE2::GlobalReplace(&s, kGitIdentitySlugPattern, "-");
  auto b = s.find_first_not_of('-');
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of('-');
  return s.substr(b, e - b + 1);
}

void ApplyAgentGitIdentity(EnvMap* env, std::string_view workspace_name) {
  if (env == nullptr) return;
  std::string_view trimmed = TrimSpace(workspace_name);
  if (trimmed.empty()) return;
  std::string name = "Tolvanix AI " + std::string(trimmed);
  std::string email = SlugifyForEmail(trimmed) + "@" + std::string(kAgentEmailDomain);
  // A key already present (a secret of that name, even an empty one) wins.
  env->try_emplace("GIT_AUTHOR_NAME", name);
  env->try_emplace("GIT_AUTHOR_EMAIL", email);
  env->try_emplace("GIT_COMMITTER_NAME", name);
  env->try_emplace("GIT_COMMITTER_EMAIL", email);
}

}  // namespace tolvanix::provisionhook
