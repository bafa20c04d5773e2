// The directories of the run, held open, and the links on the way to
// them.
//
// Links on the way: anyone may make a junction in a directory they can
// write (C:\Users\Public, a shared folder), and it may lead anywhere; and
// anyone who may add names to a folder may move there a link of the
// caller's or the system's that they may rename. So, as on other systems,
// a junction or symbolic link among the directories of an output's name
// is followed only if it belongs to the caller or to the system, in a
// folder nobody else may write (its owner and DACL tell); the directory
// behind any other is held (a source may be read there), but no file is
// made in it. The walk only judges: the directory itself is opened by its
// name, as any other.

#include <windows.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "owners.h"
#include "win32.h"

namespace velmorix::win32 {

namespace {

// Whether the open file `handle` stands for another name: a junction, a
// symbolic link, a mounted folder (a reparse point whose tag has the name
// surrogate bit). Where the file system cannot tell the tag, any reparse
// point counts as one. NO_ERROR, or the error code.
DWORD standsForAnotherName(HANDLE handle, bool& surrogate) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag,
                                   sizeof tag) != FALSE) {
    surrogate = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                IsReparseTagNameSurrogate(tag.ReparseTag);
    return NO_ERROR;
  }
  Described described;
  if (const DWORD failed = describe(handle, described)) {
    return failed;
  }
  surrogate = described.isReparsePoint();
  return NO_ERROR;
}

// Whether the character at `at` of the full path `path` separates two of
// its components (only a backslash does in the literal "\\?\" form).
bool separatesAt(const std::wstring& path, std::size_t at) {
  return path[at] == L'\\' || (path[at] == L'/' && !win32::isLiteralForm(path));
}

// Where the component of `path` that starts at `at` ends: at the
// separator after it, or at the end of `path`.
std::size_t componentEnd(const std::wstring& path, std::size_t at) {
  while (at < path.size() && !separatesAt(path, at)) {
    ++at;
  }
  return at;
}

// Past the `count` components of `path` that start at `at`, and the
// separator after them.
std::size_t pastComponents(const std::wstring& path, std::size_t at,
                           int count) {
  for (; count > 0 && at < path.size(); --count) {
    at = componentEnd(path, at) + 1;
  }
  return std::min(at, path.size());
}

// The length of the root of the full path `path`, which no link can stand
// for: "C:\" or "\\server\share\", and in the device forms "\\?\C:\",
// "\\?\UNC\server\share\", "\\?\Volume{...}\" or
// "\\?\GLOBALROOT\Device\...\".
std::size_t rootLength(const std::wstring& path) {
  const auto startsWith = [&](std::size_t at, std::wstring_view text) {
    const int length = static_cast<int>(text.size());
    return path.size() >= at + text.size() &&
           CompareStringOrdinal(path.c_str() + at, length, text.data(), length,
                                TRUE) == CSTR_EQUAL;
  };
  constexpr std::size_t PrefixLength = 4;  // "\\?\" or "\\.\"
  if (win32::isDeviceForm<wchar_t>(path)) {
    const bool threeParts = startsWith(PrefixLength, LR"(UNC\)") ||
                            startsWith(PrefixLength, LR"(GLOBALROOT\)");
    return pastComponents(path, PrefixLength, threeParts ? 3 : 1);
  }
  if (path.size() >= 2 && separatesAt(path, 0) && separatesAt(path, 1)) {
    return pastComponents(path, 2, 2);  // \\server\share\...
  }
  return pastComponents(path, 0, 1);  // C:\...
}

