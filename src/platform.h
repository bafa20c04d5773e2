// The operating-system services the converter needs, behind one interface.
// Each system has its implementation in a folder of its own
// (platform/linux/, platform/win32/), a file per job; nothing here names a
// system type. The interface is virtual so that tests can wrap the real
// implementation, for instance to make a chosen call fail.
//
// Every call that can fail returns an Error: empty on success, or the
// system's reason. Calls never throw or print. File names are UTF-8 text
// (on Windows converted to UTF-16 and back exactly, unpaired surrogates
// too: see win32.h).
//
// Files are decided from handles, never from a second look-up of a name:
// a name is opened once (without being opened for reading or writing),
// what it is is asked of that handle, and only then is it opened for
// reading or writing, through that handle.
//
// Each call says what it guarantees on every system; where Linux and
// Windows differ, the comment says how, under "Linux:" and "Windows:".
// Interruptions are SIGINT, SIGTERM and SIGHUP on Linux, and Ctrl-C,
// Ctrl-Break and closing the console on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access_policy.h"
#include "error.h"
#include "leftover_policy.h"

namespace velmorix {

// An open file. Opaque outside the platform layer.
struct FileHandle {
  std::intptr_t value = -1;

  [[nodiscard]] bool isValid() const { return value != -1; }
};

// An open directory. Opaque outside the platform layer.
struct DirectoryHandle {
  std::intptr_t value = -1;

  [[nodiscard]] bool isValid() const { return value != -1; }
};

enum class SeekOrigin { Begin, Current, End };

// What a system's platform layer keeps for a Location, an OutputTarget
// and a NewFile beyond what every system means: each system's own types,
// defined by its layer where it keeps anything, opaque outside it.
struct LocationHold;
struct OutputHold;
struct NewFileHold;

// Deletes a hold where its type is whole (each system's layer defines
// these), so that the one object that owns a hold can own it alone.
struct DeleteHold {
  DeleteHold() = default;
  // From std::make_unique's deleter, as a layer makes a hold.
  template <typename Hold>
  // cppcheck-suppress noExplicitConstructor ; std::make_unique's converts
  DeleteHold(std::default_delete<Hold> /*made*/) {}
  void operator()(OutputHold* hold) const;
  void operator()(NewFileHold* hold) const;
};

// A name, resolved to the directory that holds it, which stays open, and
// the name within that directory.
struct Location {
  DirectoryHandle directory;
  std::string leaf;
  // Set when the way to `directory` followed a symbolic link (on Windows,
  // also a junction) that belongs to another user (neither the caller nor
  // the administrator or the system): that link, as walked. A file is
  // never created in such a directory.
  std::string foreignLink;
  // Set when the way to `directory` was steered: it followed another
  // user's link in that user's own directory, and all it led to is
  // theirs, so the names in `directory` are that user's choice too.
  // Windows judges each link on the way on its own and never sets it.
  bool steered = false;
  // Set where the name given spelled the leaf otherwise than the directory
  // stores the file it reaches (Windows: a short 8.3 name, or another
  // case), and `leaf` became the stored one: the leaf as given.
  std::string givenLeaf;
  // What the platform keeps for it (Linux: the user who steered the way),
  // for its later calls on this Location; never changed once
  // openLocation() has made it, so that a copy of the Location shares it.
  std::shared_ptr<const LocationHold> hold;
};

// What the output's name holds, decided from a handle before anything is
// written.
enum class OutputKind {
  New,        // nothing: a new file is made
  File,       // a regular file, or a link that is replaced as a link
  Directory,  // refused
  Special,    // a device or FIFO, reached through `node`: written into
  Open,       // one of the caller's own open files (/dev/stdout and the
              // like), reached through `node`: written into that
              // descriptor itself
};

struct OutputTarget {
  OutputKind kind = OutputKind::New;
  // Special and Open: the handle the writing open goes through; it is not
  // yet open for writing. Closed with close().
  FileHandle node;
  // File: the file whose place the new one takes, as the access policy
  // sees it; it lends the new file at most its permission bits, and its
  // owner and group only where it sits at the name itself (see
  // setAccess). Nothing where it cannot be told (a link that leads
  // nowhere, another user's link, replaced as a link).
  // Windows: nothing; what it lends is decided from a handle at replace().
  std::optional<access::Replaced> replaced;
  // Special, where openOutput() opens the node by a name: what the
  // platform keeps of that name, let go of with the target (Linux without
  // /proc: the directory that holds the node, and its name there;
  // Windows: the device's name).
  std::unique_ptr<OutputHold, DeleteHold> hold;
};

// A new file made beside the output, with what the platform holds for it.
// It belongs to one TemporaryFile (temporary_file.h), which makes the
// calls of its life in their order:
//
//   createTemporary  made, open for reading and writing, armed (an
//                    interruption removes it) and pinned (its identity
//                    stays its own);
//   write, flush, close of `file`;
//   tryLock          the output's name locked against other runs (taken
//                    by the run's NameLock, replace_sequence.h);
//   replace          in the output's place, and no longer armed;
//   locate           where it is now: at the output's name, or not;
//   unlock           the name's lock let go, before any sync;
//   syncDirectory    the replace made durable;
//   or, instead of replace and what follows it,
//   discard          its name removed, and no longer armed;
//   release          always last: the pin and every other handle that the
//                    platform keeps for it let go.

struct NewFile {
  FileHandle file;
  std::string leaf;  // its name in the output's directory
  FileIdentity identity;
  // What the platform keeps for it until it is released: what keeps its
  // identity its own, so that no file swapped in for it can pass for it,
  // and whatever else the system needs. Each system's own type, opaque
  // outside the platform layer.
  std::unique_ptr<NewFileHold, DeleteHold> hold;
  // The name the old output takes where replace() must move it aside
  // (movedAsideLeafName, file_names.h); set by its owner before replace().
  std::string asideLeaf;
};

// Which file a name reaches, so that it is told again under any other name
// that reaches it (another case, a short name, another drive letter or a
// linked folder on the way).
struct FileKey {
  std::uint64_t volume = 0;
  std::uint64_t low = 0;  // the file's ID, as wide as the system gives it
  std::uint64_t high = 0;

