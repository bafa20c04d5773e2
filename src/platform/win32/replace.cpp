// The replace sequence: the new file put in the output's place, keeping
// what the old file had that the new one should keep, and the directory
// made durable.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// The name `name` holds nothing (and could hold something).
bool isFree(const std::wstring& name) {
  return GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES &&
         GetLastError() == ERROR_FILE_NOT_FOUND;
}

// What the replace tells when the old file is left aside: the system's
// reason for the failure, and where the old file is.
Error leftAside(DWORD code, const std::wstring& backup) {
  return Error(systemText(code) + "; the old one is left as " +
               narrow(backup.substr(backup.rfind(L'\\') + 1)));
}

// Replaces the plain file `target` by `source` with ReplaceFileW, which
// keeps the old file's security (its ACL), creation time, short name,
// object ID and named streams; the new file keeps its own file ID. Nothing
// when that call cannot work here and a plain move should be tried
// instead. For the moment of the swap the old file has the name `backup`,
// beside it, which says whose it is; it is removed once the new file is in
// place, and put back where the new file cannot take its place. It stays
// there only where even that fails (the Error then says so; the next run
// into the same name puts it back), or where the run is killed meanwhile.
// `changed` tells whether the output's name no longer holds the old file.
std::optional<Error> replaceExisting(const std::wstring& source,
                                     const std::wstring& directory,
                                     const std::wstring& leaf, bool& changed) {
  const std::wstring target = joined(directory, leaf);
  const std::wstring backup =
      joined(directory, wide(movedAsideLeafName(narrow(leaf))));
  // A backup name that something holds (the system would replace it) or
  // that is too long: a plain move instead.
  if (!isFree(backup)) {
    return std::nullopt;
  }
  if (ReplaceFileW(
          target.c_str(), source.c_str(), backup.c_str(),
          REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS,
          nullptr, nullptr) != FALSE) {
    changed = true;
    // Whatever the name held when it was replaced, as a plain move would
    // have removed it; left only where it cannot be removed, for the next
    // run into the name to remove.
    DeleteFileW(backup.c_str());
    return Error{};
  }
  const DWORD code = GetLastError();
  switch (code) {
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2: {
      // The old file has the backup name, the new one still its own.
      changed = true;
      if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH) !=
          FALSE) {
        DeleteFileW(backup.c_str());
        return Error{};
      }
      const DWORD moveCode = GetLastError();
      // Back in its place; or removed, where another writer's file has
      // taken the name meanwhile.
      static_cast<void>(settleMovedAside(directory, leaf));
      if (!isFree(backup)) {
        return leftAside(moveCode, backup);
      }
      changed = false;
      return systemError(moveCode);
    }
    case ERROR_FILE_NOT_FOUND:     // gone meanwhile
    case ERROR_INVALID_PARAMETER:  // file systems that cannot do it
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
      return std::nullopt;
    default:
      // Nothing has moved.
      return replaceError(code, WritableFile);
  }
}

// `value` in `digits` lower-case hexadecimal digits.
std::wstring hexadecimal(std::uint64_t value, int digits) {
  constexpr std::wstring_view Digits = L"0123456789abcdef";
  constexpr unsigned DigitBits = 4;
  std::wstring text(static_cast<std::size_t>(digits), L'0');
  for (auto at = text.rbegin(); at != text.rend(); ++at) {
    *at = Digits[static_cast<std::size_t>(value & 0xFU)];
    value >>= DigitBits;
  }
  return text;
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

// Puts the new file `temporary` of `held` in the place of `leaf`;
// `changed` tells whether the name no longer holds the old file.
Error replaceName(const HeldDirectory& held, const std::wstring& temporary,
                  const std::wstring& leaf, bool& changed) {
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
            replaceExisting(source, held.path, leaf, changed)) {
      return std::move(*done);
    }
  }
  // A new output, a link (replaced itself, as on other systems), a file
  // with other links, or a file system where ReplaceFileW does not work.
  Error moved = moveOver(source, target, at.target);
  changed = !moved;
  return moved;
}

}  // namespace

