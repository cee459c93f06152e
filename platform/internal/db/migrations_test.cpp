/*
 * Runs RunMigrations against a real Postgres pool and a scratch directory, then checks which files
 * ran, in what order, and what was logged or returned. The fixture writes SQL files that insert
 * their own names into a table unique to the test, so the database itself holds the evidence of
 * execution. A test writes its files, runs the migrations, then reads that table back through
 * Ran(). The last test applies the repository's schema instead and probes activity_logs, including
 * the uniqueness of its idempotency keys.
 */
#include "db/migrations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "db/postgres.h"
#include "testing/stores.h"

namespace tolvanix::db {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each file of a test directory appends its own name to a table of the run.
class MigrationsTest : public testing::StoresTest {
 protected:
  void SetUp() override {
    testing::StoresTest::SetUp();
    std::string id = testing::UniqueId();
    // The id becomes part of an unquoted table name, where a hyphen would be a syntax error; the
    // "mig_" prefix below likewise keeps the name from starting with a digit.
    std::erase(id, '-');
    dir_ = fs::temp_directory_path() / ("tolvanix_mig_" + id);
    fs::create_directories(dir_);
    log_table_ = "mig_" + id;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // RunMigrations opens the file.
    std::ofstream(dir_ / name) << text;
  }
  // A file that records that it ran.
  void WriteRecording(const std::string& name) {
    // Any recording file may run first or run again, hence IF NOT EXISTS; seq then keeps the
    // execution order. The table can't be TEMP: ExecBatch discards its connection, and Ran() reads
    // over another one.
    Write(name, "CREATE TABLE IF NOT EXISTS " + log_table_ +
                    " (seq serial, name text);\nINSERT INTO " + log_table_ + " (name) VALUES ('" +
                    name + "');\n");
  }
  std::vector<std::string> Ran() {
    std::vector<std::string> out;
    // to_regclass gives NULL for an absent table instead of an error, so a run that recorded
    // nothing yields an empty list.
    auto r = testing::TestPool().Exec(Context(), "SELECT to_regclass($1) IS NOT NULL", log_table_);
    if (!r.has_value() || !(*r)[0][0].as<bool>()) return out;
    auto rows =
        testing::TestPool().Exec(Context(), "SELECT name FROM " + log_table_ + " ORDER BY seq");
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    for (const auto& row : *rows) out.push_back(row[0].as<std::string>());
    return out;
  }

  fs::path dir_;
  std::string log_table_;
};

TEST_F(MigrationsTest, SelectsSqlFilesInByteOrderAndSkipsDownFiles) {
  // Names are compared as bytes, not numbers: "10_x.sql" precedes "2_y.sql" because '1' < '2'.
  // "down.sql" lacks the dot before "down" and so is kept, while "UPPER.SQL" misses the
  // case-sensitive pattern.
  for (const char* name : {"002_add.sql", "001_init.sql", "001_init.down.sql", "10_x.sql",
                           "2_y.sql", "down.sql", ".down.sql", "UPPER.SQL"}) {
    WriteRecording(name);
  }
  Write("notes.txt", "not sql at all");
  logx::Capture cap;
  auto st = RunMigrations(testing::TestPool(), dir_.string());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_THAT(Ran(), ElementsAre("001_init.sql", "002_add.sql", "10_x.sql", "2_y.sql", "down.sql"));
  EXPECT_THAT(cap.Lines(),
              ElementsAre("Applying migration: 001_init.sql", "Applying migration: 002_add.sql",
                          "Applying migration: 10_x.sql", "Applying migration: 2_y.sql",
                          "Applying migration: down.sql", "Applied 5 migrations"));

  // Nothing records a run: every file executes again.
  ASSERT_TRUE(RunMigrations(testing::TestPool(), dir_.string() + "/").has_value());
  // Five files ran twice, 5 + 5 = 10 rows; the trailing slash on the directory makes no
  // difference.
  EXPECT_EQ(Ran().size(), 10u);
}

TEST_F(MigrationsTest, FirstFailureStopsTheRunAndNamesTheFile) {
  WriteRecording("01_a.sql");
  Write("02_b.sql", "SELECT 1;\nSELEKT broken;\n");
  WriteRecording("03_c.sql");
  logx::Capture cap;
  auto st = RunMigrations(testing::TestPool(), dir_.string());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("exec 02_b.sql: "));
  EXPECT_THAT(st.error().message(), HasSubstr("syntax error"));
  EXPECT_THAT(Ran(), ElementsAre("01_a.sql"));
  // "Applying" does not contain "Applied", so this matches only the closing summary, which a
  // failed run never reaches.
  EXPECT_FALSE(cap.Contains("Applied"));
}

