// The plugin operations against a real container of the test image (the
// agent runs as 1000:1000, /configs belongs to root).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "docker/stream.h"
#include "docker/tar.h"
#include "plugins/container.h"
#include "plugins/service.h"
#include "provisioner/provisioner.h"
#include "testing/docker/testdocker.h"
#include "testing/plugins/files.h"
#include "testing/stores.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::plugins {
namespace {

namespace fs = std::filesystem;
using test::Files;
using test::ScratchDir;

// Each call starts a fresh 60-second deadline, so the limit covers a single docker or service call
// and not the whole test.
Context Ctx() { return Context().WithTimeout(std::chrono::seconds(60)); }

// Drives a real Plugins service against real containers and a real database. The restart hook
// records the workspace id and does nothing else, so a container stays up after an install and its
// files can still be inspected. The runtime lookup answers "claude-code" for every workspace.
class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing::RequireStores());
    TOLVANIX_REQUIRE_DOCKER();
    docker_ = testing::DockerClient();
    // MakeTempDir reads TMPDIR on each call, so scratch directories made through it land in tmp_.
    // That is what lets the tests check for leftovers by asking whether tmp_ is empty.
    ASSERT_EQ(::setenv("TMPDIR", tmp_.path.c_str(), 1), 0);
    ::unsetenv("PLUGIN_INSTALL_MAX_DIR_BYTES");
    // The manifest spells the runtime claude_code while the lookup answers claude-code. The
    // listing test expects this plugin to be supported, so the two spellings have to compare
    // equal.
    Files(plugins_.path / "tools",
          {{"plugin.yaml", "version: '1'\nskills: [s]\nruntimes: [claude_code]\n"},
           {"skills/s/SKILL.md", "s"},
           {"old.txt", "v1"}});
    // Declares crewai alone, which makes it the unsupported plugin for these claude-code
    // workspaces.
    Files(plugins_.path / "crewonly", {{"plugin.yaml", "runtimes: [crewai]\n"}});
    plugins_svc_ = std::make_unique<Plugins>(
        Options{.plugins_dir = plugins_.path.string(),
                .docker = docker_,
                .restart =
                    [this](const std::string& id) {
                      // Pairs with the wait in Restarted(): the id is added under mu_, so a waiter
                      // on another thread cannot miss it between its check and its sleep.
                      std::lock_guard lock(mu_);
                      restarts_.push_back(id);
                      restarted_.notify_all();
                    },
                .tokens = &wsauth::test::TestTokens()},
        testing::TestPool());
    plugins_svc_->WithRuntimeLookup([](const std::string&) -> Result<std::string> {
      return std::string("claude-code");
    });
  }
  void TearDown() override {
    // The restart hook captures this fixture and uses mu_, restarts_ and restarted_. Those are
    // declared after plugins_svc_ and would be destroyed before it, so the service is dropped here
    // while they still exist.
    plugins_svc_.reset();
    for (const std::string& name : containers_) testing::RemoveByPrefix(name);
    ::unsetenv("TMPDIR");
  }

  // A workspace row and, when running, its container.
  std::string Workspace(bool running = true, const std::string& parent = "") {
    std::string id = testing::UniqueId();
    // Recorded before anything is created, so TearDown also cleans up when a later step of this
    // method fails.
    containers_.push_back(provisioner::ContainerName(id));
    auto r = testing::TestPool().Exec(
        Context(),
        "INSERT INTO workspaces (id, name, status, parent_id) VALUES ($1, 'w', 'online', $2)", id,
        parent.empty() ? std::optional<std::string>() : std::optional<std::string>(parent));
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void. The
    // id is returned even after a failure.
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (running) {
      docker::CreateContainerRequest req;
      req.config.image = testing::kTestAgentImage;
      // Keeps the container alive for ten minutes, which bounds how long a test can use it.
      req.config.cmd = {"sleep", "600"};
      auto cid = docker_->ContainerCreate(Ctx(), provisioner::ContainerName(id), req);
      EXPECT_TRUE(cid.has_value()) << cid.error().message();
      if (cid.has_value()) {
        EXPECT_TRUE(docker_->ContainerStart(Ctx(), *cid).has_value());
      }
    }
    return id;
  }
  // Runs a command as root in the workspace's container; its output.
  std::string Root(const std::string& id, std::vector<std::string> cmd) {
    // The exit code is not checked, so a command that fails shows up only through its output. That
    // output is trimmed, which is why the expected strings below have no final newline.
    auto r = execInContainerAs(Ctx(), *docker_, provisioner::ContainerName(id), "root", cmd);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.has_value() ? r->stdout_text : "";
  }
  // Folds both outcomes into one string to compare: the answer's JSON on success, or the status
  // and body on refusal, such as "503: {...}".
  std::string Install(const std::string& id, const std::string& source) {
    auto a = plugins_svc_->Install(Context(), id, jsonx::Json({{"source", source}}).dump());
    return a.has_value() ? jsonx::Dump(*a) : a.error().Text();
  }
  // Waits (bounded) until a restart of the workspace was asked for.
  bool Restarted(const std::string& id) {
    std::unique_lock lock(mu_);
    // The predicate looks through everything recorded so far, so a restart that came before this
    // call counts at once. A test that waits for a second restart of the same workspace must clear
    // restarts_ first.
    return restarted_.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::find(restarts_.begin(), restarts_.end(), id) != restarts_.end();
    });
  }

  std::shared_ptr<docker::Client> docker_;
  ScratchDir tmp_{"ct-tmp"}, plugins_{"ct-plugins"};
  std::unique_ptr<Plugins> plugins_svc_;
  std::vector<std::string> containers_;
  std::mutex mu_;
  std::vector<std::string> restarts_;  // guarded by mu_
  std::condition_variable restarted_;
};

