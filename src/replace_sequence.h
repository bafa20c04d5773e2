// What the replace sequence owns besides the new file itself
// (temporary_file.h): the lock on the output's name, with the run's one
// bound on waiting for it, and the settling of an old output that a
// killed run left moved aside. Written once here, over the platform's
// small calls, for every system.
//
// The order of a run into a regular output: settle (only after the
// output's way and name passed their checks), create and write the new
// file, lock the name, replace, locate, unlock, sync, release. The lock is
// held only around the renames and the look after them, never through a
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

// Where the output's name was given in another spelling than the one its
// directory stores the file it reaches under (Location::givenLeaf: another
// case), and that spelling's aside name for the image `tag` holds a file,
// that file may be the old output of another name the directory held
// beside it (a folder that tells case apart): throws "Cannot replace
// output file (... is left beside it: ...)", as where the name is empty,
// so that the run never goes on into the file the name reaches now.
void refuseBesideGivenSpelling(Platform& platform, const Location& output,
                               std::uint64_t tag);

// Settles what a killed run into `output` placing this very image left
// moved aside under `asideLeaf`, as the leftover policy decides
// (leftover_policy.h): put back, removed, or left alone. Only one name is
// looked at; nothing at it, the common case, costs that one look. Throws
// "Cannot replace output file (...)", naming the file, where the name is
// empty beside a file the run may not put back, or where putting back or
// removing fails. True where it changed what the output's name holds.
bool settleLeftover(Platform& platform, const Location& output,
                    const std::string& asideLeaf, const FileIdentity& source,
                    NameLock& lock);

}  // namespace velmorix
