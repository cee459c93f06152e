/*
 * Drives the template import, the template list and the workspace file routes over loopback HTTP,
 * then checks both the JSON answers and what ended up on disk. The base fixture makes a configs
 * directory, starts the server over it and sends requests with the admin token. The derived one
 * adds a workspace row, a token for it and a template directory under the same configs directory,
 * so its SetUp depends on the base having finished. The last test starts the server again with a
 * Docker provisioner, and the same kind of write then lands in a volume instead of the template
 * directory.
 */
#include "handlers/templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "events/broadcaster.h"
#include "provisioner/provisioner.h"
#include "registry/workspaces.h"
#include "testing/docker/testdocker.h"
#include "testing/http.h"
#include "testing/routes/routes.h"
#include "testing/stores.h"
#include "testing/wsauth/wsauth.h"
#include "ws/hub.h"

namespace tolvanix::handlers {
namespace {

namespace fs = std::filesystem;
using Json = jsonx::Json;
using Answer = testing::JsonAnswer;

// Reads in binary so contents compare byte for byte. A file that cannot be opened gives an empty
// string, so comparing with non-empty text also proves that the file exists.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr char kAdminToken[] = "templates-test-admin-token";

// The route table served on loopback over a fresh configs directory; the
// catalogue routes are called as an admin.
class TemplateRoutesTest : public testing::StoresTest {
 protected:
  // A fatal assertion only leaves the function it is in, so the base's result has to be asked for
  // before going on. The directory exists before the server is started on it.
  void SetUp() override {
    testing::StoresTest::SetUp();
    if (HasFatalFailure()) return;
    configs_ = fs::temp_directory_path() / ("tmpl-routes-" + testing::UniqueId());
    fs::create_directories(configs_);
    ASSERT_NO_FATAL_FAILURE(
        srv_.Start({.configs_dir = configs_.string(), .admin_token = kAdminToken}));
  }
  // Also removes the template directory of FileRoutesTest, which lies under configs_.
  void TearDown() override { fs::remove_all(configs_); }

  // The path is appended as it stands, so query strings and percent escapes are up to the caller.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return testing::CallJson(client_, {method, "http://" + srv_.Host() + path,
                                       {{"Authorization", std::string("Bearer ") + kAdminToken}},
                                       body});
  }
  // The files argument maps a relative path to its text: {{"a.md", "x"}} asks for one file a.md
  // holding x.
  Answer Import(const std::string& name, const Json& files) {
    return Call("POST", "/templates/import", Json({{"name", name}, {"files", files}}).dump());
  }

  fs::path configs_;
  testing::RouteTableServer srv_;
  httpx::Client client_;
};

TEST_F(TemplateRoutesTest, ImportGeneratesTheConfigAndListsTheTemplate) {
  Answer a = Import("Research Lead", {{"intro.md", "hello"},
                                      {"notes/a.md", "n"},
                                      {"skills/web/SKILL.md", "# web"}});
  ASSERT_EQ(a.status, 201) << a.body.dump();
  EXPECT_EQ(a.body, Json({{"status", "imported"}, {"id", "research-lead"}, {"name", "Research Lead"}}));
  EXPECT_EQ(Slurp(configs_ / "research-lead/notes/a.md"), "n");
  std::string config = Slurp(configs_ / "research-lead/config.yaml");
  EXPECT_THAT(config, ::testing::HasSubstr("prompt_files:\n  - \"intro.md\"\n\nskills:\n  - \"web\"\n"));

  Answer list = Call("GET", "/templates");
  ASSERT_EQ(list.status, 200);
  // Compares the raw text, so the order of the keys counts too. The import sent no description,
  // tier or model; these come from the generated config.
  EXPECT_EQ(list.response.body,
            R"([{"id":"research-lead","name":"Research Lead","description":"Imported agent",)"
            R"("tier":1,"model":"anthropic:claude-haiku-4-5-20251001","skills":["web"],"skill_count":1}])");
}

