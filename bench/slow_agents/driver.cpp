// The client side of bench/slow_agents: N concurrent A2A relays through the
// server to a slow agent, while GET /health and POST /registry/heartbeat are
// sampled every 100 ms and the server's resident memory and thread count are
// read from /proc. Plain POSIX (epoll for the relays, one blocking keep-alive
// connection per sampler), so the driver is never the slow side.
//
//   slow_agents_bench --port P --server-pid PID [--relays 8000]
//       [--wave 500] [--baseline-seconds 2] [--max-seconds 60]
//
// SLOW_AGENTS_TARGET, SLOW_AGENTS_CALLER and SLOW_AGENTS_TOKEN name the
// agent's workspace, the caller's and the caller's token (kept out of argv).
// Prints one report; exit 1 when a relay did not answer 200.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/flags.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// The samplers step along a fixed schedule with this period, while the /proc reader sleeps this
// long after each reading.
constexpr std::chrono::milliseconds kSamplePeriod{100};

// Port and server_pid keep 0 when not given; main takes 0 as missing and exits with 2.
struct Options {
  int port = 0;
  int server_pid = 0;
  int relays = 8000;
  int wave = 500;
  int baseline_seconds = 2;
  int max_seconds = 60;
};

// An unset variable and an empty one both come back as "", which main rejects alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Returns a descriptor the caller must close, or -1. With `nonblocking` the connection may still
// be in progress on return; epoll then reports the outcome, EPOLLOUT for a socket ready to write
// or EPOLLERR for a failed one.
int Connect(int port, bool nonblocking) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// `headers` goes in as it stands, so it must be empty or consist of whole lines that each end in
// "\r\n".
std::string Request(const std::string& method, const std::string& path, const std::string& headers,
                    const std::string& body) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The status of a complete answer in `in` and its length, or 0 while incomplete.
int CompleteAnswer(const std::string& in, size_t* length) {
  // Twelve bytes are what "HTTP/1.1 200" takes, so the status read at offset 9 below lies inside
  // the buffer.
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos || in.size() < 12) return 0;
  size_t body = 0;
  size_t at = 0;
  // Steps from line break to line break, starting with the one after the status line, and stops at
  // the break that opens the blank line, so text in the body is never taken for a header. Without
  // a Content-Length the body counts as empty.
  for (;;) {
    at = in.find("\r\n", at);
    if (at == std::string::npos || at >= end) break;
    at += 2;
    if (strncasecmp(in.c_str() + at, "content-length:", 15) == 0) {
      body = std::strtoul(in.c_str() + at + 15, nullptr, 10);
    }
  }
  // With the blank line found at 80 and a Content-Length of 38, the answer is complete from 80 + 4
  // + 38 = 122 bytes on.
  if (in.size() < end + 4 + body) return 0;
  *length = end + 4 + body;
  return std::atoi(in.c_str() + 9);
}

// A blocking keep-alive round trip; its latency, or a negative number on failure.
double RoundTrip(int& fd, int port, const std::string& request) {
  // The clock starts before the connect, so the first sample, and the first one after a lost
  // connection, include setting up the connection. `fd` belongs to the caller and goes back to -1
  // whenever the connection is closed here, which makes the next call reconnect.
  auto start = Clock::now();
  if (fd < 0) fd = Connect(port, false);
  if (fd < 0) return -1;
  // Bounds each read to 30 s; a time-out makes read return -1 and the sample a failure. Without it
  // a silent server could block the sampler, and main's join with it, for good.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(fd);
    fd = -1;
    return -1;
  }
  std::string in;
  char buf[4096];
  size_t length = 0;
  int status = 0;
  while ((status = CompleteAnswer(in, &length)) == 0) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) {
      close(fd);
      fd = -1;
      return -1;
    }
    in.append(buf, static_cast<size_t>(r));
  }
  double ms = Ms(Clock::now() - start).count();
  // Another status comes back negated, 503 as -503, so the caller sees a failure; the connection
  // stays open for the next call.
  return status == 200 ? ms : -status;
}

// Latencies of one sampler, split at the moment the relays start.
struct Samples {
  std::mutex mu;
  std::vector<double> before, during;  // guarded by mu
  int failures = 0;                    // guarded by mu
};

// Runs until phase 2. A sample is sorted by the phase at its end: one begun in the baseline and
// answered after the relays started goes to `during`.
void Sample(std::atomic<int>& phase, int port, const std::string& request, Samples& out) {
  int fd = -1;
  auto next = Clock::now();
  while (phase.load() < 2) {
    double ms = RoundTrip(fd, port, request);
    {
      std::lock_guard lock(out.mu);
      if (ms < 0) {
        ++out.failures;
      } else {
        (phase.load() == 0 ? out.before : out.during).push_back(ms);
      }
    }
    // The schedule is absolute. After a round trip of 350 ms the next times 100, 200 and 300 have
    // already passed, so three more samples follow without a pause before the sampler sleeps until
    // 400.
    next += kSamplePeriod;
    std::this_thread::sleep_until(next);
  }
  if (fd >= 0) close(fd);
}

