/*
 * Runs a command in a container and gathers what it prints. RunExec creates and attaches an exec,
 * lets ReadAll collect the raw bytes, splits them with Demultiplex unless a terminal was
 * requested, and then polls for the exit status. Splitting starts only after reading has ended, so
 * a frame may be spread over several reads.
 */
#include "docker/stream.h"

#include <algorithm>
#include <chrono>

namespace tolvanix::docker {
namespace {

constexpr size_t kFrameHeader = 8;
// After the stream ends the engine may take a while to record the exit code,
// seconds on a busy host. A command that closed its output but keeps running
// is given up on after kExitWait.
constexpr auto kExitWait = std::chrono::seconds(30);
constexpr auto kFirstExitPollGap = std::chrono::milliseconds(10);
constexpr auto kMaxExitPollGap = std::chrono::milliseconds(100);

// Needs at least 8 bytes. The unsigned cast keeps bytes above 127 from sign-extending into the
// higher ones. Bytes 4 to 7 of 0, 0, 1, 2 give 258.
uint32_t FrameLength(std::string_view header) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(header[i])); };
  return (b(4) << 24) | (b(5) << 16) | (b(6) << 8) | b(7);
}

}  // namespace

Demuxed Demultiplex(std::string_view raw) {
  Demuxed out;
  while (raw.size() >= kFrameHeader) {
    const uint32_t len = FrameLength(raw);
    // The loop condition keeps this subtraction from wrapping. With 20 bytes left and a length of
    // 16, only 12 remain, so the frame is cut.
    if (raw.size() - kFrameHeader < len) {
      out.cut = true;
      return out;
    }
    std::string_view payload = raw.substr(kFrameHeader, len);
    if (static_cast<unsigned char>(raw[0]) == kStdoutStream) {
      out.stdout_data.append(payload);
    } else {
      out.stderr_data.append(payload);
    }
    raw.remove_prefix(kFrameHeader + len);
  }
  // One to seven leftover bytes are a cut header.
  out.cut = !raw.empty();
  return out;
}

Result<std::string> ReadAll(const Context& ctx, httpx::RawConn& conn,
                            std::optional<size_t> max_bytes, bool* truncated) {
  if (truncated != nullptr) *truncated = false;
  Context::Registration stop = ctx.AfterFunc([&conn] { conn.Close(); });
  std::string out;
  char buf[16 << 10];
  for (;;) {
    size_t room = sizeof buf;
    if (max_bytes) {
      // Checked before reading, so a stream of exactly max_bytes counts as truncated.
      if (out.size() >= *max_bytes) {
        if (truncated != nullptr) *truncated = true;
        return out;
      }
      room = std::min(room, *max_bytes - out.size());
    }
    auto n = conn.Read(std::span<char>(buf, room));
    // Comes first because the callback's close may look like a read error or a normal end.
    if (ctx.Done()) return Fail(ctx.Err().error());
    if (!n.has_value()) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

Result<ExecResult> RunExec(const Context& ctx, Client& cli, std::string_view container,
                           const ExecConfig& cfg, std::optional<size_t> max_bytes) {
  ASSIGN_OR_RETURN(std::string exec_id, cli.ExecCreate(ctx, container, cfg));
  ASSIGN_OR_RETURN(std::shared_ptr<httpx::RawConn> conn, cli.ExecAttach(ctx, exec_id, cfg.tty));
  ExecResult result;
  auto raw = ReadAll(ctx, *conn, max_bytes, &result.truncated);
  conn->Close();
  if (!raw.has_value()) return Fail(raw.error());
  if (cfg.tty) {
    result.stdout_data = std::move(*raw);
  } else {
    Demuxed d = Demultiplex(*raw);
    result.stdout_data = std::move(d.stdout_data);
    result.stderr_data = std::move(d.stderr_data);
  }
  // A command whose output was cut may still be running, so its exit status is not awaited.
  if (result.truncated) return result;
  const auto give_up = std::chrono::steady_clock::now() + kExitWait;
  // The gaps grow as 10, 20, 40, 80 and then stay at 100 ms.
  for (auto gap = kFirstExitPollGap;; gap = std::min(2 * gap, kMaxExitPollGap)) {
    ASSIGN_OR_RETURN(ExecState st, cli.ExecInspect(ctx, exec_id));
    if (!st.running) {
      result.exit_code = st.exit_code;
      break;
    }
    if (std::chrono::steady_clock::now() >= give_up) break;
    if (ctx.WaitFor(gap)) return Fail(ctx.Err().error());
  }
  return result;
}

}  // namespace tolvanix::docker