TEST_F(TemplateRoutesTest, NamesAreNormalisedAndTakenOnce) {
  Answer first = Import("!!!", {{"a.md", "x"}});
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.body.value("id", ""), "unnamed");
  Answer again = Import("???", {{"b.md", "y"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, Json({{"error", "template already exists"}, {"id", "unnamed"}}));
  // The refused import must not add its file to the template that holds the id.
  EXPECT_FALSE(fs::exists(configs_ / "unnamed/b.md"));

  // A display name with a quote and a line feed stays one escaped line.
  Answer odd = Import("Say \"hi\"\nnow", {{"p.md", ""}});
  ASSERT_EQ(odd.status, 201) << odd.body.dump();
  // Letters are lowered, the space becomes a hyphen, and the quotes and the line feed are dropped
  // without a replacement, which joins "hi" and "now".
  EXPECT_EQ(odd.body.value("id", ""), "say-hinow");
  std::string config = Slurp(configs_ / "say-hinow/config.yaml");
  // Cuts at the first real line feed. In the raw string \n is a backslash and an n, so an
  // unescaped line feed in the config would cut the line short and fail here.
  EXPECT_EQ(config.substr(0, config.find('\n')), R"(name: "Say \"hi\"\nnow")");
  Answer list = Call("GET", "/templates");
  ASSERT_EQ(list.body.size(), 2u) << list.body.dump();
  // The later import comes first, so the list is not in order of import. The name is read back
  // with its quotes and real line feed.
  EXPECT_EQ(list.body[0].value("name", ""), "Say \"hi\"\nnow");
}

TEST_F(TemplateRoutesTest, FileCountAndRefusedKeys) {
  Json files = Json::object();
  for (int i = 0; i < 200; ++i) files["f" + std::to_string(i) + ".txt"] = "x";
  EXPECT_EQ(Import("Two Hundred", files).status, 201);
  // The same object grows from 200 entries, the largest accepted count, to 201.
  files["one-more.txt"] = "x";
  Answer over = Import("Too Many", files);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.Error(), "too many files (201), max 200");
  EXPECT_FALSE(fs::exists(configs_ / "too-many"));

  // Paths are judged after cleaning: a/../../x climbs out of the template, while a/.. comes down
  // to the template directory itself and names no file. The key ..x is refused as traversal too.
  const struct {
    std::string key, error;
  } refused[] = {
      {"../x", "path traversal blocked: ../x"},
      {"/etc/x", "path traversal blocked: /etc/x"},
      {"a/../../x", "path traversal blocked: a/../../x"},
      {"..x", "path traversal blocked: ..x"},
      {"", "invalid file path: "},
      {".", "invalid file path: ."},
      {"a/..", "invalid file path: a/.."},
  };
  for (const auto& r : refused) {
    // The pointer difference is the row's index, giving the names "Refused 0" to "Refused 6", so
    // no row can meet a 409 over another row's name.
    Answer a = Import("Refused " + std::to_string(&r - refused), {{r.key, "x"}});
    EXPECT_EQ(a.status, 400) << r.key;
    EXPECT_EQ(a.Error(), r.error);
  }
  // This key also contains "..", but cleans to x inside the template, so it is accepted and stored
  // under the cleaned path.
  Answer ok = Import("Dotted", {{"a/../x", "inside"}});
  EXPECT_EQ(ok.status, 201);
  EXPECT_EQ(Slurp(configs_ / "dotted/x"), "inside");
}

TEST_F(TemplateRoutesTest, PostedConfigIsKeptAndAnEmptyImportFails) {
  // The key cleans to config.yaml, so it counts as the posted config and no generated one replaces
  // it.
  Answer a = Import("Own Config", {{"./config.yaml", "name: Mine\n"}});
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(Slurp(configs_ / "own-config/config.yaml"), "name: Mine\n");

  // An empty object gets past the body checks, unlike a null or absent "files" below, and fails
  // only at the config, hence 500 and not 400.
  Answer empty = Import("Nothing", Json::object());
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.Error(), "failed to write config.yaml");
  EXPECT_FALSE(fs::exists(configs_ / "nothing"));

  // Empty "files" with a good name gives 500 above, so the 400 for the second and third bodies
  // comes from the name.
  const std::string bad_bodies[] = {
      "not json", R"({"files": {}})", R"({"name": "", "files": {}})", R"({"name": "x"})",
      R"({"name": "x", "files": null})", R"({"name": "x", "files": {"a": 1}})"};
  for (const std::string& body : bad_bodies) {
    Answer r = Call("POST", "/templates/import", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_FALSE(r.Error().empty()) << body;
  }
}

