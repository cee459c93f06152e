// A team child started on the real engine with the test image.
#include "team/team.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "httpx/client.h"
#include "provisioner/provisioner.h"
#include "registry/access.h"
#include "testing/docker/testdocker.h"
#include "testing/events.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::team {
namespace {

namespace fs = std::filesystem;

// Each call starts a new 90-second budget, so the expansion, the inspection and the polling do not
// eat into one another's time.
Context Ctx() { return Context::Background().WithTimeout(std::chrono::seconds(90)); }

class TeamEngineTest : public testing::BroadcasterTest {
 protected:
  void SetUp() override {
    testing::BroadcasterTest::SetUp();
    // A fatal assertion in the base set-up ends only that function, so it has to be checked here
    // before anything relies on it.
    if (HasFatalFailure()) return;
    TOLVANIX_REQUIRE_DOCKER();
    configs_ = fs::temp_directory_path() / (testing::UniqueDockerPrefix() + "-team");
    fs::create_directories(configs_ / "member");
    std::ofstream(configs_ / "member" / "config.yaml") << "name: member\n";
  }
  void TearDown() override {
    // Children get ids of their own, so their containers and volumes go by name.
    for (const std::string& id : children_) {
      // The container name is derived from the child's id and serves as the prefix to remove by.
      testing::RemoveByPrefix(provisioner::ContainerName(id));
    }
    std::error_code ec;
    // TearDown runs even when SetUp returned early; configs_ is then still empty. The error code
    // keeps a failed removal from throwing.
    if (!configs_.empty()) fs::remove_all(configs_, ec);
  }

  fs::path configs_;
  std::vector<std::string> children_;
};

TEST_F(TeamEngineTest, ChildComesUpWithItsParentsIdInItsEnvironment) {
  // normalizeName turns "Squad 7" into "squad-7", never "squad", so the directory can be matched
  // only through the name inside its config.yaml.
  const std::string team_name = "Squad " + testing::UniqueId();
  fs::create_directories(configs_ / "squad");
  std::ofstream(configs_ / "squad" / "config.yaml")
      << "name: " << team_name << "\nsub_workspaces:\n  - config: member\n    name: Member\n";
  const std::string parent = wsauth::test::NewWorkspace();
  // The row's name must equal the template's name exactly, or the expansion finds no config.
  ASSERT_TRUE(testing::TestPool()
                  .Exec(Context(), "UPDATE workspaces SET name = $2, tier = 2 WHERE id = $1",
                        parent, team_name)
                  .has_value());

  provisioner::Provisioner prov(testing::DockerClient());
  registry::AccessRule access(testing::TestPool());
  // No background runner: the child's start runs before Expand returns.
  registry::WorkspaceDeps deps{.pool = testing::TestPool(),
                               .redis = testing::TestRedis(),
                               .events = *broadcaster_,
                               .tokens = wsauth::test::TestTokens(),
                               .access = access,
                               .configs_dir = configs_.string(),
                               .platform_url = "http://host.docker.internal:8080",
                               .provisioner = &prov,
                               .run_background = {}};
  auto made = Expand(Ctx(), deps, parent);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  ASSERT_EQ(made->size(), 1u);
  const std::string child = (*made)[0].id;
  // Recorded before the assertions below, so that a failing one still leaves TearDown the id to
  // remove.
  children_.push_back(child);

  // A failed start shows up in the row, not in Expand's result. COALESCE turns a null reason into
  // "", which can be read as a string and printed.
  auto row = testing::TestPool().Exec(
      Context(), "SELECT status, COALESCE(last_sample_error, '') FROM workspaces WHERE id = $1",
      child);
  ASSERT_TRUE(row.has_value() && row->size() == 1);
  ASSERT_EQ((*row)[0][0].as<std::string>(), "provisioning") << (*row)[0][1].as<std::string>();

  const std::string name = provisioner::ContainerName(child);
  auto info = testing::DockerClient()->ContainerInspect(Ctx(), name);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->raw["State"]["Running"], true);
  // The agent listens on 8000 inside the container; the host port it is published on is known only
  // from the inspection.
  const std::string port = info->raw["NetworkSettings"]["Ports"]["8000/tcp"][0]["HostPort"];

  // The agent is up once it answers, naming the child it was started as.
  httpx::Client http;
  std::string last;
  // Made once, outside the loop, so that it bounds all the tries together.
  Context deadline = Ctx();
  while (!deadline.Done()) {
    auto r = http.Do(deadline, {.method = "POST", .url = "http://127.0.0.1:" + port + "/a2a",
                                .body = "{}"});
    if (r.has_value() && r->status == 200) {
      last = r->body;
      break;
    }
    // The latest status or error is kept, so a timeout reports why the agent never answered.
    last = r.has_value() ? std::to_string(r->status) : r.error().message();
    // A context that expires after 50 ms serves as the pause between tries.
    Context::Background().WithTimeout(std::chrono::milliseconds(50)).Wait();
  }
  EXPECT_NE(last.find("\"workspace_id\":\"" + child + "\""), std::string::npos) << last;

  // The agent's own process holds the parent's id.
  auto environ = prov.ExecRead(Ctx(), name, "/proc/1/environ");
  ASSERT_TRUE(environ.has_value()) << environ.error().message();
  // Entries in /proc/1/environ end in a NUL byte; including it makes the whole value match, not
  // just a beginning of it.
  EXPECT_NE(environ->find(std::string("PARENT_ID=") + parent + '\0'), std::string::npos);
  EXPECT_NE(environ->find(std::string("WORKSPACE_ID=") + child + '\0'), std::string::npos);
}

}  // namespace
}  // namespace tolvanix::team
