// What the replace sequence owns besides the new file itself
// (temporary_file.h): the image's way to the output, as what the output's
// name holds asks; the lock on that name, with the run's one bound on
// waiting for it; and the settling of an old output that a killed run
// left moved aside. Written once here, over the platform's small calls,
// for every system.
//
// The order of a run into a regular output (deliverImage): settle (only
// after the output's way and name passed their checks), create and write
// the new file, lock the name, replace, locate, unlock, sync, release. The lock
// is held only around the renames and the look after them, never through a
// sync; a run waits only for a run of its own user, and one that cannot
// have it within the bound, or finds it held by anything else, goes on
// without it, which stays correct (see docs/Velmorix.1 on the lock).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform.h"

namespace velmorix {

// How long a run waits for other runs' locks, all its waits together: a
// run holds the lock only for a few renames and looks, never a sync; one
// that does not let go within this time is stopped or hostile.
constexpr unsigned LongestLockWaitMilliseconds = 10000;

// How long the process has waited for locks so far, against its one
// bound: a process that converts several files (dropped together) waits
// at most LongestLockWaitMilliseconds for all their locks together.
class LockWait {
 public:
  [[nodiscard]] unsigned waited() const { return waited_; }
  [[nodiscard]] unsigned left() const {
    return LongestLockWaitMilliseconds - waited_;
  }
  void add(std::uint64_t milliseconds) {
    waited_ +=
        static_cast<unsigned>(std::min<std::uint64_t>(milliseconds, left()));
  }

 private:
  unsigned waited_ = 0;
};

// The run's lock on its output's name (Platform::tryLock). Let go of when
// it goes, at the latest.
class NameLock {
 public:
  NameLock(Platform& platform, const Location& output, LockWait& wait)
      : platform_(platform), output_(output), wait_(wait) {}
  NameLock(const NameLock&) = delete;
  NameLock& operator=(const NameLock&) = delete;
  NameLock(NameLock&&) = delete;
  NameLock& operator=(NameLock&&) = delete;
  ~NameLock() { letGo(); }

  // Takes the lock, waiting while another run of the caller's user holds
  // it, for what is left of the process's bound; false where it could not
  // be had, or something else holds it (the run then goes on without it).
  bool take();
  void letGo();
  [[nodiscard]] bool isHeld() const { return lock_.isValid(); }

 private:
  Platform& platform_;
  const Location& output_;
  FileHandle lock_;
  LockWait& wait_;
};

// Delivers the image (ImageBuffer, whose digest is `tag`) to `output`,
// once its way and name passed the run's checks, as what the name holds
// asks (Platform::inspectOutput; "Cannot access output file (...)"): a
// directory is refused ("Output file is a directory."); a device, FIFO or
// one of the caller's own open files is written into as it is (replacing
// the node of, say, a null device would break the system for everyone
// else); an empty name or a regular file gets a new file in one atomic
// step. On that way it owns the whole replace sequence, in its order:
// what a killed run placing this very image into the name left aside is
// settled first, under the name's lock, as the leftover policy decides
// from `source`, the source's identity (where that puts an old output
// back, the name is looked at again); then the new file is made beside
// the output, given the rights `rights` decide, written, closed, renamed
// into the output's place under the lock, located, and the rename made
// durable (TemporaryFile).
void deliverImage(Platform& platform, const Location& output,
                  const access::Source& rights, const FileIdentity& source,
                  std::uint64_t tag, LockWait& wait);

}  // namespace velmorix
