// Workspace bearer tokens and the authentication guards built on them.
#pragma once

#include "wsauth/check.h"
#include "wsauth/guards.h"
#include "wsauth/tokens.h"
