// The platform layer on Linux.
//
// Names are walked one component at a time from a held directory, each
// opened as a path handle (O_PATH) that does not follow a symbolic link
// and cannot block or have the effects of opening a device. A link is
// followed by reading it, so that every link on the way is seen and its
// owner checked: the program is often run as root in directories that
// other users control. What a handle is comes from fstat on it; a file is
// then opened for reading or writing through that same handle
// (/proc/self/fd/N), never by looking its name up again.
//
// Windows' sharing modes have no direct counterpart here. They are
// rendered with advisory locks: a shared lock on the source while it is
// read, and an exclusive lock on the new output while it is written. These
// bind only programs that take such locks too.

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <system_error>
#include <utility>

#include "platform.h"

namespace velmorix {

namespace {

int descriptor(FileHandle file) { return static_cast<int>(file.value); }
int descriptor(DirectoryHandle directory) {
  return static_cast<int>(directory.value);
}

Error systemError(int code) {
  return Error(std::system_category().message(code));
}
Error lastSystemError() { return systemError(errno); }

// A descriptor owned by one scope.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  ~Descriptor() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool isOpen() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

FileIdentity identityOf(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev),
          static_cast<std::uint64_t>(status.st_ino)};
}

FileFacts factsOf(const struct stat& status) {
  FileFacts facts;
  facts.identity = identityOf(status);
  facts.mode = static_cast<std::uint32_t>(status.st_mode);
  facts.owner = status.st_uid;
  facts.group = status.st_gid;
  facts.links = static_cast<std::uint64_t>(status.st_nlink);
  return facts;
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

// Opens the file behind a path handle for reading or writing. The kernel
// resolves /proc/self/fd/N to the very file the handle holds, whatever
// its name meanwhile leads to; opening it checks the access rights as any
// open does.
int reopen(int pathHandle, int flags) {
  const std::string self = "/proc/self/fd/" + std::to_string(pathHandle);
  return ::open(self.c_str(), flags | O_CLOEXEC);  // NOLINT: vararg
}

// ---------------------------------------------------------------------------
// Interruptions: a temporary file that is still armed when SIGINT, SIGTERM
// or SIGHUP arrive is removed before the signal ends the process.

// The directory and name of the armed temporary; the directory is -1 when
// none is armed. Set only while those signals are blocked.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
volatile std::sig_atomic_t armedDirectory = -1;
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::array<char, 64> armedLeaf{};

constexpr std::array<int, 3> CleanupSignals = {SIGINT, SIGTERM, SIGHUP};

extern "C" void removeArmedTemporary(int signal) {
  const int directory = armedDirectory;
  if (directory >= 0) {
    ::unlinkat(directory, armedLeaf.data(), 0);
  }
  // SA_RESETHAND has made the action the default one again: the signal,
  // raised once more, ends the process as soon as this handler returns,
  // and the parent sees it ended by that signal.
  static_cast<void>(::raise(signal));
}

// Blocks the cleanup signals for the life of the object.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : CleanupSignals) {
      sigaddset(&held, signal);
    }
    pthread_sigmask(SIG_BLOCK, &held, &previous_);
  }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
  SignalsHeld(SignalsHeld&&) = delete;
  SignalsHeld& operator=(SignalsHeld&&) = delete;
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_{};
};

void armTemporary(int directory, const std::string& leaf) {
  const SignalsHeld held;
  if (leaf.size() < armedLeaf.size()) {
    std::memcpy(armedLeaf.data(), leaf.c_str(), leaf.size() + 1);
    armedDirectory = directory;
  }
}

void disarmTemporary() { armedDirectory = -1; }