TEST_F(ContainerTest, InstallLandsOwnedByTheAgentAndRestarts) {
  const std::string id = Workspace();
  EXPECT_EQ(Install(id, "local://tools"),
            R"({"plugin":"tools","source":"local://tools","status":"installed"})");
  EXPECT_TRUE(Restarted(id));
  // The plugin was staged under TMPDIR on its way to the container; nothing of it may remain after
  // a successful install.
  EXPECT_TRUE(fs::is_empty(tmp_.path));
  // Listing with find covers directories as well as files, since the agent must own both to change
  // the tree later.
  EXPECT_EQ(Root(id, {"sh", "-c", "cd /configs/plugins && find tools | sort | xargs stat -c '%n %u:%g'"}),
            "tools 1000:1000\ntools/old.txt 1000:1000\ntools/plugin.yaml 1000:1000\n"
            "tools/skills 1000:1000\ntools/skills/s 1000:1000\ntools/skills/s/SKILL.md 1000:1000");

  // A second version adds its files; what it lacks stays.
  fs::remove(plugins_.path / "tools/old.txt");
  Files(plugins_.path / "tools", {{"new.txt", "v2"}});
  EXPECT_EQ(Install(id, "local://tools"),
            R"({"plugin":"tools","source":"local://tools","status":"installed"})");
  EXPECT_EQ(Root(id, {"ls", "/configs/plugins/tools"}), "new.txt\nold.txt\nplugin.yaml\nskills");
}

TEST_F(ContainerTest, AllowlistAndMissingContainerRefuseAfterTheFetch) {
  // The parent has no container and the child has one. The allowlist row below belongs to the
  // parent and names just "other", so the child is refused through its parent's list.
  const std::string root = Workspace(false);
  const std::string child = Workspace(true, root);
  auto put = testing::TestPool().Exec(
      Context(), "INSERT INTO org_plugin_allowlist (org_id, plugin_name, enabled_by) VALUES ($1, 'other', 'ops')",
      root);
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(Install(child, "local://tools"),
            R"(403: {"error":"plugin \"tools\" is not in the org allowlist"})");
  // This workspace has no running container either, yet the answer is 403 and not 503: the
  // allowlist is consulted before the container is looked for.
  EXPECT_EQ(Install(root, "local://crewonly"), R"(403: {"error":"plugin \"crewonly\" is not in the org allowlist"})");
  // A new workspace without a parent or allowlist rows gets past the allowlist and fails on the
  // container instead.
  EXPECT_EQ(Install(Workspace(false), "local://tools"),
            R"(503: {"error":"workspace container not running"})");
  EXPECT_TRUE(fs::is_empty(tmp_.path));
  EXPECT_EQ(Root(child, {"sh", "-c", "ls /configs/plugins 2>&1 | wc -l"}), "1");  // "No such file"
}

