// The source: what its name reaches, asked of a handle before it is
// opened for reading.

#include <windows.h>

#include <string>

#include "access_policy.h"
#include "win32.h"

namespace velmorix::win32 {

namespace {

// Opens the file behind `node` (opened from `name`, the file
// `identity`) once more, for reading, sharing only reading: through the
// handle where the system can, else by the name again, taken only if it
// is the same file.
Error openForReading(HANDLE node, const std::wstring& name,
                     const FileIdentity& identity, OwnedHandle& opened) {
  opened.reset(ReOpenFile(node, GENERIC_READ, FILE_SHARE_READ, 0));
  if (opened.isOpen()) {
    return {};
  }
  const DWORD code = GetLastError();
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
      code == ERROR_LOCK_VIOLATION) {
    return systemError(code);
  }
  opened.reset(CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!opened.isOpen()) {
    return lastSystemError();
  }
  Described reopened;
  if (const DWORD failed = describe(opened.get(), reopened)) {
    return systemError(failed);
  }
  if (reopened.identity() != identity) {
    opened.reset();
    return Error("it changed while it was opened");
  }
  return {};
}

}  // namespace

Error Win32Platform::openSource(const Location& location, FileHandle& file,
                                access::Source& facts, FileIdentity& identity) {
  return inHeld(location, [&](const HeldDirectory& held) -> Error {
    const std::wstring leaf = wide(location.leaf);
    if (isDeviceLeaf(leaf) || leaf.empty()) {
      return systemError(ERROR_INVALID_FUNCTION);  // no image
    }
    // A final link is followed; what it reaches is asked of a handle
    // before anything opens it for reading.
    const std::wstring name = joined(held.path, leaf);
    OwnedHandle node;
    Described described;
    if (const DWORD failed =
            inspectName(name, Link::Followed, node, described)) {
      return systemError(failed);
    }
    // Devices and pipes (CON, NUL, \\.\pipe\...) are not images.
    if (!described.isDisk() || described.isDirectory()) {
      return systemError(described.isDirectory() ? ERROR_DIRECTORY
                                                 : ERROR_INVALID_FUNCTION);
    }
    // Others may read the source while it is open, but not write it.
    OwnedHandle opened;
    if (Error error =
            openForReading(node.get(), name, described.identity(), opened)) {
      return error;
    }
    // A new file gets what its folder gives (see Platform::setAccess):
    // nothing of the source's is asked for.
    facts = access::Source{};
    identity = described.identity();
    file = FileHandle{valueOf(opened.release())};
    return {};
  });
}

}  // namespace velmorix::win32