  friend bool operator==(const FileKey& a, const FileKey& b) {
    return a.volume == b.volume && a.low == b.low && a.high == b.high;
  }
};

struct KnownFile {
  // The name itself (a final link not followed) and what it leads to;
  // nothing where the name holds nothing or cannot be opened.
  std::optional<FileKey> itself;
  std::optional<FileKey> reached;
  // Its whole name: the directory's full path, as the system reports it
  // for the open directory, and the leaf as the directory stores it.
  std::string fullName;

  [[nodiscard]] bool isIdentified() const {
    return itself.has_value() || reached.has_value();
  }
};

// Who runs the program, and who else may change the names in a directory.
struct PlaceFacts {
  std::uint64_t caller = 0;
  bool callerPrivileged = false;
  std::uint64_t directoryOwner = 0;
  bool othersMayWrite = true;
};

// Where the new file is once replace() has put it in the output's place.
enum class Placement {
  AtName,      // at the output's name
  Superseded,  // it was, until a file renamed over it took the name (a
               // later run into the same name: the last one wins)
  Elsewhere,   // it never took the name: another file, put in its place
               // before the rename, was renamed there instead
  Untold,      // it has no name left, and whether it ever had the
               // output's cannot be told (Linux without /proc, in a
               // directory others may change)
};

class Platform {
 public:
  Platform() = default;
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;
  Platform(Platform&&) = delete;
  Platform& operator=(Platform&&) = delete;
  virtual ~Platform() = default;

  // Opens the directory that holds `name` (the current directory for a
  // name without one) and splits off the name within it. Symbolic links on
  // the way are followed; the first one the access policy does not trust
  // is noted in `location.foreignLink`.
  // Linux: walked one component at a time from held directories, every
  // link read and judged (access::judge) where it is met.
  // Windows: the directory is opened by its full path; then the owner of
  // each junction or symbolic link on that path is judged. A short (8.3)
  // leaf becomes the long name the directory stores for the same file.
  virtual Error openLocation(const std::string& name, Location& location) = 0;

