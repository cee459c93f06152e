// The client against the real engine: a container's life, exec, archives and
// volumes. Skipped (with the reason) when no engine is available.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "docker/client.h"
#include "docker/stream.h"
#include "docker/tar.h"
#include "testing/docker/testdocker.h"
#include "testing/result.h"

namespace tolvanix::docker {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using tolvanix::testing::ErrorIs;
using tolvanix::testing::IsOk;

// Every call builds a fresh context, so the 60 seconds bound one client call and not the whole
// test. A slow step takes nothing from the steps after it.
Context Ctx() { return Context::Background().WithTimeout(std::chrono::seconds(60)); }

class EngineTest : public testing::DockerTest {
 protected:
  // The cleanup sits here because a failed ASSERT leaves the test body at once, past its own
  // remove calls, while TearDown still runs.
  void TearDown() override { testing::RemoveTestObjects(); }
  std::shared_ptr<Client> cli_ = testing::DockerClient();
};

TEST_F(EngineTest, NegotiatesAVersionTheEngineSpeaks) {
  auto v = cli_->APIVersion(Ctx());
  ASSERT_TRUE(v.has_value()) << v.error().message();
  auto info = cli_->Version(Ctx());
  ASSERT_TRUE(info.has_value());
  // The agreed version has two upper bounds, what the engine reports here and kMaxAPIVersion
  // below. An equal version passes both checks.
  EXPECT_LE(CompareVersions(*v, info->api_version), 0);
  EXPECT_LE(CompareVersions(*v, kMaxAPIVersion), 0);
  auto engine = cli_->Info(Ctx());
  ASSERT_TRUE(engine.has_value());
  EXPECT_GT(engine->ncpu, 0);
}

TEST_F(EngineTest, ContainerLifeExecAndArchives) {
  const std::string name = testing::UniqueDockerPrefix() + "-life";
  CreateContainerRequest req;
  req.config.image = testing::kTestAgentImage;
  req.config.cmd = {"sleep", "1000"};
  req.config.labels = {{"purpose", "test"}};
  auto id = cli_->ContainerCreate(Ctx(), name, req);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  ASSERT_TRUE(cli_->ContainerStart(Ctx(), *id).has_value());

  // Looks the container up by name, where most later calls use the id, so both ways of addressing
  // it are exercised.
  auto info = cli_->ContainerInspect(Ctx(), name);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->running);
  EXPECT_EQ(info->id, *id);
  // The engine puts a slash before container names. This equality holds only with that slash
  // removed, as ContainerInfoFromJson does.
  EXPECT_EQ(info->name, name);
  // The engine's name filter also matches parts of names, so the expected count of one rests on
  // the unique prefix.
  auto listed = cli_->ContainerList(Ctx(), true, {{"name", {name}}});
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_THAT(listed->front().names, Contains(name));

  // Exec: both streams, the exit status, a user.
  ExecConfig sh{.cmd = {"sh", "-c", "echo out; echo err >&2; id -u; exit 3"},
                .user = "0",
                .attach_stderr = true};
  auto r = RunExec(Ctx(), *cli_, name, sh);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The 0 is what id -u prints for user "0". It follows "out" directly because the "err" line
  // between them travels in stderr frames and is split off.
  EXPECT_EQ(r->stdout_data, "out\n0\n");
  EXPECT_EQ(r->stderr_data, "err\n");
  EXPECT_EQ(r->exit_code, 3);

  // A bounded read stops at the bound.
  auto big = RunExec(Ctx(), *cli_, name, {.cmd = {"sh", "-c", "yes | head -c 1000000"}}, 4096);
  ASSERT_TRUE(big.has_value());
  EXPECT_TRUE(big->truncated);
  // Only an upper bound can be checked. The 4096 bytes include the 8-byte frame headers, and a
  // frame cut by the bound is dropped whole, so a first frame longer than the bound leaves no
  // output at all.
  EXPECT_LE(big->stdout_data.size(), 4096u);

