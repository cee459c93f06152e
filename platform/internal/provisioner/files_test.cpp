// The archives copied into "/configs".
#include "provisioner/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "docker/tar.h"

namespace tolvanix::provisioner {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Unpacks an archive for the tests below. The expectations don't end the test, so a failed build
// or an unreadable archive is reported and then answered with an empty list; the error text is
// only evaluated when the check fails.
std::vector<docker::TarEntry> Entries(const Result<std::string>& tar) {
  EXPECT_TRUE(tar.has_value()) << tar.error().message();
  if (!tar.has_value()) return {};
  auto entries = docker::ReadTar(*tar);
  EXPECT_TRUE(entries.has_value());
  return entries.has_value() ? *entries : std::vector<docker::TarEntry>{};
}

std::vector<std::string> Names(const std::vector<docker::TarEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.header.name);
  return names;
}

// The map hands its keys over in byte order, so "." comes before "c" and "c" before "s", whatever
// the order written here. "skills/a/" appears once for its two files and ahead of both, while
// "skills/" gets no entry because it is no file's immediate parent.
TEST(FilesTarTest, OneDirectoryEntryPerImmediateParent) {
  auto entries = Entries(FilesTar({{"config.yaml", "name: a\n"},
                                   {"skills/a/SKILL.md", "# skill"},
                                   {"skills/a/other.md", "x"},
                                   {".auth_token", "tok"}}));
  EXPECT_THAT(Names(entries), ElementsAre(".auth_token", "config.yaml", "skills/a/",
                                          "skills/a/SKILL.md", "skills/a/other.md"));
  for (const auto& e : entries) {
    SCOPED_TRACE(e.header.name);
    if (e.header.name == "skills/a/") {
      EXPECT_EQ(e.header.type, docker::TarType::kDir);
      EXPECT_EQ(e.header.mode, 0755u);
    } else {
      EXPECT_EQ(e.header.type, docker::TarType::kFile);
      EXPECT_EQ(e.header.mode, 0644u);
      EXPECT_EQ(e.header.mtime, 0);
      EXPECT_EQ(e.header.uid, 0);
    }
  }
  EXPECT_EQ(entries[3].data, "# skill");
  // An empty map is no failure: it must still give a readable archive, one without entries.
  EXPECT_TRUE(Entries(FilesTar({})).empty());
}

// Names are bytes: neither UTF-8 nor any other non-ASCII name may fail the
// archive (the server runs in the plain C locale).
TEST(FilesTarTest, NonASCIINamesKeepTheirBytes) {
  const std::string utf8 = "skills/r\xc3\xa9sum\xc3\xa9/SKILL.md";
  const std::string latin1 = "notes\xe9.md";
  auto entries = Entries(FilesTar({{utf8, "x"}, {latin1, "y"}}));
  // "n" sorts before "s", so the Latin-1 name comes first although it is passed second. It has no
  // parent and so no directory entry; the UTF-8 parent must keep its bytes in its own entry too.
  EXPECT_THAT(Names(entries), ElementsAre(latin1, "skills/r\xc3\xa9sum\xc3\xa9/", utf8));
}

class TemplateTarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's tree; a tree
    // left by an earlier process with the same id is removed first.
    root_ = fs::temp_directory_path() / ("tvx-tpl-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "b" / "inner");
    fs::create_directories(root_ / "a");
    Write("config.yaml", "name: t\n");
    // 100000 bytes are 195 full tar blocks of 512 and 160 bytes more, so the data spans many
    // blocks and needs padding at its end.
    Write("b/inner/deep.txt", std::string(100000, 'd'));
    Write("a/z.txt", "z");
    Write("a/y.sh", "#!/bin/sh\n");
    ::chmod((root_ / "a" / "y.sh").c_str(), 0750);
    fs::create_symlink("/etc/passwd", root_ / "link");
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const std::string& rel, const std::string& data) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a test archives it. The parent directory must exist already.
    std::ofstream(root_ / rel, std::ios::binary) << data;
  }
  fs::path root_;
};

TEST_F(TemplateTarTest, LexicalDepthFirstWithFileSystemHeaders) {
  auto entries = Entries(TemplateTar(root_.string()));
  EXPECT_THAT(Names(entries), ElementsAre("a/", "a/y.sh", "a/z.txt", "b/", "b/inner/",
                                          "b/inner/deep.txt", "config.yaml", "link"));
  struct stat st {};
  // Time and owner depend on the run, so they are compared with what the file system reports.
  ASSERT_EQ(::stat((root_ / "a" / "y.sh").c_str(), &st), 0);
  EXPECT_EQ(entries[1].header.mode, 0750u);
  EXPECT_EQ(entries[1].header.mtime, st.st_mtime);
  EXPECT_EQ(entries[1].header.uid, static_cast<int64_t>(st.st_uid));
  EXPECT_EQ(entries[0].header.type, docker::TarType::kDir);
  EXPECT_EQ(entries[5].data.size(), 100000u);
  // A link travels as a link: no host file content leaves through it.
  EXPECT_EQ(entries[7].header.type, docker::TarType::kSymlink);
  EXPECT_EQ(entries[7].header.linkname, "/etc/passwd");
  EXPECT_TRUE(entries[7].data.empty());
}

TEST_F(TemplateTarTest, AMissingOrUnreadableTreeFailsTheWalk) {
  auto missing = TemplateTar((root_ / "nope").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(),
              HasSubstr("failed to create tar from " + (root_ / "nope").string() + ": "));
  if (::geteuid() != 0) {  // root reads everything
    ::chmod((root_ / "b" / "inner").c_str(), 0);
    // The result is kept and checked only after the mode is restored, since TearDown must be able
    // to enter the directory to remove it.
    auto unreadable = TemplateTar(root_.string());
    ::chmod((root_ / "b" / "inner").c_str(), 0755);
    EXPECT_FALSE(unreadable.has_value());
  }
}

}  // namespace
}  // namespace tolvanix::provisioner