  virtual void closeDirectory(DirectoryHandle directory) = 0;

  // Opens the file at `location` for reading, following a final symbolic
  // link. Anything but a regular file is refused before it is opened for
  // reading (so that opening it cannot block or have effects). While it is
  // open, others may read it but not write it.
  // Linux: "others" are programs that take advisory locks: a shared lock
  // is held, and a file under another's exclusive lock is refused.
  // Windows: a sharing mode the system enforces on every program.
  // `facts` are what the access policy decides the new file's rights
  // from (on Windows, where a new file gets what its folder gives, none
  // are gathered).
  virtual Error openSource(const Location& location, FileHandle& file,
                           access::Source& facts, FileIdentity& identity) = 0;

  // Moves the file position to `position`, counted from `origin`.
  // Windows: 32-bit positions; one that does not fit makes the call fail.
  virtual Error seek(FileHandle file, std::int64_t offset, SeekOrigin origin,
                     std::int64_t& position) = 0;

  // Reads until `size` bytes are in or the file ends; `count` is how many.
  virtual Error read(FileHandle file, void* buffer, std::size_t size,
                     std::int64_t& count) = 0;

  // Writes all `size` bytes, or fails.
  virtual Error write(FileHandle file, const void* buffer,
                      std::size_t size) = 0;

  // Makes written data durable (fsync; FlushFileBuffers). A regular file
  // that cannot be synced is a failure; devices and pipes, where nothing
  // is pending, may succeed.
  virtual Error flush(FileHandle file) = 0;

  // Releases the handle, even when it reports an error.
  virtual Error close(FileHandle file) = 0;

  // What the name at `location` holds. A final symbolic link that the
  // access policy trusts (access::judge) counts as what it points to;
  // one under another user's control is replaced as a link, never
  // followed. Fails (and so refuses the output) where the way to the file
  // follows another user's link anywhere else, or reaches a device or
  // FIFO under another user's control.
  // Linux: the caller's own open descriptors (/dev/stdout, /proc/self/fd/N
  // and links to them) are OutputKind::Open.
  // Windows: devices are told by their names (NUL, COM1, \.\X).
  virtual Error inspectOutput(const Location& location,
                              OutputTarget& target) = 0;

  // Opens a Special or Open target for writing, through its node handle,
  // and checks that what was opened is still no regular file. A FIFO
  // waits here for a reader.
  // Linux: through /proc/self/fd, or without /proc by its name in the
  // held directory, taken only if it is the node inspected.
  // Windows: by the device's name, taken only if it is no file or disk.
  virtual Error openOutput(const OutputTarget& target, FileHandle& file) = 0;

  // Creates a new, uniquely named, private file in `location`'s directory
  // for reading and writing, exclusive to this process while open. Until
  // it is replaced into place or discarded, an interruption removes it
  // before the process ends. Its identity stays its own (is not given to
  // another file) until it is released.
  // Linux: mode 0600 and an exclusive advisory lock.
  // Windows: no sharing at all; hidden and not indexed until replace().
  virtual Error createTemporary(const Location& location, NewFile& file) = 0;

  // Gives the new `file`, before anything is written into it, the rights
  // the access policy decides (access::rightsInTurn). Rights a file system
  // cannot store are no failure.
  // Linux: permission bits no wider than the source's, from the replaced
  // file only where it lends them, never set-ID or sticky; owner and group
  // only from a replaced file that lends them; the source's access list or
  // nothing wider. The file stays private until it has them: a list its
  // directory hands down is removed first, the owner given next, and the
  // list and bits last, in one step.
  // Windows: nothing is given here. A new file's security is what the
  // directory lets it inherit; a replaced file passes its own (its DACL)
  // only through replace(), where the policy lets it lend
  // (access::replacedLends); the owner is always the caller.
  virtual Error setAccess(FileHandle file, const access::Source& source,
                          const OutputTarget& target) = 0;