Error replaceTemporary(const HeldDirectory& held, const std::wstring& temporary,
                       const std::wstring& leaf) {
  // Held, so that an interruption finds the temporary either armed under
  // its own name or already in the output's place.
  const ArmedLock locked;
  bool changed = false;
  Error error = replaceName(held, temporary, leaf, changed);
  ArmedTemporary& armed = armedTemporary();
  // Once the name no longer holds the old file, an interruption could not
  // leave it as it was: the run is let finish.
  armed.settled = changed;
  if (!error) {
    armed.name.clear();
  }
  return error;
}

std::wstring replaceLockName(HANDLE directory) {
  Described described;
  if (describe(directory, described) != NO_ERROR || !described.isDisk()) {
    return {};
  }
  const FileIdentity identity = described.identity();
  constexpr int VolumeDigits = 8;
  constexpr int FileDigits = 16;
  return L"Global\\Velmorix-replace-" +
         hexadecimal(identity.device, VolumeDigits) + L"-" +
         hexadecimal(identity.file, FileDigits);
}

HANDLE lockReplaces(HANDLE directory) {
  const std::wstring name = replaceLockName(directory);
  if (name.empty()) {
    return INVALID_HANDLE_VALUE;
  }
  // The mutex lives while any run holds a handle of it.
  OwnedHandle mutex(CreateMutexW(nullptr, FALSE, name.c_str()));
  if (mutex.get() == nullptr) {
    mutex.release();
    return INVALID_HANDLE_VALUE;  // another user's, for instance
  }
  // How long a run waits for another to let go. A run holds it only for
  // its few renames and a flush; one that does not let go within this
  // time is stopped or hostile, and the sequence goes on without it.
  constexpr DWORD LongestWaitMilliseconds = 10000;
  const DWORD waited =
      WaitForSingleObject(mutex.get(), LongestWaitMilliseconds);
  // Abandoned: a run that held it ended meanwhile (what it may have left
  // aside is settled by the next run into its name).
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    return INVALID_HANDLE_VALUE;
  }
  return mutex.release();
}

void unlockReplaces(HANDLE mutex) {
  if (mutex != INVALID_HANDLE_VALUE) {
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  }
}

Error recoverName(const HeldDirectory& held, HANDLE directory,
                  const std::wstring& leaf) {
  const std::wstring backup =
      joined(held.path, wide(movedAsideLeafName(narrow(leaf))));
  if (isFree(backup)) {
    return {};
  }
  // Taken in turn with the runs that replace: one of them may be in the
  // middle of its sequence, with the old file aside for a moment.
  const HANDLE mutex = lockReplaces(directory);
  Error settled = settleMovedAside(held.path, leaf);
  unlockReplaces(mutex);
  return settled;
}

Error settleMovedAside(const std::wstring& directory,
                       const std::wstring& leaf) {
  const std::wstring backup =
      joined(directory, wide(movedAsideLeafName(narrow(leaf))));
  const std::wstring target = joined(directory, leaf);
  Described aside;
  {
    OwnedHandle handle;
    const DWORD code = inspectName(backup, Link::Itself, handle, aside);
    if (code != NO_ERROR) {
      return isMissing(code) ? Error{} : systemError(code);
    }
  }
  if (!aside.isDisk() || aside.isDirectory() || aside.isReparsePoint()) {
    return {};  // none of the program's: left alone
  }
  Described atName;
  DWORD code = NO_ERROR;
  {
    OwnedHandle handle;
    code = inspectName(target, Link::Itself, handle, atName);
  }
  if (code == NO_ERROR) {
    // The new file took the name before the old one could be removed.
    if (atName.isDisk() && !atName.isDirectory() &&
        DeleteFileW(backup.c_str()) == FALSE) {
      return lastSystemError();
    }
    return {};
  }
  if (!isMissing(code)) {
    return systemError(code);
  }
  if (MoveFileExW(backup.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH) ==
      FALSE) {
    return lastSystemError();
  }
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
