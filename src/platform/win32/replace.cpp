// The replace sequence: the new file put in the output's place, keeping
// what the old file had that the new one should keep, and the directory
// made durable; and the calls settling uses (what a name holds, the names
// beginning alike, a rename that never replaces, removing only the file
// seen). The name's lock is in lock.cpp.

#include <windows.h>

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interrupt.h"
#include "owners.h"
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

// ReplaceFileW is called only for a plain file at the name that is not
// read-only.
constexpr AtTarget WritableFile{true, false};

// The name `name` holds nothing (and could hold something).
bool isFree(const std::wstring& name) {
  return GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES &&
         GetLastError() == ERROR_FILE_NOT_FOUND;
}

// Whether the name `name` holds the file `identity` itself.
bool holds(const std::wstring& name, const FileIdentity& identity) {
  OwnedHandle handle;
  Described described;
  return inspectName(name, Link::Itself, handle, described) == NO_ERROR &&
         described.isDisk() && !described.isReparsePoint() &&
         described.identity() == identity;
}

// Removes the plain file `identity` at `name`: opened, checked and
// deleted through one handle, so that no other file put there meanwhile
// is removed.
DWORD removeHeld(const std::wstring& name, const FileIdentity& identity) {
  OwnedHandle handle(CreateFileW(name.c_str(), DELETE, ShareAll, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                 nullptr));
  if (!handle.isOpen()) {
    return GetLastError();
  }
  Described described;
  if (const DWORD code = describe(handle.get(), described)) {
    return code;
  }
  if (!described.isDisk() || described.isDirectory() ||
      described.isReparsePoint() || described.identity() != identity) {
    return ERROR_FILE_EXISTS;  // another file has taken the name
  }
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (SetFileInformationByHandle(handle.get(), FileDispositionInfo,
                                 &disposition, sizeof disposition) == FALSE) {
    return GetLastError();
  }
  return NO_ERROR;
}

// The old file `old`, moved aside to `backup` by the replace: removed
// only where the name `target` holds the new file `created` itself; left
// otherwise (the next run placing the same image removes it).
void removeBackup(const std::wstring& target, const std::wstring& backup,
                  const FileIdentity& created, const FileIdentity& old) {
  if (holds(target, created)) {
    static_cast<void>(removeHeld(backup, old));
  }
}

// Replaces the plain file `target` by `source` with ReplaceFileW, which
// keeps the old file's security (its ACL), creation time, short name,
// object ID and named streams; the new file keeps its own file ID. Nothing
// when that call cannot work here and a plain move should be tried
// instead. For the moment of the swap the old file (`old`) has the name
// `backup`, beside it, which says which image replaced it; it is removed
// only once the name holds the new file `created` itself, and put back
// (never over anything) where the new file cannot take its place. It
// stays there only where even that fails (the Error then says so), or
// where the run is killed meanwhile. `changed` tells whether the output's
// name no longer holds the old file.
std::optional<Error> replaceExisting(const std::wstring& source,
                                     const std::wstring& target,
                                     const std::wstring& backup,
                                     const FileIdentity& created,
                                     const FileIdentity& old, bool& changed) {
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
    removeBackup(target, backup, created, old);
    return Error{};
  }
  const DWORD code = GetLastError();
  switch (code) {
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2: {
      // The old file has the backup name, the new one still its own.
      changed = true;
      if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH) !=
          FALSE) {
        removeBackup(target, backup, created, old);
        return Error{};
      }
      const DWORD moveCode = GetLastError();
      // Back in its place, where the name is still empty; never over
      // anything another writer put there (nor over a name that differs
      // only in case, in a case-sensitive folder).
      if (isFree(target) && holds(backup, old) &&
          MoveFileExW(backup.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH) !=
              FALSE) {
        changed = false;
        return systemError(moveCode);
      }
      // Left aside: the reason, and where the old file is.
      return Error(systemText(moveCode) + "; the old one is left as " +
                   narrow(backup.substr(backup.rfind(L'\\') + 1)));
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

// Puts the new file `created` of `held` in the place of `leaf`; `changed`
// tells whether the name no longer holds the old file.
Error replaceName(const HeldDirectory& held, const NewFile& created,
                  const std::wstring& leaf, bool& changed) {
  const std::wstring source = joined(held.path, wide(created.leaf));
  const std::wstring target = joined(held.path, leaf);
  const AtName at = examineName(held, leaf);
  if (at.target.readOnly) {
    return Error("it is read-only");
  }
  if (Error error = giveAttributes(source, at.attributes)) {
    return error;
  }
  if (at.plainFile && !created.asideLeaf.empty()) {
    if (std::optional<Error> done = replaceExisting(
            source, target, joined(held.path, wide(created.asideLeaf)),
            created.identity, at.itself.identity(), changed)) {
      return std::move(*done);
    }
  }
  // A new output, a link (replaced itself, as on other systems), a file
  // with other links, or a file system where ReplaceFileW does not work:
  // moved over the name itself, whatever it holds. Write-through: the
  // move is on disk when the call returns.
  changed =
      MoveFileExW(source.c_str(), target.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
  return changed ? Error{} : replaceError(GetLastError(), at.target);
}

}  // namespace