// The file routes of a workspace whose template directory is on the disk,
// served without a Docker provisioner, called with the workspace's token.
class FileRoutesTest : public TemplateRoutesTest {
 protected:
  void SetUp() override {
    TemplateRoutesTest::SetUp();
    if (HasFatalFailure()) return;
    id_ = testing::UniqueId();
    // The name must normalise to the directory made below, which is how the routes find it: "Files
    // 0a1b2c3d" belongs to files-0a1b2c3d.
    const std::string name = "Files " + id_.substr(0, 8);
    auto r = testing::TestPool().Exec(
        Context(), "INSERT INTO workspaces (id, name, status) VALUES ($1, $2, 'offline')", id_, name);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    token_ = wsauth::test::Issue(id_);
    dir_ = configs_ / ("files-" + id_.substr(0, 8));
    fs::create_directories(dir_ / "sub");
    // Each temporary stream closes at the end of its statement, so the bytes are on disk before a
    // request. Tests rely on the exact lengths, and on ../x as an entry that must not be served.
    std::ofstream(dir_ / "config.yaml") << "shared_context: [sub/b.txt, ../x]\n";
    std::ofstream(dir_ / "sub/b.txt") << "bee\n";
  }
  Answer Get(const std::string& path, const std::string& id = "") {
    return Send("GET", path, "", id);
  }
  // The path is what follows the workspace id in the URL. The token remains that of id_ even when
  // another id is given.
  Answer Send(const std::string& method, const std::string& path, const std::string& body,
              const std::string& id = "") {
    return testing::CallJson(client_, {method,
                                       "http://" + srv_.Host() + "/workspaces/" +
                                           (id.empty() ? id_ : id) + path,
                                       wsauth::test::BearerHeader(token_), body});
  }

  std::string id_, token_;
  fs::path dir_;
};

TEST_F(FileRoutesTest, ReadsComeFromTheTemplateDirectory) {
  Answer list = Get("/files?depth=2");
  ASSERT_EQ(list.status, 200) << list.body.dump();
  ASSERT_EQ(list.body.size(), 3u) << list.body.dump();
  // 34 is the length of the config line written in SetUp, line feed included; change the two
  // together.
  EXPECT_EQ(list.body[0], Json({{"path", "config.yaml"}, {"size", 34}, {"dir", false}}));
  EXPECT_EQ(list.body[1].value("path", ""), "sub");
  EXPECT_EQ(list.body[2], Json({{"path", "sub/b.txt"}, {"size", 4}, {"dir", false}}));
  EXPECT_EQ(Get("/files?path=sub").body.size(), 1u);

  // Another permitted root changes nothing here: without a container the content still comes from
  // the template directory.
  Answer read = Get("/files/sub/b.txt?root=/home");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, Json({{"path", "sub/b.txt"}, {"content", "bee\n"}, {"size", 4}}));
  // The config lists sub/b.txt and ../x; the second is left out without failing the request.
  Answer shared = Get("/shared-context");
  EXPECT_EQ(shared.body, Json::parse(R"([{"path": "sub/b.txt", "content": "bee\n"}])"));

  // The slash is escaped as %2F because a literal ../ could be folded away as a dot segment before
  // reaching the handler.
  const struct {
    std::string path;
    int status;
    std::string error;
  } refused[] = {
      {"/files?root=/etc", 400, "root must be one of: /configs, /workspace, /home, /plugins"},
      {"/files?depth=6", 400, "depth must be 1-5"},
      {"/files?path=../up", 400, "path traversal blocked: ../up"},
      {"/files/..%2Fup", 400, "path traversal blocked: ../up"},
      {"/files/missing.txt", 404, "file not found"},
  };
  for (const auto& r : refused) {
    Answer a = Get(r.path);
    EXPECT_EQ(a.status, r.status) << r.path;
    EXPECT_EQ(a.Error(), r.error) << r.path;
  }
}

