// The Platform interface on Linux: a thin adapter that hands each call to
// the file that does its job (see linux.h). It holds nothing from one
// call to the next.

#include "platform.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "linux.h"
#include "walk.h"

namespace velmorix {

namespace {

using namespace posix;  // NOLINT(google-build-using-namespace): this layer's
                        // own

class LinuxPlatform final : public Platform {
 public:
  // The constructor calls prepareProcess. Because systemPlatform keeps one function-local static
  // instance, this runs once, on the first call to systemPlatform, before any other method of this
  // object can be used.
  LinuxPlatform() { prepareProcess(); }

  // Each override hands its arguments to one function and returns that function's Error unchanged.
  // The object keeps no state between calls, so callers may use these methods in any order the
  // called functions allow.
  Error openLocation(const std::string& name, Location& location) override {
    return openNameLocation(name, location);
  }

  // An invalid handle is skipped, so no close is issued for it. The handle is taken by value, so
  // the caller's copy keeps its number after this call.
  void closeDirectory(DirectoryHandle directory) override {
    if (directory.isValid()) {
      ::close(descriptor(directory));
    }
  }

  Error openSource(const Location& location, FileHandle& file,
                   access::Source& facts, FileIdentity& identity) override {
    return openSourceFile(location, file, facts, identity);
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
    return inspectOutputName(location, target);
  }

  Error openOutput(const OutputTarget& target, FileHandle& file) override {
    return openOutputNode(target, file);
  }

  Error createTemporary(const Location& location, NewFile& created) override {
    return createTemporaryFile(location, created);
  }

  Error setAccess(FileHandle file, const access::Source& source,
                  const OutputTarget& target) override {
    return setNewFileAccess(file, source, target);
  }

  Error replace(const Location& location, NewFile& file) override {
    return replaceName(location, file);
  }

  Error locate(const Location& location, const NewFile& file,
               Placement& placement) override {
    return locateNewFile(location, file, placement);
  }

  Error listNames(const Location& location, const std::string& prefix,
                  std::vector<std::string>& names) override {
    return listNamesAt(location, prefix, names);
  }

  Error describeName(const Location& location, const std::string& leaf,
                     NameFacts& facts) override {
    return describeNameAt(location, leaf, facts);
  }

  // knowFile gives the caller no Error; its only result is what knowFileAt leaves in file.
  void knowFile(const Location& location, const std::string& leaf,
                KnownFile& file) override {
    knowFileAt(location, leaf, file);
  }

  // Full names are compared byte for byte. For example, "a/b" and "a//b" are different here, and
  // so are two names that differ only in letter case.
  bool sameFullName(const std::string& a, const std::string& b) override {
    return a == b;
  }

  Error describePlace(const Location& location, PlaceFacts& facts) override {
    return describePlaceOf(location, facts);
  }

  Error openName(const Location& location, const std::string& leaf,
                 FileHandle& file, FileIdentity& identity) override {
    return openNameAt(location, leaf, file, identity);
  }

  Error renameName(const Location& location, const std::string& from,
                   const std::string& to) override {
    return renameWithoutReplacing(location, from, to);
  }

  Error removeName(const Location& location, const std::string& leaf,
                   const FileIdentity& identity) override {
    return removeHeldName(location, leaf, identity);
  }

  Error tryLock(const Location& location, FileHandle& lock,
                bool& taken) override {
    return tryLockName(location, lock, taken);
  }

  // unlock reports nothing to its caller, whatever unlockName meets.
  void unlock(FileHandle lock) override { unlockName(lock); }

  Error syncDirectory(const Location& location, NewFile& file) override {
    return syncLocation(location, file);
  }

  Error discard(const Location& location, NewFile& file) override {
    return discardTemporary(location, file);
  }

  // The location is not passed on; only the new file reaches releaseTemporary.
  void release(const Location& /*location*/, NewFile& file) override {
    releaseTemporary(file);
  }

  void sleep(unsigned milliseconds) override { sleepFor(milliseconds); }

  std::uint64_t monotonicMilliseconds() override { return monotonicClock(); }

  // Standard output goes through the same writeFile as any other file, by wrapping STDOUT_FILENO
  // in a FileHandle. An empty view asks for a write of zero bytes.
  Error writeStandardOutput(std::string_view text) override {
    return writeFile(FileHandle{STDOUT_FILENO}, text.data(), text.size());
  }

  // A terminal here stays open when a program in it ends.
  bool consoleClosesAtExit() override { return false; }
  // This does nothing, since consoleClosesAtExit says the terminal stays open.
  void waitForKey() override {}
};

}  // namespace

// The instance is built on the first call and shared by every caller until the process ends. Its
// initialization is thread-safe under C++11 rules for local statics.
Platform& systemPlatform() {
  static LinuxPlatform platform;
  return platform;
}

// Linux gives no raw command line here, so the result is always empty.
std::optional<std::string> rawCommandLine() { return std::nullopt; }

// On Linux, an argument starting with "/" is a path from the root, never a request for help.
bool slashAsksForHelp() { return false; }

}  // namespace velmorix