TEST_F(ContainerTest, InstalledListingAndCompatibilityReadTheContainer) {
  const std::string id = Workspace();
  ASSERT_EQ(Install(id, "local://tools"), R"({"plugin":"tools","source":"local://tools","status":"installed"})");
  ASSERT_EQ(Install(id, "local://crewonly"),
            R"({"plugin":"crewonly","source":"local://crewonly","status":"installed"})");
  // Plants two directories no install would make: one whose name holds a backslash, which breaks
  // the plugin-name rule, and one whose plugin.yaml is an unclosed YAML list.
  Root(id, {"sh", "-c",
            "mkdir -p '/configs/plugins/back\\slash' /configs/plugins/broken && "
            "echo 'version: [' > /configs/plugins/broken/plugin.yaml"});

  auto installed = ToJson(plugins_svc_->ListInstalled(Ctx(), id));
  // Four directories exist, but the one with the backslash is skipped, leaving broken, crewonly
  // and tools in listing order.
  ASSERT_EQ(installed.size(), 3u) << installed.dump();
  EXPECT_EQ(installed[0]["name"], "broken");
  EXPECT_EQ(installed[0]["version"], "");
  // An unreadable manifest declares no runtimes, and a plugin without declared runtimes counts as
  // supported everywhere.
  EXPECT_EQ(installed[0]["supported_on_runtime"], true);
  EXPECT_EQ(installed[1]["name"], "crewonly");
  EXPECT_EQ(installed[1]["supported_on_runtime"], false);
  EXPECT_EQ(installed[2]["name"], "tools");
  EXPECT_EQ(installed[2]["supported_on_runtime"], true);
  EXPECT_EQ(installed[2]["skills"], jsonx::Json({"s"}));

  // Asks about crewai, not the workspace's current runtime, so the verdicts for crewonly and tools
  // swap compared with the listing above. The plugin without runtimes stays compatible.
  auto compat = plugins_svc_->CheckRuntimeCompatibility(Ctx(), id, "crewai");
  ASSERT_TRUE(compat.has_value());
  std::vector<std::string> ok, bad;
  for (const auto& p : (*compat)["compatible"]) ok.push_back(p["name"]);
  for (const auto& p : (*compat)["incompatible"]) bad.push_back(p["name"]);
  EXPECT_EQ(ok, (std::vector<std::string>{"broken", "crewonly"}));
  EXPECT_EQ(bad, (std::vector<std::string>{"tools"}));
  EXPECT_EQ((*compat)["all_compatible"], false);
  EXPECT_FALSE((*compat)["compatible"][0].contains("supported_on_runtime"));
}

TEST_F(ContainerTest, UninstallRemovesSkillsAndTheMemoryBlockKeepingOwnerAndMode) {
  const std::string id = Workspace();
  // A quote, a dollar sign and backticks would break or change a shell line if the name were
  // pasted into one, so this name shows that it travels as data through every uninstall step.
  const std::string name = "it's$x`y`";
  // The first block covers both ways through the blank-line rule: the blank after "three" is
  // dropped with the block, the one after "five" ends it and is kept. The second block has no
  // blank line and ends at the header of the other plugin.
  const std::string memory =
      "# Agent\n"
      "intro\n"
      "# Plugin: " + name + " / tools\n"
      "one\ntwo\nthree\n"
      "\n"
      "four\nfive\n"
      "\n"
      "after the block\n"
      "# Plugin: " + name + " / again\n"
      "x\n"
      "# Plugin: other / kept\n"
      "other body\n";
  // The name and the memory text follow the script as $0 and $1, so the shell expands them inside
  // quotes without parsing their contents. The skill directory "keep" is absent from the manifest
  // and must survive.
  Root(id, {"sh", "-c",
            "mkdir -p /configs/skills/s /configs/skills/k /configs/skills/keep \"/configs/plugins/$0\" && "
            "printf 'skills: [s, ../x, k]\\n' > \"/configs/plugins/$0/plugin.yaml\" && "
            "printf '%s' \"$1\" > /configs/CLAUDE.md && chown 1000:1000 /configs/CLAUDE.md && "
            "chmod 640 /configs/CLAUDE.md",
            name, memory});
  // Has to exist before the uninstall runs in order to catch its log lines.
  logx::Capture log;
  auto a = plugins_svc_->Uninstall(Ctx(), id, name);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(*a, jsonx::Json({{"status", "uninstalled"}, {"plugin", name}}));
  // A bad skill name is logged and passed over without ending the loop: "k" comes after "../x" in
  // the manifest and is still removed, as the skills listing below shows.
  EXPECT_TRUE(log.Contains("Plugin uninstall: skipping invalid skill name \"../x\" in " + name +
                           ": invalid plugin name: must not contain path separators or '..'"));
  EXPECT_EQ(Root(id, {"cat", "/configs/CLAUDE.md"}),
            "# Agent\nintro\n\nafter the block\n# Plugin: other / kept\nother body");
  // The rewrite runs as root, so a file replaced by a new one would show here as root's. The
  // agent's owner and mode 640 prove that it was written in place.
  EXPECT_EQ(Root(id, {"stat", "-c", "%u:%g %a", "/configs/CLAUDE.md"}), "1000:1000 640");
  EXPECT_EQ(Root(id, {"ls", "/configs/skills"}), "keep");
  EXPECT_EQ(Root(id, {"ls", "/configs/plugins"}), "");
  EXPECT_TRUE(Restarted(id));
  // The agent can still write its memory file.
  auto w = execInContainerAs(Ctx(), *docker_, provisioner::ContainerName(id), "",
                             {"sh", "-c", "echo mine >> /configs/CLAUDE.md && tail -n 1 /configs/CLAUDE.md"});
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->stdout_text, "mine");

  // Not installed: still answered and restarted.
  {
    // Forgets the first uninstall's restart; otherwise the next wait would be satisfied by it.
    std::lock_guard lock(mu_);
    restarts_.clear();
  }
  auto again = plugins_svc_->Uninstall(Ctx(), id, "never-installed");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(Restarted(id));
  EXPECT_EQ(Root(id, {"cat", "/configs/CLAUDE.md"}),
            "# Agent\nintro\n\nafter the block\n# Plugin: other / kept\nother body\nmine");
}

TEST_F(ContainerTest, DownloadChecksTokensNamesAndPacksTheTree) {
  // No container is started, since a download is packed from the plugin source and not from a
  // running workspace.
  const std::string id = Workspace(false);
  const std::string token = wsauth::test::Issue(id);
  // The link must not reach the archive, neither as a link nor as the contents of its target; the
  // list of names below has no "passwd".
  fs::create_symlink("/etc/passwd", plugins_.path / "tools/passwd");
  // The path is 9 + 150 + 3 = 162 characters long and its last part alone has 153. That exceeds
  // the 100-byte name field of a tar header even when the directory is split off, so the writer
  // needs an extended header.
  const std::string long_name = "skills/s/" + std::string(150, 'l') + ".md";
  Files(plugins_.path / "tools", {{long_name, "long"}});
  auto call = [&](const std::string& name, const std::string& source, const std::string& auth) {
    return plugins_svc_->Download(Context(), id, name, source, auth);
  };
  EXPECT_EQ(call("tools", "", "").error().Text(), R"(401: {"error":"missing workspace auth token"})");
  EXPECT_EQ(call("tools", "", "Bearer nope").error().Text(),
            R"(401: {"error":"invalid workspace auth token"})");
  // Without any token this answers 400 and not 401, so the name is checked before the token.
  EXPECT_EQ(call("a/b", "", "").error().status, 400);
  // The token is valid here; the refusal comes after the fetch, when the resolved name is compared
  // with the one in the URL.
  auto other = call("other", "local://tools", "Bearer " + token);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().body,
            jsonx::Json({{"error", "source resolved to plugin \"tools\" but URL requested \"other\""},
                         {"resolved_name", "tools"},
                         {"requested_name", "other"}}));

  auto archive = call("tools", "", "Bearer " + token);
  ASSERT_TRUE(archive.has_value()) << archive.error().Text();
  EXPECT_EQ(archive->source_raw, "local://tools");
  auto entries = docker::ReadTar(archive->bytes);
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> names;
  // Collected in archive order, where a directory precedes its contents and names sort by byte, so
  // "SKILL.md" comes before the long name of small l's.
  for (const auto& e : *entries) names.push_back(e.header.name);
  // The tar writer ends directory names with "/", as tar readers expect.
  EXPECT_EQ(names, (std::vector<std::string>{"old.txt", "plugin.yaml", "skills/", "skills/s/",
                                             "skills/s/SKILL.md", long_name}));
  EXPECT_EQ((*entries)[0].data, "v1");
  EXPECT_EQ(archive->bytes.substr(0, 2), "\x1f\x8b");  // gzip
  EXPECT_TRUE(fs::is_empty(tmp_.path));
}

}  // namespace
}  // namespace tolvanix::plugins
