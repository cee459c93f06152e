#include "handlers/terminal.h"

#include <mutex>
#include <optional>
#include <utility>

#include "base/log.h"
#include "docker/stream.h"
#include "envx/envx.h"
#include "httpx/asyncconn.h"
#include "provisioner/provisioner.h"

namespace tolvanix::handlers {
namespace {

// Shell output goes to the client in pieces of at most this many bytes.
constexpr size_t kRelayChunk = 4096;
constexpr std::string_view kShellFailure = "Error: failed to create shell session\r\n";
// The engine keeps a terminal's shell running after its stream closes, so
// the end of a session types end-of-file (on an empty line it ends the
// shell). An interrupt before it would make the shell drop it unread.
constexpr std::string_view kHangUp = "\x04";
// How long the engine may take to end the stream once its input ended.
constexpr auto kEngineEndLimit = std::chrono::seconds(5);

// One terminal session. The socket's messages are typed into the shell and
// the shell's output is sent back, both as completions on the I/O side. The
// session ends in one order whichever side ends first: the shell's input is
// ended (which ends the output relay), then, once the relay has ended, the
// stream and the socket are closed.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<httpx::WebSocket> ws, std::shared_ptr<httpx::AsyncConn> shell,
          httpx::IoLoop loop, std::chrono::milliseconds timeout)
      : ws_(std::move(ws)), shell_(std::move(shell)), loop_(std::move(loop)), timeout_(timeout) {}

  void Start() {
    auto self = shared_from_this();
    ws_->OnClose([self] { self->EndInput(); });
    ws_->Receive([self](httpx::Message m) { self->Type(std::move(m)); });
    RelayOutput();
  }

 private:
  using Clock = std::chrono::steady_clock;

  void Type(httpx::Message m) {
    {
      std::lock_guard lock(mu_);
      if (input_ended_) return;
      last_message_ = Clock::now();
      // The first message starts the deadline; later ones move it.
      if (!deadline_armed_) ArmDeadline(timeout_);
    }
    shell_->Write(std::move(m.data), [self = shared_from_this()](Status st) {
      if (!st.has_value()) self->EndInput();
    });
  }

  // Under mu_. Runs fn on the loop after the given time, replacing what was
  // armed before. The timer's callback only hands over to the loop: a
  // registration must not be dropped from inside its own callback.
  void After(Clock::duration after, void (Session::*fn)()) {
    // The session is not held on the timer's thread, so it never ends there.
    std::weak_ptr<Session> weak = weak_from_this();
    deadline_ = Context::Background().WithTimeout(after).AfterFunc([loop = loop_, weak, fn] {
      loop.Post([weak, fn] {
        if (auto self = weak.lock()) ((*self).*fn)();
      });
    });
  }

  void ArmDeadline(Clock::duration after) {
    deadline_armed_ = true;
    After(after, &Session::CheckDeadline);
  }

  void CheckDeadline() {
    {
      std::lock_guard lock(mu_);
      if (input_ended_) return;
      auto left = last_message_ + timeout_ - Clock::now();
      if (left > Clock::duration::zero()) return ArmDeadline(left);
    }
    EndInput();
  }

  void RelayOutput() {
    shell_->Read(kRelayChunk, [self = shared_from_this()](Result<std::string> got) {
      if (got.has_value() && !got->empty()) {
        std::vector<httpx::Message> out;
        out.push_back(httpx::Message::Binary(std::move(*got)));
        self->ws_->Send(std::move(out), [self](Status st) {
          if (!st.has_value()) return self->RelayEnded();  // no close message
          self->RelayOutput();
        });
        return;
      }
      // A read ended by the session's own close is no error of the shell's.
      if (!got.has_value() && !self->InputEnded()) {
        logx::Printf("Terminal read error: {}", got.error().message());
      }
      self->ws_->Close(1000);
      self->RelayEnded();
    });
  }

  bool InputEnded() {
    std::lock_guard lock(mu_);
    return input_ended_;
  }

  void RelayEnded() {
    bool close_socket;
    {
      std::lock_guard lock(mu_);
      relay_ended_ = true;
      close_socket = input_ended_;
    }
    shell_->Close();
    if (close_socket) ws_->CloseNow();
  }

  // The client closed or vanished, stayed silent past the deadline, or the
  // shell no longer takes input. The stream is half-closed after the
  // hang-up keys, so they arrive before the engine sees the end of the
  // input (a full close could drop them); the engine then ends the output,
  // which ends the relay. CloseShell bounds the wait for that.
  void EndInput() {
    bool relay_over;
    {
      std::lock_guard lock(mu_);
      if (input_ended_) return;
      input_ended_ = true;
      relay_over = relay_ended_;
      if (!relay_over) After(kEngineEndLimit, &Session::CloseShell);
    }
    if (relay_over) {
      shell_->Close();
      ws_->CloseNow();
      return;
    }
    shell_->Write(std::string(kHangUp), nullptr);
    shell_->CloseWrite();
  }

