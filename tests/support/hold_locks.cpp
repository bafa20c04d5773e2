// Holds the locks on output names as a run of the program takes them
// (Platform::tryLock, through the program's own platform layer), for the
// tests of a process that finds several of them held:
//   hold_locks READY NAME...
// takes the lock of each NAME, makes the file READY once it holds them
// all, and holds them until its standard input ends. The exit status is 1
// where a lock could not be taken.

#include <cstdio>
#include <string>
#include <vector>

#include "platform.h"

int main(int argc, char** argv) {
  using velmorix::FileHandle;
  using velmorix::Location;
  velmorix::Platform& platform = velmorix::systemPlatform();
  if (argc < 3) {
    return 2;
  }
  std::vector<Location> locations(static_cast<std::size_t>(argc - 2));
  for (int i = 2; i < argc; ++i) {
    Location& location = locations[static_cast<std::size_t>(i - 2)];
    FileHandle lock;
    bool taken = false;
    if (platform.openLocation(argv[i], location) ||
        platform.tryLock(location, lock, taken) || !taken) {
      return 1;
    }
  }
  std::FILE* ready = std::fopen(argv[1], "wb");
  if (ready == nullptr || std::fclose(ready) != 0) {
    return 1;
  }
  while (std::fgetc(stdin) != EOF) {
  }
  return 0;
}
