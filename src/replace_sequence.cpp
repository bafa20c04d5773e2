#include "replace_sequence.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "exception.h"
#include "file_names.h"
#include "held_location.h"
#include "image_relayout.h"
#include "leftover_policy.h"
#include "temporary_file.h"

namespace velmorix {

bool NameLock::take() {
  constexpr unsigned LongestPauseMilliseconds = 32;
  unsigned pause = 1;
  // Measured by the clock, the tries between the pauses and a loaded
  // system's oversleeping included.
  std::uint64_t since = platform_.monotonicMilliseconds();
  while (!lock_.isValid()) {
    bool taken = false;
    FileHandle lock;
    if (platform_.tryLock(output_, lock, taken)) {
      return false;  // no lock to be had here: on without it
    }
    const std::uint64_t now = platform_.monotonicMilliseconds();
    wait_.add(now - since);
    since = now;
    if (taken) {
      lock_ = lock;
      break;
    }
    if (wait_.left() == 0) {
      return false;
    }
    pause = std::min(pause, wait_.left());
    platform_.sleep(pause);
    pause = std::min(pause * 2, LongestPauseMilliseconds);
  }
  return true;
}

void NameLock::letGo() {
  if (lock_.isValid()) {
    platform_.unlock(std::exchange(lock_, FileHandle{}));
  }
}

namespace {

constexpr const char* LeavesItAlone =
    "the program cannot show it to be the old output its own run left "
    "there, and leaves it alone";

Exception leftBeside(const std::string& asideLeaf, const std::string& why) {
  return Exception("ERROR: Cannot replace output file (" + asideLeaf +
                   " is left beside it: " + why + ").");
}

// Whether the file `identity` at `leaf` holds exactly the image in
// ImageBuffer, read through a handle of that very file.
bool holdsImage(Platform& platform, const Location& output,
                const std::string& leaf, const FileIdentity& identity) {
  FileHandle file;
  FileIdentity opened;
  if (platform.openName(output, leaf, file, opened)) {
    return false;
  }
  // Static, as the image is: nothing of it goes to the heap.
  static std::array<unsigned char, 65536> chunk{};
  bool same = opened == identity;
  std::size_t at = 0;
  while (same) {
    std::int64_t count = 0;
    if (platform.read(file, chunk.data(), chunk.size(), count) || count < 0) {
      same = false;
      break;
    }
    const auto size = static_cast<std::size_t>(count);
    if (size == 0) {
      break;  // its end
    }
    same = size <= ImageBuffer.size() - at &&
           std::memcmp(chunk.data(), ImageBuffer.data() + at, size) == 0;
    at += size;
  }
  // Only read: what closing says does not matter.
  static_cast<void>(platform.close(file));
  return same && at == ImageBuffer.size();
}

// The facts the leftover policy decides on, as the names hold them now.
leftover::Facts gather(Platform& platform, const Location& output,
                       const std::string& asideLeaf, const FileIdentity& source,
                       const NameFacts& aside) {
  leftover::Facts facts;
  facts.wayTrusted = output.foreignLink.empty() && !output.steered;
  facts.aside = aside;
  facts.source = source;
  NameFacts atName;
  if (Error error = platform.describeName(output, output.leaf, atName)) {
    throw leftBeside(asideLeaf, error.reason());
  }
  facts.atName = atName;
  facts.atNameHoldsImage =
      atName.exists && atName.regular &&
      holdsImage(platform, output, output.leaf, atName.identity);
  PlaceFacts place;
  if (Error error = platform.describePlace(output, place)) {
    throw leftBeside(asideLeaf, error.reason());
  }
  facts.caller = place.caller;
  facts.callerPrivileged = place.callerPrivileged;
  facts.directoryOwner = place.directoryOwner;
  facts.othersMayWrite = place.othersMayWrite;
  return facts;
}

// What the aside name holds; false where nothing, or where the look
// fails. The name is the program's own making, and some drivers refuse a
// look at a name they could never hold (fusefat: EINVAL): that is no
// reason to fail a run. Nothing is lost by going on: a file the look
// missed stays where it is, as a move aside never replaces anything.
bool lookAside(Platform& platform, const Location& output,
               const std::string& asideLeaf, NameFacts& aside) {
  if (platform.describeName(output, asideLeaf, aside)) {
    aside = NameFacts{};
    return false;
  }
  return aside.exists;
}

// Where the output's name was given in another spelling than the one its
// directory stores the file it reaches under (Location::givenLeaf: another
// case), and that spelling's aside name for the image `tag` holds a file,
// that file may be the old output of another name the directory held
// beside it (a folder that tells case apart): throws "Cannot replace
// output file (... is left beside it: ...)", as where the name is empty,
// so that the run never goes on into the file the name reaches now.
void refuseBesideGivenSpelling(Platform& platform, const Location& output,
                               std::uint64_t tag) {
  if (output.givenLeaf.empty()) {
    return;
  }
  const std::string asideLeaf = movedAsideLeafName(output.givenLeaf, tag);
  NameFacts aside;
  if (lookAside(platform, output, asideLeaf, aside)) {
    throw leftBeside(asideLeaf, LeavesItAlone);
  }
}

// Settles what a killed run into `output` placing this very image left
// moved aside under `asideLeaf`, as the leftover policy decides
// (leftover_policy.h): put back, removed, or left alone. Only one name is
// looked at; nothing at it, the common case, costs that one look. Throws
// "Cannot replace output file (...)", naming the file, where the name is
// empty beside a file the run may not put back, or where putting back or
// removing fails. True where it changed what the output's name holds.
bool settleLeftover(Platform& platform, const Location& output,
                    const std::string& asideLeaf, const FileIdentity& source,
                    NameLock& lock) {
  leftover::Facts facts;
  leftover::Action action = leftover::Action::Leave;
  // Decided without the lock first. Where the policy would act, another
  // run may be in the middle of its own sequence, with the old file aside
  // for a moment: looked at and decided again under the lock, once that
  // run is done. Without the lock (none to be had within the run's bound)
  // the renames below still never replace anything.
  for (bool again = false;; again = true) {
    NameFacts aside;
    if (!lookAside(platform, output, asideLeaf, aside)) {
      lock.letGo();
      return again;  // nothing there, or settled by that run meanwhile
    }
    facts = gather(platform, output, asideLeaf, source, aside);
    action = leftover::decide(facts);
    if (again || action == leftover::Action::Leave) {
      break;
    }
    static_cast<void>(lock.take());
  }
  Error error;
  switch (action) {
    case leftover::Action::Leave:
      lock.letGo();
      if (leftover::refusesBeside(facts)) {
        throw leftBeside(asideLeaf, LeavesItAlone);
      }
      return false;
    case leftover::Action::PutBack:
      error = platform.renameName(output, asideLeaf, output.leaf);
      break;
    case leftover::Action::Remove:
      error = platform.removeName(output, asideLeaf, facts.aside.identity);
      break;
  }
  lock.letGo();
  if (error) {
    throw leftBeside(asideLeaf, error.reason());
  }
  return action == leftover::Action::PutBack;
}

void inspectTarget(Platform& platform, const Location& output,
                   OutputTarget& target) {
  if (Error error = platform.inspectOutput(output, target)) {
    throw systemFailure("Cannot access output file", error);
  }
}

bool isReplaced(const OutputTarget& target) {
  return target.kind == OutputKind::New || target.kind == OutputKind::File;
}

// Writes into the device, FIFO or open file `target` reached, as it is.
void writeInto(Platform& platform, const OutputTarget& target) {
  OpenFile node(platform);  // let go of once written
  node.receive() = target.node;
  OpenFile output(platform);
  if (Error error = platform.openOutput(target, output.receive())) {
    throw systemFailure("Cannot open output file", error);
  }
  writeImage(platform, output.handle());
  if (Error error = output.close()) {
    throw systemFailure("Cannot close output file", error);
  }
}

}  // namespace

void deliverImage(Platform& platform, const Location& output,
                  const access::Source& rights, const FileIdentity& source,
                  std::uint64_t tag, LockWait& wait) {
  OutputTarget target;
  inspectTarget(platform, output, target);
  NameLock lock(platform, output, wait);
  std::string asideLeaf = movedAsideLeafName(output.leaf, tag);
  if (isReplaced(target)) {
    refuseBesideGivenSpelling(platform, output, tag);
    if (settleLeftover(platform, output, asideLeaf, source, lock)) {
      target = OutputTarget{};  // the old output is back: looked at again
      inspectTarget(platform, output, target);
    }
  }
  if (target.kind == OutputKind::Directory) {
    throw Exception("ERROR: Output file is a directory.");
  }
  if (!isReplaced(target)) {
    writeInto(platform, target);
    return;
  }
  // Written to a new file beside the output, which only then takes the
  // output's place in one atomic step. Until the rename an existing output
  // (which may be the source itself) stays exactly as it was; on any
  // failure the new file is removed again.
  TemporaryFile temporary(platform, output, lock, std::move(asideLeaf),
                          target.kind == OutputKind::File);
  if (const Error error =
          platform.setAccess(temporary.handle(), rights, target)) {
    throw systemFailure("Cannot set output file permissions", error);
  }
  writeImage(platform, temporary.handle());
  temporary.close();
  temporary.commit();
}

}  // namespace velmorix