void prepareProcess() {
  // A standard descriptor the caller closed gets a path handle of the null
  // device, which can be neither read nor written: no file the program
  // opens takes its number, so /dev/stdout never means one of the
  // program's own files, and writing to it fails as it would have.
  for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(standard, F_GETFD) == -1 && errno == EBADF) {
      const int placeholder =
          ::open("/dev/null", O_PATH);  // NOLINT: vararg, kept open
      if (placeholder < 0) {
        static_cast<void>(::open("/", O_PATH));  // NOLINT: vararg
      }
    }
  }

  // A reader that quits (a pipe into `head`, a FIFO) and a file size limit
  // must not kill the run: the write then fails (EPIPE, EFBIG) and is
  // reported like any other failure, and the temporary is removed.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);

  struct sigaction cleanup {};
  cleanup.sa_handler = removeArmedTemporary;
  cleanup.sa_flags = static_cast<int>(SA_RESETHAND);
  sigemptyset(&cleanup.sa_mask);
  for (const int signal : CleanupSignals) {
    sigaddset(&cleanup.sa_mask, signal);
  }
  for (const int signal : CleanupSignals) {
    // A signal ignored from the start (nohup, a background job) stays so.
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 &&
        current.sa_handler != SIG_IGN) {
      sigaction(signal, &cleanup, nullptr);
    }
  }
}

// ---------------------------------------------------------------------------
// Walking names.

constexpr int MostLinks = 40;  // as the kernel's own limit (ELOOP)
// Tries at a name of the temporaries' kind that nothing has.
constexpr int MostAttempts = 100;

// Whether someone other than the caller and root could put something at a
// name in `directory`, or take away what is there: its owner is another
// user, or others may write it and it is not sticky (in a sticky directory
// only an entry's owner may rename or remove it).
bool othersControl(int directory) {
  struct stat status {};
  if (::fstat(directory, &status) != 0) {
    return true;
  }
  if (status.st_uid != ::geteuid() && status.st_uid != 0) {
    return true;
  }
  const bool othersWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return othersWrite && (status.st_mode & S_ISVTX) == 0;
}

// A symbolic link, device or FIFO found in `directory` is taken for what
// it is (followed, written into) only if neither it nor its place is
// under another user's control: it belongs to the caller or to root, has
// no other hard link, and sits in a directory no other user controls.
// Another user's link can point anywhere the caller may write; and a
// root-owned one in a user's directory may have been renamed there by that
// user.
bool isTrusted(const struct stat& node, int directory) {
  // (No link at all: it was removed since it was found.)
  return (node.st_uid == ::geteuid() || node.st_uid == 0) &&
         node.st_nlink <= 1 && !othersControl(directory);
}

bool isProcfs(int directory) {
  struct statfs system {};
  return ::fstatfs(directory, &system) == 0 &&
         system.f_type == PROC_SUPER_MAGIC;
}

// Whether `directory` is this process's own directory of open
// descriptors in /proc (through /proc/self/fd, /dev/fd, /dev/stdout...).
bool isOwnDescriptorDirectory(int directory) {
  struct stat status {};
  if (!isProcfs(directory) || ::fstat(directory, &status) != 0) {
    return false;
  }
  for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
    const Descriptor opened(
        ::open(own, O_PATH | O_DIRECTORY | O_CLOEXEC));  // NOLINT: vararg
    struct stat ownStatus {};
    if (opened.isOpen() && ::fstat(opened.get(), &ownStatus) == 0 &&
        identityOf(ownStatus) == identityOf(status)) {
      return true;
    }
  }
  return false;
}

// The directory part of a path (without its last component) and its last
// component; "" and "." where there is none.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return {"", path.empty() ? "." : path};
  }
  std::string leaf = path.substr(slash + 1);
  return {path.substr(0, slash + 1), leaf.empty() ? "." : leaf};
}

