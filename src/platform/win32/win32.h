// What the files of the Windows platform layer share, and the Platform
// implementation, whose calls each file defines for its job. The tests of
// the layer use it too.
//
// The layer is built on the wide (UTF-16) Win32 file services.
// The program's names are UTF-8; they are converted here, at the edge, so
// that names outside the ANSI code page survive. A Windows name is a
// sequence of 16-bit units that need not be valid UTF-16: an unpaired
// surrogate is carried through the program's text as the three bytes that
// UTF-8 would give any other unit (generalized UTF-8), so that every name
// reaches the file calls exactly as it came, never as U+FFFD.
//
// Each job is a file, its calls returning an Error (or the
// system's error code): text and messages (text.cpp); names, how a name
// splits and which form the system gets (names.cpp); what a path is, told
// from a handle (describe.cpp); the directories held and the links on the
// way to them (walk.cpp); owners, as the access policy sees them
// (owners.cpp); the source (source.cpp); the output's name
// (output.cpp); interruptions (interrupt.h, interrupt.cpp); the new file
// (new_file.cpp); the replace sequence (replace.cpp); reading and writing
// (io.cpp); and the console (console.cpp). A call finds the directory it
// works in among those held (inHeld).
//
// The Win32 calls take names, not directory handles. A name's directory is
// opened once (following links on the way), held without sharing its
// deletion, so that it can be neither renamed nor removed while the run
// works in it, and every name the run uses in it is that directory's own
// final path, as the system reports it for the handle, joined with the
// leaf, in the "\\?\" form. What a name holds is always asked of a handle
// opened from it, never of its attributes alone: Wine reports its links
// as plain files, and a file system may not mark them at all.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform.h"

namespace velmorix {

// What the Windows layer keeps for a new file until it is released: the
// name of its second link in the same directory, which keeps its file ID
// its own (empty where the file system has no hard links).
struct NewFileHold {
  std::string pinLeaf;
};

// What the Windows layer keeps for a device output: the name openOutput()
// opens it by.
struct OutputHold {
  std::wstring device;
};

}  // namespace velmorix

namespace velmorix::win32 {

// ---------------------------------------------------------------------------
// Handles and text (text.cpp).

// FileHandle and DirectoryHandle keep a HANDLE as the integer of the same
// width; these are the only places that convert.
inline HANDLE nativeHandle(FileHandle file) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr,cppcoreguidelines-pro-type-reinterpret-cast)
  return reinterpret_cast<HANDLE>(file.value);
}

inline HANDLE nativeHandle(DirectoryHandle directory) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr,cppcoreguidelines-pro-type-reinterpret-cast)
  return reinterpret_cast<HANDLE>(directory.value);
}

inline std::intptr_t valueOf(HANDLE handle) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  return reinterpret_cast<std::intptr_t>(handle);
}

// A handle owned by one scope.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  ~OwnedHandle() { reset(); }

  [[nodiscard]] HANDLE get() const { return handle_; }
  [[nodiscard]] bool isOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  void reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    if (handle_ != INVALID_HANDLE_VALUE) {
      CloseHandle(handle_);
    }
    handle_ = handle;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Generalized UTF-8 and UTF-16, exactly: wide(narrow(x)) is x for any
// units x, unpaired surrogates included. Bytes that narrow() never gives
// become U+FFFD.
std::wstring wide(std::string_view text);
std::string narrow(std::wstring_view text);

// The system's reason for an error code, as the failure line shows it.
std::string systemText(DWORD code);
Error systemError(DWORD code);
Error lastSystemError();

// What the replace sequence knows of the output's name when it puts the
// new file there: whether something is there (a file it examined, or one
// that refused to be examined) and whether the file there is read-only.
struct AtTarget {
  bool exists = false;
  bool readOnly = false;
};

// Whether a replace that failed with `code` may work when it is tried once
// more, a moment later: another process (a virus scanner, an indexer)
// holds the old file, or the new one, without sharing its deletion.
// Windows reports that as a sharing or lock violation or, as often, as
// access denied; access denied counts only where something is at the
// name and is not read-only (otherwise the directory or the file itself
// refuses, and no wait changes that).
bool isBusy(DWORD code, const AtTarget& target);
Error replaceError(DWORD code, const AtTarget& target);

// Whether a failure to set a file's attributes says that its volume
// cannot store them (a FAT or exFAT volume through a driver that keeps
// none, such as Wine's view of a FUSE file system), rather than that the
// file refused.
bool cannotStoreAttributes(DWORD code);

// ---------------------------------------------------------------------------
// Names (names.cpp).

template <typename Character>
bool isSeparator(Character character) {
  return character == Character{'\\'} || character == Character{'/'};
}

// "\\?\...", "\\.\..." and the same with either slash: names in the
// system's device forms.
template <typename Character>
bool isDeviceForm(std::basic_string_view<Character> path) {
  return path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[1]) &&
         (path[2] == Character{'?'} || path[2] == Character{'.'}) &&
         isSeparator(path[3]);
}