  // Atomically puts the closed new `file` in the place of `location.leaf`
  // in `location`'s directory, replacing whatever is there (a symbolic
  // link itself, not what it points to). A busy target gives a busy Error.
  // Where the file system cannot rename a file over another, or the
  // system's own replace works that way, the old file is first moved
  // aside to the name `file.asideLeaf` (never over anything there), and
  // removed only once the output's name holds the new file itself, by
  // its identity; if the new one cannot take the name, the old one is put
  // back where the name is still empty (never over anything). Where
  // neither can be done, the old file is left aside, and the Error's
  // reason says so and names it.
  // From the moment the output's name changes, an interruption no longer
  // ends the process: the run goes on to its end, whose status then says
  // how it ended.
  // Linux: one rename; the move aside only where the file system refuses
  // to rename over a file (EEXIST).
  // Windows: ReplaceFileW for a plain file at the name itself (the name
  // opened as a link and as what it leads to gives the same file, with
  // that very final path) whose security the policy lets pass (its
  // backup name is the moved-aside one), MoveFileExW
  // (replacing, write-through) for anything else; a read-only file at the
  // name is refused here by the program itself, whatever the system would
  // do; the attributes kept (hidden, system, not indexed) are given now,
  // where the volume can store them.
  virtual Error replace(const Location& location, NewFile& file) = 0;

  // Where the new `file` is after replace() (see Placement), decided
  // from the file itself where the system can tell, not only from what
  // the name holds.
  // Linux: a file with no name left whose last name was the output's is
  // Superseded (told through /proc; without it, Superseded only in a
  // directory that is the caller's alone, else Untold).
  // Windows: from what the name holds only: the name's lock keeps a later
  // run from superseding it before this call.
  virtual Error locate(const Location& location, const NewFile& file,
                       Placement& placement) = 0;

  // What the name `leaf` of `location`'s directory holds itself, a final
  // link not followed. A name that holds nothing (or could hold nothing:
  // too long) is no failure: `facts.exists` is false.
  // Windows: the owner is 1 for the caller's own file, 2 for any other.
  virtual Error describeName(const Location& location, const std::string& leaf,
                             NameFacts& facts) = 0;

  // Which file the name `leaf` of `location`'s directory reaches (see
  // KnownFile); a name that holds nothing is no failure: `file` then has
  // no key, only its whole name.
  // Windows: the volume serial number and file ID of FILE_ID_INFO, or of
  // GetFileInformationByHandle where the file system gives no other.
  virtual void knowFile(const Location& location, const std::string& leaf,
                        KnownFile& file) = 0;

  // Whether two whole names (KnownFile::fullName) name one file, as the
  // file system compares names.
  // Linux: the same bytes. Windows: the same units but for case, Unicode
  // case ignored (CompareStringOrdinal).
  virtual bool sameFullName(const std::string& a, const std::string& b) = 0;

  // The names in `location`'s directory that begin with `prefix`, read
  // through the held directory: names only, nothing opened. Gives at most
  // a few, and reads at most LargestListing entries (a huge directory
  // costs no more than that).
  // Windows: a wildcard search of the directory's path.
  static constexpr std::size_t LargestListing = 65536;
  virtual Error listNames(const Location& location, const std::string& prefix,
                          std::vector<std::string>& names) = 0;

  // Who runs the program, and what `location`'s directory lets others do.
  // Windows: the caller is 1 and never privileged (see describeName).
  virtual Error describePlace(const Location& location, PlaceFacts& facts) = 0;

  // Opens the regular file at the name `leaf` of `location`'s directory
  // (a link or anything but a regular file refused, without blocking)
  // for reading, and gives its identity.
  virtual Error openName(const Location& location, const std::string& leaf,
                         FileHandle& file, FileIdentity& identity) = 0;

  // Renames `from` to `to` in `location`'s directory, never replacing:
  // fails where `to` holds anything.
  // Linux: renameat2 with RENAME_NOREPLACE; where the file system does not
  // know it, a plain rename, used only on file systems that refuse to
  // rename over a file anyway.
  virtual Error renameName(const Location& location, const std::string& from,
                           const std::string& to) = 0;

