// Exec output: the engine's multiplexed stream (frames of an 8-byte header:
// byte 0 the stream, bytes 4-7 the big-endian payload length) and a one-shot
// command runner on top of ExecCreate/ExecAttach/ExecInspect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "docker/client.h"
#include "httpx/rawconn.h"

namespace tolvanix::docker {

inline constexpr uint8_t kStdinStream = 0;
inline constexpr uint8_t kStdoutStream = 1;
inline constexpr uint8_t kStderrStream = 2;

struct Demuxed {
  std::string stdout_data;
  std::string stderr_data;  // frames naming any stream but stdout
  bool cut = false;         // the bytes ended inside a frame, which was dropped
};

// Splits multiplexed bytes into their streams. A last frame that the bytes
// cut short is dropped.
Demuxed Demultiplex(std::string_view raw);

// Reads the stream to its end, or until max_bytes were read (then *truncated
// is set and reading stops). The connection is closed when ctx ends, which
// fails the read with the context's error.
Result<std::string> ReadAll(const Context& ctx, httpx::RawConn& conn,
                            std::optional<size_t> max_bytes = std::nullopt,
                            bool* truncated = nullptr);

struct ExecResult {
  std::string stdout_data;
  std::string stderr_data;
  // The command's exit status; nullopt when the output was cut at max_bytes
  // (the command may still run) or the engine would not tell.
  std::optional<int64_t> exit_code;
  bool truncated = false;
};

// Runs one command in a running container to its end and collects its
// output. max_bytes bounds the raw stream (frame headers included); a frame
// cut by the bound is dropped. The stream is closed on every way out.
Result<ExecResult> RunExec(const Context& ctx, Client& cli, std::string_view container,
                           const ExecConfig& cfg, std::optional<size_t> max_bytes = std::nullopt);

}  // namespace tolvanix::docker