Error Win32Platform::replace(const Location& location, NewFile& created) {
  return inHeld(location, [&](const HeldDirectory& held) -> Error {
    const std::wstring leaf = wide(location.leaf);
    // Held, so that an interruption finds the temporary either armed under
    // its own name or already in the output's place.
    const ArmedLock locked;
    bool changed = false;
    Error error = replaceName(held, created, leaf, changed);
    ArmedTemporary& armed = armedTemporary();
    // Once the name no longer holds the old file, an interruption could not
    // leave it as it was: the run is let finish.
    armed.nameChanged = changed;
    if (!error) {
      armed.name.clear();
    }
    return error;
  });
}

Error Win32Platform::listNames(const Location& location,
                               const std::string& prefix,
                               std::vector<std::string>& names) {
  names.clear();
  return inHeld(location, [&](const HeldDirectory& held) -> Error {
    const std::wstring wanted = wide(prefix);
    // Wildcards would match other entries; no valid name has them.
    if (wanted.find_first_of(L"*?<>\"") != std::wstring::npos) {
      return {};
    }
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileExW(
        joined(held.path, wanted + L"*").c_str(), FindExInfoBasic, &found,
        FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      return error == ERROR_FILE_NOT_FOUND ? Error{} : systemError(error);
    }
    constexpr std::size_t MostNames = 8;
    std::size_t seen = 0;
    do {
      const std::wstring_view stored(std::begin(found.cFileName),
                                     std::size(found.cFileName));
      const std::wstring name(stored.substr(0, stored.find(L'\0')));
      // A short 8.3 name matches too; only the long one counts.
      if (name.compare(0, wanted.size(), wanted) == 0) {
        names.push_back(narrow(name));
      }
    } while (++seen < Platform::LargestListing && names.size() < MostNames &&
             FindNextFileW(search, &found) != FALSE);
    FindClose(search);
    return {};
  });
}

Error Win32Platform::describeName(const Location& location,
                                  const std::string& leaf, NameFacts& facts) {
  return inHeld(location, [&](const HeldDirectory& held) -> Error {
    facts = NameFacts{};
    OwnedHandle handle;
    Described described;
    const DWORD code = inspectName(joined(held.path, wide(leaf)), Link::Itself,
                                   handle, described);
    if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) {
      facts.exists = true;  // there, but nothing the run may act on
      return {};
    }
    if (code != NO_ERROR) {
      return isMissing(code) || isInvalidName(code) ? Error{}
                                                    : systemError(code);
    }
    facts.exists = true;
    facts.regular = described.isDisk() && !described.isDirectory() &&
                    !described.isReparsePoint();
    facts.links = described.information.nNumberOfLinks;
    facts.identity = described.identity();
    facts.owner = ownedByCaller(handle.get()) ? CallerOwner : OtherOwner;
    // The name the file is stored under, from the system's final path for
    // it; where that cannot be had, it counts as another spelling.
    const std::optional<std::wstring> final = finalPath(handle.get());
    const std::wstring typed = wide(leaf);
    facts.spelledOtherwise =
        !final || final->size() < typed.size() ||
        final->compare(final->size() - typed.size(), typed.size(), typed) !=
            0 ||
        (final->size() > typed.size() &&
         final->at(final->size() - typed.size() - 1) != L'\\');
    return {};
  });
}

Error Win32Platform::openName(const Location& location, const std::string& leaf,
                              FileHandle& file, FileIdentity& identity) {
  return inHeld(location, [&](const HeldDirectory& held) -> Error {
    OwnedHandle handle(CreateFileW(
        joined(held.path, wide(leaf)).c_str(), GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!handle.isOpen()) {
      return lastSystemError();
    }
    Described described;
    if (const DWORD code = describe(handle.get(), described)) {
      return systemError(code);
    }
    if (!described.isDisk() || described.isDirectory() ||
        described.isReparsePoint()) {
      return systemError(ERROR_INVALID_FUNCTION);
    }
    identity = described.identity();
    file = FileHandle{valueOf(handle.release())};
    return {};
  });
}

Error Win32Platform::renameName(const Location& location,
                                const std::string& from,
                                const std::string& to) {
  return inHeld(location, [&](const HeldDirectory& held) -> Error {
    if (MoveFileExW(joined(held.path, wide(from)).c_str(),
                    joined(held.path, wide(to)).c_str(),
                    MOVEFILE_WRITE_THROUGH) == FALSE) {
      return lastSystemError();
    }
    return {};
  });
}

Error Win32Platform::removeName(const Location& location,
                                const std::string& leaf,
                                const FileIdentity& identity) {
  return inHeld(location, [&](const HeldDirectory& held) -> Error {
    const DWORD code = removeHeld(joined(held.path, wide(leaf)), identity);
    if (code == ERROR_FILE_EXISTS) {
      return Error("another file has taken its name");
    }
    return code == NO_ERROR ? Error{} : systemError(code);
  });
}

Error Win32Platform::syncDirectory(const Location& location, NewFile& file) {
  return inHeld(location, [&](const HeldDirectory& held) -> Error {
    // The second link goes first, so that its removal is made durable
    // with the replace.
    unpin(held, file);
    const HANDLE directory = nativeHandle(location.directory);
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
  });
}

}  // namespace velmorix::win32