// VmRSS (kB) and Threads of a process.
std::pair<long, long> ProcStatus(int pid) {
  // For a process that is gone the file does not open, the loop never runs and both values stay 0.
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long rss = 0, threads = 0;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) threads = std::atol(line.c_str() + 8);
  }
  return {rss, threads};
}

// Takes a copy, so sorting leaves the caller's samples in their order.
std::string Percentiles(std::vector<double> v) {
  if (v.empty()) return "no samples";
  std::sort(v.begin(), v.end());
  // The index is q * size cut to a whole number: of 20 samples p50 is v[10], and p99 is v[19]
  // (from 19.8), the largest.
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  char out[160];
  std::snprintf(out, sizeof out, "%zu samples, p50 %.1f ms, p99 %.1f ms, max %.1f ms", v.size(),
                at(0.50), at(0.99), v.back());
  return out;
}

// The descriptor is open just while status is 0 and fd is not negative; fd keeps its old number
// after the close, so status must be checked first.
struct Relay {
  int fd = -1;
  std::string out;  // request bytes not written yet
  std::string in;
  int status = 0;  // 0: no answer yet; -1: failed
  Clock::time_point done;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Values above the maximum are cut, so --relays 50000 runs 19000; values below the minimum are
  // ignored, so --wave 0 leaves 500.
  bench::ParseIntFlags(argc, argv,
                       {{"--port", &o.port, 1, 65535},
                        {"--server-pid", &o.server_pid, 1, std::numeric_limits<int>::max()},
                        {"--relays", &o.relays, 1, 19000},
                        {"--wave", &o.wave, 1, 100000},
                        {"--baseline-seconds", &o.baseline_seconds, 0, 600},
                        {"--max-seconds", &o.max_seconds, 1, 3600}});
  const std::string target = Env("SLOW_AGENTS_TARGET"), caller = Env("SLOW_AGENTS_CALLER"),
                    token = Env("SLOW_AGENTS_TOKEN");
  if (o.port == 0 || o.server_pid == 0 || target.empty() || caller.empty() || token.empty()) {
    std::fprintf(stderr,
                 "slow_agents_bench: --port, --server-pid and SLOW_AGENTS_* are required\n");
    return 2;
  }
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  const std::string relay_request = Request(
      "POST", "/workspaces/" + target + "/a2a", "X-Workspace-ID: " + caller + "\r\n" + auth,
      R"({"jsonrpc":"2.0","id":"1","method":"message/send","params":{"message":{"role":"user",)"
      R"("parts":[{"kind":"text","text":"slow"}]}}})");
  const std::string health_request = Request("GET", "/health", "", "");
  const std::string heartbeat_request =
      Request("POST", "/registry/heartbeat", auth,
              R"({"workspace_id":")" + caller + R"(","current_task":"bench"})");

  // 0: baseline, 1: relays under way, 2: done.
  std::atomic<int> phase{0};
  Samples health, heartbeat;
  long rss_max = 0, threads_max = 0;
  // Read before the samplers start, so that their connections are not part of the "before"
  // figures.
  auto [rss_before, threads_before] = ProcStatus(o.server_pid);
  std::jthread health_thread([&] { Sample(phase, o.port, health_request, health); });
  std::jthread heartbeat_thread([&] { Sample(phase, o.port, heartbeat_request, heartbeat); });
  std::this_thread::sleep_for(std::chrono::seconds(o.baseline_seconds));

  std::atomic<bool> proc_stop{false};
  // Only this thread writes the two maxima, and main reads them after the join, so they need no
  // lock. A peak between two readings goes unnoticed.
  std::jthread proc_thread([&] {
    while (!proc_stop.load()) {
      auto [rss, threads] = ProcStatus(o.server_pid);
      rss_max = std::max(rss_max, rss);
      threads_max = std::max(threads_max, threads);
      std::this_thread::sleep_for(kSamplePeriod);
    }
  });

