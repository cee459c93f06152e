/*
 * Fetches a plugin by running the git program in a scratch directory and copying the checked-out
 * tree, without .git, to the caller's destination. Fetch parses the spec, runs git through
 * runner_, and reads .git/HEAD itself to learn the branch or verify the commit, which must happen
 * before .git is deleted. Failures are sorted by the text git prints, so Fetch depends on the
 * runner putting that output into its error message and on GitEnv fixing the language to C. The
 * scratch directory belongs to a TempDir, which removes it on every return once it is set up.
 */
#include "plugins/github.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "base/log.h"
#include "base/strings.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tolvanix::plugins {

namespace fs = std::filesystem;

namespace {

// Output kept from one git run; enough for any message git prints.
constexpr size_t kMaxGitOutput = 64 << 10;

// Owner and repo must start with a letter or digit, so neither can be ".." or look like an option.
// A ref may contain slashes but cannot start with "-", which matters because it is passed right
// after --branch. For example "acme/tools#v1.2" gives acme, tools and v1.2, while "acme/tools#"
// does not match, since a "#" needs a ref after it.
const RE2& RepoRE() {
  static const RE2 re(
      "^([a-zA-Z0-9][a-zA-Z0-9_.\\-]{0,99})/([a-zA-Z0-9][a-zA-Z0-9_.\\-]{0,99})"
      "(?:#([a-zA-Z0-9_.][a-zA-Z0-9_./\\-]{0,254}))?$");
  return re;
}

// Only a full id counts. A short one such as "abc1234" is cloned as a branch or tag name.
bool IsCommitID(std::string_view ref) {
  return ref.size() == 40 &&
         std::all_of(ref.begin(), ref.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// The characters go through unsigned char because std::tolower is undefined for negative values.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The child's environment: ours, HOME when we have none, and the fixed
// settings last so they win over inherited values.
std::vector<std::string> GitEnv(const std::string& dir) {
  // The "=" is part of each prefix, so LANG= does not also drop LANGUAGE=.
  static constexpr std::string_view kFixed[] = {"GIT_TERMINAL_PROMPT=", "LANG=", "LC_ALL="};
  const char* home = std::getenv("HOME");
  // An empty inherited HOME is dropped, since git would read the first of two.
  const bool own_home = (home == nullptr || *home == '\0') && !dir.empty();
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    bool fixed = std::any_of(std::begin(kFixed), std::end(kFixed),
                             [&](std::string_view p) { return kv.starts_with(p); });
    if (!fixed && !(own_home && kv.starts_with("HOME="))) env.emplace_back(kv);
  }
  if (own_home) env.push_back("HOME=" + dir);
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  env.emplace_back("LANG=C");
  env.emplace_back("LC_ALL=C");
  return env;
}

// Removes a directory tree when it goes.
struct TempDir {
  std::string path;
  ~TempDir() {
    std::error_code ec;
    // The error_code form reports a failed removal without throwing, which a destructor must not
    // do; leftovers are ignored.
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// The branch HEAD is on in a checked-out repository, "" when detached.
std::string CheckedOutBranch(const fs::path& repo) {
  // On a branch the file reads "ref: refs/heads/main", which gives "main". After a tag or commit
  // checkout it holds a bare id, and a file that cannot be read gives an empty line; both answer
  // "".
  std::ifstream in(repo / ".git" / "HEAD");
  std::string line;
  std::getline(in, line);
  constexpr std::string_view kPrefix = "ref: refs/heads/";
  std::string_view v = TrimSpace(line);
  return v.starts_with(kPrefix) ? std::string(v.substr(kPrefix.size())) : "";
}

// Meaningful for a detached HEAD only, where the file holds the id itself; on a branch this would
// return the "ref:" line. Lower case makes it comparable with the ref that Fetch has lowered.
std::string HeadCommit(const fs::path& repo) {
  std::ifstream in(repo / ".git" / "HEAD");
  std::string line;
  std::getline(in, line);
  return Lower(std::string(TrimSpace(line)));
}

}  // namespace

Result<std::string> MakeTempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  if (!pattern.ends_with('/')) pattern += '/';
  pattern += prefix;
  pattern += "XXXXXX";
  // mkdtemp replaces the six X's inside the string, so the pattern itself becomes the path that is
  // returned. The caller owns the directory and must remove it.
  if (::mkdtemp(pattern.data()) == nullptr) return Internal(std::strerror(errno));
  return pattern;
}

// Spawns git, drains its output until the pipe ends, then reaps it and turns the exit status into
// a Status. It blocks the calling thread until git is done or ctx ends.
Status defaultGitRunner(const Context& ctx, const std::string& dir,
                        const std::vector<std::string>& args) {
  auto fail = [&](const Error& why, std::string_view output) {
    return Fail(Error(why.code(), fmt::format("git [{}]: {} (output: {})", fmt::join(args, " "),
                                              why.message(), output)));
  };
  if (Status st = ctx.Err(); !st.has_value()) return fail(st.error(), "");

  int pipefd[2];
  // Close-on-exec keeps both ends out of processes other threads start meanwhile; a stray copy of
  // the write end would hold back end of file. The dup2 actions below make copies at 1 and 2 that
  // do stay open in git.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail(Error(Code::kInternal, std::strerror(errno)), "");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  // The directory changes in the child alone; the server's own working directory is shared by all
  // its threads.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so the deadline kills git and every helper it started.
  posix_spawnattr_setpgroup(&attr, 0);
  // A child inherits the calling thread's blocked signals and any ignored ones, so git starts with
  // an empty mask and the default SIGPIPE action.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t deflt;
  sigemptyset(&deflt);
  sigaddset(&deflt, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &deflt);
  // Each attribute set above takes effect only when its flag is named here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s = {"git"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in argv_s, which must not be changed or resized until the
  // spawn has returned.
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = GitEnv(dir);
  std::vector<char*> envp;
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "git", &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    // posix_spawnp returns its error number and does not report it through errno.
    return fail(Error(Code::kInternal, std::strerror(rc)), "");
  }

  std::string output;
  {
    // Kills the whole group when ctx ends; the pipe then reaches its end.
    Context::Registration kill = ctx.AfterFunc([pid] { ::kill(-pid, SIGKILL); });
    char buf[4096];
    // Ends when every copy of the write end is closed; the parent closed its own after the spawn,
    // or this would never finish.
    for (;;) {
      ssize_t n = ::read(pipefd[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Reading goes on past the limit so that git never blocks on a full pipe; the excess is
      // discarded. With 65,000 bytes held, a read of 4,096 adds the 536 that still fit in 65,536.
      if (output.size() < kMaxGitOutput) {
        output.append(buf, std::min(static_cast<size_t>(n), kMaxGitOutput - output.size()));
      }
    }
    ::close(pipefd[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
    // Asked before the exit status is described, since a group killed at the deadline would
    // otherwise be reported as "signal: 9".
    if (Status st = ctx.Err(); !st.has_value()) return fail(st.error(), output);
    std::string why = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                        : fmt::format("signal: {}", WTERMSIG(status));
    return fail(Error(Code::kInternal, why), output);
  }
}

// Both members are const, so the base URL is finished inside the initializer. All trailing slashes
// go, because Fetch adds its own between the parts.
GithubResolver::GithubResolver(GitRunner runner, std::string base_url)
    : runner_(runner ? std::move(runner) : GitRunner(defaultGitRunner)),
      base_url_([&] {
        std::string b = base_url.empty() ? kDefaultGithubBaseURL : std::move(base_url);
        while (b.ends_with('/')) b.pop_back();
        return b;
      }()) {}

Result<Fetched> GithubResolver::Fetch(const Context& ctx, std::string_view spec,
                                      const std::string& dst) const {
  const std::string trimmed(TrimSpace(spec));
  std::string owner, repo, ref;
  if (!RE2::FullMatch(trimmed, RepoRE(), &owner, &repo, &ref)) {
    return InvalidArgument(fmt::format("github resolver: spec {} must be <owner>/<repo>[#<ref>]",
                                       logx::Quote(trimmed)));
  }
  const std::string url = fmt::format("{}/{}/{}.git", base_url_, owner, repo);
  auto work_path = MakeTempDir("tolvanix-gh-clone-");
  if (!work_path.has_value()) return WrapErr("github resolver: tempdir", work_path.error());
  TempDir work{*work_path};
  const fs::path target = fs::path(work.path) / "repo";

  Status run;
  // Settled by form alone: a branch whose name is 40 hexadecimal digits is still treated as a
  // commit.
  const bool commit = IsCommitID(ref);
  if (commit) {
    // A commit cannot be cloned by name: fetch exactly it into an empty
    // repository and check it out detached.
    ref = Lower(ref);
    // init runs in the scratch directory because the target does not exist yet; the next two
    // commands run inside the target, each only if the one before succeeded.
    run = runner_(ctx, work.path, {"init", "-q", "--", target.string()});
    if (run.has_value()) run = runner_(ctx, target.string(), {"fetch", "-q", "--depth=1", url, ref});
    if (run.has_value()) {
      run = runner_(ctx, target.string(), {"checkout", "-q", "--detach", "FETCH_HEAD"});
    }
  } else {
    // An empty ref leaves --branch out, and git picks the remote's default branch.
    std::vector<std::string> args = {"clone", "--depth=1"};
    if (!ref.empty()) args.insert(args.end(), {"--branch", ref});
    args.insert(args.end(), {"--", url, target.string()});
    run = runner_(ctx, work.path, args);
  }
  if (!run.has_value()) {
    // Git's exit status does not tell a missing repository from a network failure, so its wording
    // decides, compared in lower case.
    const std::string text = Lower(run.error().message());
    const bool missing = text.find("repository not found") != std::string::npos ||
                         text.find("could not find remote branch") != std::string::npos ||
                         (text.find("remote branch") != std::string::npos &&
                          text.find("not found") != std::string::npos) ||
                         (commit && text.find("not our ref") != std::string::npos);
    if (missing) {
      return Fail(Error(Code::kNotFound,
                        fmt::format("github resolver: {}: {}", url, kErrPluginNotFound.text),
                        &kErrPluginNotFound));
    }
    return WrapErr(fmt::format("github resolver: clone {} failed", url), run.error());
  }
  if (commit && HeadCommit(target) != ref) {
    return Internal(fmt::format("github resolver: {} checked out {} instead of commit {}", url,
                                HeadCommit(target), ref));
  }
  // Must come before .git is removed below. A commit or tag leaves HEAD detached, so the branch is
  // then empty.
  Fetched out{repo, CheckedOutBranch(target)};

  std::error_code ec;
  fs::remove_all(target / ".git", ec);
  // Stops before the copy, so repository history cannot end up in dst.
  if (ec) return Internal("github resolver: remove .git: " + ec.message());
  if (Status st = copyTree(ctx, target.string(), dst); !st.has_value()) {
    return WrapErr("github resolver: copy to dst", st.error());
  }
  return out;
}

}  // namespace tolvanix::plugins
