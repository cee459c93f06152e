#include "base/log.h"

int main() {
  tolvanix::logx::Line("Platform stopped");
  return 0;
}
