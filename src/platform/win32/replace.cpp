// The replace sequence: the new file put in the output's place, keeping
// what the old file had that the new one should keep, and the directory
// made durable.

#include <windows.h>

#include <optional>
#include <string>
#include <utility>

#include "win32.h"

namespace velmorix::win32 {

namespace {

// The attributes of a replaced file that the new one takes over (for a
// link, those of what it leads to); the new file is new data, so its
// archive attribute is set.
constexpr DWORD KeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                 FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// What the output's name holds at the moment of the replace.
struct AtName {
  // Whether something is there, and whether it is read-only: the
  // program's own decision, from the handle examined here, whatever the
  // replace call would do (Windows refuses to replace a read-only file,
  // Wine does not always).
  AtTarget target;
  // It is a plain file with one link that sits at the name itself, whose
  // security the access policy lets the new file take, and may be
  // replaced by ReplaceFileW (which acts on what a link leads to, and
  // gives the new file the replaced one's ACL).
  bool plainFile = false;
  Described itself;      // the name itself, valid where it exists
  DWORD attributes = 0;  // those to keep, of what it leads to
};

AtName examineName(const HeldDirectory& held, const std::wstring& leaf) {
  AtName at;
  const std::wstring name = joined(held.path, leaf);
  OwnedHandle itself;
  if (const DWORD failed = inspectName(name, Link::Itself, itself, at.itself)) {
    // A file that another process holds, or one being deleted, refuses
    // even this look; it is there all the same.
    at.target.exists =
        failed == ERROR_ACCESS_DENIED || failed == ERROR_SHARING_VIOLATION;
    return at;
  }
  at.target.exists = true;
  // The name's own attribute, as Windows judges it: a link itself is
  // replaced, not what it leads to.
  at.target.readOnly = (at.itself.attributes() & FILE_ATTRIBUTE_READONLY) != 0;
  OwnedHandle followed;
  Described reached;
  if (inspectName(name, Link::Followed, followed, reached) != NO_ERROR) {
    return at;  // a link that leads nowhere
  }
  at.attributes = reached.attributes() & KeptAttributes;
  at.plainFile = reached.isDisk() && !reached.isDirectory() &&
                 reached.information.nNumberOfLinks == 1 &&
                 holdsItself(held, leaf, at.itself, followed.get(), reached) &&
                 replacedLendsItsSecurity(followed.get());
  return at;
}

// Puts `source` in the place of the name `target` itself, whatever that
// holds (a link is replaced, not what it leads to), as examined in `at`.
// Write-through: the move is on disk when the call returns.
Error moveOver(const std::wstring& source, const std::wstring& target,
               const AtTarget& at) {
  if (MoveFileExW(source.c_str(), target.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
      FALSE) {
    return {};
  }
  return replaceError(GetLastError(), at);
}

// ReplaceFileW is called only for a plain file at the name that is not
// read-only.
constexpr AtTarget WritableFile{true, false};

// Replaces the plain file `target` (whose identity is `old`) by `source`
// with ReplaceFileW, which keeps the old file's security (its ACL),
// creation time, short name, object ID and named streams; the new file
// keeps its own file ID. Nothing when that call cannot work here and a
// plain move should be tried instead. At no point is the old file lost: it
// is renamed to a backup name first, removed only once the new file is in
// place and only if it is the file that was examined, and put back where
// the new file cannot take its place.
std::optional<Error> replaceExisting(const std::wstring& source,
                                     const std::wstring& target,
                                     const std::wstring& directory,
                                     const FileIdentity& old) {
  const std::wstring backup = unusedNameIn(directory);
  if (backup.empty()) {
    return std::nullopt;
  }
  if (ReplaceFileW(
          target.c_str(), source.c_str(), backup.c_str(),
          REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS,
          nullptr, nullptr) != FALSE) {
    OwnedHandle handle;
    Described backedUp;
    if (inspectName(backup, Link::Itself, handle, backedUp) == NO_ERROR &&
        backedUp.identity() == old) {
      handle.reset();
      DeleteFileW(backup.c_str());
    }
    return Error{};
  }
  const DWORD code = GetLastError();
  switch (code) {
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2: {
      // The old file has its backup name, the new one still its own.
      if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH) !=
          FALSE) {
        DeleteFileW(backup.c_str());
        return Error{};
      }
      const DWORD moveCode = GetLastError();
      // Back in its place; failing that, it stays under the backup name.
      MoveFileExW(backup.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
      return systemError(moveCode);
    }
    case ERROR_FILE_NOT_FOUND:     // gone meanwhile
    case ERROR_INVALID_PARAMETER:  // file systems that cannot do it
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
      return std::nullopt;
    default:
      // With a backup name, nothing has moved.
      return replaceError(code, WritableFile);
  }
}

// Gives the new file the attributes it keeps once it is in place: until
// then it is hidden. A volume that cannot store some of them (FAT keeps
// no not-indexed attribute) is asked for those every FAT volume keeps; one
// that stores none is no failure, as permission bits are not on other
// systems: there the new file was not hidden either.
Error giveAttributes(const std::wstring& name, DWORD attributes) {
  constexpr DWORD FatAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  for (const DWORD asked : {attributes, attributes & FatAttributes}) {
    if (SetFileAttributesW(name.c_str(), asked | FILE_ATTRIBUTE_ARCHIVE) !=
        FALSE) {
      return {};
    }
    const DWORD code = GetLastError();
    if (!cannotStoreAttributes(code)) {
      return systemError(code);
    }
  }
  return {};
}

// Puts the new file `temporary` of `held` in the place of `leaf`.
Error replaceName(const HeldDirectory& held, const std::wstring& temporary,
                  const std::wstring& leaf) {
  const std::wstring source = joined(held.path, temporary);
  const std::wstring target = joined(held.path, leaf);
  const AtName at = examineName(held, leaf);
  if (at.target.readOnly) {
    return systemError(ReadOnlyError);
  }
  if (Error error = giveAttributes(source, at.attributes)) {
    return error;
  }
  if (at.plainFile) {
    if (std::optional<Error> done =
            replaceExisting(source, target, held.path, at.itself.identity())) {
      return std::move(*done);
    }
  }
  // A new output, a link (replaced itself, as on other systems), a file
  // with other links, or a file system where ReplaceFileW does not work.
  return moveOver(source, target, at.target);
}

}  // namespace

Error replaceTemporary(const HeldDirectory& held, const std::wstring& temporary,
                       const std::wstring& leaf) {
  // Held, so that an interruption finds the temporary either armed under
  // its own name or already in the output's place.
  const ArmedLock locked;
  if (Error error = replaceName(held, temporary, leaf)) {
    return error;
  }
  armedTemporary().name.clear();
  return {};
}

Error flushDirectory(HANDLE directory) {
  // ReplaceFileW cannot write through: the directory that holds the new
  // entry is flushed, the way a file's data is.
  if (FlushFileBuffers(directory) != FALSE) {
    return {};
  }
  const DWORD code = GetLastError();
  // Some file systems keep no directory data to flush.
  if (code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED) {
    return {};
  }
  return systemError(code);
}

}  // namespace velmorix::win32
