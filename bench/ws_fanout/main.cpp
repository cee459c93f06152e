// WebSocket fan-out benchmark: N canvas clients connect over loopback to a
// real httpx::Server serving /ws, and events go out through BroadcastOnly at
// a fixed interval for a bounded time. Reports the delivery latency (from the
// BroadcastOnly call to the client's read) and the events that never arrived.
//
//   ws_fanout_bench [--clients 1000] [--seconds 10] [--interval-us 1000]
//
// Also reports the process's thread count before the clients connect and
// once they all have: clients are served on the server's I/O threads, so it
// must not grow with them. Only loopback traffic; the run ends by itself.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/flags.h"
#include "db/postgres.h"
#include "db/redis.h"
#include "events/broadcaster.h"
#include "handlers/socket.h"
#include "httpx/router.h"
#include "httpx/server.h"
#include "ws/hub.h"

namespace {

using namespace tolvanix;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Clients that connect at once.
constexpr int kConnectWave = 500;

struct Options {
  int clients = 1000;
  int seconds = 10;
  int interval_us = 1000;
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  bench::ParseIntFlags(argc, argv,
                       {{"--clients", &o.clients, 1, 10000},
                        {"--seconds", &o.seconds, 1, 120},
                        {"--interval-us", &o.interval_us, 1, std::numeric_limits<int>::max()}});
  return o;
}

// Send times by sequence number; written before the event is handed on.
std::vector<int64_t> g_sent_ns;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The "seq" of an envelope without a full JSON parse (the client must not be
// the bottleneck).
int64_t SeqOf(std::string_view msg) {
  size_t at = msg.find("\"seq\":");
  if (at == std::string_view::npos) return -1;
  return std::strtoll(msg.data() + at + 6, nullptr, 10);
}

class BenchClient : public std::enable_shared_from_this<BenchClient> {
 public:
  explicit BenchClient(net::io_context& ioc) : ws_(ioc) {}

  void Start(uint16_t port, std::atomic<int>* connected, std::atomic<int>* failed) {
    auto self = shared_from_this();
    ws_.next_layer().async_connect(tcp::endpoint(net::ip::address_v4::loopback(), port),
                                   [self, connected, failed](beast::error_code ec) {
                                     if (ec) return failed->fetch_add(1), void();
                                     self->ws_.async_handshake(
                                         "127.0.0.1", "/ws", [self, connected, failed](auto ec2) {
                                           if (ec2) return failed->fetch_add(1), void();
                                           connected->fetch_add(1);
                                           self->Read();
                                         });
                                   });
  }

  void Close() {
    beast::error_code ec;
    ws_.next_layer().close(ec);
  }

  // Read only after the run has ended.
  const std::vector<uint32_t>& latencies_us() const { return latencies_us_; }
  uint64_t received() const { return received_.load(); }

 private:
  void Read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      int64_t now = NowNs();
      auto data = static_cast<const char*>(self->buf_.cdata().data());
      int64_t seq = SeqOf(std::string_view(data, self->buf_.size()));
      if (seq >= 0 && seq < static_cast<int64_t>(g_sent_ns.size())) {
        self->latencies_us_.push_back(static_cast<uint32_t>((now - g_sent_ns[seq]) / 1000));
        self->received_.fetch_add(1, std::memory_order_relaxed);
      }
      self->buf_.consume(self->buf_.size());
      self->Read();
    });
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  std::vector<uint32_t> latencies_us_;  // touched only by this client's handlers
  std::atomic<uint64_t> received_{0};
};

double Percentile(const std::vector<uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[i] / 1000.0;
}

// The "Threads:" line of /proc/self/status; 0 when unreadable.
int ThreadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

void RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = ParseArgs(argc, argv);
  RaiseFileLimit();
  const int64_t events = static_cast<int64_t>(opt.seconds) * 1'000'000 / opt.interval_us;
  g_sent_ns.assign(static_cast<size_t>(events), 0);

  // Canvas clients touch neither store, so both point at nothing.
  auto pool = db::Pool::Open("postgresql://bench@127.0.0.1:1/none");
  if (!pool.has_value())
    return std::fprintf(stderr, "pool: %s\n", pool.error().message().c_str()), 1;
  db::Redis redis(db::RedisOptions{});
  ws::Hub hub;
  std::jthread hub_loop([&] { hub.Run(); });
  events::Broadcaster broadcaster(hub, **pool, redis);
  wsauth::Tokens tokens(**pool);
  handlers::SocketHandler socket(hub, tokens, handlers::DefaultSocketOptions());
  httpx::Engine engine;
  engine.GET("/ws", [&](auto& req, auto& res) { socket.HandleConnect(req, res); });
  httpx::Server server(engine);
  if (auto st = server.Start("127.0.0.1:0"); !st.has_value()) {
    std::fprintf(stderr, "server: %s\n", st.error().message().c_str());
    return 1;
  }

  net::io_context ioc;
  auto work = net::make_work_guard(ioc);
  std::vector<std::jthread> io_threads;
  for (int i = 0; i < 4; ++i) io_threads.emplace_back([&] { ioc.run(); });

  const int threads_before = ThreadCount();
  std::atomic<int> connected{0}, failed{0};
  std::vector<std::shared_ptr<BenchClient>> clients;
  // In waves, so the listen backlog never overflows.
  const auto connect_limit = Clock::now() + std::chrono::seconds(60);
  int peak_threads = threads_before;
  for (int started = 0; started < opt.clients;) {
    const int wave = std::min(kConnectWave, opt.clients - started);
    for (int i = 0; i < wave; ++i) {
      clients.push_back(std::make_shared<BenchClient>(ioc));
      clients.back()->Start(server.port(), &connected, &failed);
    }
    started += wave;
    while (hub.ClientCount() + static_cast<size_t>(failed.load()) < static_cast<size_t>(started) &&
           Clock::now() < connect_limit) {
      peak_threads = std::max(peak_threads, ThreadCount());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::printf("clients: %zu registered, %d failed to connect\n", hub.ClientCount(), failed.load());
  std::printf("threads: %d before the clients, %d at most while they connected, %d with all connected\n",
              threads_before, peak_threads, ThreadCount());

  // One event per interval; the publisher's own cost per call is kept too.
  std::vector<uint32_t> publish_us;
  publish_us.reserve(static_cast<size_t>(events));
  const auto start = Clock::now();
  for (int64_t seq = 0; seq < events; ++seq) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(seq * opt.interval_us));
    int64_t t0 = NowNs();
    g_sent_ns[static_cast<size_t>(seq)] = t0;
    broadcaster.BroadcastOnly("", "BENCH", {{"seq", seq}});
    publish_us.push_back(static_cast<uint32_t>((NowNs() - t0) / 1000));
  }
  const double send_secs = std::chrono::duration<double>(Clock::now() - start).count();

  // Drain: stop once everything arrived or nothing moved for two seconds.
  const uint64_t expected = static_cast<uint64_t>(events) * hub.ClientCount();
  auto total = [&] {
    uint64_t n = 0;
    for (const auto& c : clients) n += c->received();
    return n;
  };
  uint64_t last = total();
  auto last_move = Clock::now();
  while (last < expected && Clock::now() - last_move < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t now = total();
    if (now != last) last = now, last_move = Clock::now();
  }

  const int threads_after_run = ThreadCount();
  hub.Close();
  for (auto& c : clients) net::post(ioc, [c] { c->Close(); });
  work.reset();
  for (auto& t : io_threads) t.join();
  (void)server.Shutdown(std::chrono::seconds(2));

  std::vector<uint32_t> all;
  all.reserve(last);
  for (const auto& c : clients)
    all.insert(all.end(), c->latencies_us().begin(), c->latencies_us().end());
  std::sort(all.begin(), all.end());
  std::sort(publish_us.begin(), publish_us.end());
  const uint64_t received = all.size();
  std::printf("events: %lld sent in %.2f s (interval %d us)\n", static_cast<long long>(events),
              send_secs, opt.interval_us);
  std::printf("deliveries: %llu expected, %llu received, %llu dropped (%.3f%%)\n",
              static_cast<unsigned long long>(expected), static_cast<unsigned long long>(received),
              static_cast<unsigned long long>(expected - std::min(expected, received)),
              expected == 0 ? 0.0
                            : 100.0 * static_cast<double>(expected - std::min(expected, received)) /
                                  static_cast<double>(expected));
  std::printf("delivery latency ms: p50 %.3f  p90 %.3f  p99 %.3f  max %.3f\n",
              Percentile(all, 0.50), Percentile(all, 0.90), Percentile(all, 0.99),
              all.empty() ? 0.0 : all.back() / 1000.0);
  std::printf("threads after the run, clients still connected: %d\n", threads_after_run);
  std::printf("BroadcastOnly call ms: p50 %.3f  p99 %.3f  max %.3f\n", Percentile(publish_us, 0.50),
              Percentile(publish_us, 0.99), publish_us.empty() ? 0.0 : publish_us.back() / 1000.0);
  return 0;
}
