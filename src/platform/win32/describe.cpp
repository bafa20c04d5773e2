// What a path is, told from a handle: one helper opens a name and
// describes what it holds.

#include <windows.h>

#include <string>

#include "win32.h"

namespace velmorix::win32 {

// The one check of a handle: its type and, for a file or directory on a
// disk, its attributes, identity and number of links. NO_ERROR, or the
// system's error code.
DWORD describe(HANDLE handle, Described& described) {
  SetLastError(NO_ERROR);
  described.type = GetFileType(handle);
  if (described.type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
    return GetLastError();
  }
  if (described.isDisk() &&
      GetFileInformationByHandle(handle, &described.information) == FALSE) {
    return GetLastError();
  }
  return NO_ERROR;
}

// Opens `name` without reading or writing it (which asks nothing of other
// openers' sharing modes and cannot have a device's effects) and describes
// what it holds. Directories open too. NO_ERROR, or the error code.
DWORD inspectName(const std::wstring& name, Link link, OwnedHandle& handle,
                  Described& described) {
  const DWORD flags =
      FILE_FLAG_BACKUP_SEMANTICS |
      (link == Link::Itself ? FILE_FLAG_OPEN_REPARSE_POINT : 0U);
  handle.reset(CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, ShareAll,
                           nullptr, OPEN_EXISTING, flags, nullptr));
  if (!handle.isOpen()) {
    return GetLastError();
  }
  return describe(handle.get(), described);
}

// Errors that say a name holds nothing, or nothing that can exist.
bool isMissing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

bool isInvalidName(DWORD code) {
  return code == ERROR_INVALID_NAME || code == ERROR_BAD_PATHNAME ||
         code == ERROR_FILENAME_EXCED_RANGE || code == ERROR_DIRECTORY;
}

// Opens the file behind `node` (opened from `name`) once more, for
// `access`: through the handle where the system can, else by the name
// again, taken only if it is the same file.
Error reopen(HANDLE node, const std::wstring& name, DWORD access, DWORD share,
             OwnedHandle& opened) {
  opened.reset(ReOpenFile(node, access, share, 0));
  if (opened.isOpen()) {
    return {};
  }
  const DWORD code = GetLastError();
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
      code == ERROR_LOCK_VIOLATION) {
    return systemError(code);
  }
  opened.reset(CreateFileW(name.c_str(), access, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!opened.isOpen()) {
    return lastSystemError();
  }
  Described before;
  Described after;
  if (const DWORD failed = describe(node, before)) {
    return systemError(failed);
  }
  if (const DWORD failed = describe(opened.get(), after)) {
    return systemError(failed);
  }
  if (before.identity() != after.identity()) {
    opened.reset();
    return systemError(ChangedError);
  }
  return {};
}

}  // namespace velmorix::win32
