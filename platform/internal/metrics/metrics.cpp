/*
 * Times requests as they pass through the middleware, adds them up in one process-wide map keyed
 * by method, route and status, and renders that map as exposition text beside figures read from
 * the process. A request is recorded when its response reports a final status, through a callback
 * registered after the rest of the chain has run. Recording finds a known series under a shared
 * lock and takes the exclusive lock just to insert a new one. Rendering copies the figures under
 * the shared lock and formats them after releasing it. The WebSocket gauge is an atomic beside the
 * map and needs no lock.
 */
#include "metrics/metrics.h"

#include <fmt/format.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/log.h"

namespace tolvanix::metrics {
namespace {

struct ReqKey {
  std::string method;
  std::string path;
  int status;
};

// The key's fields as views, so that counting a request copies nothing.
struct ReqKeyView {
  // The views borrow their characters, so a key must not outlive the strings it was built from.
  std::string_view method;
  std::string_view path;
  int status;
  ReqKeyView(std::string_view m, std::string_view p, int st) : method(m), path(p), status(st) {}
  // Implicit because ReqKeyLess takes views: the map passes it stored ReqKeys, which have to
  // convert by themselves.
  ReqKeyView(const ReqKey& k) : method(k.method), path(k.path), status(k.status) {}  // NOLINT
};

// Orders by method, then path, then status, which is also the order of the samples in the
// exposition. is_transparent lets find() take a ReqKeyView; without it each lookup would first
// have to build a ReqKey with its two strings.
struct ReqKeyLess {
  using is_transparent = void;
  bool operator()(ReqKeyView a, ReqKeyView b) const {
    return std::tie(a.method, a.path, a.status) < std::tie(b.method, b.path, b.status);
  }
};

// Counted with atomics under the shared lock: requests of a known series
// never wait for one another.
struct ReqStats {
  std::atomic<uint64_t> count{0};
  std::atomic<double> duration_seconds{0};
};

// A plain copy of one series, as atomics cannot be copied out of the map.
struct ReqFigures {
  ReqKey key;
  uint64_t count;
  double duration_seconds;
};

struct State {
  std::shared_mutex mu;
  // Nodes never move, so a stats entry found under the shared lock stays valid.
  std::map<ReqKey, ReqStats, ReqKeyLess> requests;  // guarded by mu
  std::atomic<int64_t> active_ws_conns{0};
};

// Initialization of a local static is thread-safe, so first callers may race. The object is never
// deleted, so a request recorded during process exit still finds it.
State& Global() {
  static State* state = new State();  // lives for the process
  return *state;
}

// Clients may send any method token; counting each as its own series would
// let them grow the map without end, so the unusual ones share one name.
std::string_view MethodLabel(std::string_view method) {
  constexpr std::array<std::string_view, 9> kKnown = {
      "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "CONNECT", "TRACE"};
  // The comparison is case-sensitive: "get" is counted as "OTHER".
  for (std::string_view m : kKnown) {
    if (m == method) return m;
  }
  return "OTHER";
}

// The two adds are separate and relaxed. No update is lost, but a concurrent reader may see a
// request's count without its seconds, or the reverse.
void Add(ReqStats& stats, double seconds) {
  stats.count.fetch_add(1, std::memory_order_relaxed);
  stats.duration_seconds.fetch_add(seconds, std::memory_order_relaxed);
}

void Record(std::string_view method, std::string_view path, int status, double seconds) {
  State& s = Global();
  ReqKeyView key(MethodLabel(method), path, status);
  {
    std::shared_lock lock(s.mu);
    if (auto it = s.requests.find(key); it != s.requests.end()) return Add(it->second, seconds);
  }
  std::unique_lock lock(s.mu);
  // Looked up again because another thread may have inserted the series between the release of the
  // shared lock and this one.
  auto it = s.requests.find(key);
  if (it == s.requests.end()) {
    // The strings are copied here, once per series. try_emplace builds the stats inside the node,
    // which is needed because atomics can be neither copied nor moved.
    it = s.requests
             .try_emplace(ReqKey{std::string(key.method), std::string(key.path), status})
             .first;
  }
  Add(it->second, seconds);
}

struct ProcessFigures {
  int64_t threads = 0;
  int64_t resident_bytes = 0;
  int64_t virtual_bytes = 0;
};

// Reads Threads, VmRSS and VmSize from /proc/self/status; a missing figure stays 0.
ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  std::ifstream in("/proc/self/status");
  std::string line;
  // strtoll skips the blanks after the name and stops at the unit, so "VmRSS:   2048 kB" with
  // scale 1024 gives 2097152 bytes.
  auto field = [&](std::string_view name, int64_t scale, int64_t& out) {
    if (!std::string_view(line).starts_with(name)) return;
    out = std::strtoll(line.c_str() + name.size(), nullptr, 10) * scale;
  };
  while (std::getline(in, line)) {
    field("Threads:", 1, f.threads);
    field("VmRSS:", 1024, f.resident_bytes);
    field("VmSize:", 1024, f.virtual_bytes);
  }
  return f;
}

// uordblks covers blocks handed out from the arenas, hblkhd those mapped directly with mmap; large
// allocations would be missing without the second. mallinfo2 has size_t fields, so the figures do
// not wrap at 2 GiB.
int64_t HeapInUseBytes() {
  struct mallinfo2 mi = mallinfo2();
  return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
}

void WriteSeries(std::string& out, std::string_view name, std::string_view type,
                 std::string_view help, std::string_view value) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, help, name,
                 type, name, value);
}

