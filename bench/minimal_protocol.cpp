// The least a program can do to replace a file durably with the converted
// image, for bench/run to time the converter against:
//
//   minimal_protocol IN OUT
//
// reads IN (exactly SourceImageSize bytes), re-lays it out, writes it to a
// new temporary file beside OUT, syncs that file, renames it over OUT and
// syncs OUT's directory. No checks of links, owners or rights, no lock, no
// recovery of anything left behind: what the converter costs beyond this is
// what its care costs. On failure it says what failed and exits with 1,
// removing its temporary.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image_relayout.h"

namespace {

bool readSource(const char* name) {
  const int source = open(name, O_RDONLY | O_CLOEXEC);
  if (source < 0) {
    return false;
  }
  std::size_t total = 0;
  // One byte more than the size, to see the end of the file.
  while (total <= velmorix::SourceImageSize) {
    const ssize_t count = read(source, velmorix::ImageBuffer.data() + total,
                               velmorix::SourceImageSize + 1 - total);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      break;
    }
    total += static_cast<std::size_t>(count);
  }
  if (close(source) != 0) {
    return false;
  }
  if (total != velmorix::SourceImageSize) {
    errno = EINVAL;  // not a source image
    return false;
  }
  return true;
}

bool writeAll(int file) {
  std::size_t total = 0;
  while (total < velmorix::TargetImageSize) {
    const ssize_t count = write(file, velmorix::ImageBuffer.data() + total,
                                velmorix::TargetImageSize - total);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return false;
    }
    total += static_cast<std::size_t>(count);
  }
  return true;
}

bool syncDirectory(const std::string& directory) {
  const int handle =
      open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (handle < 0) {
    return false;
  }
  const bool synced = fsync(handle) == 0;
  return close(handle) == 0 && synced;
}

int fail(const char* what, const std::string& temporary) {
  std::perror(what);
  if (!temporary.empty()) {
    // Best effort: the failure above is what is reported.
    static_cast<void>(unlink(temporary.c_str()));
  }
  return EXIT_FAILURE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    // Nothing to do if even this line cannot be written.
    static_cast<void>(std::fputs("usage: minimal_protocol IN OUT\n", stderr));
    return EXIT_FAILURE;
  }
  const std::string output = argv[2];
  const std::string::size_type slash = output.rfind('/');
  const std::string directory = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                             : output.substr(0, slash);

  if (!readSource(argv[1])) {
    return fail("read the source", "");
  }
  velmorix::relayoutImage();

  std::string temporary = directory + "/.minimal-XXXXXX";
  const int file = mkostemp(temporary.data(), O_CLOEXEC);
  if (file < 0) {
    return fail("create the temporary", "");
  }
  if (!writeAll(file)) {
    static_cast<void>(close(file));  // the write's failure is reported
    return fail("write the temporary", temporary);
  }
  if (fsync(file) != 0) {
    static_cast<void>(close(file));  // the sync's failure is reported
    return fail("sync the temporary", temporary);
  }
  if (close(file) != 0) {
    return fail("close the temporary", temporary);
  }
  if (rename(temporary.c_str(), output.c_str()) != 0) {
    return fail("rename the temporary", temporary);
  }
  if (!syncDirectory(directory)) {
    return fail("sync the directory", "");
  }
  return EXIT_SUCCESS;
}
