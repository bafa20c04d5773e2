// The platform layer on POSIX systems (Linux and the like).
//
// Windows' sharing modes have no direct counterpart here. They are
// rendered with advisory locks: a shared lock on the source while it is
// read, and an exclusive lock on the new output while it is written. These
// bind only programs that take such locks too.
//
// The output's directory is opened once; the new file is created, renamed
// and synced relative to that descriptor, so that the directory synced is
// the one renamed into, and the new file's path is never longer than the
// output's.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <system_error>

#include "platform.h"

namespace velmorix {

namespace {

int descriptor(FileHandle file) { return static_cast<int>(file.value); }
int descriptor(DirectoryHandle directory) {
  return static_cast<int>(directory.value);
}
FileHandle handleOf(int descriptor) { return FileHandle{descriptor}; }

// The directory part of `path`, with its trailing slash, or "." for a name
// in the current directory.
std::string directoryPart(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".")
                                    : path.substr(0, slash + 1);
}

// The last component of `path`: its name within directoryPart(path).
std::string leafPart(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ENOTSUP and EOPNOTSUPP are one value on Linux but two on some systems.
bool isUnsupported(int error) {
  constexpr std::array<int, 2> Unsupported = {ENOTSUP, EOPNOTSUPP};
  return std::find(Unsupported.begin(), Unsupported.end(), error) !=
         Unsupported.end();
}

// Flushes the file's data to the storage device itself. On systems with
// F_FULLFSYNC, fsync may leave the data in the drive's cache; not every file
// system there takes F_FULLFSYNC, and fsync is the fallback.
int syncToDevice(int file) {
#ifdef F_FULLFSYNC
  // cppcheck-suppress ConfigurationNotChecked
  if (::fcntl(file, F_FULLFSYNC) == 0) {
    return 0;
  }
#endif
  return ::fsync(file);
}

// Different for each call and each process.
std::uint64_t entropy() {
  static std::uint64_t counter = 0;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<std::uint64_t>(getpid()) << 32U) ^
         static_cast<std::uint64_t>(now.tv_nsec) ^
         (static_cast<std::uint64_t>(now.tv_sec) << 20U) ^
         (++counter * 0x9E3779B97F4A7C15ULL);
}

class PosixPlatform final : public Platform {
 public:
  PosixPlatform() {
    // A reader that quits (a pipe into `head`, a FIFO) must not kill the
    // run: the write then fails with EPIPE and is reported like any other.
    std::signal(SIGPIPE, SIG_IGN);  // NOLINT(cert-err33-c): cannot fail here
  }

  FileHandle openSource(const std::string& name) override {
    // Non-blocking, so that a FIFO without a writer cannot hang the open.
    const int file =
        ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0) {
      return failed();
    }
    struct stat status {};
    if (::fstat(file, &status) != 0) {
      return failedAndClose(file, errno);
    }
    if (!S_ISREG(status.st_mode)) {
      return failedAndClose(file, S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
    }
    // A process that holds an exclusive lock is writing the file.
    if (::flock(file, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      return failedAndClose(file, EWOULDBLOCK);
    }
    return handleOf(file);
  }

  std::int64_t seek(FileHandle file, std::int64_t offset,
                    SeekOrigin origin) override {
    const int whence = origin == SeekOrigin::Begin     ? SEEK_SET
                       : origin == SeekOrigin::Current ? SEEK_CUR
                                                       : SEEK_END;
    const off_t position = ::lseek(descriptor(file), offset, whence);
    if (position < 0) {
      error_ = errno;
      return -1;
    }
    return position;
  }

  std::int64_t read(FileHandle file, void* buffer, std::size_t size) override {
    auto* into = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t count = ::read(descriptor(file), into + done, size - done);
      if (count < 0) {
        if (errno == EINTR) {
          continue;
        }
        error_ = errno;
        return -1;
      }
      if (count == 0) {
        break;
      }
      done += static_cast<std::size_t>(count);
    }
    return static_cast<std::int64_t>(done);
  }

  bool write(FileHandle file, const void* buffer, std::size_t size) override {
    // A nearly full disk takes part of a request before it says ENOSPC.
    const auto* from = static_cast<const unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t count = ::write(descriptor(file), from + done, size - done);
      if (count < 0) {
        if (errno == EINTR) {
          continue;
        }
        error_ = errno;
        return false;
      }
      if (count == 0) {
        error_ = EIO;
        return false;
      }
      done += static_cast<std::size_t>(count);
    }
    return true;
  }

  bool flush(FileHandle file) override {
    if (syncToDevice(descriptor(file)) == 0) {
      return true;
    }
    error_ = errno;
    // A device or a pipe may not sync at all (EINVAL, EROFS): nothing is
    // pending there. A regular file that does not sync is never flushed.
    struct stat status {};
    if (::fstat(descriptor(file), &status) != 0 || S_ISREG(status.st_mode)) {
      return false;
    }
    return error_ == EINVAL || error_ == EROFS;
  }

  bool close(FileHandle file) override {
    // On Linux the descriptor is released even when close reports an
    // error, so it is never retried.
    if (::close(descriptor(file)) != 0 && errno != EINTR) {
      error_ = errno;
      return false;
    }
    return true;
  }

