// The "github" source: a shallow clone of owner/repo[#ref] from a git host,
// made by the git command-line program, copied without its history.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "plugins/source.h"

namespace tolvanix::plugins {

// The public host; PLUGIN_GITHUB_BASE_URL replaces it (tests point it at
// file:// or loopback).
inline constexpr const char* kDefaultGithubBaseURL = "https://github.com";

// Runs git with args in dir ("" : the server's working directory).
using GitRunner = std::function<Status(const Context& ctx, const std::string& dir,
                                       const std::vector<std::string>& args)>;

// Runs "git" from the search path in its own process group, killed whole when
// ctx ends (git starts helpers), with standard input from /dev/null and
// standard output and error collected together. The environment is the
// server's, plus HOME=dir when HOME is unset or empty and dir is not, plus
// GIT_TERMINAL_PROMPT=0 (never wait for a password), LANG=C and LC_ALL=C.
// Failure: "git [args]: <why> (output: <output>)"; when ctx ended the error
// carries the context's code (kDeadlineExceeded or kCanceled).
Status defaultGitRunner(const Context& ctx, const std::string& dir,
                        const std::vector<std::string>& args);

class GithubResolver : public SourceResolver {
 public:
  // runner empty: defaultGitRunner; base_url empty: kDefaultGithubBaseURL.
  // A trailing slash of base_url is dropped.
  GithubResolver(GitRunner runner, std::string base_url);

  // spec "owner/repo[#ref]". A ref of 40 hexadecimal digits is fetched as
  // that commit and verified; any other ref is cloned as a branch or tag, and
  // Fetched::branch names the branch when it was one. The clone happens in a
  // fresh "tolvanix-gh-clone-*" directory of the temporary directory, removed
  // before returning. A missing repository, branch or commit wraps
  // kErrPluginNotFound. The name answered is repo as written.
  Result<Fetched> Fetch(const Context& ctx, std::string_view spec,
                        const std::string& dst) const override;
  std::string Scheme() const override { return "github"; }

 private:
  const GitRunner runner_;
  const std::string base_url_;
};

// A fresh directory "<TMPDIR or /tmp>/<prefix>XXXXXX" (mode 0700).
Result<std::string> MakeTempDir(std::string_view prefix);

}  // namespace tolvanix::plugins