TEST_F(FileRoutesTest, WithoutDockerOnlySetWritesSucceed) {
  Answer set = Send("PUT", "/files", R"({"files": {"n/new.md": "new"}})");
  EXPECT_EQ(set.status, 200) << set.body.dump();
  // "template" says the write went to the directory on disk; the Docker test below gets "volume".
  EXPECT_EQ(set.body, Json({{"status", "replaced"}, {"workspace", id_}, {"files", 1},
                            {"source", "template"}}));
  EXPECT_EQ(Slurp(dir_ / "n/new.md"), "new");

  // Bad paths answer 400 and not the Docker 500, so the path is checked first. For a single file
  // "{}" is an acceptable body and an empty one is not.
  const struct {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"PUT", "/files/x.txt", "{}", 500, "failed to write file: docker not available"},
      {"DELETE", "/files/x.txt", "", 500, "failed to delete: docker not available"},
      {"PUT", "/files/x.txt", "", 400, ""},
      {"PUT", "/files/..%2Fx", "{}", 400, "path traversal blocked: ../x"},
      {"PUT", "/files/%2E", "{}", 400, "invalid file path: ."},
      {"DELETE", "/files/a%2F..", "", 400, "invalid file path: a/.."},
      {"PUT", "/files", "{}", 400, ""},
      {"PUT", "/files", R"({"files": {"../x": "x"}})", 400, "path traversal blocked: ../x"},
  };
  for (const auto& c : cases) {
    Answer a = Send(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body;
    // An empty error in the table leaves the wording open and asks only for some message.
    if (!c.error.empty()) EXPECT_EQ(a.Error(), c.error) << c.method << " " << c.path;
    else EXPECT_FALSE(a.Error().empty());
  }
}

// The write routes over a Docker provisioner, for a workspace whose
// container is not running.
TEST_F(FileRoutesTest, AStoppedWorkspaceIsWrittenThroughItsVolume) {
  TOLVANIX_REQUIRE_DOCKER();
  ws::Hub hub;
  events::Broadcaster broadcaster(hub, testing::TestPool(), testing::TestRedis());
  provisioner::Provisioner docker(testing::DockerClient());
  registry::AccessRule access(testing::TestPool());
  registry::Workspaces workspaces({.pool = testing::TestPool(),
                                   .redis = testing::TestRedis(),
                                   .events = broadcaster,
                                   .tokens = wsauth::test::TestTokens(),
                                   .access = access,
                                   .platform_url = "http://127.0.0.1:8080",
                                   .configs_dir = configs_.string(),
                                   .provisioner = &docker});
  // Starts srv_ again, now with a provisioner behind the workspaces. Host() is read at each
  // request, so Send reaches the new server.
  ASSERT_NO_FATAL_FAILURE(srv_.Start({.hub = &hub,
                                      .broadcaster = &broadcaster,
                                      .workspaces = &workspaces,
                                      .access = &access,
                                      .configs_dir = configs_.string(),
                                      .admin_token = kAdminToken}));
  // A destructor, so that the Docker objects are removed even when an assertion leaves the test
  // early.
  struct Cleanup {
    std::string prefix;
    ~Cleanup() { testing::RemoveByPrefix(prefix); }
  } cleanup{provisioner::ContainerName(id_)};

  Answer set = Send("PUT", "/files", R"({"files": {"a.md": "a"}})");
  EXPECT_EQ(set.status, 200) << set.body.dump();
  EXPECT_EQ(set.body.value("source", ""), "volume");
  Answer one = Send("PUT", "/files/a/b/c.txt", "{}");
  EXPECT_EQ(one.body, Json({{"status", "saved"}, {"path", "a/b/c.txt"}}));
  // Deletes a directory that still holds b/c.txt, so the delete has to be recursive.
  Answer del = Send("DELETE", "/files/a", "");
  EXPECT_EQ(del.body, Json({{"status", "deleted"}, {"path", "a"}}));
  // Looks for containers by the config volume they mount: the writes and the delete must leave
  // none behind.
  auto left = testing::DockerClient()->ContainerList(
      Context().WithTimeout(std::chrono::seconds(30)), true,
      {{"volume", {provisioner::ConfigVolumeName(id_)}}});
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());
  EXPECT_TRUE(fs::exists(dir_ / "sub/b.txt"));  // the template was not the target
  EXPECT_FALSE(fs::exists(dir_ / "a.md"));
  // srv_ belongs to the fixture and outlives this test's locals, to which it holds pointers, so it
  // is stopped before they are destroyed.
  srv_.Stop();
}

}  // namespace
}  // namespace tolvanix::handlers