  // Removes the name `leaf` of `location`'s directory only if it holds the
  // file `identity`, a regular file.
  // Linux: the name is looked at just before it is removed; the run's lock
  // keeps other runs out meanwhile, and a caller's own file in a sticky
  // directory cannot be swapped by another user.
  // Windows: opened, checked and deleted through that one handle.
  virtual Error removeName(const Location& location, const std::string& leaf,
                           const FileIdentity& identity) = 0;

  // Tries once, without waiting, to lock the name `location.leaf` (ASCII
  // letters of either case alike) in `location`'s directory against other
  // runs of the caller's user; `taken` false where one of them holds it.
  // An error where the lock cannot be had, or is held by anything else
  // (another user's process may take its name): the run goes on without
  // it. Never a lock on the directory itself, nor a file: nothing is left
  // when the process dies. The lock's name is a digest of the user, the
  // directory's identity and the name (replaceLockDigest). Linux: an
  // abstract Unix socket bound to it and listening (per network
  // namespace), its holder's user asked of the kernel. Windows: a named
  // mutex, its holder's user read from the mutex's owner.
  virtual Error tryLock(const Location& location, FileHandle& lock,
                        bool& taken) = 0;
  virtual void unlock(FileHandle lock) = 0;

  // Makes the completed replace() of `file` in `location`'s directory
  // durable.
  // Linux: the new file synced once more where the rename put it, only on
  // file systems whose directory entry holds the file's size (FAT, exFAT,
  // and FUSE, whose backing file system is unknown), then the directory;
  // where the directory cannot be read, its whole file system (syncfs).
  // Windows: the pin's second link removed, then the directory's handle
  // flushed.
  virtual Error syncDirectory(const Location& location, NewFile& file) = 0;

  // Removes the new `file` (closed) from `location`'s directory.
  // Linux: every descriptor held for it is closed first (a FUSE file
  // system hides a file removed while open and frees it only at its last
  // close, which fusefat gets wrong); release() then has nothing left.
  virtual Error discard(const Location& location, NewFile& file) = 0;

  // Lets go of everything held for the new `file` in `location`'s
  // directory but its name.
  virtual void release(const Location& location, NewFile& file) = 0;

  virtual void sleep(unsigned milliseconds) = 0;

  // A clock that only goes forward, in milliseconds from any start: what
  // waits are measured with (a loaded system oversleeps, and each try
  // between pauses takes its time too).
  virtual std::uint64_t monotonicMilliseconds() = 0;

  // Writes the bytes to standard output, unbuffered.
  virtual Error writeStandardOutput(std::string_view text) = 0;

  // Whether the console closes as soon as the program ends, so that what
  // it printed could not be read: it was started by the desktop's file
  // manager (files dropped onto it, a double click) in a console of its
  // own, with neither input nor output redirected. Never for a program
  // started from a console, a script or a scheduled task. The run asks
  // once, at its start: the same answer makes every argument a source of
  // its own (files dropped together are no input and output).
  virtual bool consoleClosesAtExit() = 0;

  // Waits until a key is pressed in the program's console.
  virtual void waitForKey() = 0;
};

// The reason given where the way to a file follows `link`, a symbolic
// link (or junction) under another user's control.
inline Error foreignLinkError(const std::string& link) {
  return Error(link + " is a symbolic link under another user's control");
}

// The implementation for the system the program runs on. The first call
// also prepares the process: a write into a pipe that has lost its reader
// or past a file size limit then fails instead of killing the process,
// and an interruption removes a temporary file before the process ends.
Platform& systemPlatform();

// The command line as one text, where the system keeps it that way
// (Windows): the program splits it by its own rule. Nothing where the
// system hands over the arguments already split (POSIX).
std::optional<std::string> rawCommandLine();

// Whether "/?" asks a command for help, by the system's own convention
// (Windows, where no file name can hold a "?").
bool slashAsksForHelp();

}  // namespace velmorix
