// A fast fake A2A agent for the relay benchmark: an HTTP/1.1 keep-alive
// server on 127.0.0.1 that answers every POST with one fixed JSON-RPC result.
// Plain epoll, one loop per thread over a shared listening socket, so that the
// agent is never what the benchmark measures. With --delay-ms it is the slow
// agent of bench/slow_agents instead: each answer goes out that long after its
// request arrived, without a thread per waiting request.
//
//   relay_fake_agent [--port 0] [--threads 4] [--max-seconds 900] [--delay-ms 0]
//
// Prints "listening on 127.0.0.1:<port>" once it accepts, and ends on SIGINT,
// SIGTERM or after --max-seconds (so a forgotten agent does not linger).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/flags.h"

namespace {

constexpr std::string_view kResult =
    R"({"jsonrpc":"2.0","id":"1","result":{"kind":"message","messageId":"bench-reply",)"
    R"("role":"agent","parts":[{"kind":"text","text":"pong"}]}})";
constexpr size_t kMaxHeaderBytes = 16 * 1024;
constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

struct Options {
  int port = 0;
  int threads = 4;
  int max_seconds = 900;
  int delay_ms = 0;
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  bench::ParseIntFlags(argc, argv,
                       {{"--port", &o.port, 0, 65535},
                        {"--threads", &o.threads, 1, 64},
                        {"--max-seconds", &o.max_seconds, 1, std::numeric_limits<int>::max()},
                        {"--delay-ms", &o.delay_ms, 0, 3'600'000}});
  return o;
}

std::string Reply(int status, std::string_view reason, std::string_view body, bool close) {
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// What one complete request head says.
struct Head {
  std::string_view method;
  size_t content_length = 0;
  bool close = false;
  bool bad = false;  // unsupported framing (chunked, unparsable length)
};

Head ParseHead(std::string_view head) {
  Head h;
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  h.method = line.substr(0, line.find(' '));
  // HTTP/1.0 closes unless it asks otherwise.
  h.close = line.ends_with("HTTP/1.0");
  while (eol != std::string_view::npos && eol + 2 < head.size()) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view field = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = field.substr(0, colon);
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (EqualFold(name, "content-length")) {
      char* end = nullptr;
      std::string v(value);
      unsigned long long n = std::strtoull(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n > kMaxBodyBytes) h.bad = true;
      h.content_length = static_cast<size_t>(n);
    } else if (EqualFold(name, "transfer-encoding")) {
      h.bad = true;
    } else if (EqualFold(name, "connection")) {
      if (EqualFold(value, "close")) h.close = true;
      if (EqualFold(value, "keep-alive")) h.close = false;
    }
  }
  return h;
}

using Clock = std::chrono::steady_clock;

struct Conn {
  std::string in;
  std::string out;
  bool peer_eof = false;     // the client sent everything it will send
  bool close_after = false;  // close once `out` is written
  // With a delay: the answer waiting for its time (one at a time, so that
  // answers keep the order of their requests).
  std::string held;
  bool holding = false;
  bool held_since_queued = false;  // held, its time not queued yet
};

class Loop {
 public:
  Loop(int listen_fd, std::chrono::milliseconds delay)
      : listen_fd_(listen_fd), delay_(delay), ep_(epoll_create1(EPOLL_CLOEXEC)) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.fd = listen_fd_;
    epoll_ctl(ep_, EPOLL_CTL_ADD, listen_fd_, &ev);
  }
  ~Loop() {
    for (auto& [fd, c] : conns_) close(fd);
    close(ep_);
  }

