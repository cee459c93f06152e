#include "plugins/manifest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "testing/plugins/files.h"

namespace tolvanix::plugins {
namespace {

namespace fs = std::filesystem;
using Strings = std::optional<std::vector<std::string>>;

TEST(ParseManifestTest, TextsAreOnlyStringsAndListsKeepTheirTextItems) {
  struct Case {
    std::string yaml, version, author;
    Strings tags, skills;
  } cases[] = {
      {"version: 2\ntags: [x, 3, y]\n", "", "", Strings({"x", "y"}), std::nullopt},
      {"version: '2'\nauthor: \"me\"\n", "2", "me", std::nullopt, std::nullopt},
      {"version: 1.0\nauthor: true\n", "", "", std::nullopt, std::nullopt},
      {"version: !!str 1.0\nauthor: null\n", "1.0", "", std::nullopt, std::nullopt},
      {"version: v1.2\nauthor: yes\n", "v1.2", "yes", std::nullopt, std::nullopt},  // 1.2 core schema
      {"version: 2024-01-02\n", "", "", std::nullopt, std::nullopt},
      // A date with words after it is a text; a date with a time of day is not.
      {"version: 2024-01-02 release\nauthor: 2001-12-14 21:59:43.10 -5\n", "2024-01-02 release", "",
       std::nullopt, std::nullopt},
      {"version: [1]\ntags: []\nskills: [1, {a: b}]\n", "", "", std::nullopt, std::nullopt},
      {"tags: x\nskills: [a, '2', 3]\n", "", "", std::nullopt, Strings({"a", "2"})},
      {"name: other\n", "", "", std::nullopt, std::nullopt},
      {"", "", "", std::nullopt, std::nullopt},
      {"- a\n- b\n", "", "", std::nullopt, std::nullopt},
      {"version: [unclosed\n", "", "", std::nullopt, std::nullopt},
      {"version: '3'\n" + std::string(5000, '[') + "\n", "", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    PluginInfo p = parseManifestYAML("dir-name", c.yaml);
    EXPECT_EQ(p.name, "dir-name") << c.yaml.substr(0, 40);
    EXPECT_EQ(p.version, c.version) << c.yaml.substr(0, 40);
    EXPECT_EQ(p.author, c.author) << c.yaml.substr(0, 40);
    EXPECT_EQ(p.tags, c.tags) << c.yaml.substr(0, 40);
    EXPECT_EQ(p.skills, c.skills) << c.yaml.substr(0, 40);
  }
}

TEST(ParseManifestTest, JsonFormHasNullListsAndSupportedOnlyWhenSet) {
  PluginInfo p = parseManifestYAML("bare", "");
  EXPECT_EQ(ToJson(p), jsonx::Json::parse(R"({"name":"bare","version":"","description":"",
      "author":"","tags":null,"skills":null,"runtimes":null})"));
  p.supported_on_runtime = false;
  EXPECT_EQ(ToJson(p)["supported_on_runtime"], false);
}

TEST(SupportsRuntimeTest, HyphensAndUnderscoresMatchButCaseCounts) {
  PluginInfo any{"any"};
  PluginInfo cc = parseManifestYAML("cc", "runtimes: [claude_code, langgraph]\n");
  PluginInfo empty = parseManifestYAML("e", "runtimes: []\n");
  EXPECT_TRUE(supportsRuntime(any, "whatever"));
  EXPECT_TRUE(supportsRuntime(empty, "whatever"));
  EXPECT_TRUE(supportsRuntime(cc, "claude-code"));
  EXPECT_TRUE(supportsRuntime(cc, "claude_code"));
  EXPECT_FALSE(supportsRuntime(cc, "Claude-Code"));
  EXPECT_FALSE(supportsRuntime(cc, "crewai"));
}

TEST(ListRegistryTest, ListsDirectoriesByNameAndFiltersByRuntime) {
  test::ScratchDir dir("registry");
  test::Files(dir.path / "zeta", {{"plugin.yaml", "runtimes: [crewai]\n"}});
  test::Files(dir.path / "alpha", {{"plugin.yaml", "version: '1'\nruntimes: [claude_code]\n"}});
  test::Files(dir.path / "bare", {{"README", "no manifest"}});
  test::Files(dir.path, {{"stray-file", "x"}});
  fs::create_directory_symlink(dir.path / "alpha", dir.path / "linked");

  auto names = [](const std::vector<PluginInfo>& l) {
    std::vector<std::string> out;
    for (const auto& p : l) out.push_back(p.name);
    return out;
  };
  auto all = listRegistryFiltered(dir.path.string(), "");
  EXPECT_EQ(names(all), (std::vector<std::string>{"alpha", "bare", "zeta"}));
  EXPECT_EQ(all[0].version, "1");
  EXPECT_EQ(all[1].version, "");
  EXPECT_FALSE(all[1].runtimes.has_value());
  EXPECT_EQ(names(listRegistryFiltered(dir.path.string(), "claude-code")),
            (std::vector<std::string>{"alpha", "bare"}));
  EXPECT_EQ(names(listRegistryFiltered(dir.path.string(), "nobody-names-me")),
            (std::vector<std::string>{"bare"}));
  EXPECT_TRUE(listRegistryFiltered((dir.path / "missing").string(), "").empty());
}

TEST(InstallLimitsTest, DefaultsForUnsetBadOrNonPositiveValues) {
  struct Case {
    const char *body, *timeout, *staged;
    int64_t want_body;
    std::string want_timeout;
    int64_t want_staged;
  } cases[] = {
      {nullptr, nullptr, nullptr, 65536, "5m0s", 104857600},
      {"100", "90s", "7", 100, "1m30s", 7},
      {"-1", "0s", "x", 65536, "5m0s", 104857600},
      {"1.5", "-3s", "0", 65536, "5m0s", 104857600},
      {"9", "1h30m", "9", 9, "1h30m0s", 9},
      {"9", "1500ms", "9", 9, "1.5s", 9},
  };
  auto set = [](const char* name, const char* v) {
    if (v == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, v, 1);
    }
  };
  for (const auto& c : cases) {
    set("PLUGIN_INSTALL_BODY_MAX_BYTES", c.body);
    set("PLUGIN_INSTALL_FETCH_TIMEOUT", c.timeout);
    set("PLUGIN_INSTALL_MAX_DIR_BYTES", c.staged);
    InstallLimits l = CurrentInstallLimits();
    EXPECT_EQ(l.body_max_bytes, c.want_body);
    EXPECT_EQ(FormatDuration(l.fetch_timeout), c.want_timeout);
    EXPECT_EQ(l.max_dir_bytes, c.want_staged);
  }
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(0)), "0s");
}

TEST(InstallLimitsTest, LineIsWrittenOncePerProcess) {
  ::unsetenv("PLUGIN_INSTALL_BODY_MAX_BYTES");
  ::setenv("PLUGIN_INSTALL_FETCH_TIMEOUT", "90s", 1);
  ::unsetenv("PLUGIN_INSTALL_MAX_DIR_BYTES");
  std::vector<std::string> lines;
  auto write = [&](std::string_view l) { lines.emplace_back(l); };
  logInstallLimitsOnce(write);
  // ctest runs each test in a process of its own; run together with tests
  // that build the service, the line went out before this test.
  if (lines.empty()) GTEST_SKIP() << "the install limits were logged earlier in this process";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Plugin install limits: body=65536 bytes  timeout=1m30s  staged=104857600 bytes"}));
  logInstallLimitsOnce(write);
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace tolvanix::plugins