  void CloseShell() { shell_->Close(); }

  const std::shared_ptr<httpx::WebSocket> ws_;
  const std::shared_ptr<httpx::AsyncConn> shell_;
  const httpx::IoLoop loop_;
  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  bool input_ended_ = false;          // guarded by mu_
  bool relay_ended_ = false;          // guarded by mu_
  bool deadline_armed_ = false;       // guarded by mu_
  Clock::time_point last_message_;    // guarded by mu_
  Context::Registration deadline_;    // guarded by mu_
};

// The engine creates and starts an exec of a missing binary without error,
// so whether bash exists is asked by running it once without a terminal.
bool HasBash(const Context& ctx, docker::Client& cli, const std::string& container) {
  auto r = docker::RunExec(ctx, cli, container, {.cmd = {"/bin/bash", "-c", "exit 0"}});
  return r.has_value() && r->exit_code == 0;
}

// The shell's stream, attached with a terminal: bash when the container has
// it, else sh.
Result<std::shared_ptr<httpx::RawConn>> StartShell(const Context& ctx, docker::Client& cli,
                                                   const std::string& container) {
  std::vector<std::string> shells;
  if (HasBash(ctx, cli, container)) shells.push_back("/bin/bash");
  shells.push_back("/bin/sh");
  Error last = Internal("no shell").value();
  for (const auto& shell : shells) {
    docker::ExecConfig cfg{.cmd = {shell},
                           .attach_stdin = true,
                           .attach_stdout = true,
                           .attach_stderr = true,
                           .tty = true};
    auto id = cli.ExecCreate(ctx, container, cfg);
    if (!id.has_value()) {
      last = id.error();
      continue;
    }
    auto stream = cli.ExecAttach(ctx, *id, true);
    if (stream.has_value()) return stream;
    last = stream.error();
  }
  return tl::unexpected<Error>(last);
}

// The first of the workspace's own container names that runs; nullopt when
// none does (the engine unreachable included).
std::optional<std::string> RunningContainer(const Context& ctx, docker::Client& cli,
                                            const std::string& workspace_id) {
  std::vector<std::string> names = {provisioner::ContainerName(workspace_id)};
  if (std::string full = "ws-" + workspace_id; full != names.front()) names.push_back(full);
  for (const auto& name : names) {
    auto info = cli.ContainerInspect(ctx, name);
    if (info.has_value() && info->running) return name;
  }
  return std::nullopt;
}

}  // namespace

bool TerminalOriginAllowed(const std::vector<std::string>& cors_origins, std::string_view origin) {
  if (origin.empty()) return true;
  if (origin.starts_with("http://localhost:") || origin.starts_with("https://localhost:")) {
    return true;
  }
  for (const auto& entry : cors_origins) {
    if (entry == origin) return true;
  }
  return false;
}

TerminalHandler::TerminalHandler(std::shared_ptr<docker::Client> docker, TerminalOptions opts)
    : docker_(std::move(docker)), opts_(opts) {}

void TerminalHandler::HandleConnect(httpx::Request& req, httpx::Response& res) const {
  if (docker_ == nullptr) return res.Error(503, "Docker not available");
  auto container = RunningContainer(req.ctx, *docker_, req.Param("id"));
  if (!container.has_value()) return res.Error(404, "container not running");

  httpx::WebSocketOptions ws_opts;
  ws_opts.ping_interval = opts_.ping_interval;
  ws_opts.read_deadline = opts_.read_deadline;
  // CORS_ORIGINS is read at every upgrade.
  ws_opts.check_origin = [](std::string_view origin) {
    return TerminalOriginAllowed(envx::CorsOrigins(), origin);
  };
  httpx::IoLoop loop = res.Loop();
  auto ws = res.UpgradeWebSocket(ws_opts);
  if (!ws.has_value()) {
    logx::Printf("Terminal WebSocket upgrade error: {}", ws.error().message());
    return;
  }

  auto fail = [&](const Error& err) {
    logx::Printf("Terminal exec error: {}", err.message());
    (void)(*ws)->Write(httpx::Message::Text(std::string(kShellFailure)));
    (*ws)->Close();
  };
  auto stream = StartShell(req.ctx, *docker_, *container);
  if (!stream.has_value()) return fail(stream.error());
  auto shell = loop.Adopt(**stream);
  if (!shell.has_value()) {
    (*stream)->Close();
    return fail(shell.error());
  }
  std::make_shared<Session>(*ws, *shell, loop, opts_.session_timeout)->Start();
}

}  // namespace tolvanix::handlers