  void Run(Clock::time_point deadline) {
    epoll_event events[256];
    while (!g_stop.load() && Clock::now() < deadline) {
      int wait_ms = 200;
      if (!due_.empty()) {
        auto until =
            std::chrono::ceil<std::chrono::milliseconds>(due_.begin()->first - Clock::now());
        wait_ms = static_cast<int>(std::clamp<int64_t>(until.count(), 0, 200));
      }
      int n = epoll_wait(ep_, events, 256, wait_ms);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == listen_fd_) {
          Accept();
        } else {
          Serve(fd, events[i].events);
        }
      }
      ReleaseDue();
    }
  }

 private:
  void Accept() {
    for (;;) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = fd;
      epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
      conns_[fd] = Conn{};
    }
  }

  void Drop(int fd) {
    epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    conns_.erase(fd);  // a time still queued for it finds no connection
  }

  // Hands over the held answers whose time has come.
  void ReleaseDue() {
    auto now = Clock::now();
    while (!due_.empty() && due_.begin()->first <= now) {
      int fd = due_.begin()->second;
      due_.erase(due_.begin());
      auto it = conns_.find(fd);
      if (it == conns_.end() || !it->second.holding) continue;
      Conn& c = it->second;
      c.out += std::move(c.held);
      c.held.clear();
      c.holding = false;
      Serve(fd, 0);
    }
  }

  void Serve(int fd, uint32_t what) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    Conn& c = it->second;
    if (what & (EPOLLERR | EPOLLHUP)) return Drop(fd);
    if (what & EPOLLIN) {
      char buf[16 * 1024];
      for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r > 0) {
          c.in.append(buf, static_cast<size_t>(r));
          continue;
        }
        if (r == 0) {
          c.peer_eof = true;
          break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        return Drop(fd);
      }
    }
    AnswerAll(c);
    if (c.holding && c.held_since_queued) {
      c.held_since_queued = false;
      due_.emplace(Clock::now() + delay_, fd);
    }
    if (!Flush(fd, c)) return Drop(fd);
    // A peer that went away gets no held answer (and a socket at its end
    // would keep waking the loop).
    bool gone = c.peer_eof && c.holding;
    if (gone || (c.out.empty() && !c.holding && (c.close_after || c.peer_eof))) return Drop(fd);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (c.out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
    ev.data.fd = fd;
    epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
  }

  // Answers every complete request in the buffer (pipelining included); with
  // a delay, holds the answer to the first and stops there.
  void AnswerAll(Conn& c) const {
    while (!c.close_after && !c.holding) {
      size_t end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (c.in.size() > kMaxHeaderBytes) {
          c.out += Reply(431, "Request Header Fields Too Large", R"({"error":"header"})", true);
          c.close_after = true;
        }
        return;
      }
      Head h = ParseHead(std::string_view(c.in).substr(0, end + 2));
      if (h.bad) {
        c.out += Reply(400, "Bad Request", R"({"error":"framing"})", true);
        c.close_after = true;
        return;
      }
      size_t total = end + 4 + h.content_length;
      if (c.in.size() < total) return;
      const bool post = h.method == "POST";  // h views c.in, erased below
      std::string answer = post ? Reply(200, "OK", kResult, h.close)
                                : Reply(404, "Not Found", R"({"error":"not found"})", h.close);
      c.in.erase(0, total);
      if (h.close) c.close_after = true;
      if (delay_.count() > 0 && post) {
        c.held = std::move(answer);
        c.holding = c.held_since_queued = true;
      } else {
        c.out += answer;
      }
    }
  }

  static bool Flush(int fd, Conn& c) {
    while (!c.out.empty()) {
      ssize_t w = write(fd, c.out.data(), c.out.size());
      if (w > 0) {
        c.out.erase(0, static_cast<size_t>(w));
        continue;
      }
      return w < 0 && (errno == EAGAIN || errno == EINTR);
    }
    return true;
  }

  int listen_fd_;
  const std::chrono::milliseconds delay_;
  int ep_;
  // Both owned by this loop's thread only.
  std::unordered_map<int, Conn> conns_;
  std::multimap<Clock::time_point, int> due_;  // when each held answer goes out
};

}  // namespace

int main(int argc, char** argv) {
  Options opt = ParseArgs(argc, argv);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(opt.port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4096) != 0) {
    std::fprintf(stderr, "relay_fake_agent: listen: %s\n", std::strerror(errno));
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  auto deadline = Clock::now() + std::chrono::seconds(opt.max_seconds);
  std::vector<std::jthread> threads;
  for (int i = 0; i < opt.threads; ++i) {
    threads.emplace_back([fd, deadline, delay = std::chrono::milliseconds(opt.delay_ms)] {
      Loop(fd, delay).Run(deadline);
    });
  }
  threads.clear();  // joins
  close(fd);
  return 0;
}
