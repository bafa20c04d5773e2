// Interruptions: a temporary file that is still armed when SIGINT, SIGTERM
// or SIGHUP arrive is removed before the signal ends the process. And the
// process's one Platform, which prepares it for the run.

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>

#include "linux.h"

namespace velmorix::posix {

namespace {

// The directory and name of the armed temporary; the directory is -1 when
// none is armed. Set only while those signals are blocked.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
volatile std::sig_atomic_t armedDirectory = -1;
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::array<char, 64> armedLeaf{};
// The armed temporary's open descriptors, -1 where none; each is cleared
// just after its descriptor is closed. A signal in between closes it once
// more, which fails harmlessly: nothing else is opened meanwhile that
// could have taken its number.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::array<volatile std::sig_atomic_t, 3> armedHandles{-1, -1, -1};

constexpr std::array<int, 3> CleanupSignals = {SIGINT, SIGTERM, SIGHUP};

extern "C" void removeArmedTemporary(int signal) {
  const int directory = armedDirectory;
  if (directory >= 0) {
    // Closed first: the file is removed only once nothing holds it open.
    // The process ends before the run could use them again.
    for (const std::sig_atomic_t handle : armedHandles) {
      if (handle >= 0) {
        ::close(handle);
      }
    }
    ::unlinkat(directory, armedLeaf.data(), 0);
  }
  // SA_RESETHAND has made the action the default one again: the signal,
  // raised once more, ends the process as soon as this handler returns,
  // and the parent sees it ended by that signal.
  static_cast<void>(::raise(signal));
}

}  // namespace

SignalsBlocked::SignalsBlocked() {
  sigset_t blocked;
  sigemptyset(&blocked);
  for (const int signal : CleanupSignals) {
    sigaddset(&blocked, signal);
  }
  pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
}

SignalsBlocked::~SignalsBlocked() {
  if (!kept_) {
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
}

void armTemporary(int directory, const std::string& leaf) {
  if (leaf.size() < armedLeaf.size()) {
    std::memcpy(armedLeaf.data(), leaf.c_str(), leaf.size() + 1);
    armedDirectory = directory;
  }
}

void disarmTemporary() {
  armedDirectory = -1;
  std::fill(armedHandles.begin(), armedHandles.end(), -1);
}

void armDescriptors(std::initializer_list<int> handles) {
  auto* slot = armedHandles.begin();
  for (const int handle : handles) {
    if (slot != armedHandles.end()) {
      *slot++ = handle;
    }
  }
}

void forgetArmedDescriptor(int handle) {
  if (handle >= 0) {
    std::replace(armedHandles.begin(), armedHandles.end(), handle, -1);
  }
}

LinuxPlatform::LinuxPlatform() {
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

}  // namespace velmorix::posix

namespace velmorix {

Platform& systemPlatform() {
  static posix::LinuxPlatform platform;
  return platform;
}

std::optional<std::string> rawCommandLine() { return std::nullopt; }

bool slashAsksForHelp() { return false; }

}  // namespace velmorix
