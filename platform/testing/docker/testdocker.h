// The real Docker Engine for tests: whether it is there with what the tests
// need, names that no other test process uses, and clean-up by name prefix.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "docker/client.h"

namespace tolvanix::testing {

// The network and images scripts/services prepares.
inline constexpr const char* kTestNetwork = "tolvanix-monorepo-net";
inline constexpr const char* kTestAgentImage = "workspace-template:langgraph";
inline constexpr const char* kProbeImage = "alpine:latest";

// Ok when the engine of DOCKER_HOST answers and holds the network and the
// images; else why not. Checked once per process.
const Status& DockerEngine();
// The client of that engine (also when it is not available).
std::shared_ptr<docker::Client> DockerClient();

// A name prefix of this process: "tv" and 6 random hex digits.
std::string UniqueDockerPrefix();
// A workspace id whose first 12 characters are UniqueDockerPrefix() and a
// counter, so the provisioner's names ("ws-" + 12 characters) are unique to
// this process: "tv1a2b3c0001-0000-4000-8000-000000000001".
std::string NewTestWorkspaceID();

// Force-removes every container and volume whose name starts with prefix
// (containers first, so their volumes are free).
void RemoveByPrefix(std::string_view prefix);
// Removes what this process created: names with UniqueDockerPrefix() and
// the provisioner's names of NewTestWorkspaceID() ids.
void RemoveTestObjects();

// Skips the test when the engine is not available, saying why; fails it
// instead when TOLVANIX_REQUIRE_DOCKER is true (for CI, where the engine must
// be there).
#define TOLVANIX_REQUIRE_DOCKER()                                                            \
  do {                                                                                       \
    const ::tolvanix::Status& tolvanix_engine_ = ::tolvanix::testing::DockerEngine();        \
    if (!tolvanix_engine_.has_value()) {                                                     \
      if (::tolvanix::testing::DockerRequired()) {                                           \
        FAIL() << "docker engine not available: " << tolvanix_engine_.error().message();     \
      }                                                                                      \
      GTEST_SKIP() << "docker engine not available: " << tolvanix_engine_.error().message(); \
    }                                                                                        \
  } while (0)

// TOLVANIX_REQUIRE_DOCKER is set to a true value.
bool DockerRequired();

// A fixture whose SetUp requires the engine.
class DockerTest : public ::testing::Test {
 protected:
  void SetUp() override { TOLVANIX_REQUIRE_DOCKER(); }
};

}  // namespace tolvanix::testing
