/*
 * Runs a child process whose standard output and error share one pipe, which a reader thread
 * splits into lines. Searches and copies of those lines take the mutex, and a condition variable
 * wakes waiters as lines arrive. The exit status travels apart from the output: it is polled from
 * the kernel and then cached. Destruction kills a child not yet reaped, then joins the reader. The
 * free functions prepare a server's environment and connect to it.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tolvanix::testing {

Result<std::unique_ptr<Process>> Process::Start(const std::string& binary, const Env& env,
                                                const std::string& cwd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Internal(std::string("pipe: ") + strerror(errno));
  // Built before the fork, since allocating in the child of a threaded process can deadlock. The
  // pointers are taken only once env_strings is complete, because its growth could move the
  // strings.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = binary;
  char* argv[] = {bin.data(), nullptr};

  pid_t pid = fork();
  if (pid < 0) return Internal(std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    // The copies made by dup2 lack close-on-exec, so they survive execve while the original pair
    // closes.
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    // A bad directory or binary is not an error of Start: it shows up later as exit code 127 from
    // Wait.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    // Undo signal masks inherited from the test runner.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(bin.c_str(), argv, envp.data());
    _exit(127);
  }
  // With the parent's write end open, the reader would never see end of file.
  close(fds[1]);
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->reader_ = std::thread([raw = p.get(), fd = fds[0]] { raw->ReadLoop(fd); });
  return p;
}

void Process::ReadLoop(int fd) {
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t pos;
    // One read may hold several lines or part of one: "ab\ncd" stores "ab" and keeps "cd" for the
    // next read.
    while ((pos = partial.find('\n')) != std::string::npos) {
      std::lock_guard lock(mu_);
      lines_.push_back(partial.substr(0, pos));
      partial.erase(0, pos + 1);
      cv_.notify_all();
    }
  }
  close(fd);
  std::lock_guard lock(mu_);
  // An unterminated last line is stored before eof_ is set, so a waiter woken by the end still
  // finds it.
  if (!partial.empty()) lines_.push_back(partial);
  eof_ = true;
  cv_.notify_all();
}

Process::~Process() {
  if (pid_ > 0) {
    std::unique_lock lock(mu_);
    bool running = !status_.has_value();
    // Wait takes mu_ itself, so the lock must be released first.
    lock.unlock();
    if (running) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
  }
  if (reader_.joinable()) reader_.join();
}

bool Process::WaitForLine(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // End of file also ends the wait, so the lines are searched again to tell a match from an ended
  // output.
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return eof_;
  }) && [&] {
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }();
}

void Process::Signal(int sig) { kill(pid_, sig); }

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // A child can be reaped only once, so later calls answer from the cached status.
      if (status_) return status_;
    }
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      std::lock_guard lock(mu_);
      // A child killed by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> Process::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

int Process::IndexOf(const std::string& needle) const {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].find(needle) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads its choice.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

Process::Env ServerEnv(const std::string& database_url, const std::string& redis_url) {
  Process::Env env = {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"DATABASE_URL", database_url},
      {"REDIS_URL", redis_url},
      {"PORT", std::to_string(FreePort())},
      {"TOLVANIX_IN_DOCKER", "false"},
  };
  for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "HOME"}) {
    // A variable unset here is left out, not passed on empty.
    if (const char* v = std::getenv(pass)) env[pass] = v;
  }
  return env;
}

int ConnectLoopback(int port, std::chrono::milliseconds within) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      timeval tv{.tv_sec = 30, .tv_usec = 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      return fd;
    }
    // Saved first because close may overwrite errno.
    int err = errno;
    close(fd);
    // Only a refusal is retried, each time on a new socket; other errors fail at once.
    if (err != ECONNREFUSED || std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tolvanix::testing
