// The output's name: what it holds, decided from handles before anything
// is written, and the writing open of a device.

#include <windows.h>

#include <memory>
#include <string>

#include "win32.h"

namespace velmorix::win32 {

Error Win32Platform::inspectOutput(const Location& location,
                                   OutputTarget& target) {
  target = OutputTarget{};
  return inHeld(location, [&](const HeldDirectory& held) -> Error {
    const std::string& leafName = location.leaf;
    if (!location.foreignLink.empty()) {
      return foreignLinkError(location.foreignLink);
    }
    const std::wstring leaf = wide(leafName);
    if (isDeviceLeaf(leaf)) {
      // Told by its name; whether it is there, opening it tells.
      target.kind = OutputKind::Special;
      target.hold = std::make_unique<OutputHold>(OutputHold{leaf});
      return {};
    }
    if (leaf.empty()) {
      target.kind = OutputKind::Directory;  // the directory's own name
      return {};
    }
    // A stream of a file cannot take the place of another atomically, and
    // writing into it in place could leave half an image.
    if (win32::namesStream(leafName)) {
      return Error("Output to a stream of a file is not supported");
    }
    const std::wstring name = joined(held.path, leaf);
    OwnedHandle itself;
    Described atName;
    if (const DWORD failed = inspectName(name, Link::Itself, itself, atName)) {
      if (isMissing(failed) || isInvalidName(failed)) {
        // A name that cannot be made is refused when the new file is.
        target.kind = OutputKind::New;
        return {};
      }
      if (failed == ERROR_SHARING_VIOLATION || failed == ERROR_ACCESS_DENIED) {
        target.kind = OutputKind::File;  // it exists; replacing tells more
        return {};
      }
      return systemError(failed);
    }
    OwnedHandle followed;
    Described reached;
    if (inspectName(name, Link::Followed, followed, reached) != NO_ERROR) {
      target.kind = OutputKind::File;  // a link that leads nowhere
      return {};
    }
    // Directories, and junctions and links that lead to one.
    if (reached.isDirectory()) {
      target.kind = OutputKind::Directory;
      return {};
    }
    if (!reached.isDisk()) {
      target.kind = OutputKind::Special;
      target.hold = std::make_unique<OutputHold>(OutputHold{name});
      target.node = FileHandle{valueOf(followed.release())};
      return {};
    }
    // What it lends the new file is decided from a handle when it is
    // replaced (replace.cpp), not here.
    target.kind = OutputKind::File;
    return {};
  });
}

Error Win32Platform::openOutput(const OutputTarget& target, FileHandle& file) {
  if (target.kind != OutputKind::Special || !target.hold) {
    return systemError(ERROR_INVALID_FUNCTION);
  }
  const std::wstring& device = target.hold->device;
  OwnedHandle opened(CreateFileW(
      device.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!opened.isOpen()) {
    return lastSystemError();
  }
  // Only a device or a pipe is written in place, never a file or a disk.
  Described described;
  if (const DWORD failed = describe(opened.get(), described)) {
    return systemError(failed);
  }
  if (described.isDisk()) {
    return Error("it is a disk or a file, not a device");
  }
  file = FileHandle{valueOf(opened.release())};
  return {};
}

}  // namespace velmorix::win32

namespace velmorix {

void DeleteHold::operator()(OutputHold* hold) const {
  std::default_delete<OutputHold>()(hold);
}

}  // namespace velmorix
