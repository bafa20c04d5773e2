// Opening a node held by a path handle, and reading and writing open
// files, whole requests at a time.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <thread>

#include "linux.h"

namespace velmorix::posix {

Error LinuxPlatform::seek(FileHandle file, std::int64_t offset,
                          SeekOrigin origin, std::int64_t& position) {
  const int whence = origin == SeekOrigin::Begin     ? SEEK_SET
                     : origin == SeekOrigin::Current ? SEEK_CUR
                                                     : SEEK_END;
  const off_t moved = ::lseek(descriptor(file), offset, whence);
  if (moved < 0) {
    return lastSystemError();
  }
  position = moved;
  return {};
}

Error LinuxPlatform::read(FileHandle file, void* buffer, std::size_t size,
                          std::int64_t& count) {
  auto* into = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(descriptor(file), into + done, size - done);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return lastSystemError();
    }
    if (got == 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  count = static_cast<std::int64_t>(done);
  return {};
}

Error LinuxPlatform::write(FileHandle file, const void* buffer,
                           std::size_t size) {
  // A nearly full disk takes part of a request before it says ENOSPC.
  const auto* from = static_cast<const unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = ::write(descriptor(file), from + done, size - done);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      // A descriptor someone else set non-blocking (a pipe shared with
      // another program): wait until it takes more.
      if (errno == EAGAIN) {
        pollfd ready{descriptor(file), POLLOUT, 0};
        if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) {
          continue;
        }
      }
      return lastSystemError();
    }
    if (count == 0) {
      return systemError(EIO);
    }
    done += static_cast<std::size_t>(count);
  }
  return {};
}

Error LinuxPlatform::flush(FileHandle file) {
  if (::fsync(descriptor(file)) == 0) {
    return {};
  }
  const int error = errno;
  // A device or a pipe may not sync at all (EINVAL, EROFS): nothing is
  // pending there. A regular file that does not sync is never flushed.
  struct stat status {};
  if (::fstat(descriptor(file), &status) != 0 || S_ISREG(status.st_mode) ||
      (error != EINVAL && error != EROFS)) {
    return systemError(error);
  }
  return {};
}

Error LinuxPlatform::close(FileHandle file) {
  // The descriptor is released even when close reports an error, so it
  // is never retried.
  const int closed = ::close(descriptor(file));
  const int error = errno;
  forgetArmedDescriptor(descriptor(file));
  if (closed != 0 && error != EINTR) {
    return systemError(error);
  }
  return {};
}

// nanosleep, resumed where a signal interrupts it.
void LinuxPlatform::sleep(unsigned milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// CLOCK_MONOTONIC.
std::uint64_t LinuxPlatform::monotonicMilliseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

Error LinuxPlatform::writeStandardOutput(std::string_view text) {
  return write(FileHandle{STDOUT_FILENO}, text.data(), text.size());
}

Error reopenForReading(int pathHandle, int directory, const std::string& leaf,
                       Descriptor& opened) {
  constexpr int Flags = O_RDONLY | O_NOCTTY | O_NONBLOCK;
  opened.reset(reopen(pathHandle, Flags));
  if (opened.isOpen() || errno != ENOENT) {
    return opened.isOpen() ? Error{} : lastSystemError();
  }
  // No /proc here: the name again, in the directory held since.
  if (directory < 0) {
    return Error("/proc/self/fd is not available");
  }
  opened.reset(::openat(directory, leaf.c_str(),  // NOLINT: vararg
                        Flags | O_NOFOLLOW | O_CLOEXEC));
  return opened.isOpen() ? Error{} : lastSystemError();
}

}  // namespace velmorix::posix
