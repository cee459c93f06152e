// wsfiles_bench [writes]: times PUT-file writes to a workspace without a
// running container, each one a create, start, archive copy, stop and
// removal of a short-lived container over the workspace's configuration
// volume. Needs DATABASE_URL (a migrated database) and the engine of
// DOCKER_HOST with "alpine:latest"; it adds one workspace row and removes
// its volume at the end.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <vector>

#include "db/postgres.h"
#include "docker/client.h"
#include "provisioner/provisioner.h"
#include "wsfiles/wsfiles.h"

using namespace tolvanix;

int main(int argc, char** argv) {
  const int writes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const char* url = std::getenv("DATABASE_URL");
  if (url == nullptr) {
    fmt::print(stderr, "DATABASE_URL is not set\n");
    return 2;
  }
  auto pool = db::Pool::Open(url);
  auto cli = docker::Client::FromEnv();
  if (!pool.has_value() || !cli.has_value()) {
    fmt::print(stderr, "open: {}\n",
               pool.has_value() ? cli.error().message() : pool.error().message());
    return 1;
  }
  std::mt19937_64 rng{std::random_device{}()};
  const std::string id = fmt::format("{:08x}-0000-4000-8000-{:012x}", rng() & 0xffffffff,
                                     rng() & 0xffffffffffff);
  if (auto r = (*pool)->Exec(Context(), "INSERT INTO workspaces (id, name, status) "
                                        "VALUES ($1, 'wsfiles bench', 'offline')",
                             id);
      !r.has_value()) {
    fmt::print(stderr, "insert: {}\n", r.error().message());
    return 1;
  }
  wsfiles::Files files("/nonexistent", *cli, **pool);
  std::vector<double> ms;
  for (int i = 0; i < writes; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto st = files.WriteFile(Context().WithTimeout(std::chrono::seconds(60)), id, "bench/one.txt",
                              fmt::format("write {}\n", i));
    auto t1 = std::chrono::steady_clock::now();
    if (!st.has_value()) {
      fmt::print(stderr, "write: {}\n", st.error().message());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  (void)(*cli)->VolumeRemove(Context().WithTimeout(std::chrono::seconds(30)),
                             provisioner::ConfigVolumeName(id), true);  // the bench's own volume
  std::sort(ms.begin(), ms.end());
  fmt::print("{} writes: min {:.0f} ms, median {:.0f} ms, max {:.0f} ms\n", ms.size(), ms.front(),
             ms[ms.size() / 2], ms.back());
  return 0;
}
