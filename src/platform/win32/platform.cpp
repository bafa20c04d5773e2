// The Platform interface on Windows: a thin adapter that hands each call
// to the file that does its job (see win32.h). It holds what lives from
// one call to the next: the directories held open, and a device that was
// named.

#include "platform.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win32.h"

namespace velmorix {

namespace {

using namespace win32;  // NOLINT(google-build-using-namespace): this layer's
                        // own

class Win32Platform final : public Platform {
 public:
  Win32Platform() { handleInterruptions(); }

  Error openLocation(const std::string& name, Location& location) override {
    location = Location{};
    const SplitName split = splitName(name);
    OwnedHandle handle;
    HeldDirectory held;
    if (Error error = openDirectoryOf(split, handle, held)) {
      return error;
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
    location.foreignLink = narrow(held.foreignLink);
    directories_.push_back(std::move(held));
    return {};
  }

  void closeDirectory(DirectoryHandle directory) override {
    const auto held = findDirectory(directory);
    if (held != directories_.end()) {
      CloseHandle(nativeHandle(directory));
      directories_.erase(held);
    }
  }

  Error openSource(const Location& location, FileHandle& file,
                   access::Source& facts, FileIdentity& identity) override {
    const HeldDirectory* held = heldOf(location.directory);
    if (held == nullptr) {
      return systemError(ERROR_INVALID_HANDLE);
    }
    return openSourceFile(*held, wide(location.leaf), file, facts, identity);
  }

  Error seek(FileHandle file, std::int64_t offset, SeekOrigin origin,
             std::int64_t& position) override {
    return seekFile(file, offset, origin, position);
  }

  Error read(FileHandle file, void* buffer, std::size_t size,
             std::int64_t& count) override {
    return readFile(file, buffer, size, count);
  }

  Error write(FileHandle file, const void* buffer, std::size_t size) override {
    return writeFile(file, buffer, size);
  }

  Error flush(FileHandle file) override { return flushFile(file); }

  Error close(FileHandle file) override { return closeFile(file); }

  Error inspectOutput(const Location& location, OutputTarget& target) override {
    target = OutputTarget{};
    const HeldDirectory* held = heldOf(location.directory);
    if (held == nullptr) {
      return systemError(ERROR_INVALID_HANDLE);
    }
    return inspectOutputName(*held, location.leaf, target, device_);
  }

  Error openOutput(const OutputTarget& target, FileHandle& file) override {
    if (target.kind != OutputKind::Special || device_.empty()) {
      return systemError(ERROR_INVALID_FUNCTION);
    }
    return openDevice(device_, file);
  }

  Error createTemporary(const Location& location, NewFile& created) override {
    const HeldDirectory* held = heldOf(location.directory);
    if (held == nullptr) {
      return systemError(ERROR_INVALID_HANDLE);
    }
    return createTemporaryFile(*held, wide(location.leaf), created);
  }

  // Nothing is given here. A new file's security is what the output's
  // directory lets new files inherit. A replaced plain file's ACL passes to
  // the new one through ReplaceFileW, but only where the file sits at the
  // name itself with no other links (see replaceName): a link or a second
  // hard link planted there would otherwise lend the new file the ACL of
  // some other file. The owner is always the caller, never taken from the
  // replaced file. The attributes kept (hidden, system, not indexed) are
  // those of the file at the name when it is replaced, and are given then,
  // since the new file stays hidden until it takes the output's place.
  Error setAccess(FileHandle /*file*/, const access::Source& /*source*/,
                  const OutputTarget& /*target*/) override {
    return {};
  }

  Error replace(const Location& location, NewFile& file) override {
    const HeldDirectory* held = heldOf(location.directory);
    if (held == nullptr) {
      return systemError(ERROR_INVALID_HANDLE);
    }
    return replaceTemporary(*held, file, wide(location.leaf));
  }

  Error locate(const Location& location, const NewFile& file,
               Placement& placement) override {
    const HeldDirectory* held = heldOf(location.directory);
    if (held == nullptr) {
      return systemError(ERROR_INVALID_HANDLE);
    }
    return locateNewFile(*held, wide(location.leaf), file, placement);
  }

  Error describeName(const Location& location, const std::string& leaf,
                     NameFacts& facts) override {
    const HeldDirectory* held = heldOf(location.directory);
    if (held == nullptr) {
      return systemError(ERROR_INVALID_HANDLE);
    }
    return describeNameIn(*held, leaf, facts);
  }

  void knowFile(const Location& location, const std::string& leaf,
                KnownFile& file) override {
    file = KnownFile{};
    const HeldDirectory* held = heldOf(location.directory);
    if (held != nullptr) {
      knowFileIn(*held, wide(leaf), file);
    }
  }

  bool sameFullName(const std::string& a, const std::string& b) override {
    return sameText(wide(a), wide(b));
  }

  Error listNames(const Location& location, const std::string& prefix,
                  std::vector<std::string>& names) override {
    names.clear();
    const HeldDirectory* held = heldOf(location.directory);
    if (held == nullptr) {
      return systemError(ERROR_INVALID_HANDLE);
    }
    return listNamesIn(*held, prefix, names);
  }

  // Only the caller's own files are ever the caller's to act on here: a
  // folder's DACL is not read, and a folder whose writers are not known
  // is one others may write.
  Error describePlace(const Location& /*location*/,
                      PlaceFacts& facts) override {
    facts = PlaceFacts{};
    facts.caller = CallerOwner;
    facts.callerPrivileged = false;
    facts.directoryOwner = OtherOwner;
    facts.othersMayWrite = othersMayWriteFolder();
    return {};
  }

  Error openName(const Location& location, const std::string& leaf,
                 FileHandle& file, FileIdentity& identity) override {
    const HeldDirectory* held = heldOf(location.directory);
    if (held == nullptr) {
      return systemError(ERROR_INVALID_HANDLE);
    }
    return openNameIn(*held, leaf, file, identity);
  }

  Error renameName(const Location& location, const std::string& from,
                   const std::string& to) override {
    const HeldDirectory* held = heldOf(location.directory);
    if (held == nullptr) {
      return systemError(ERROR_INVALID_HANDLE);
    }
    return renameIn(*held, from, to);
  }

  Error removeName(const Location& location, const std::string& leaf,
                   const FileIdentity& identity) override {
    const HeldDirectory* held = heldOf(location.directory);
    if (held == nullptr) {
      return systemError(ERROR_INVALID_HANDLE);
    }
    return removeNameIn(*held, leaf, identity);
  }

  Error tryLock(const Location& location, FileHandle& lock,
                bool& taken) override {
    return tryLockName(nativeHandle(location.directory), location.leaf, lock,
                       taken);
  }

  void unlock(FileHandle lock) override { unlockName(lock); }

  Error syncDirectory(const Location& location, NewFile& file) override {
    const HeldDirectory* held = heldOf(location.directory);
    if (held == nullptr) {
      return systemError(ERROR_INVALID_HANDLE);
    }
    // The second link goes first, so that its removal is made durable
    // with the replace.
    unpin(*held, file);
    return flushDirectory(nativeHandle(location.directory));
  }

  Error discard(const Location& location, NewFile& file) override {
    const HeldDirectory* held = heldOf(location.directory);
    if (held == nullptr) {
      return systemError(ERROR_INVALID_HANDLE);
    }
    return discardTemporaryFile(*held, file);
  }

  void release(const Location& location, NewFile& file) override {
    const HeldDirectory* held = heldOf(location.directory);
    if (held != nullptr) {
      unpin(*held, file);
    }
  }

  void sleep(unsigned milliseconds) override { Sleep(milliseconds); }

  std::uint64_t monotonicMilliseconds() override { return GetTickCount64(); }

  Error writeStandardOutput(std::string_view text) override {
    return writeToStandardOutput(text);
  }

  bool consoleClosesAtExit() override { return consoleOfItsOwnFromExplorer(); }

  void waitForKey() override { waitForKeyPress(); }

 private:
  std::vector<HeldDirectory>::iterator findDirectory(
      DirectoryHandle directory) {
    return std::find_if(directories_.begin(), directories_.end(),
                        [&](const HeldDirectory& held) {
                          return held.value == directory.value;
                        });
  }

  const HeldDirectory* heldOf(DirectoryHandle directory) {
    const auto held = findDirectory(directory);
    return held == directories_.end() ? nullptr : &*held;
  }

  std::vector<HeldDirectory> directories_;
  // The device the latest output named.
  std::wstring device_;
};

}  // namespace

Platform& systemPlatform() {
  static Win32Platform platform;
  return platform;
}

std::optional<std::string> rawCommandLine() {
  const wchar_t* commandLine = GetCommandLineW();
  return win32::narrow(commandLine, wcslen(commandLine));
}

bool slashAsksForHelp() { return true; }

}  // namespace velmorix