// Exactly "\\?\": the one form the system takes as it is.
bool isLiteralForm(std::wstring_view path);

// The full path of `path` as the system resolves it, or nothing.
std::optional<std::wstring> fullPath(const std::wstring& path);

// A full path in the "\\?\" form, which no length limit applies to.
std::wstring literalForm(const std::wstring& full);

// The name as the wide file calls take it. A name whose full path is too
// long for the classic 260-character limit becomes that full path in the
// "\\?\" form ("\\?\UNC\" for \\server\share names), which lifts the limit.
// So do long names in the "\\.\" and "//?/" forms, which the system would
// otherwise normalise and limit like any other: only an exact "\\?\"
// prefix is passed as it is, however long. Device names such as NUL, and
// all shorter names, are passed as they are.
std::wstring systemPathName(const std::wstring& path);

// A name as the system resolves it: the full path of the directory that
// holds it (with its final separator) and the name in that directory, or
// a device.
struct SplitName {
  std::wstring directory;
  // "" where the name is a directory's own (C:\, sub\). For a device, the
  // device's own name in the "\\.\" form ("\\.\NUL", "\\.\LPT9").
  std::wstring leaf;
  bool device = false;
};

// Splits `name` as the system resolves it: relative to the current
// directory, "." and ".." taken out, trailing dots and spaces dropped, and
// device names (NUL, CON, COM1 to COM9, LPT1 to LPT9, also with an
// extension or a colon, and anything "\\.\X" with one component) told
// apart. Empty parts where the system cannot resolve the name.
SplitName splitName(const std::string& name);

// "\\.\NUL" and the like: what splitName gives for a device.
bool isDeviceLeaf(const std::wstring& leaf);

// Whether `name` has a colon that is not a drive's, as in
// "out.bin:stream": a stream of a file, or no valid name at all.
bool namesStream(const std::string& name);

// `leaf` in the directory whose path is `directory`.
std::wstring joined(const std::wstring& directory, const std::wstring& leaf);

// Whether two names are the same, as the system compares them (ignoring
// case).
bool sameText(const std::wstring& a, const std::wstring& b);

// The path the system reports for an open file or directory, in the
// "\\?\" form; nothing where the file system cannot tell.
std::optional<std::wstring> finalPath(HANDLE handle);

// The long name of the entry `leaf` of a directory, as it is stored (its
// case, its long form for a short 8.3 name); `leaf` itself where the
// directory cannot say.
std::wstring storedName(const std::wstring& directory,
                        const std::wstring& leaf);

// The name that the file the name `leaf` of `directory` reaches is stored
// under, where that is another: the long name for a short 8.3 one, the
// stored case for another. So every step of a run (the replace, its
// backup, a conversion in place, the default output's name) acts on the
// file's own name, and a short name never takes its place. `leaf` itself
// where nothing is there, for a stream's name, and where the stored name
// does not open the very same file.
std::wstring longName(const std::wstring& directory, const std::wstring& leaf);

// ---------------------------------------------------------------------------
// What a path is, told from a handle (describe.cpp).

constexpr DWORD ShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What an open handle holds.
struct Described {
  DWORD type = FILE_TYPE_UNKNOWN;
  BY_HANDLE_FILE_INFORMATION information{};

