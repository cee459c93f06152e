// The provisioner slots of the workspace handler. Containers arrive with the
// provisioner package, which implements these interfaces; until then the
// handler holds none, and a new workspace that is not external is marked
// "failed" at creation.
#pragma once

namespace tolvanix::registry {

// The Docker provisioner: starts, stops and inspects workspace containers.
class Provisioner {
 public:
  virtual ~Provisioner() = 0;
};
inline Provisioner::~Provisioner() = default;

// The control-plane provisioner: starts workspaces on remote machines.
class CPProvisioner {
 public:
  virtual ~CPProvisioner() = 0;
};
inline CPProvisioner::~CPProvisioner() = default;

}  // namespace tolvanix::registry
