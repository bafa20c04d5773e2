// The lock on an output's name: an abstract Unix socket that a run binds
// and listens on, which a run that finds it taken waits for only where
// the kernel says a run of the caller's own user holds it.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "file_names.h"
#include "linux.h"

namespace velmorix::posix {

namespace {

// Who holds a name's lock, as a run that found it taken can tell at once.
enum class Holder {
  Callers,  // a run of the caller's own user: worth waiting for
  Silent,   // nothing listens by the name: gone, or bound but not listening
  Other,    // anyone else, or anything that cannot be asked
};

// Asks what holds the lock at `address` who it is, without waiting on it:
// a run's lock listens, and the kernel tells whose process made it listen
// (SO_PEERCRED, in this process's user namespace). The socket does not
// block, so a holder whose queue of connections is full is Other too.
Holder askHolder(const sockaddr_un& address, socklen_t length) {
  const Descriptor probe(
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe.isOpen()) {
    return Holder::Other;
  }
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the API's
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address),
                length) != 0) {
    return errno == ECONNREFUSED ? Holder::Silent : Holder::Other;
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      size != sizeof peer) {
    return Holder::Other;
  }
  return peer.uid == ::geteuid() ? Holder::Callers : Holder::Other;
}

}  // namespace

Error LinuxPlatform::tryLock(const Location& location, FileHandle& lock,
                             bool& taken) {
  taken = false;
  struct stat status {};
  if (::fstat(descriptor(location.directory), &status) != 0) {
    return lastSystemError();
  }
  // The abstract namespace: no file is made, and the kernel lets go of
  // the name when the process ends, however it ends. Anyone may bind any
  // name there, and read every bound one from /proc/net/unix: the name is
  // a digest that shows neither the directory nor the leaf, and is the
  // caller's user's own.
  const std::string name =
      "Velmorix-replace-" +
      hexadecimal(replaceLockDigest(std::to_string(::geteuid()),
                                    static_cast<std::uint64_t>(status.st_dev),
                                    static_cast<std::uint64_t>(status.st_ino),
                                    location.leaf));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  static_assert(sizeof address.sun_path > 1 + 17 + 16);
  std::memcpy(&address.sun_path[1], name.data(), name.size());
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  // A run binds the name and listens at once; one that finds the name
  // bound but nobody listening asks again a moment later, twice, and then
  // goes on without the lock, as it does for any holder that is not a run
  // of its own user: another user's process may bind any name, and the
  // replace stays correct without the lock.
  constexpr int Asks = 3;
  for (int ask = 1;; ++ask) {
    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.isOpen()) {
      return lastSystemError();
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the API's
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address),
               length) == 0) {
      // Every ask of a waiting run stays in the queue until the lock is
      // let go (a run asks some 300 times in its 10 s at most); where the
      // system's bound on the queue is lower, or many runs wait, a full
      // queue sends the later ones on without the lock.
      if (::listen(socket.get(), SOMAXCONN) != 0) {
        return lastSystemError();
      }
      taken = true;
      lock = FileHandle{socket.release()};
      return {};
    }
    if (errno != EADDRINUSE) {
      return lastSystemError();
    }
    switch (askHolder(address, length)) {
      case Holder::Callers:
        return {};  // one of the caller's own runs: worth waiting for
      case Holder::Other:
        return Error("the name's lock is not one of the caller's runs");
      case Holder::Silent:
        if (ask == Asks) {
          return Error("the name's lock does not answer");
        }
        sleep(1);
        break;
    }
  }
}

void LinuxPlatform::unlock(FileHandle lock) {
  if (lock.isValid()) {
    ::close(descriptor(lock));
  }
}

}  // namespace velmorix::posix
