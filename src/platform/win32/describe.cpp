// What a path is, told from a handle: one helper opens a name and
// describes what it holds.

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>

#include "win32.h"

namespace velmorix::win32 {

namespace {

// The volume serial number and file ID of an open file: the 128-bit ID of
// FILE_ID_INFO, which every file system that has one gives (ReFS needs all
// of it), or the 64-bit index of GetFileInformationByHandle where the
// file system gives no other (an ID of zero is none). The same file gives
// the same key by either way on its volume, as the file system decides
// the way.
std::optional<FileKey> keyOf(HANDLE handle) {
  FILE_ID_INFO id{};
  const auto& units = id.FileId.Identifier;
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id) !=
          FALSE &&
      std::any_of(std::begin(units), std::end(units),
                  [](BYTE unit) { return unit != 0; })) {
    FileKey key;
    key.volume = id.VolumeSerialNumber;
    std::memcpy(&key.low, &units[0], sizeof key.low);
    std::memcpy(&key.high, &units[sizeof key.low], sizeof key.high);
    return key;
  }
  Described described;
  if (describe(handle, described) != NO_ERROR || !described.isDisk()) {
    return std::nullopt;
  }
  FileKey key;
  key.volume = described.information.dwVolumeSerialNumber;
  key.low = described.identity().file;
  return key;
}

}  // namespace

void Win32Platform::knowFile(const Location& location,
                             const std::string& leafName, KnownFile& file) {
  file = KnownFile{};
  const HeldDirectory* located = heldOf(location.directory);
  if (located == nullptr) {
    return;
  }
  const HeldDirectory& held = *located;
  const std::wstring leaf = wide(leafName);
  const std::wstring name = joined(held.path, leaf);
  for (const Link link : {Link::Itself, Link::Followed}) {
    OwnedHandle handle;
    Described described;
    if (inspectName(name, link, handle, described) == NO_ERROR) {
      (link == Link::Itself ? file.itself : file.reached) = keyOf(handle.get());
    }
  }
  file.fullName = narrow(joined(held.path, longName(held.path, leaf)));
}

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

bool isMissing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

bool isInvalidName(DWORD code) {
  return code == ERROR_INVALID_NAME || code == ERROR_BAD_PATHNAME ||
         code == ERROR_FILENAME_EXCED_RANGE || code == ERROR_DIRECTORY;
}

}  // namespace velmorix::win32
