#include "temporary_file.h"

#include <string>
#include <utility>

#include "exception.h"
#include "image_relayout.h"

namespace velmorix {

TemporaryFile::TemporaryFile(Platform& platform, const Location& output,
                             NameLock& lock, std::string asideLeaf,
                             bool replacing)
    : platform_(platform), output_(output), lock_(lock), replacing_(replacing) {
  if (Error error = platform.createTemporary(output, file_)) {
    platform.release(output, file_);
    throw systemFailure("Cannot create output file", error);
  }
  file_.asideLeaf = std::move(asideLeaf);
}

TemporaryFile::~TemporaryFile() {
  if (file_.file.isValid()) {
    static_cast<void>(platform_.close(std::exchange(file_.file, FileHandle{})));
  }
  if (state_ != State::Committed) {
    // Nothing can be done if it stays: the failure already reported
    // matters more, and the manual says such a file can be deleted.
    static_cast<void>(platform_.discard(output_, file_));
  }
  platform_.release(output_, file_);
}

FileHandle TemporaryFile::handle() const {
  require(State::Open, "written");
  return file_.file;
}

void TemporaryFile::close() {
  require(State::Open, "closed");
  state_ = State::Closed;
  // Released even when closing reports an error, so it is never retried.
  if (Error error = platform_.close(std::exchange(file_.file, FileHandle{}))) {
    throw systemFailure("Cannot close output file", error);
  }
}

void TemporaryFile::commit() {
  require(State::Closed, "committed");
  // Without the lock (another run kept it past the run's bound, or none
  // can be had here) the replace stays safe: the look after it tells a
  // later run's file from one swapped in, and a move aside never
  // replaces anything.
  static_cast<void>(lock_.take());
  Error error = platform_.replace(output_, file_);
  if (error.isBusy()) {
    // Another process (often a virus scanner) still holds the old file;
    // it usually lets go within moments.
    constexpr unsigned RetryPauseMilliseconds = 100;
    platform_.sleep(RetryPauseMilliseconds);
    error = platform_.replace(output_, file_);
  }
  if (error) {
    throw systemFailure(
        replacing_ ? "Cannot replace output file" : "Cannot create output file",
        error);
  }
  state_ = State::Committed;  // its name is the output's now
  Placement placement = Placement::Elsewhere;
  if (const Error located = platform_.locate(output_, file_, placement)) {
    throw systemFailure("Cannot check output file", located);
  }
  lock_.letGo();  // never held through a sync
  if (placement == Placement::Untold) {
    throw Exception(
        "ERROR: Cannot check output file (another file has its name now, "
        "and whether the new one had it first cannot be told here).");
  }
  // A later run's file renamed over it is no failure: the last one wins.
  if (placement == Placement::Elsewhere) {
    // Where the replace moved the old output aside (Windows' own replace
    // does), it stays there: that file is not shown to be the new one.
    NameFacts aside;
    const bool leftAside =
        !platform_.describeName(output_, file_.asideLeaf, aside) &&
        aside.exists;
    throw Exception(
        "ERROR: Cannot replace output file (another file was put in the "
        "new one's place before it was renamed" +
        (leftAside ? "; the old one is left as " + file_.asideLeaf
                   : std::string()) +
        ").");
  }
  if (Error synced = platform_.syncDirectory(output_, file_)) {
    throw systemFailure("Cannot sync output directory", synced);
  }
}

void TemporaryFile::require(State state, const char* call) const {
  if (state_ != state) {
    throw Exception(std::string("ERROR: Internal error (the new output file "
                                "was ") +
                    call + " out of order).");
  }
}

void writeImage(Platform& platform, FileHandle file) {
  if (const Error error =
          platform.write(file, ImageBuffer.data(), ImageBuffer.size())) {
    throw systemFailure("Cannot write output file", error);
  }
  if (Error error = platform.flush(file)) {
    throw systemFailure("Cannot flush output file to disk", error);
  }
}

}  // namespace velmorix
