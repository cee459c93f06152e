// Applies the schema files of the migrations directory on every start.
#pragma once

#include <string>

#include "base/error.h"
#include "db/postgres.h"

namespace tolvanix::db {

// Executes every "*.sql" file of dir except "*.down.sql", in byte order of the
// paths, each file's whole text as one batch on pool. Nothing records what
// ran, so each file must be safe to apply again. The first failure stops the
// run ("read <path>: ...", "exec <base name>: ..."); earlier files stay
// applied. A missing or empty directory runs nothing and succeeds.
Status RunMigrations(Pool& pool, const std::string& dir);

}  // namespace tolvanix::db
