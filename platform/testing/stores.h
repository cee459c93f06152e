// Real PostgreSQL and Redis for tests: one fresh database per test process.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"

namespace tolvanix::db {
class Pool;
class Redis;
}  // namespace tolvanix::db

namespace tolvanix::testing {

struct StoreInfo {
  std::string database_name;  // "tolvanix_t_<pid>_<random>"
  std::string database_url;   // DATABASE_URL pointed at that database
  std::string redis_url;
};

// The first call creates a fresh database on the server named by
// DATABASE_URL, opens TestPool() on it, applies the repository's migrations
// and opens TestRedis() on REDIS_URL. The database is dropped when the
// process exits. Later calls return the same
// result, so a failure is reported to every test that asks.
const Result<StoreInfo>& Stores();

// The pool and the Redis client over the test stores, for the objects a test
// builds; they live until the process exits. Only valid after Stores()
// succeeded (a test fixture requires it).
db::Pool& TestPool();
db::Redis& TestRedis();

// A fatal test failure with the reason when Stores() failed. Use in a test
// body as ASSERT_NO_FATAL_FAILURE(tolvanix::testing::RequireStores()).
void RequireStores();

// A fixture whose SetUp requires the stores.
class StoresTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(RequireStores()); }
};

// The repository's platform/migrations directory.
std::string MigrationsDir();

// A random version-4 UUID in its usual text form, for test keys and ids.
std::string UniqueId();

}  // namespace tolvanix::testing