  // Archives both ways.
  TarWriter tw;
  ASSERT_TRUE(tw.WriteHeader({.name = "sub/", .type = TarType::kDir, .mode = 0755}).has_value());
  // The size must be given before the content and match it: "hello" is 5 bytes.
  ASSERT_TRUE(tw.WriteHeader({.name = "sub/f.txt", .size = 5}).has_value());
  ASSERT_TRUE(tw.WriteData("hello").has_value());
  auto tar = tw.Finish();
  ASSERT_TRUE(tar.has_value());
  ASSERT_TRUE(cli_->CopyToContainer(Ctx(), *id, "/tmp", *tar).has_value());
  // Entry names are relative to the directory given to the copy, so sub/f.txt unpacked in /tmp is
  // read back as /tmp/sub/f.txt.
  auto cat = RunExec(Ctx(), *cli_, name, {.cmd = {"cat", "/tmp/sub/f.txt"}});
  ASSERT_TRUE(cat.has_value());
  EXPECT_EQ(cat->stdout_data, "hello");
  auto back = cli_->CopyFromContainer(Ctx(), *id, "/tmp/sub");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  auto entries = ReadTar(*back);
  ASSERT_TRUE(entries.has_value());
  bool found = false;
  // The engine names entries from the last part of the requested path, so copying /tmp/sub gives
  // sub/f.txt and not tmp/sub/f.txt.
  for (const auto& e : *entries) found |= e.header.name == "sub/f.txt" && e.data == "hello";
  EXPECT_TRUE(found);

  // The engine unpacks only into a directory that exists.
  auto missing_dir = cli_->CopyToContainer(Ctx(), *id, "/no/such/dir", *tar);
  EXPECT_FALSE(missing_dir.has_value());

  ASSERT_TRUE(cli_->ContainerStop(Ctx(), *id, 1).has_value());
  // The wait has to follow the stop. Before it, the call would block on a sleep of 1000 seconds
  // and run into the 60 second deadline.
  auto code = cli_->ContainerWait(Ctx(), *id);
  ASSERT_TRUE(code.has_value());
  info = cli_->ContainerInspect(Ctx(), *id);
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->running);
  // Exec needs a running container.
  EXPECT_FALSE(RunExec(Ctx(), *cli_, name, {.cmd = {"true"}}).has_value());

  ASSERT_TRUE(cli_->ContainerRemove(Ctx(), *id, /*force=*/true).has_value());
  EXPECT_THAT(cli_->ContainerInspect(Ctx(), *id),
              ErrorIs(Code::kNotFound, HasSubstr("No such container")));
}

TEST_F(EngineTest, VolumesAndImages) {
  const std::string vol = testing::UniqueDockerPrefix() + "-vol";
  auto created = cli_->VolumeCreate(Ctx(), vol);
  ASSERT_THAT(created, IsOk());
  EXPECT_EQ(created->name, vol);
  // Creating it again keeps it.
  ASSERT_TRUE(cli_->VolumeCreate(Ctx(), vol).has_value());
  auto listed = cli_->VolumeList(Ctx(), {{"name", {vol}}});
  ASSERT_TRUE(listed.has_value());
  EXPECT_THAT(*listed, Contains(vol));
  ASSERT_TRUE(cli_->VolumeInspect(Ctx(), vol).has_value());
  ASSERT_TRUE(cli_->VolumeRemove(Ctx(), vol, true).has_value());
  EXPECT_THAT(cli_->VolumeInspect(Ctx(), vol), ErrorIs(Code::kNotFound));

  auto image = cli_->ImageInspect(Ctx(), testing::kTestAgentImage);
  ASSERT_TRUE(image.has_value());
  // The engine identifies an image by a digest, written with its algorithm in front.
  EXPECT_TRUE(image->id.starts_with("sha256:"));
  EXPECT_THAT(cli_->ImageInspect(Ctx(), "workspace-template:does-not-exist"),
              ErrorIs(Code::kNotFound, HasSubstr("No such image")));
}

}  // namespace
}  // namespace tolvanix::docker