// Opens the folder at the full path `path` (following a link there) for
// its owner and DACL; not open where it cannot be.
OwnedHandle openForItsSecurity(const std::wstring& path) {
  const std::wstring name = win32::systemPathName(path);
  return OwnedHandle(
      CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, ShareAll,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// Walks the directories of the full path `directory` from its root, each
// opened as itself (not as what it stands for) for its attributes and
// security only: no data, so that nobody's sharing mode is asked anything.
// The folder that holds each step is the step before it, through that
// same handle, or, behind a link, what the link leads to (the root
// first). The first junction or symbolic link that is not followed
// (isTrustedLink: another user's, or one in a folder others may write, or
// one whose owner or folder cannot be read) goes into `foreign` as its
// path. NO_ERROR, or the error code of a directory on the way that cannot
// be examined: what cannot be judged is never passed.
DWORD judgeTheWay(const std::wstring& directory, std::wstring& foreign) {
  foreign.clear();
  const std::size_t root = rootLength(directory);
  // Where it cannot be opened, a link in it is refused.
  OwnedHandle folder = openForItsSecurity(directory.substr(0, root));
  for (std::size_t at = root; at < directory.size();) {
    const std::size_t end = componentEnd(directory, at);
    const bool empty = end == at;  // as in "C:\a\\b"
    at = end + 1;
    if (empty) {
      continue;
    }
    const std::wstring way = directory.substr(0, end);
    const std::wstring name = win32::systemPathName(way);
    constexpr DWORD Flags =
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
    OwnedHandle step(CreateFileW(name.c_str(),
                                 FILE_READ_ATTRIBUTES | READ_CONTROL, ShareAll,
                                 nullptr, OPEN_EXISTING, Flags, nullptr));
    if (!step.isOpen() && GetLastError() == ERROR_ACCESS_DENIED) {
      // Its owner may be hidden from the caller, its kind is not (the
      // right to list a directory gives the right to read the attributes
      // of what it holds); a link there is then judged as another user's.
      step.reset(CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, ShareAll,
                             nullptr, OPEN_EXISTING, Flags, nullptr));
    }
    if (!step.isOpen()) {
      return GetLastError();
    }
    bool surrogate = false;
    if (const DWORD failed = standsForAnotherName(step.get(), surrogate)) {
      return failed;
    }
    if (!surrogate) {
      folder = std::move(step);
      continue;
    }
    if (!win32::isTrustedLink(step.get(), folder.get())) {
      foreign = way;
      return NO_ERROR;
    }
    folder = openForItsSecurity(way);
  }
  return NO_ERROR;
}

// Opens the directory at the full path `directory`, following links on
// the way, and checks that it is one. It is held without sharing its
// deletion: nobody renames or removes it while the run works in it.
Error openDirectory(const std::wstring& directory, OwnedHandle& handle,
                    HeldDirectory& held) {
  const std::wstring name = win32::systemPathName(directory);
  // The rights that making, flushing and listing files in it need, as far
  // as the caller has them; a source's directory may be read-only.
  const std::array<DWORD, 3> accesses = {
      FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_TRAVERSE | SYNCHRONIZE,
      FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE,
      FILE_TRAVERSE | SYNCHRONIZE,
  };
  DWORD code = ERROR_ACCESS_DENIED;
  for (const DWORD access : accesses) {
    handle.reset(CreateFileW(
        name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    code = handle.isOpen() ? NO_ERROR : GetLastError();
    if (code != ERROR_ACCESS_DENIED) {
      break;
    }
  }
  if (code != NO_ERROR) {
    return systemError(code);
  }
  Described described;
  if (const DWORD failed = describe(handle.get(), described)) {
    return systemError(failed);
  }
  if (!described.isDirectory()) {
    return systemError(ERROR_DIRECTORY);
  }
  held.value = valueOf(handle.get());
  const std::optional<std::wstring> final = finalPath(handle.get());
  held.final = final.has_value();
  held.path =
      final
          ? *final
          : win32::literalForm(win32::fullPath(directory).value_or(directory));
  return {};
}

}  // namespace

bool holdsItself(const HeldDirectory& held, const std::wstring& leaf,
                 const Described& itself, HANDLE followed,
                 const Described& reached) {
  if (!held.final || itself.isReparsePoint() ||
      itself.identity() != reached.identity()) {
    return false;
  }
  const std::optional<std::wstring> path = finalPath(followed);
  return path &&
         sameText(*path, joined(held.path, storedName(held.path, leaf)));
}

Error Win32Platform::openLocation(const std::string& name, Location& location) {
  location = Location{};
  const SplitName split = splitName(name);
  if (split.directory.empty() && !split.device) {
    return systemError(ERROR_INVALID_NAME);
  }
  // A device is found by its name; its location is the current
  // directory, which nothing is made in, and no way is judged.
  OwnedHandle handle;
  HeldDirectory held;
  if (Error error =
          openDirectory(split.device ? L"." : split.directory, handle, held)) {
    return error;
  }
  std::wstring foreignLink;
  if (!split.device) {
    if (const DWORD failed = judgeTheWay(split.directory, foreignLink)) {
      return systemError(failed);
    }
  }
  location.directory = DirectoryHandle{valueOf(handle.release())};
  // A short 8.3 name stands for the file's own, long name, which every
  // later step uses.
  const std::wstring leaf =
      split.device ? split.leaf : longName(held.path, split.leaf);
  location.leaf = narrow(leaf);
  if (leaf != split.leaf) {
    location.givenLeaf = narrow(split.leaf);
  }
  location.foreignLink = narrow(foreignLink);
  directories_.push_back(std::move(held));
  return {};
}

void Win32Platform::closeDirectory(DirectoryHandle directory) {
  const auto held = findDirectory(directory);
  if (held != directories_.end()) {
    CloseHandle(nativeHandle(directory));
    directories_.erase(held);
  }
}

std::vector<HeldDirectory>::iterator Win32Platform::findDirectory(
    DirectoryHandle directory) {
  return std::find_if(
      directories_.begin(), directories_.end(),
      [&](const HeldDirectory& held) { return held.value == directory.value; });
}

const HeldDirectory* Win32Platform::heldOf(DirectoryHandle directory) {
  const auto held = findDirectory(directory);
  return held == directories_.end() ? nullptr : &*held;
}

}  // namespace velmorix::win32
