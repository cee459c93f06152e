/*
 * Runs BuildRegistry on real environment variables and on key files in a temporary directory.
 * Build sets the four variables, loads the plug-in and restores the earlier values before it
 * returns, so no case affects the next. One test compares the exact message for each refused
 * setting; the other loads good settings and mints through the registry against the fake API.
 */
#include "pluginloader/pluginloader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testing/github/fake_github.h"

namespace tolvanix::pluginloader {
namespace {

namespace fs = std::filesystem;

// Sets or unsets a variable for one scope and then restores it. The environment belongs to the
// whole process, so no other thread should use it meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied before Set runs, since setenv may invalidate the pointer from getenv. A variable that
    // was unset leaves old_ empty, and the destructor unsets it again.
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Not a copy: the name must outlive the object, as the string literals here do.
  const char* name_;
  std::optional<std::string> old_;
};

class BuildRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory.
    dir_ = fs::temp_directory_path() / ("pluginloader-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    key_file_ = Write("app.pem", githubapp::fake::Key().pkcs8_pem);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    // The temporary stream closes at the end of the statement, so the content is on file before
    // the path is used.
    std::ofstream(p) << content;
    return p.string();
  }

  // The cases fill these by position, so their order matters. A field left out means the variable
  // is unset, not empty.
  struct Settings {
    std::optional<std::string> app_id{}, installation_id{}, key_file{}, api_base{};
  };
  // The variables are restored on return, so the registry has to work from the values it read
  // while loading.
  Result<std::shared_ptr<provisionhook::Registry>> Build(const Settings& s) {
    ScopedEnv a("GITHUB_APP_ID", s.app_id);
    ScopedEnv b("GITHUB_APP_INSTALLATION_ID", s.installation_id);
    ScopedEnv c("GITHUB_APP_PRIVATE_KEY_FILE", s.key_file);
    ScopedEnv d("GITHUB_API_BASE_URL", s.api_base);
    return BuildRegistry("");
  }

  fs::path dir_;
  std::string key_file_;
};

TEST_F(BuildRegistryTest, RefusesBadSettings) {
  // The expected message is compared whole, which also proves that this text does not leak into
  // the error.
  const std::string bogus = Write("bogus.pem", "secret-looking key text");
  const std::string missing = (dir_ / "missing.pem").string();
  // The 20-digit id is above the 64-bit maximum of 9223372036854775807, so it is refused rather
  // than cut down.
  struct Case {
    Settings s;
    std::string want;
  } cases[] = {
      {{"abc", "1", key_file_}, "GITHUB_APP_ID is required and must be numeric (got \"abc\")"},
      {{"0", "1", key_file_}, "GITHUB_APP_ID is required and must be numeric (got \"0\")"},
      {{"+-3", "1", key_file_}, "GITHUB_APP_ID is required and must be numeric (got \"+-3\")"},
      {{" 5", "1", key_file_}, "GITHUB_APP_ID is required and must be numeric (got \" 5\")"},
      {{"99999999999999999999", "1", key_file_},
       "GITHUB_APP_ID is required and must be numeric (got \"99999999999999999999\")"},
      {{"5", std::nullopt, key_file_},
       "GITHUB_APP_INSTALLATION_ID is required and must be numeric (got \"\")"},
      {{"5", "6", std::nullopt},
       "GITHUB_APP_PRIVATE_KEY_FILE is required (path to the App's RSA private key PEM)"},
      {{"5", "6", missing}, "read private key \"" + missing + "\": No such file or directory"},
      {{"5", "6", dir_.string()}, "read private key \"" + dir_.string() + "\": Is a directory"},
      {{"5", "6", bogus}, "init github-app-auth: githubapp: parse private key: no PEM block found"},
  };
  for (const auto& c : cases) {
    auto r = Build(c.s);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(BuildRegistryTest, BuildsOneMutatorAgainstTheConfiguredAPI) {
  githubapp::fake::FakeGitHub gh;
  // Both signs are accepted: "+12" is sent as installation 12, and "-7" keeps its sign in the
  // issuer claim.
  auto reg = Build({"-7", "+12", key_file_, gh.BaseURL()});
  ASSERT_TRUE(reg.has_value()) << reg.error().message();
  EXPECT_EQ((*reg)->Len(), 1u);

  provisionhook::EnvMap env;
  ASSERT_TRUE((*reg)->Run(Context(), "ws-1", &env).has_value());
  EXPECT_EQ(env["GITHUB_TOKEN"], githubapp::fake::FakeGitHub::DefaultToken(1));
  EXPECT_EQ(env["GH_TOKEN"], env["GITHUB_TOKEN"]);

  auto calls = gh.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].signature_ok);
  EXPECT_EQ(calls[0].installation, "12");
  EXPECT_EQ(calls[0].claims["iss"], "-7");

  auto provider = (*reg)->FirstTokenProvider();
  ASSERT_NE(provider, nullptr);
  // The provider shares the mutator's cache, so this call returns the same token and the count
  // stays at 1.
  EXPECT_EQ(provider->Token(Context())->token, env["GITHUB_TOKEN"]);
  EXPECT_EQ(gh.CallCount(), 1u);
}

}  // namespace
}  // namespace tolvanix::pluginloader
