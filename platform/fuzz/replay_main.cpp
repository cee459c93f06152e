// The corpus replay of a fuzz target in ordinary builds (see replay.h).
#include "replay.h"

int main(int argc, char** argv) { return tolvanix::fuzz::ReplayCorpus(argc, argv); }
