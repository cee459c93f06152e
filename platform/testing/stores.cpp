/*
 * Gives each test process its own PostgreSQL database and a Redis client, set up on first use.
 * Every accessor goes through one static Holder, whose constructor runs Setup: drop leftovers,
 * create the database, migrate it, then open Redis. The outcome is kept, so a failed set-up is
 * reported again rather than retried. At process exit the Holder closes the clients and drops the
 * database.
 */
#include "testing/stores.h"

#include <signal.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "crypto/uuid.h"
#include "db/migrations.h"
#include "db/postgres.h"
#include "db/redis.h"
#include "envx/envx.h"

namespace tolvanix::testing {
namespace {

constexpr const char* kPrefix = "tolvanix_t_";

std::string RandomHex(size_t n) {
  // One generator per thread, so no lock is needed.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(kHex[rng() % 16]);
  return out;
}

// The server URL with its database replaced; both connection string forms.
Result<std::string> WithDatabase(const std::string& url, const std::string& name) {
  // The keyword form has no scheme: "host=localhost user=t" becomes "host=localhost user=t
  // dbname=" and the name.
  if (url.find("://") == std::string::npos) return url + " dbname=" + name;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed.has_value()) return InvalidArgument("DATABASE_URL is not a valid URL");
  // Parsing yields a read-only view, so it is copied into a url that can be edited. Replacing only
  // the path keeps the user, host and query parameters.
  boost::urls::url u(*parsed);
  u.set_path("/" + name);
  return std::string(u.buffer());
}

// Database names are made here from digits, hex and '_', never from input, so
// splicing them into the statements below is safe (identifiers cannot be
// parameters).
std::string DropSQL(const std::string& name) {
  return "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)";
}

// Drops databases left by test processes that died before their clean-up.
void DropAbandoned(db::Pool& admin) {
  auto rows =
      admin.Exec(Context(), "SELECT datname FROM pg_database WHERE starts_with(datname, $1)",
                 std::string(kPrefix));
  // A failed listing only skips the clean-up; Setup carries on.
  if (!rows.has_value()) return;
  for (const auto& row : *rows) {
    std::string name = row[0].c_str();
    // Takes the name apart as pid and suffix: "tolvanix_t_4211_9f3a" leaves "4211_9f3a", with the
    // cut at 4. Names such as "tolvanix_t__9f" or "tolvanix_t_12x_9f" are passed over. The names
    // come from the server's catalogue here, so this check also limits what reaches DropSQL.
    std::string rest = name.substr(std::string_view(kPrefix).size());
    size_t cut = rest.find('_');
    if (cut == std::string::npos || cut == 0 ||
        rest.substr(0, cut).find_first_not_of("0123456789") != std::string::npos ||
        rest.substr(cut + 1).find_first_not_of("0123456789abcdef") != std::string::npos) {
      continue;
    }
    // Signal 0 delivers nothing and only tests whether the process exists. ESRCH means it is gone;
    // any other error, such as EPERM for another user's process, keeps the database.
    pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, cut)));
    // Best effort: another process may be dropping the same leftover.
    if (::kill(pid, 0) != 0 && errno == ESRCH) (void)admin.Exec(Context(), DropSQL(name));
  }
}

class Holder {
 public:
  Holder() : result_(Setup()) {}
  ~Holder() {
    // The test clients close before their database goes.
    pool_.reset();
    redis_.reset();
    // Only the creating process drops the database, not a forked child.
    if (admin_ && result_.has_value() && ::getpid() == creator_) {
      auto st = admin_->Exec(Context(), DropSQL(result_->database_name));
      if (!st.has_value()) {
        std::fprintf(stderr, "test database %s not dropped: %s\n", result_->database_name.c_str(),
                     st.error().message().c_str());
      }
    }
  }
  const Result<StoreInfo>& result() const { return result_; }
  db::Pool& pool() const { return *pool_; }
  db::Redis& redis() const { return *redis_; }

 private:
  Result<StoreInfo> Setup() {
    auto base_url = envx::Get("DATABASE_URL");
    if (!base_url) {
      return FailedPrecondition(
          "DATABASE_URL is not set: start the services (scripts/services start) and "
          "`source .local/env` before running tests");
    }
    auto redis_url = envx::Get("REDIS_URL");
    if (!redis_url) {
      return FailedPrecondition(
          "REDIS_URL is not set: start the services (scripts/services start) and "
          "`source .local/env` before running tests");
    }
    // Stays connected to the database named in DATABASE_URL, because PostgreSQL refuses to drop a
    // database from a connection that is using it.
    auto admin = db::Pool::Open(*base_url, db::PoolOptions{.max_open = 2, .max_idle = 1});
    if (!admin.has_value()) return WrapErr("open DATABASE_URL", admin.error());
    admin_ = std::move(*admin);
    DropAbandoned(*admin_);

    StoreInfo info;
    // For example "tolvanix_t_4211_0c9be57a" for pid 4211. DropAbandoned relies on this layout, so
    // both must change together.
    info.database_name = kPrefix + std::to_string(::getpid()) + "_" + RandomHex(8);
    // If a later step fails, the destructor does not drop this database; DropAbandoned in a later
    // run does, once this pid is gone.
    auto created = admin_->Exec(Context(), "CREATE DATABASE " + info.database_name);
    if (!created.has_value()) return WrapErr("create test database", created.error());
    creator_ = ::getpid();
    ASSIGN_OR_RETURN(info.database_url, WithDatabase(*base_url, info.database_name));
    // Redis is used as configured, with no separate database per process, so tests running side by
    // side need distinct keys, for instance from UniqueId.
    info.redis_url = *redis_url;

    ASSIGN_OR_RETURN(pool_, db::OpenPostgres(info.database_url));
    if (auto st = db::RunMigrations(*pool_, MigrationsDir()); !st.has_value()) {
      return WrapErr("migrations", st.error());
    }
    ASSIGN_OR_RETURN(redis_, db::OpenRedis(info.redis_url));
    return info;
  }

  std::unique_ptr<db::Pool> admin_;
  std::unique_ptr<db::Pool> pool_;
  std::unique_ptr<db::Redis> redis_;
  pid_t creator_ = 0;
  Result<StoreInfo> result_;  // last: built after the members Setup fills
};

Holder& TheHolder() {
  // Built once, by the first caller, even when several threads arrive together.
  static Holder holder;
  return holder;
}

}  // namespace

const Result<StoreInfo>& Stores() { return TheHolder().result(); }

db::Pool& TestPool() {
  // Asking for the result runs the set-up if nothing has yet. After a failure the pool may be
  // null, hence the exception instead of a dereference.
  if (!Stores().has_value()) throw std::logic_error("testing: TestPool() without the test stores");
  return TheHolder().pool();
}

db::Redis& TestRedis() {
  if (!Stores().has_value()) throw std::logic_error("testing: TestRedis() without the test stores");
  return TheHolder().redis();
}

void RequireStores() {
  const auto& s = Stores();
  // ASSERT_TRUE returns from this function only, so the caller has to check for the fatal failure
  // itself.
  ASSERT_TRUE(s.has_value()) << "test stores unavailable: " << s.error().message();
}

std::string MigrationsDir() { return std::string(TOLVANIX_SOURCE_DIR) + "/platform/migrations"; }

std::string UniqueId() { return crypto::NewUUIDv4(); }

}  // namespace tolvanix::testing