  PathKind pathKind(const std::string& name) override {
    struct stat status {};
    if (::lstat(name.c_str(), &status) != 0) {
      error_ = errno;
      return error_ == ENOENT || error_ == ENOTDIR ? PathKind::Missing
                                                   : PathKind::Unknown;
    }
    // A link counts as what it points to: a device, FIFO or directory
    // behind it must be treated as that, not replaced by a file.
    if (S_ISLNK(status.st_mode) && ::stat(name.c_str(), &status) != 0) {
      error_ = errno;
      // A link that points nowhere is replaced like a file.
      return error_ == ENOENT || error_ == ENOTDIR ? PathKind::File
                                                   : PathKind::Unknown;
    }
    if (S_ISREG(status.st_mode)) {
      return PathKind::File;
    }
    return S_ISDIR(status.st_mode) ? PathKind::Directory : PathKind::Special;
  }

  DirectoryHandle openDirectoryOf(const std::string& target) override {
    const int directory = ::open(directoryPart(target).c_str(),
                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
      error_ = errno;
      return DirectoryHandle{};
    }
    return DirectoryHandle{directory};
  }

  void closeDirectory(DirectoryHandle directory) override {
    if (directory.isValid()) {
      ::close(descriptor(directory));
    }
  }

  FileHandle createTemporaryIn(DirectoryHandle directory,
                               const std::string& target,
                               std::string& leaf) override {
    // The file it replaces (through a link: the link's target) lends the
    // new one its permission bits, and its owner and group where this
    // process may set them. The new file starts private and gets them
    // once it is ours: owner first, since a change of owner clears the
    // set-user-ID and set-group-ID bits.
    struct stat replaced {};
    const bool replacing =
        ::fstatat(descriptor(directory), leafPart(target).c_str(), &replaced,
                  0) == 0 &&
        S_ISREG(replaced.st_mode);
    // Mode 0666 lets the umask decide, as for any new file.
    constexpr mode_t NewFileMode = 0666;
    constexpr mode_t PrivateMode = 0600;
    // Hidden, and of fixed length, so that any valid target name leaves
    // room for it.
    constexpr int Attempts = 100;
    for (int attempt = 0; attempt < Attempts; ++attempt) {
      leaf = temporaryLeafName(entropy());
      const int file =
          ::openat(descriptor(directory), leaf.c_str(),
                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   replacing ? PrivateMode : NewFileMode);
      if (file >= 0) {
        ::flock(file, LOCK_EX | LOCK_NB);
        if (replacing && !takeOwnerAndMode(file, replaced)) {
          error_ = errno;
          ::close(file);
          ::unlinkat(descriptor(directory), leaf.c_str(), 0);
          return FileHandle{};
        }
        return handleOf(file);
      }
      if (errno != EEXIST) {
        break;
      }
    }
    return failed();
  }

  FileHandle openSpecialForWriting(const std::string& name) override {
    const int file = ::open(name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    return file < 0 ? failed() : handleOf(file);
  }

  ReplaceResult replace(DirectoryHandle directory, const std::string& leaf,
                        const std::string& target) override {
    const int at = descriptor(directory);
    if (::renameat(at, leaf.c_str(), at, leafPart(target).c_str()) == 0) {
      return ReplaceResult::Done;
    }
    error_ = errno;
    return error_ == EBUSY ? ReplaceResult::Busy : ReplaceResult::Failed;
  }

  bool syncDirectory(DirectoryHandle directory) override {
    if (::fsync(descriptor(directory)) == 0) {
      return true;
    }
    error_ = errno;
    // Some file systems cannot sync a directory; they need not.
    return error_ == EINVAL || isUnsupported(error_);
  }

  bool removeFile(DirectoryHandle directory, const std::string& leaf) override {
    if (::unlinkat(descriptor(directory), leaf.c_str(), 0) != 0) {
      error_ = errno;
      return false;
    }
    return true;
  }

  void sleep(unsigned milliseconds) override {
    constexpr long NanosecondsPerMillisecond = 1000000;
    constexpr unsigned MillisecondsPerSecond = 1000;
    timespec pause{};
    pause.tv_sec = static_cast<time_t>(milliseconds / MillisecondsPerSecond);
    pause.tv_nsec = static_cast<long>(milliseconds % MillisecondsPerSecond) *
                    NanosecondsPerMillisecond;
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }

  bool writeStandardOutput(std::string_view text) override {
    return write(FileHandle{STDOUT_FILENO}, text.data(), text.size());
  }

  std::string lastError() override {
    return std::system_category().message(error_);
  }

 private:
  FileHandle failed() {
    error_ = errno;
    return FileHandle{};
  }

  // Gives the new `file` the owner, group and permission bits of
  // `replaced`. Only the bits must take: setting the owner or group
  // needs privileges, and an owner that may not give the file away may
  // still be able to set its group.
  static bool takeOwnerAndMode(int file, const struct stat& replaced) {
    if (::fchown(file, replaced.st_uid, replaced.st_gid) != 0) {
      // Where this fails too, the file keeps the user's own group, as any
      // file the user creates does.
      const int groupOnly =
          ::fchown(file, static_cast<uid_t>(-1), replaced.st_gid);
      static_cast<void>(groupOnly);
    }
    constexpr mode_t PermissionBits = 07777;
    return ::fchmod(file, replaced.st_mode & PermissionBits) == 0;
  }

  FileHandle failedAndClose(int file, int error) {
    ::close(file);
    error_ = error;
    return FileHandle{};
  }

  int error_ = 0;
};

}  // namespace

Platform& systemPlatform() {
  static PosixPlatform platform;
  return platform;
}

std::optional<std::string> rawCommandLine() { return std::nullopt; }

}  // namespace velmorix