// Quote supplies the quotation marks for method and path, while the status gets its own. The
// doubled braces are fmt's escape for literal ones:
// {method="GET",path="/workspaces/:id",status="200"}.
std::string Labels(const ReqKey& k) {
  return fmt::format("{{method={},path={},status=\"{}\"}}", logx::Quote(k.method),
                     logx::Quote(k.path), k.status);
}

}  // namespace

std::string FormatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits, as d[.ddd]e±XX.
  std::array<char, 64> buf;
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  (void)ec;  // 64 bytes hold any double in this form
  std::string_view sci(buf.data(), end - buf.data());
  size_t e_pos = sci.find('e');
  // Copied into a string because atoi needs a terminating NUL, which the view into buf does not
  // have.
  int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  if (exp < -4 || exp >= 6) return std::string(sci);

  std::string_view mantissa = sci.substr(0, e_pos);
  std::string out;
  if (mantissa.starts_with('-')) {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (exp < 0) {
    out += "0.";
    // 0.00012345 arrives as "1.2345e-04": exponent -4 gives three zeros after the point, then the
    // digits "12345".
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (digits.size() <= static_cast<size_t>(exp) + 1) {
    out += digits;
    // Pads whole numbers whose trailing zeros the shortest form dropped: 120 arrives as "1.2e+02",
    // so the digits "12" get 2 + 1 - 2 = 1 zero.
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // 123456.789 arrives as "1.23456789e+05", so the first 5 + 1 digits go before the point and
    // "789" after it.
    out += digits.substr(0, exp + 1);
    out += '.';
    out += digits.substr(exp + 1);
  }
  return out;
}

httpx::Middleware Middleware() {
  return [](httpx::Request& req, httpx::Response& res, const httpx::Handler& next) {
    const auto start = std::chrono::steady_clock::now();
    next(req, res);
    // Read after next() so that a route set further down the chain is seen.
    std::string route = req.data.route.empty() ? std::string("unmatched") : req.data.route;
    // The callback owns copies of method and route, so it does not depend on req still being alive
    // when the answer completes. The time measured runs up to that moment, not just to the return
    // of next().
    res.WhenAnswered([start, method = req.method, route = std::move(route)](int status) {
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      Record(method, route, status, elapsed.count());
    });
  };
}

std::string Exposition() {
  std::string out;
  const ProcessFigures proc = ReadProcessFigures();
  WriteSeries(out, "tolvanix_process_threads", "gauge",
              "Number of operating-system threads in the server process.",
              std::to_string(proc.threads));
  WriteSeries(out, "tolvanix_process_resident_memory_bytes", "gauge",
              "Resident memory size of the server process in bytes.",
              std::to_string(proc.resident_bytes));
  WriteSeries(out, "tolvanix_process_virtual_memory_bytes", "gauge",
              "Virtual memory size of the server process in bytes.",
              std::to_string(proc.virtual_bytes));
  WriteSeries(out, "tolvanix_process_heap_inuse_bytes", "gauge",
              "Bytes of heap in use by the C allocator.", std::to_string(HeapInUseBytes()));
  WriteSeries(out, "tolvanix_process_memory_pause_seconds_total", "counter",
              "Cumulative pause time of the memory manager in seconds; always 0, as the server "
              "has no garbage collector.",
              "0");

  std::vector<ReqFigures> requests;
  {
    State& s = Global();
    std::shared_lock lock(s.mu);
    for (const auto& [key, stats] : s.requests) {
      requests.push_back({key, stats.count.load(), stats.duration_seconds.load()});
    }
  }
  // The inserter holds a pointer to the string, not a position, so it stays valid while += grows
  // the string in between.
  auto it = std::back_inserter(out);
  out +=
      "# HELP tolvanix_http_requests_total Total HTTP requests served, by method, path, and "
      "status.\n# TYPE tolvanix_http_requests_total counter\n";
  for (const auto& r : requests) {
    fmt::format_to(it, "tolvanix_http_requests_total{} {}\n", Labels(r.key), r.count);
  }
  out +=
      "# HELP tolvanix_http_request_duration_seconds_total Cumulative HTTP request duration in "
      "seconds.\n# TYPE tolvanix_http_request_duration_seconds_total counter\n";
  // A second pass over the same copy, because the format wants the samples of one family together
  // under its HELP and TYPE lines.
  for (const auto& r : requests) {
    fmt::format_to(it, "tolvanix_http_request_duration_seconds_total{} {}\n", Labels(r.key),
                   FormatG(r.duration_seconds));
  }
  out +=
      "# HELP tolvanix_websocket_connections_active Number of active WebSocket connections.\n"
      "# TYPE tolvanix_websocket_connections_active gauge\n";
  fmt::format_to(it, "tolvanix_websocket_connections_active {}\n", Global().active_ws_conns.load());
  return out;
}

httpx::Handler Handler() {
  return [](httpx::Request&, httpx::Response& res) {
    res.Text(200, Exposition(), "text/plain; version=0.0.4; charset=utf-8");
  };
}

// Calls must come in pairs: the gauge is signed and has no floor, so a surplus disconnect takes it
// below zero.
void TrackWSConnect() { Global().active_ws_conns.fetch_add(1); }
void TrackWSDisconnect() { Global().active_ws_conns.fetch_sub(1); }

void ResetForTest() {
  State& s = Global();
  // Exclusive, because clear() destroys nodes that a recording under the shared lock may still be
  // adding to.
  std::unique_lock lock(s.mu);
  s.requests.clear();
  s.active_ws_conns.store(0);
}

}  // namespace tolvanix::metrics
