#include "handlers/bundle.h"

#include <gtest/gtest.h>

#include "db/postgres.h"
#include "testing/http.h"
#include "testing/routes/routes.h"
#include "testing/stores.h"

namespace tolvanix::handlers {
namespace {

constexpr const char* kAdmin = "bundle-admin-token";

class BundleRoutesTest : public testing::StoresTest {
 protected:
  void SetUp() override {
    testing::StoresTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(srv_.Start({.admin_token = kAdmin}));
  }
  testing::JsonAnswer Call(const std::string& method, const std::string& path,
                           std::string body = "") {
    return testing::CallJson(client_, {.method = method,
                                       .url = "http://" + srv_.Host() + path,
                                       .headers = {{"Authorization", std::string("Bearer ") + kAdmin}},
                                       .body = std::move(body)});
  }
  static int64_t RowsNamed(const std::string& name) {
    auto r = testing::TestPool().Exec(Context(), "SELECT count(*) FROM workspaces WHERE name = $1",
                                      name);
    return r.has_value() ? (*r)[0][0].as<int64_t>() : -1;
  }

  testing::RouteTableServer srv_;
  httpx::Client client_;
};

TEST_F(BundleRoutesTest, ImportRefusesBadBodiesBeforeCreatingAnything) {
  const std::string name = "bundle-" + testing::UniqueId();
  struct Case {
    std::string body;
    std::string error_prefix;
  } cases[] = {
      {"not json", "invalid JSON"},
      {jsonx::Dump({{"name", name},
                    {"sub_workspaces",
                     {{{"name", name},
                       {"skills", {{{"id", "web"}, {"files", {{"../config.yaml", "x"}}}}}}}}}}),
       "skill \"web\": file path \"../config.yaml\""},
      {jsonx::Dump({{"name", name}, {"skills", {{{"id", "../up"}}}}}), "skill \"../up\": "},
  };
  for (const Case& c : cases) {
    auto r = Call("POST", "/bundles/import", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_TRUE(r.Error().starts_with(c.error_prefix)) << r.Error();
  }
  EXPECT_EQ(RowsNamed(name), 0);
}

TEST_F(BundleRoutesTest, ImportedTreeExportsAgainInTheDocumentOrder) {
  const std::string name = "bundle-" + testing::UniqueId();
  auto imported = Call("POST", "/bundles/import",
                       jsonx::Dump({{"id", "old"},
                                    {"name", name},
                                    {"tier", 2},
                                    {"sub_workspaces", {{{"name", name + "-child"}}}}}));
  ASSERT_EQ(imported.status, 201) << imported.response.body;
  EXPECT_EQ(imported.body["status"], "provisioning");
  ASSERT_EQ(imported.body["children"].size(), 1u);
  EXPECT_TRUE(imported.response.body.starts_with(R"({"workspace_id":)")) << imported.response.body;

  std::string id = imported.body["workspace_id"];
  auto exported = Call("GET", "/bundles/export/" + id);
  ASSERT_EQ(exported.status, 200);
  EXPECT_TRUE(exported.response.body.starts_with(R"({"schema":"1.0","id":")" + id +
                                                 R"(","name":")" + name + R"(","description":"")"))
      << exported.response.body;
  EXPECT_EQ(exported.body["tier"], 2);
  ASSERT_EQ(exported.body["sub_workspaces"].size(), 1u);
  EXPECT_EQ(exported.body["sub_workspaces"][0]["id"], imported.body["children"][0]["workspace_id"]);

  std::string unknown = testing::UniqueId();
  auto missing = Call("GET", "/bundles/export/" + unknown);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Error(), "workspace " + unknown + " not found");
}

}  // namespace
}  // namespace tolvanix::handlers
