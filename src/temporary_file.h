// The new output file: written under a name of its own beside the output,
// and put in the output's place in one step only once it is whole and on
// disk. Until then an existing output (which may be the source itself)
// stays exactly as it was.
//
// Its states, in order:
//
//   Open       made by the constructor: an empty private file under a
//              temporary name (".Velmorix-XXXXXXXX.tmp") in the output's
//              held directory, open for writing through handle(), armed
//              (an interruption removes it) and pinned (no other file can
//              take its identity).
//   Closed     close(): the data written and flushed through handle(), the
//              handle released and its error, if any, reported.
//   Committed  commit(): with the output name's lock (NameLock), renamed
//              over the output's name and checked to have taken it (a
//              later run's file may have taken it since); the lock let
//              go; then the directory synced. No longer armed: it is the
//              output now.
//   Discarded  the destructor, from Open or Closed: the temporary name
//              removed (left only where removing it fails).
//
// Whatever the state, the destructor lets go of everything held for it.
// A call out of this order is a fault of the program: it fails at once
// with a failure that says so, before the platform is asked anything.
#pragma once

#include <string>

#include "platform.h"
#include "replace_sequence.h"

namespace velmorix {

class TemporaryFile {
 public:
  // Makes the new file beside the output at `output`, which must outlive
  // it, as `lock` must; a failure is "Cannot create output file (...)".
  // Where the replace must move the old output aside, it takes the name
  // `asideLeaf` (movedAsideLeafName). `replacing`: a file was at the
  // output's name when it was looked at; a failure to take the name is
  // "Cannot replace output file (...)" then, else "Cannot create output
  // file (...)" (a name the file system cannot hold, say).
  TemporaryFile(Platform& platform, const Location& output, NameLock& lock,
                std::string asideLeaf, bool replacing);
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  TemporaryFile(TemporaryFile&&) = delete;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile();

  // The open file, to give rights to, write and flush (Open only).
  [[nodiscard]] FileHandle handle() const;

  // Closes the file (Open only); some file systems report delayed write
  // errors only here: "Cannot close output file (...)".
  void close();

  // Puts the closed file in the output's place in one atomic step, makes
  // sure that it was the file written that took the name, not one swapped
  // in for it meanwhile, and makes the step durable (Closed only).
  void commit();

 private:
  enum class State { Open, Closed, Committed };

  void require(State state, const char* call) const;

  Platform& platform_;
  const Location& output_;
  NameLock& lock_;
  NewFile file_;
  bool replacing_;
  State state_ = State::Open;
};

// Writes the image (ImageBuffer) through `file`, the new file's handle or
// a node written into as it is, and makes it durable: "Cannot write
// output file (...)", "Cannot flush output file to disk (...)".
void writeImage(Platform& platform, FileHandle file);

}  // namespace velmorix