std::string joined(const std::string& directory, const std::string& name) {
  if (directory.empty()) {
    return name;
  }
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// A walk through directories, one component at a time, from a held
// directory handle. Links are followed by reading them: their text takes
// the place of the link among the components still to walk. The first
// link that belongs to another user is remembered, with the path walked
// to it.
class Walk {
 public:
  // Starts at the current directory.
  static Error start(Walk& walk) {
    walk.current_.reset(::open(".", O_PATH | O_DIRECTORY |  // NOLINT: vararg
                                        O_CLOEXEC));
    return walk.current_.isOpen() ? Error{} : walk.failed();
  }

  // Starts at `directory`, shown as `shown`.
  static Error startAt(Walk& walk, int directory, std::string shown) {
    walk.current_.reset(::fcntl(directory, F_DUPFD_CLOEXEC, 0));
    walk.shown_ = std::move(shown);
    return walk.current_.isOpen() ? Error{} : walk.failed();
  }

  // Walks every component of `path` as a directory.
  Error enter(const std::string& path) {
    pending_.clear();
    queue(path);
    while (!pending_.empty()) {
      const std::string component = std::move(pending_.front());
      pending_.pop_front();
      if (Error error = step(component)) {
        return error;
      }
    }
    return {};
  }

  // Reads the link `link` (a path handle) in the current directory, walks
  // the directory part of its text and gives its last component.
  Error enterLinkText(int link, std::string& last) {
    std::string text;
    if (Error error = readLink(link, text)) {
      return error;
    }
    auto [directoryPart, leaf] = splitPath(text);
    last = std::move(leaf);
    return enter(directoryPart);
  }

  [[nodiscard]] int directory() const { return current_.get(); }
  // The walk failed because a directory on the way does not exist.
  [[nodiscard]] bool leadsNowhere() const {
    return failure_ == ENOENT || failure_ == ENOTDIR;
  }
  int releaseDirectory() { return current_.release(); }
  [[nodiscard]] const std::string& shown() const { return shown_; }
  [[nodiscard]] const std::string& foreignLink() const { return foreign_; }
  [[nodiscard]] const std::string& lastLinkText() const {
    return lastLinkText_;
  }
  // Counts one more link followed; false past the kernel's limit.
  bool countLink() { return ++links_ <= MostLinks; }

 private:
  static constexpr const char* Root = "/";

  // Puts the components of `path` first among those still to walk; an
  // absolute path starts again from the root.
  void queue(const std::string& path) {
    std::deque<std::string> components;
    if (!path.empty() && path.front() == '/') {
      components.emplace_back(Root);
    }
    std::size_t at = 0;
    while (at < path.size()) {
      const std::size_t end = std::min(path.find('/', at), path.size());
      std::string component = path.substr(at, end - at);
      at = end + 1;
      if (!component.empty() && component != ".") {
        components.push_back(std::move(component));
      }
    }
    pending_.insert(pending_.begin(), components.begin(), components.end());
  }

  Error step(const std::string& component) {
    if (component == Root) {
      current_.reset(
          ::open(Root, O_PATH | O_DIRECTORY | O_CLOEXEC));  // NOLINT: vararg
      shown_ = Root;
      return current_.isOpen() ? Error{} : failed();
    }
    Descriptor next(::openat(current_.get(), component.c_str(),
                             O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!next.isOpen() || ::fstat(next.get(), &status) != 0) {
      return failed();
    }
    std::string here = joined(shown_, component);
    if (S_ISDIR(status.st_mode)) {
      current_ = std::move(next);
      shown_ = std::move(here);
      return {};
    }
    if (!S_ISLNK(status.st_mode)) {
      return failed(ENOTDIR);
    }
    if (!isTrusted(status, current_.get()) && foreign_.empty()) {
      foreign_ = here;
    }
    if (!countLink()) {
      return failed(ELOOP);
    }
    if (isProcfs(current_.get())) {
      // The links of /proc (an open file's, a process's directory) lead
      // to the object itself, not to their text: the kernel follows them.
      Descriptor target(::openat(current_.get(), component.c_str(),
                                 O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!target.isOpen()) {
        return failed();
      }
      current_ = std::move(target);
      shown_ = std::move(here);
      return {};
    }
    std::string text;
    if (Error error = readLink(next.get(), text)) {
      return error;
    }
    queue(text);
    return {};
  }

  Error readLink(int link, std::string& text) {
    std::array<char, 4096> buffer{};
    const ssize_t length = ::readlinkat(link, "", buffer.data(), buffer.size());
    if (length < 0) {
      return failed();
    }
    if (static_cast<std::size_t>(length) >= buffer.size()) {
      return failed(ENAMETOOLONG);
    }
    text.assign(buffer.data(), static_cast<std::size_t>(length));
    lastLinkText_ = text;
    return {};
  }

  Error failed(int code) {
    failure_ = code;
    return systemError(code);
  }
  Error failed() { return failed(errno); }

  Descriptor current_;
  std::string shown_;
  std::deque<std::string> pending_;
  std::string lastLinkText_;
  std::string foreign_;
  int links_ = 0;
  int failure_ = 0;
};

Error foreignLinkError(const std::string& link) {
  return Error(link + " is a symbolic link under another user's control");
}

class LinuxPlatform final : public Platform {
 public:
  LinuxPlatform() { prepareProcess(); }

  Error openLocation(const std::string& name, Location& location) override {
    location = Location{};
    auto [directoryPart, leaf] = splitPath(name);
    Walk walk;
    if (Error error = Walk::start(walk)) {
      return error;
    }
    if (Error error = walk.enter(directoryPart)) {
      return error;
    }
    location.directory = DirectoryHandle{walk.releaseDirectory()};
    location.leaf = std::move(leaf);
    location.foreignLink = walk.foreignLink();
    return {};
  }

  void closeDirectory(DirectoryHandle directory) override {
    if (directory.isValid()) {
      ::close(descriptor(directory));
    }
  }

  Error openSource(const Location& location, FileHandle& file,
                   FileFacts& facts) override {
    // Links are followed (a link to one's image is common); what the name
    // reaches is asked of a path handle before anything opens it.
    ResolvedSource source;
    if (Error error = resolveSource(location, source)) {
      return error;
    }
    struct stat status {};
    if (::fstat(source.node.get(), &status) != 0) {
      return lastSystemError();
    }
    if (!S_ISREG(status.st_mode)) {
      return systemError(S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
    }
    constexpr int ReadFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK;
    Descriptor opened(reopen(source.node.get(), ReadFlags));
    if (!opened.isOpen() && errno == ENOENT) {
      // No /proc here. The name is opened again only where nobody else
      // could have put something else there meanwhile; it is taken only if
      // it is the file just asked about.
      if (!source.parent.isOpen() || othersControl(source.parent.get())) {
        return Error("/proc/self/fd is not available");
      }
      opened.reset(::openat(source.parent.get(), source.leaf.c_str(),
                            ReadFlags | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!opened.isOpen()) {
      return lastSystemError();
    }
    struct stat openedStatus {};
    if (::fstat(opened.get(), &openedStatus) != 0) {
      return lastSystemError();
    }
    if (identityOf(openedStatus) != identityOf(status)) {
      return Error("the source was replaced while it was opened");
    }
    // A process that holds an exclusive lock is writing the file.
    if (::flock(opened.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      return systemError(EWOULDBLOCK);
    }
    facts = factsOf(openedStatus);
    facts.reachedThroughOthers = source.throughOthers;
    file = FileHandle{opened.release()};
    return {};
  }

  Error seek(FileHandle file, std::int64_t offset, SeekOrigin origin,
             std::int64_t& position) override {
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

  Error read(FileHandle file, void* buffer, std::size_t size,
             std::int64_t& count) override {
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

  Error write(FileHandle file, const void* buffer, std::size_t size) override {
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

  Error flush(FileHandle file) override {
    if (syncToDevice(descriptor(file)) == 0) {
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

  Error close(FileHandle file) override {
    // The descriptor is released even when close reports an error, so it
    // is never retried.
    if (::close(descriptor(file)) != 0 && errno != EINTR) {
      return lastSystemError();
    }
    return {};
  }

  Error inspectOutput(const Location& location, OutputTarget& target) override {
    target = OutputTarget{};
    if (!location.foreignLink.empty()) {
      return foreignLinkError(location.foreignLink);
    }
    Walk walk;
    if (Error error = Walk::startAt(walk, descriptor(location.directory), "")) {
      return error;
    }
    return inspect(walk, location.leaf, target);
  }

  Error openOutput(const OutputTarget& target, FileHandle& file) override {
    const int node = descriptor(target.node);
    if (target.kind == OutputKind::Open) {
      // The caller's own descriptor, written as it is: its offset and
      // append mode are the caller's redirection.
      const int flags = ::fcntl(node, F_GETFL);
      if (flags < 0) {
        return lastSystemError();
      }
      if ((flags & O_ACCMODE) == O_RDONLY || (flags & O_PATH) != 0) {
        return systemError(EBADF);
      }
      const int copy = ::fcntl(node, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) {
        return lastSystemError();
      }
      file = FileHandle{copy};
      return {};
    }
    struct stat inspected {};
    if (::fstat(node, &inspected) != 0) {
      return lastSystemError();
    }
    Descriptor opened(reopen(node, O_WRONLY | O_NOCTTY));
    if (!opened.isOpen()) {
      if (errno == ENOENT) {
        return Error("/proc/self/fd is not available");
      }
      return lastSystemError();
    }
    struct stat status {};
    if (::fstat(opened.get(), &status) != 0) {
      return lastSystemError();
    }
    // A regular file is never written in place: only the very device or
    // FIFO inspected is.
    if (S_ISREG(status.st_mode) ||
        identityOf(status) != identityOf(inspected)) {
      return Error("it changed while it was opened");
    }
    file = FileHandle{opened.release()};
    return {};
  }

  Error createTemporary(const Location& location, NewFile& created) override {
    if (!location.foreignLink.empty()) {
      return foreignLinkError(location.foreignLink);
    }
    // Private until its rights are set. Hidden, and of fixed length, so
    // that any valid target name leaves room for it.
    constexpr mode_t PrivateMode = 0600;
    const int directory = descriptor(location.directory);
    for (int attempt = 0; attempt < MostAttempts; ++attempt) {
      std::string leaf = temporaryLeafName(entropy());
      const SignalsHeld held;
      Descriptor file(::openat(
          directory, leaf.c_str(),
          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PrivateMode));
      if (!file.isOpen()) {
        if (errno == EEXIST) {
          continue;
        }
        return lastSystemError();
      }
      armTemporary(directory, leaf);
      static_cast<void>(::flock(file.get(), LOCK_EX | LOCK_NB));
      // Held until the name is checked: while any handle holds the file,
      // its inode number cannot pass to a file swapped in for it.
      pinned_.reset(
          ::openat(directory, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      // Kept to sync the file system where the directory cannot be read:
      // the new file may by then have rights that let nobody open it.
      syncable_.reset(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
      struct stat status {};
      struct stat pinned {};
      if (::fstat(file.get(), &status) != 0 || !pinned_.isOpen() ||
          !syncable_.isOpen() || ::fstat(pinned_.get(), &pinned) != 0 ||
          identityOf(pinned) != identityOf(status)) {
        Error error = lastSystemError();
        ::unlinkat(directory, leaf.c_str(), 0);
        disarmTemporary();
        pinned_.reset();
        syncable_.reset();
        return error;
      }
      created.identity = identityOf(status);
      created.leaf = std::move(leaf);
      created.file = FileHandle{file.release()};
      return {};
    }
    return systemError(EEXIST);
  }

  Error setAccess(FileHandle file, const FileFacts& source,
                  const OutputTarget& target) override {
    const int fd = descriptor(file);
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
      return lastSystemError();
    }
    constexpr std::uint32_t PermissionBits = 0777;
    constexpr std::uint32_t NewFileMode = 0666;
    constexpr std::uint32_t OwnerOnly = 0700;
    const std::uint32_t base =
        target.replaced ? target.replaced->mode : NewFileMode & ~currentUmask();
    // Never wider than the source (a secret stays one) nor than the file
    // replaced; never set-ID or sticky. A source reached through another
    // user's link gives a file for its owner only.
    auto mode = static_cast<mode_t>(
        base & source.mode & PermissionBits &
        (source.reachedThroughOthers ? OwnerOnly : PermissionBits));

    // Owner first: a change of owner may clear mode bits.
    if (target.replaced && lendsOwner(*target.replaced, target, source) &&
        (target.replaced->owner != status.st_uid ||
         target.replaced->group != status.st_gid)) {
      const auto owner = static_cast<uid_t>(target.replaced->owner);
      const auto group = static_cast<gid_t>(target.replaced->group);
      if (::fchown(fd, owner, group) != 0) {
        if (!cannotStore(errno) && errno != EINVAL) {
          return lastSystemError();
        }
        // May not give the file away: the group may still be allowed.
        if (::fchown(fd, static_cast<uid_t>(-1), group) != 0 &&
            !cannotStore(errno) && errno != EINVAL) {
          return lastSystemError();
        }
      }
      if (::fstat(fd, &status) != 0) {
        return lastSystemError();
      }
    }
    // The file's group (the caller's, the replaced file's, or one a
    // set-group-ID directory gives) gets no rights unless it could read
    // the source.
    if ((source.mode & S_IROTH) == 0 && status.st_gid != source.group) {
      mode &= static_cast<mode_t>(~S_IRWXG);
    }
    // Nor does anyone an access list inherited from the directory names:
    // only the bits above decide.
    if (::fremovexattr(fd, "system.posix_acl_access") != 0 &&
        errno != ENODATA && !cannotStore(errno)) {
      return lastSystemError();
    }
    constexpr mode_t ModeBits = 07777;
    if ((status.st_mode & ModeBits) != mode && ::fchmod(fd, mode) != 0 &&
        !cannotStore(errno)) {
      return lastSystemError();
    }
    return {};
  }

  Error replace(const Location& location, const std::string& leaf) override {
    const int directory = descriptor(location.directory);
    const char* target = location.leaf.c_str();
    // Held, so that an interruption finds the temporary either armed under
    // its own name or already in the output's place.
    const SignalsHeld held;
    if (::renameat(directory, leaf.c_str(), directory, target) == 0) {
      disarmTemporary();
      return {};
    }
    const int error = errno;
    if (error != EEXIST) {
      return Error(std::system_category().message(error), error == EBUSY);
    }
    // Some file systems (FAT through some FUSE drivers) cannot rename a
    // file over another. The old file is moved aside to a name of the
    // temporaries' kind first, and back if the new one cannot take its
    // place: at no moment is it lost, though for a moment the output's
    // name is empty.
    std::string aside;
    for (int attempt = 0; attempt < MostAttempts && aside.empty(); ++attempt) {
      std::string candidate = temporaryLeafName(entropy());
      if (::renameat(directory, target, directory, candidate.c_str()) == 0) {
        aside = std::move(candidate);
      } else if (errno != EEXIST) {
        return lastSystemError();
      }
    }
    if (aside.empty()) {
      return systemError(EEXIST);
    }
    if (::renameat(directory, leaf.c_str(), directory, target) != 0) {
      Error failed = lastSystemError();
      // Back in its place; failing that, it stays under the name aside.
      static_cast<void>(
          ::renameat(directory, aside.c_str(), directory, target));
      return failed;
    }
    disarmTemporary();
    // The old output, no longer needed; left under that name if it cannot
    // be removed.
    static_cast<void>(::unlinkat(directory, aside.c_str(), 0));
    return {};
  }

  Error identify(const Location& location, FileIdentity& identity) override {
    const Descriptor pinned = std::move(pinned_);
    struct stat status {};
    if (::fstatat(descriptor(location.directory), location.leaf.c_str(),
                  &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return lastSystemError();
    }
    identity = identityOf(status);
    return {};
  }

  Error syncDirectory(const Location& location) override {
    const Descriptor syncable = std::move(syncable_);
    const Descriptor readable(::openat(descriptor(location.directory), ".",
                                       O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.isOpen()) {
      if (::fsync(readable.get()) == 0) {
        return {};
      }
      const int error = errno;
      // Some file systems cannot sync a directory; they need not.
      if (error == EINVAL || error == EOPNOTSUPP) {
        return {};
      }
      return systemError(error);
    }
    if (errno != EACCES || !syncable.isOpen()) {
      return lastSystemError();
    }
    // A directory the caller may write but not read: its whole file
    // system is synced instead, through the new file.
    if (::syncfs(syncable.get()) != 0) {
      return lastSystemError();
    }
    return {};
  }

  Error removeFile(DirectoryHandle directory,
                   const std::string& leaf) override {
    pinned_.reset();
    syncable_.reset();
    // Held, so that an interruption finds the temporary either armed or
    // gone.
    const SignalsHeld held;
    const int removed = ::unlinkat(descriptor(directory), leaf.c_str(), 0);
    const int error = errno;
    disarmTemporary();
    return removed == 0 ? Error{} : systemError(error);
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

  Error writeStandardOutput(std::string_view text) override {
    return write(FileHandle{STDOUT_FILENO}, text.data(), text.size());
  }

  // A terminal here stays open when a program in it ends.
  bool consoleClosesAtExit() override { return false; }
  void waitForKey() override {}

 private:
  // The file a source's name reaches, as a path handle; the directory
  // that holds its last name and that name (where no /proc link was
  // followed); and whether a link on the way was under another user's
  // control.
  struct ResolvedSource {
    Descriptor node;
    Descriptor parent;
    std::string leaf;
    bool throughOthers = false;
  };

  static Error resolveSource(const Location& location, ResolvedSource& source) {
    Walk walk;
    if (Error error = Walk::startAt(walk, descriptor(location.directory), "")) {
      return error;
    }
    std::string leaf = location.leaf;
    bool throughOthers = !location.foreignLink.empty();
    while (true) {
      Descriptor node(::openat(walk.directory(), leaf.c_str(),
                               O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat status {};
      if (!node.isOpen() || ::fstat(node.get(), &status) != 0) {
        return lastSystemError();
      }
      if (!S_ISLNK(status.st_mode)) {
        source.node = std::move(node);
        source.parent.reset(::fcntl(walk.directory(), F_DUPFD_CLOEXEC, 0));
        source.leaf = std::move(leaf);
        break;
      }
      throughOthers = throughOthers || !isTrusted(status, walk.directory());
      if (!walk.countLink()) {
        return systemError(ELOOP);
      }
      if (isProcfs(walk.directory())) {
        // An open file's link, which only the kernel can follow.
        source.node.reset(
            ::openat(walk.directory(), leaf.c_str(), O_PATH | O_CLOEXEC));
        if (!source.node.isOpen()) {
          return lastSystemError();
        }
        break;
      }
      if (Error error = walk.enterLinkText(node.get(), leaf)) {
        return error;
      }
    }
    source.throughOthers = throughOthers || !walk.foreignLink().empty();
    return {};
  }

  // What the name `leaf` in the walk's directory holds, following the
  // caller's and root's links to what they reach.
  static Error inspect(Walk& walk, std::string leaf, OutputTarget& target) {
    // The output's own name, not a name that a link led to.
    bool atName = true;
    while (true) {
      Descriptor node(::openat(walk.directory(), leaf.c_str(),
                               O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!node.isOpen()) {
        if (errno != ENOENT) {
          return lastSystemError();
        }
        // No descriptor of that number is open.
        if (isOwnDescriptorDirectory(walk.directory())) {
          return systemError(EBADF);
        }
        // Nothing there; a link that points nowhere is replaced like a
        // file.
        target.kind = atName ? OutputKind::New : OutputKind::File;
        return {};
      }
      struct stat status {};
      if (::fstat(node.get(), &status) != 0) {
        return lastSystemError();
      }
      if (!S_ISLNK(status.st_mode)) {
        return classify(std::move(node), status, walk.directory(),
                        joined(walk.shown(), leaf), atName, target);
      }
      if (!isTrusted(status, walk.directory())) {
        if (atName) {
          // Replaced as a link, never followed.
          target.kind = OutputKind::File;
          return {};
        }
        return foreignLinkError(joined(walk.shown(), leaf));
      }
      if (!walk.countLink()) {
        return systemError(ELOOP);
      }
      if (isProcfs(walk.directory())) {
        return inspectProcLink(walk.directory(), leaf, target);
      }
      Error error = walk.enterLinkText(node.get(), leaf);
      if (!walk.foreignLink().empty()) {
        return foreignLinkError(walk.foreignLink());
      }
      if (error) {
        // /dev/stdout and the like lead into /proc: where it is missing,
        // they do not point nowhere, and must not be replaced.
        if (walk.lastLinkText().rfind("/proc/", 0) == 0) {
          return Error("/proc is not available");
        }
        if (walk.leadsNowhere()) {
          target.kind = OutputKind::File;  // a link that points nowhere
          return {};
        }
        return error;
      }
      atName = false;
    }
  }

  // A link of /proc: the caller's own open descriptor, or what the link
  // leads to (which only the kernel can follow).
  static Error inspectProcLink(int directory, const std::string& leaf,
                               OutputTarget& target) {
    if (isOwnDescriptorDirectory(directory)) {
      const int number = descriptorNumber(leaf);
      struct stat status {};
      if (number < 0 || ::fstat(number, &status) != 0) {
        return systemError(EBADF);
      }
      if (S_ISDIR(status.st_mode)) {
        target.kind = OutputKind::Directory;
        return {};
      }
      const int copy = ::fcntl(number, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) {
        return lastSystemError();
      }
      target.kind = OutputKind::Open;
      target.node = FileHandle{copy};
      return {};
    }
    Descriptor node(::openat(directory, leaf.c_str(), O_PATH | O_CLOEXEC));
    struct stat status {};
    if (!node.isOpen() || ::fstat(node.get(), &status) != 0) {
      return lastSystemError();
    }
    return classify(std::move(node), status, directory, leaf, false, target);
  }

  static Error classify(Descriptor node, const struct stat& status,
                        int directory, const std::string& shown, bool atName,
                        OutputTarget& target) {
    if (S_ISREG(status.st_mode)) {
      target.kind = OutputKind::File;
      target.replaced = factsOf(status);
      target.replacedAtName = atName;
      return {};
    }
    if (S_ISDIR(status.st_mode)) {
      target.kind = OutputKind::Directory;
      return {};
    }
    // A device or FIFO that another user planted (or hard-linked, or
    // renamed into a directory of theirs) would have root write a disk,
    // wait for ever for that user's reader, or hand that user the image.
    if (!isTrusted(status, directory)) {
      return Error(shown + " is " +
                   (S_ISFIFO(status.st_mode) ? "a FIFO" : "a device") +
                   " under another user's control");
    }
    target.kind = OutputKind::Special;
    target.node = FileHandle{node.release()};
    return {};
  }

  // "7" gives 7; anything else -1.
  static int descriptorNumber(const std::string& text) {
    constexpr int Largest = 1 << 30;
    constexpr int Ten = 10;
    if (text.empty() || text.size() > 10) {
      return -1;
    }
    long number = 0;
    for (const char digit : text) {
      if (digit < '0' || digit > '9') {
        return -1;
      }
      number = number * Ten + (digit - '0');
    }
    return number > Largest ? -1 : static_cast<int>(number);
  }

  // Whether the owner and group of a replaced file may be given to the
  // new one: it sits at the name itself with no other links (so it is not
  // some other file that a link or a hard link planted there), and its
  // owner could already read the source (judged by the bits only, and
  // never for a source reached through another user's link).
  static bool lendsOwner(const FileFacts& replaced, const OutputTarget& target,
                         const FileFacts& source) {
    if (!target.replacedAtName || replaced.links != 1 ||
        source.reachedThroughOthers) {
      return false;
    }
    return (source.mode & S_IROTH) != 0 || replaced.owner == 0 ||
           (replaced.owner == source.owner && (source.mode & S_IRUSR) != 0);
  }

  // Rights that the file system cannot store (FAT through FUSE, say), or
  // that the caller may not give (another owner).
  static bool cannotStore(int error) {
    return error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
  }

  static mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }

  // A path handle, and a second descriptor, of the latest new file (see
  // createTemporary).
  Descriptor pinned_;
  Descriptor syncable_;
};

}  // namespace

Platform& systemPlatform() {
  static LinuxPlatform platform;
  return platform;
}

std::optional<std::string> rawCommandLine() { return std::nullopt; }

bool slashAsksForHelp() { return false; }

}  // namespace velmorix
