// The storage package: PostgreSQL pool and migrations, Redis client and the
// workspace keys.
#pragma once

#include "db/change_feed.h"
#include "db/keys.h"
#include "db/migrations.h"
#include "db/postgres.h"
#include "db/redis.h"