  // The relays: connected in waves (so the listen queue never overflows),
  // each writing its request as soon as it can and reading one answer.
  int ep = epoll_create1(EPOLL_CLOEXEC);
  // Sized once; each epoll entry carries the relay's index here.
  std::vector<Relay> relays(static_cast<size_t>(o.relays));
  // Set before the first connect, so samples that end while the waves build up already count as
  // `during`.
  phase.store(1);
  const auto first = Clock::now();
  const auto give_up = first + std::chrono::seconds(o.max_seconds);
  size_t started = 0, finished = 0;
  epoll_event events[512];
  while (finished < relays.size() && Clock::now() < give_up) {
    // The next wave once the previous one has sent its requests.
    bool sent = std::all_of(relays.begin(), relays.begin() + static_cast<long>(started),
                            [](const Relay& r) { return r.out.empty() || r.status != 0; });
    // `sent` is true while nothing has started, which lets the first wave go at once. Finished
    // relays count as sent even with bytes left, otherwise one refused connection would hold back
    // every later wave. The defaults make 8000 / 500 = 16 waves.
    if (started < relays.size() && sent) {
      size_t end = std::min(relays.size(), started + static_cast<size_t>(o.wave));
      for (; started < end; ++started) {
        Relay& r = relays[started];
        r.out = relay_request;
        r.fd = Connect(o.port, true);
        // This relay never enters epoll, so it has to be counted as finished here; otherwise the
        // loop would run on until give_up.
        if (r.fd < 0) {
          r.status = -1;
          r.done = Clock::now();
          ++finished;
          continue;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.u64 = started;
        epoll_ctl(ep, EPOLL_CTL_ADD, r.fd, &ev);
      }
    }
    // The 20 ms limit brings the loop back to check give_up even when no socket has anything to
    // report.
    int n = epoll_wait(ep, events, 512, 20);
    for (int i = 0; i < n; ++i) {
      Relay& r = relays[events[i].data.u64];
      if (r.status != 0) continue;
      bool failed = (events[i].events & EPOLLERR) != 0;
      if (!failed && (events[i].events & EPOLLOUT) && !r.out.empty()) {
        ssize_t w = write(r.fd, r.out.data(), r.out.size());
        // After a partial write the rest stays in `out` and goes with the next EPOLLOUT.
        if (w > 0) r.out.erase(0, static_cast<size_t>(w));
        if (w < 0 && errno != EAGAIN) failed = true;
        // A socket with room to write reports EPOLLOUT on every wait, so leaving it on would spin
        // the loop for as long as the agent is slow.
        if (r.out.empty()) {
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u64 = events[i].data.u64;
          epoll_ctl(ep, EPOLL_CTL_MOD, r.fd, &ev);
        }
      }
      // One read per event is enough: epoll is level-triggered here and reports the socket again
      // while bytes remain.
      if (!failed && (events[i].events & (EPOLLIN | EPOLLHUP))) {
        char buf[8192];
        ssize_t got = read(r.fd, buf, sizeof buf);
        if (got > 0) r.in.append(buf, static_cast<size_t>(got));
        if (got == 0 || (got < 0 && errno != EAGAIN)) failed = true;
      }
      size_t length = 0;
      int status = CompleteAnswer(r.in, &length);
      if (status != 0 || failed) {
        // Any complete answer keeps its own status, 503 included; -1 is for relays that ended
        // without one.
        r.status = status != 0 ? status : -1;
        r.done = Clock::now();
        ++finished;
        epoll_ctl(ep, EPOLL_CTL_DEL, r.fd, nullptr);
        close(r.fd);
      }
    }
  }
  // Both flags must be set before the joins, which would otherwise never return. After the joins
  // the samples and maxima can be read without locks.
  phase.store(2);
  proc_stop.store(true);
  proc_thread.join();
  health_thread.join();
  heartbeat_thread.join();
  // Relays cut off by give_up still have their connections open at this reading; they are closed
  // in the loop below.
  auto [rss_after, threads_after] = ProcStatus(o.server_pid);

  int ok = 0, other = 0, failed = 0, unanswered = 0;
  // Starts at `first`, so a run in which no relay finished reports 0.00 s.
  Clock::time_point last = first;
  for (Relay& r : relays) {
    if (r.status == 200) {
      ++ok;
    } else if (r.status > 0) {
      ++other;
    } else if (r.status < 0) {
      ++failed;
    } else {
      ++unanswered;
      if (r.fd >= 0) close(r.fd);
    }
    if (r.status != 0) last = std::max(last, r.done);
  }
  std::printf(
      "relays: %d sent, %d answered 200, %d another status, %d failed, %d unanswered "
      "after %d s\n",
      o.relays, ok, other, failed, unanswered, o.max_seconds);
  std::printf("last answer %.2f s after the first request\n",
              std::chrono::duration<double>(last - first).count());
  std::printf("GET /health before the relays: %s\n", Percentiles(health.before).c_str());
  std::printf("GET /health during the relays: %s (%d failed)\n", Percentiles(health.during).c_str(),
              health.failures);
  std::printf("heartbeat before the relays:   %s\n", Percentiles(heartbeat.before).c_str());
  std::printf("heartbeat during the relays:   %s (%d failed)\n",
              Percentiles(heartbeat.during).c_str(), heartbeat.failures);
  // Whole-number division from kB drops the fraction: 204799 kB prints as 199 MiB.
  std::printf("server resident memory: %ld MiB before, %ld MiB at most, %ld MiB after\n",
              rss_before / 1024, rss_max / 1024, rss_after / 1024);
  std::printf("server threads: %ld before, %ld at most, %ld after\n", threads_before, threads_max,
              threads_after);
  close(ep);
  // Relays left unanswered at the time limit also make the exit code 1.
  return ok == o.relays ? 0 : 1;
}