  [[nodiscard]] bool isDisk() const { return type == FILE_TYPE_DISK; }
  [[nodiscard]] DWORD attributes() const {
    return information.dwFileAttributes;
  }
  [[nodiscard]] bool isDirectory() const {
    return isDisk() && (attributes() & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }
  [[nodiscard]] bool isReparsePoint() const {
    return (attributes() & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  }
  // Volume serial number and file index: equal only for the same file.
  [[nodiscard]] FileIdentity identity() const {
    return {information.dwVolumeSerialNumber,
            (std::uint64_t{information.nFileIndexHigh} << 32U) |
                information.nFileIndexLow};
  }
};

// The one check of a handle: its type and, for a file or directory on a
// disk, its attributes, identity and number of links. NO_ERROR, or the
// system's error code.
DWORD describe(HANDLE handle, Described& described);

// How a final link in a name is taken.
enum class Link { Followed, Itself };

// Opens `name` without reading or writing it (which asks nothing of other
// openers' sharing modes and cannot have a device's effects) and describes
// what it holds. Directories open too. NO_ERROR, or the error code.
DWORD inspectName(const std::wstring& name, Link link, OwnedHandle& handle,
                  Described& described);

// Errors that say a name holds nothing, or nothing that can exist.
bool isMissing(DWORD code);
bool isInvalidName(DWORD code);

// ---------------------------------------------------------------------------
// The directories held, and the links on the way to them (walk.cpp).

// A directory held open for the run.
struct HeldDirectory {
  std::intptr_t value = -1;
  // Its path for the wide calls, in the "\\?\" form: the final one that
  // the system reports for the handle, or the full path it was opened by.
  std::wstring path;
  // Whether `path` is the final one, as a file's final path is compared
  // with it.
  bool final = false;
};

// Whether the name `leaf` of `held` holds the very file `followed` (its
// handle, opened through the name) itself, not through a link: the name
// opened as a link and as what it leads to gives the same file, marked as
// no reparse point, and the system's final path for that file is this
// name. Where any of that cannot be told, it counts as a link.
bool holdsItself(const HeldDirectory& held, const std::wstring& leaf,
                 const Described& itself, HANDLE followed,
                 const Described& reached);

// ---------------------------------------------------------------------------
// The new file (new_file.cpp).

// Removes the second link of the new `file` of `held`, if it has one.
void unpin(const HeldDirectory& held, NewFile& file);

// ---------------------------------------------------------------------------
// The name's lock (lock.cpp).

// The name of the mutex by which the caller's runs lock the name `leaf` in
// the directory `directory` (an open handle): in the system's global
// namespace, so that runs in every session find it, whatever name they
// reached the directory by; a digest of the caller's user, the
// directory's volume and file ID and the name, ASCII case folded
// (replaceLockDigest); "" where the user or the directory's identity
// cannot be read.
std::wstring replaceLockName(HANDLE directory, const std::string& leaf);

// ---------------------------------------------------------------------------
// The Platform interface on Windows. Each call is defined in the file that
// does its job, named after each below. It holds what lives from one call
// to the next: the directories held open.

class Win32Platform final : public Platform {
 public:
  // interrupt.cpp: installs the console control handler (interrupt.h).
  Win32Platform();

  // walk.cpp
  Error openLocation(const std::string& name, Location& location) override;
  void closeDirectory(DirectoryHandle directory) override;

  // source.cpp
  Error openSource(const Location& location, FileHandle& file,
                   access::Source& facts, FileIdentity& identity) override;

  // io.cpp
  Error seek(FileHandle file, std::int64_t offset, SeekOrigin origin,
             std::int64_t& position) override;
  Error read(FileHandle file, void* buffer, std::size_t size,
             std::int64_t& count) override;
  Error write(FileHandle file, const void* buffer, std::size_t size) override;
  Error flush(FileHandle file) override;
  Error close(FileHandle file) override;
  void sleep(unsigned milliseconds) override;
  std::uint64_t monotonicMilliseconds() override;

  // console.cpp: text goes to a console as UTF-16, elsewhere as it is;
  // the console closes at exit where Explorer started the program in a
  // console of its own.
  Error writeStandardOutput(std::string_view text) override;
  bool consoleClosesAtExit() override;
  void waitForKey() override;

  // output.cpp
  Error inspectOutput(const Location& location, OutputTarget& target) override;
  Error openOutput(const OutputTarget& target, FileHandle& file) override;

  // owners.cpp
  Error setAccess(FileHandle file, const access::Source& source,
                  const OutputTarget& target) override;
  Error describePlace(const Location& location, PlaceFacts& facts) override;

  // new_file.cpp
  Error createTemporary(const Location& location, NewFile& created) override;
  Error locate(const Location& location, const NewFile& file,
               Placement& placement) override;
  Error discard(const Location& location, NewFile& file) override;
  void release(const Location& location, NewFile& file) override;

  // lock.cpp
  Error tryLock(const Location& location, FileHandle& lock,
                bool& taken) override;
  void unlock(FileHandle lock) override;

  // replace.cpp
  Error replace(const Location& location, NewFile& created) override;
  Error syncDirectory(const Location& location, NewFile& file) override;
  Error describeName(const Location& location, const std::string& leaf,
                     NameFacts& facts) override;
  Error listNames(const Location& location, const std::string& prefix,
                  std::vector<std::string>& names) override;
  Error openName(const Location& location, const std::string& leaf,
                 FileHandle& file, FileIdentity& identity) override;
  Error renameName(const Location& location, const std::string& from,
                   const std::string& to) override;
  Error removeName(const Location& location, const std::string& leaf,
                   const FileIdentity& identity) override;

  // describe.cpp
  void knowFile(const Location& location, const std::string& leafName,
                KnownFile& file) override;

  // names.cpp
  bool sameFullName(const std::string& a, const std::string& b) override;

 private:
  // walk.cpp
  std::vector<HeldDirectory>::iterator findDirectory(DirectoryHandle directory);
  const HeldDirectory* heldOf(DirectoryHandle directory);

  // What `call` gives for the directory held for `location`; the error of
  // an invalid handle where it is none of those held.
  template <typename Call>
  Error inHeld(const Location& location, const Call& call) {
    const HeldDirectory* held = heldOf(location.directory);
    return held == nullptr ? systemError(ERROR_INVALID_HANDLE) : call(*held);
  }

  std::vector<HeldDirectory> directories_;
};

}  // namespace velmorix::win32