TEST_F(MigrationsTest, UnreadableFileNamesItsFullPath) {
  // A directory matches "*.sql" and opens read-only, but reading it fails, which reaches the
  // "read" error without depending on file permissions.
  fs::create_directory(dir_ / "01_dir.sql");
  auto st = RunMigrations(testing::TestPool(), dir_.string());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(),
              ::testing::StartsWith("read " + (dir_ / "01_dir.sql").string() + ": "));
}

TEST_F(MigrationsTest, EmptyOrMissingDirectoryAppliesNothing) {
  Write("empty.sql", "");  // an empty batch is fine too
  // The missing directory matches nothing and counts 0; dir_ holds empty.sql, which still counts
  // as 1.
  for (const fs::path& d : {dir_ / "missing", dir_}) {
    logx::Capture cap;
    auto st = RunMigrations(testing::TestPool(), d.string());
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_TRUE(cap.Contains(d == dir_ ? "Applied 1 migrations" : "Applied 0 migrations"));
  }
  fs::remove(dir_ / "empty.sql");
  logx::Capture cap;
  ASSERT_TRUE(RunMigrations(testing::TestPool(), dir_.string()).has_value());
  EXPECT_THAT(cap.Lines(), ElementsAre("Applied 0 migrations"));
}

TEST_F(MigrationsTest, RepositorySchemaReappliesAndKeepsIdempotencyKeysUnique) {
  ASSERT_TRUE(RunMigrations(testing::TestPool(), testing::MigrationsDir()).has_value());
  // One ordered string pins column order, type and nullability together, so a migration that
  // alters these columns must update the expected text.
  auto cols = testing::TestPool().Exec(
      Context(),
      "SELECT string_agg(column_name || ':' || data_type || ':' || is_nullable, "
      "',' ORDER BY ordinal_position) FROM information_schema.columns "
      "WHERE table_name = 'activity_logs'");
  ASSERT_TRUE(cols.has_value()) << cols.error().message();
  EXPECT_EQ((*cols)[0][0].as<std::string>(),
            "id:uuid:NO,workspace_id:uuid:NO,activity_type:text:NO,source_id:text:YES,"
            "target_id:text:YES,method:text:YES,summary:text:YES,request_body:jsonb:YES,"
            "response_body:jsonb:YES,duration_ms:integer:YES,status:text:YES,"
            "error_detail:text:YES,created_at:timestamp with time zone:NO,"
            "idempotency_key:text:YES");

  // id and created_at are left out although they are NOT NULL, so the insert succeeds only if the
  // schema supplies defaults.
  const char* kInsert =
      "INSERT INTO activity_logs (workspace_id, activity_type, status, idempotency_key) "
      "VALUES ($1, 'delegation', 'pending', $2) RETURNING id, created_at";
  // A fresh workspace id keeps "k1" from colliding with rows left by earlier runs.
  std::string ws = testing::UniqueId();
  auto first = testing::TestPool().Exec(Context(), kInsert, ws, std::string("k1"));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_FALSE((*first)[0][0].is_null());
  auto dup = testing::TestPool().Exec(Context(), kInsert, ws, std::string("k1"));
  ASSERT_FALSE(dup.has_value());
  // The unique violation, SQLSTATE 23505, arrives as kAlreadyExists through FromSqlState.
  EXPECT_TRUE(IsAlreadyExists(dup.error()));
  // The same key elsewhere, and rows without a key, are unconstrained.
  EXPECT_TRUE(testing::TestPool()
                  .Exec(Context(), kInsert, testing::UniqueId(), std::string("k1"))
                  .has_value());
  EXPECT_TRUE(
      testing::TestPool().Exec(Context(), kInsert, ws, std::optional<std::string>()).has_value());
  // An empty optional is sent as NULL; it takes this second such row to show that NULL keys don't
  // collide.
  EXPECT_TRUE(
      testing::TestPool().Exec(Context(), kInsert, ws, std::optional<std::string>()).has_value());
}

}  // namespace
}  // namespace tolvanix::db
