// The new file: made beside the output under a name of its own, hidden,
// armed so that an interruption removes it, and pinned by a second link
// so that its file ID cannot pass to another file until its place has
// been checked.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "file_names.h"
#include "interrupt.h"
#include "win32.h"

namespace velmorix::win32 {

namespace {

// Different for each call and each process.
std::uint64_t entropy() {
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  return entropyOf(GetCurrentProcessId(),
                   static_cast<std::uint64_t>(now.QuadPart));
}

// A name in `directory` that nothing has, made like a temporary's but
// starting with "~" (see createTemporary); "" if none is found.
std::wstring unusedPinName(const std::wstring& directory) {
  constexpr int Attempts = 100;
  for (int attempt = 0; attempt < Attempts; ++attempt) {
    std::wstring leaf = wide(temporaryLeafName(entropy()));
    leaf.front() = L'~';
    std::wstring name = joined(directory, leaf);
    if (GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES &&
        GetLastError() == ERROR_FILE_NOT_FOUND) {
      return name;
    }
  }
  return {};
}

}  // namespace

Error Win32Platform::createTemporary(const Location& location,
                                     NewFile& created) {
  return inHeld(location, [&](const HeldDirectory& held) -> Error {
    const std::wstring leaf = wide(location.leaf);
    if (!location.foreignLink.empty()) {
      return foreignLinkError(location.foreignLink);
    }
    // The output's own name must be one this directory can hold: it is
    // refused now, before anything is written, not at the replace.
    OwnedHandle probe;
    Described probed;
    const DWORD probing =
        inspectName(joined(held.path, leaf), Link::Itself, probe, probed);
    if (isInvalidName(probing)) {
      return systemError(probing);
    }
    probe.reset();
    constexpr int Attempts = 100;
    for (int attempt = 0; attempt < Attempts; ++attempt) {
      const std::wstring temporary = wide(temporaryLeafName(entropy()));
      const std::wstring name = joined(held.path, temporary);
      const ArmedLock locked;
      // No sharing: nobody else opens the new output while it is written.
      // Hidden, and not indexed, until it takes the output's place.
      OwnedHandle file(CreateFileW(
          name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
          CREATE_NEW,
          FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, nullptr));
      if (!file.isOpen()) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
          continue;
        }
        return systemError(code);
      }
      ArmedTemporary& armed = armedTemporary();
      armed.name = name;
      armed.file = file.get();
      armed.nameChanged = false;
      Described described;
      if (const DWORD failed = describe(file.get(), described)) {
        file.release();  // closed, and the file removed, through `armed`
        removeArmed();
        armed.name.clear();
        return systemError(failed);
      }
      // A second link, kept until the new file is released: while the
      // file has a name, its file ID cannot pass to a file swapped in for
      // it. NTFS never hands an ID out twice (it counts each record's
      // uses), but other file systems, and Wine's on Linux, do; an open
      // handle would not do, since the file's deletion then waits for it
      // (and under Wine, a file made under the same name meanwhile is the
      // same file). Where the file system has no hard links, none. Its
      // name, "~Velmorix-XXXXXXXX.tmp", is not a temporary's: whoever swaps
      // the new file for another knows nothing of it.
      armed.pin = unusedPinName(held.path);
      if (!armed.pin.empty() &&
          CreateHardLinkW(armed.pin.c_str(), name.c_str(), nullptr) == FALSE) {
        armed.pin.clear();
      }
      created.identity = described.identity();
      created.leaf = narrow(temporary);
      created.hold = std::make_unique<NewFileHold>();
      if (!armed.pin.empty()) {
        created.hold->pinLeaf =
            narrow(armed.pin.substr(armed.pin.rfind(L'\\') + 1));
      }
      created.file = FileHandle{valueOf(file.release())};
      return {};
    }
    return systemError(ERROR_FILE_EXISTS);
  });
}

void unpin(const HeldDirectory& held, NewFile& file) {
  if (!file.hold || file.hold->pinLeaf.empty()) {
    return;
  }
  const ArmedLock locked;
  DeleteFileW(joined(held.path, wide(file.hold->pinLeaf)).c_str());
  armedTemporary().pin.clear();
  file.hold->pinLeaf.clear();
}

Error Win32Platform::locate(const Location& location, const NewFile& file,
                            Placement& placement) {
  return inHeld(location, [&](const HeldDirectory& held) -> Error {
    const std::wstring leaf = wide(location.leaf);
    OwnedHandle handle;
    Described described;
    if (const DWORD failed = inspectName(joined(held.path, leaf), Link::Itself,
                                         handle, described)) {
      return systemError(failed);
    }
    placement = described.identity() == file.identity ? Placement::AtName
                                                      : Placement::Elsewhere;
    return {};
  });
}

Error Win32Platform::discard(const Location& location, NewFile& file) {
  return inHeld(location, [&](const HeldDirectory& held) -> Error {
    unpin(held, file);
    const ArmedLock locked;
    ArmedTemporary& armed = armedTemporary();
    armed.name.clear();
    armed.file = INVALID_HANDLE_VALUE;
    if (DeleteFileW(joined(held.path, wide(file.leaf)).c_str()) == FALSE) {
      return lastSystemError();
    }
    return {};
  });
}

void Win32Platform::release(const Location& location, NewFile& file) {
  const HeldDirectory* held = heldOf(location.directory);
  if (held != nullptr) {
    unpin(*held, file);
  }
}

}  // namespace velmorix::win32

namespace velmorix {

void DeleteHold::operator()(NewFileHold* hold) const {
  std::default_delete<NewFileHold>()(hold);
}

}  // namespace velmorix
