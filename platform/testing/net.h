// Network helpers for tests.
#pragma once

namespace tolvanix::testing {

// A loopback TCP port that nothing listens on (bound once, then released), for
// clients that must see "connection refused".
int ClosedLoopbackPort();

}  // namespace tolvanix::testing
