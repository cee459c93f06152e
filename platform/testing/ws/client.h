// Test support: a small blocking WebSocket client over httpx::DialTCP, for
// tests that talk to a real server on loopback. A reader thread answers pings
// and collects text messages; every wait is bounded so a fault fails the test
// instead of hanging it. Kept free of the network library so that tests
// using it compile fast.
#pragma once

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "httpx/rawconn.h"

namespace tolvanix::ws::testing {

class WsTestClient {
 public:
  static constexpr std::chrono::seconds kWaitLimit{20};
  using HeaderList = std::vector<std::pair<std::string, std::string>>;

  struct Handshake {
    int status = 0;                        // 101 when upgraded; 0 when no answer could be read
    std::string body;                      // the refusal's body
    std::unique_ptr<WsTestClient> client;  // set for 101
  };

  // Sends a WebSocket handshake for `path` with the extra headers.
  static Handshake Dial(uint16_t port, const HeaderList& headers = {},
                        std::string_view path = "/ws") {
    Handshake out;
    auto conn = httpx::DialTCP(Context().WithTimeout(kWaitLimit), "127.0.0.1", port);
    if (!conn.has_value()) return out;
    std::string req = "GET " + std::string(path) +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "\r\n";
    if (!(*conn)->Write(req).has_value()) return out;

    std::string buf;
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadSome(**conn, &buf)) return out;
    }
    std::string head = buf.substr(0, end + 2);
    buf.erase(0, end + 4);
    if (head.size() < 12) return out;
    out.status = std::atoi(head.c_str() + 9);
    if (out.status != 101) {
      size_t want = ContentLength(head);
      while (buf.size() < want && ReadSome(**conn, &buf)) {
      }
      out.body = buf.substr(0, want);
      (*conn)->Close();
      return out;
    }
    out.client.reset(new WsTestClient(std::move(*conn), std::move(buf)));
    return out;
  }

  ~WsTestClient() { Close(); }
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // The next text or binary message; nullopt once the connection ended (or
  // nothing came within kWaitLimit).
  std::optional<std::string> Read() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWaitLimit, [&] { return !inbox_.empty() || ended_; });
    if (inbox_.empty()) return std::nullopt;
    std::string m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }

  bool Write(std::string_view text) { return Send(0x1, text); }

  // Drops the connection without a closing handshake.
  void Close() {
    conn_->Close();
    if (reader_.joinable()) reader_.join();
  }

  // Whether the server sent a close frame before the connection ended.
  bool GotCloseFrame() {
    std::lock_guard lock(mu_);
    return got_close_frame_;
  }

  // The status code of the server's close frame; 0 when none came (or it
  // carried no code). Waits until the connection has ended.
  int CloseCode() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWaitLimit, [&] { return ended_; });
    return close_code_;
  }

 private:
  WsTestClient(std::shared_ptr<httpx::RawConn> conn, std::string pending)
      : conn_(std::move(conn)), buf_(std::move(pending)), reader_([this] { ReadLoop(); }) {}

  static bool ReadSome(httpx::RawConn& c, std::string* buf) {
    char chunk[4096];
    auto n = c.Read(std::span<char>(chunk, sizeof chunk));
    if (!n.has_value() || *n == 0) return false;
    buf->append(chunk, *n);
    return true;
  }

  static size_t ContentLength(const std::string& head) {
    for (size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
      at += 2;
      std::string_view line(head.data() + at, head.find("\r\n", at) - at);
      constexpr std::string_view kName = "content-length:";
      if (line.size() > kName.size()) {
        std::string lower(line.substr(0, kName.size()));
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower == kName)
          return std::strtoul(std::string(line.substr(kName.size())).c_str(), nullptr, 10);
      }
    }
    return 0;
  }

  // Client frames are masked; the mask is fixed since nothing here needs it
  // to be secret.
  bool Send(uint8_t opcode, std::string_view payload) {
    std::string frame;
    frame.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      frame.push_back(static_cast<char>(0x80 | payload.size()));
    } else if (payload.size() <= 0xffff) {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(payload.size() >> 8));
      frame.push_back(static_cast<char>(payload.size() & 0xff));
    } else {
      frame.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i)
        frame.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xff));
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i)
      frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    std::lock_guard lock(write_mu_);
    return conn_->Write(frame).has_value();
  }

  bool Need(size_t n) {
    while (buf_.size() < n) {
      if (!ReadSome(*conn_, &buf_)) return false;
    }
    return true;
  }

  void ReadLoop() {
    std::string message;
    while (Need(2)) {
      const auto b0 = static_cast<uint8_t>(buf_[0]);
      const auto b1 = static_cast<uint8_t>(buf_[1]);
      const bool fin = (b0 & 0x80) != 0;
      const uint8_t opcode = b0 & 0x0f;
      uint64_t len = b1 & 0x7f;
      size_t header = 2;
      if (len == 126 || len == 127) {
        size_t ext = len == 126 ? 2 : 8;
        if (!Need(2 + ext)) break;
        len = 0;
        for (size_t i = 0; i < ext; ++i) len = (len << 8) | static_cast<uint8_t>(buf_[2 + i]);
        header += ext;
      }
      const bool masked = (b1 & 0x80) != 0;
      if (masked) header += 4;
      if (!Need(header + len)) break;
      std::string payload = buf_.substr(header, len);
      if (masked) {
        for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= buf_[header - 4 + i % 4];
      }
      buf_.erase(0, header + len);
      if (opcode == 0x9) {
        Send(0xA, payload);
      } else if (opcode == 0x8) {
        {
          std::lock_guard lock(mu_);
          got_close_frame_ = true;
          if (payload.size() >= 2) {
            close_code_ = (static_cast<unsigned char>(payload[0]) << 8) |
                          static_cast<unsigned char>(payload[1]);
          }
        }
        Send(0x8, payload.substr(0, 2));
        conn_->CloseWrite();  // the handshake is over: close this side, as browsers do
        break;
      } else if (opcode <= 0x2) {
        message += payload;
        if (fin) {
          std::lock_guard lock(mu_);
          inbox_.push_back(std::move(message));
          message.clear();
          cv_.notify_all();
        }
      }
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  std::shared_ptr<httpx::RawConn> conn_;
  std::string buf_;  // reader thread only
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;  // guarded by mu_
  bool ended_ = false;             // guarded by mu_
  bool got_close_frame_ = false;   // guarded by mu_
  int close_code_ = 0;             // guarded by mu_
  std::thread reader_;             // last: starts once the members above exist
};

}  // namespace tolvanix::ws::testing
