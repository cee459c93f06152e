/*
 * Runs the server binary as a child process for end-to-end tests. Start merges the settings,
 * launches the process, waits for its start-up line and then polls /health through Call until it
 * answers 200. The destructor ends the process, so a server lives as long as its ServerProcess
 * object.
 */
#include "testing/server/server.h"

#include <signal.h>

#include <thread>

#include "testing/stores.h"

namespace tolvanix::testing {

using namespace std::chrono_literals;

Result<std::unique_ptr<ServerProcess>> ServerProcess::Start(const std::string& binary,
                                                            const std::string& cwd,
                                                            const Process::Env& env) {
  const auto& stores = Stores();
  if (!stores.has_value()) return Fail(stores.error());
  Process::Env all = ServerEnv(stores->database_url, stores->redis_url);
  // Entries from the caller are applied last and win, PORT included, which is why the address
  // below is read from the merged map.
  for (const auto& [k, v] : env) all[k] = v;

  // The constructor is private, so make_unique cannot reach it. From here on, each early return
  // also stops a process already started.
  std::unique_ptr<ServerProcess> s(new ServerProcess());
  ASSIGN_OR_RETURN(s->process_, Process::Start(binary, all, cwd));
  s->base_url_ = "http://127.0.0.1:" + all["PORT"];
  if (!s->process_->WaitForLine("Platform starting on :" + all["PORT"], 120s)) {
    return Internal("server did not start:\n" + s->Output());
  }
  // That line comes just before the listener opens: a refused connection
  // means "not yet".
  auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    auto health = s->Call("GET", "/health");
    if (health.has_value() && health->status == 200) return s;
    // Checked only after a failed attempt. One attempt may take up to 30s, so the whole wait can
    // run past 60s.
    if (std::chrono::steady_clock::now() > until) {
      return Internal("server does not answer /health:\n" + s->Output());
    }
    std::this_thread::sleep_for(20ms);
  }
}

ServerProcess::~ServerProcess() {
  // Null when Process::Start failed and Start gave up on the half-built object.
  if (!process_) return;
  process_->Signal(SIGTERM);
  (void)process_->Wait(60s);
}

Result<httpx::ClientResponse> ServerProcess::Call(const std::string& method,
                                                  const std::string& path,
                                                  const std::string& body,
                                                  const httpx::ClientHeaders& headers) {
  httpx::ClientHeaders all = headers;
  if (!body.empty()) all.emplace_back("Content-Type", "application/json");
  return client_.Do(Context::Background().WithTimeout(30s),
                    {.method = method, .url = base_url_ + path, .headers = all, .body = body});
}

std::string ServerProcess::Output() const {
  std::string out;
  for (const auto& l : process_->Lines()) out += l + "\n";
  return out;
}

}  // namespace tolvanix::testing
