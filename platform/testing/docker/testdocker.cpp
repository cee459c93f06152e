/*
 * Probes the Docker engine named by the environment, shares one client for it, and creates and
 * cleans up names that belong to this process. The probe result, the client and the prefix are
 * function-local statics, so the first call fixes each for the life of the process. Ids are built
 * on the prefix, and clean-up later finds objects by that same prefix.
 */
#include "testing/docker/testdocker.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>

#include "envx/envx.h"

namespace tolvanix::testing {
namespace {

constexpr auto kCheckTimeout = std::chrono::seconds(10);

// Stops at the first failure, whose message becomes the skip or failure text. One context covers
// the ping and the inspections, so they share the ten seconds.
Status Check() {
  auto cli = docker::Client::FromEnv();
  if (!cli.has_value()) return Fail(cli.error());
  Context ctx = Context::Background().WithTimeout(kCheckTimeout);
  RETURN_IF_ERROR((*cli)->Ping(ctx));
  const std::string hint = " (scripts/services start prepares it)";
  if (auto n = (*cli)->NetworkInspect(ctx, kTestNetwork); !n.has_value()) {
    return FailedPrecondition(
        fmt::format("network {}: {}{}", kTestNetwork, n.error().message(), hint));
  }
  for (const char* image : {kTestAgentImage, kProbeImage}) {
    if (auto i = (*cli)->ImageInspect(ctx, image); !i.has_value()) {
      return FailedPrecondition(fmt::format("image {}: {}{}", image, i.error().message(), hint));
    }
  }
  return Ok();
}

}  // namespace

const Status& DockerEngine() {
  // A failure is kept too: an engine that comes up later is not noticed by this process.
  static const Status status = Check();
  return status;
}

std::shared_ptr<docker::Client> DockerClient() {
  static const std::shared_ptr<docker::Client> cli = [] {
    auto c = docker::Client::FromEnv();
    if (c.has_value()) return *c;
    // A client for the default socket still lets calls fail with a clear error.
    return *docker::Client::New(docker::ClientOptions{});
  }();
  return cli;
}

std::string UniqueDockerPrefix() {
  static const std::string prefix = [] {
    std::mt19937_64 rng{std::random_device{}() ^ static_cast<uint64_t>(::getpid())};
    // Zero padding keeps the prefix at eight characters, which the id layout relies on: 0x1a2b
    // gives "tv001a2b".
    return fmt::format("tv{:06x}", rng() & 0xffffff);
  }();
  return prefix;
}

std::string NewTestWorkspaceID() {
  static std::atomic<unsigned> counter{0};
  unsigned n = ++counter;
  // Eight prefix characters and four hex digits make the first twelve. Counter 65537 gives 0001
  // there again, but the last group holds the whole counter and still differs.
  return fmt::format("{}{:04x}-0000-4000-8000-{:012x}", UniqueDockerPrefix(), n & 0xffff, n);
}

// Two passes are needed because matching is anchored at the start: "ws-tv..." does not begin with
// "tv...".
void RemoveTestObjects() {
  RemoveByPrefix("ws-" + UniqueDockerPrefix());
  RemoveByPrefix(UniqueDockerPrefix());
}

void RemoveByPrefix(std::string_view prefix) {
  auto cli = DockerClient();
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  // The engine's name filter matches anywhere in the name; keep true prefixes.
  auto list = cli->ContainerList(ctx, true, {{"name", {std::string(prefix)}}});
  if (list.has_value()) {
    for (const auto& c : *list) {
      for (const auto& n : c.names) {
        if (n.starts_with(prefix)) {
          (void)cli->ContainerRemove(ctx, c.id, /*force=*/true);  // best effort: leftovers only
          // A container can have several names; one match is enough, and going on could remove it
          // twice.
          break;
        }
      }
    }
  }
  auto vols = cli->VolumeList(ctx, {{"name", {std::string(prefix)}}});
  if (vols.has_value()) {
    for (const auto& v : *vols) {
      if (v.starts_with(prefix)) (void)cli->VolumeRemove(ctx, v, /*force=*/true);  // best effort
    }
  }
}

bool DockerRequired() {
  std::string v = envx::GetOr("TOLVANIX_REQUIRE_DOCKER", "");
  // Unset reads as empty and so as false, as do other spellings such as "yes".
  return v == "1" || v == "true" || v == "TRUE" || v == "True";
}

}  // namespace tolvanix::testing
