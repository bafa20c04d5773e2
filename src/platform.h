// The operating-system services the converter needs, behind one interface.
// Each platform has one implementation file (platform_posix.cpp,
// platform_win32.cpp); nothing here names a system type. The interface is
// virtual so that tests can wrap the real implementation, for instance to
// make a chosen call fail.
//
// Calls report failure by their result and never throw or print; the
// reason of the latest failure is available from lastError(). File names
// are UTF-8 text, handed to the system as they are (converted to UTF-16
// on Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmorix {

// An open file. Opaque outside the platform layer.
struct FileHandle {
  std::intptr_t value = -1;

  [[nodiscard]] bool isValid() const { return value != -1; }
};

enum class SeekOrigin { Begin, Current, End };

// A directory held open: the one the output is created, renamed and synced
// in. Opaque outside the platform layer.
struct DirectoryHandle {
  std::intptr_t value = -1;

  [[nodiscard]] bool isValid() const { return value != -1; }
};

// What a name refers to. A final symbolic link is followed: what counts is
// what the link points to.
enum class PathKind {
  Missing,    // nothing there (or a parent directory is missing)
  File,       // a regular file, or a link that points nowhere: replaced
  Directory,  // a directory
  Special,    // a device, FIFO or other node: written into, never replaced
  Unknown,    // the system could not tell (see lastError())
};

enum class ReplaceResult {
  Done,
  Busy,  // another process holds the target; trying again later may work
  Failed,
};

class Platform {
 public:
  Platform() = default;
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;
  Platform(Platform&&) = delete;
  Platform& operator=(Platform&&) = delete;
  virtual ~Platform() = default;

  // Opens an existing regular file for reading. While it is open, others
  // may read it but not write it. Anything that is not a regular file is
  // refused at once, without blocking. Invalid handle on failure.
  virtual FileHandle openSource(const std::string& name) = 0;

  // Moves the file position; returns the new position, or -1.
  virtual std::int64_t seek(FileHandle file, std::int64_t offset,
                            SeekOrigin origin) = 0;

  // Reads until `size` bytes are in or the file ends; returns the count
  // read, or -1.
  virtual std::int64_t read(FileHandle file, void* buffer,
                            std::size_t size) = 0;

  // Writes all `size` bytes, or fails.
  virtual bool write(FileHandle file, const void* buffer, std::size_t size) = 0;

  // Makes written data durable. A regular file that cannot be synced is a
  // failure; devices and pipes, where nothing is pending, may succeed.
  virtual bool flush(FileHandle file) = 0;

  virtual bool close(FileHandle file) = 0;

  virtual PathKind pathKind(const std::string& name) = 0;

  // Opens the directory that holds `target` (the current directory for a
  // name without one). Invalid handle on failure.
  virtual DirectoryHandle openDirectoryOf(const std::string& target) = 0;

  virtual void closeDirectory(DirectoryHandle directory) = 0;

  // Creates a new, uniquely named file in `directory` for reading and
  // writing, exclusive to this process while open; sets `leaf` to its name
  // within the directory. It takes the permission bits of the file
  // `target` names (following a final symbolic link) where that exists,
  // and its owner and group where the process may set them; otherwise
  // those of any new file (0666 less the umask). Invalid handle on failure.
  virtual FileHandle createTemporaryIn(DirectoryHandle directory,
                                       const std::string& target,
                                       std::string& leaf) = 0;

  // Opens an existing special file (see PathKind::Special) for writing,
  // through a final symbolic link. A FIFO waits here for a reader.
  virtual FileHandle openSpecialForWriting(const std::string& name) = 0;

  // Atomically puts the file `leaf` of `directory` in the place of
  // `target` (which lies in that directory), replacing whatever `target`
  // names there (a symbolic link itself, not what it points to).
  virtual ReplaceResult replace(DirectoryHandle directory,
                                const std::string& leaf,
                                const std::string& target) = 0;

  // Makes a completed replace() in `directory` durable.
  virtual bool syncDirectory(DirectoryHandle directory) = 0;

  // Removes the file `leaf` of `directory`.
  virtual bool removeFile(DirectoryHandle directory,
                          const std::string& leaf) = 0;

  virtual void sleep(unsigned milliseconds) = 0;

  // Writes the bytes to standard output, unbuffered.
  virtual bool writeStandardOutput(std::string_view text) = 0;

  // The system's reason for the latest failed call, as readable text.
  virtual std::string lastError() = 0;
};

// The implementation for the system the program runs on. The first call
// also prepares the process: on POSIX, a write into a pipe that has lost
// its reader then fails (EPIPE) instead of killing the process (SIGPIPE).
Platform& systemPlatform();

// The command line as one text, where the system keeps it that way
// (Windows): the program splits it by its own rule. Nothing where the
// system hands over the arguments already split (POSIX).
std::optional<std::string> rawCommandLine();

// The leaf name of a temporary output file: hidden where a leading dot
// hides, recognisable, and always the same length.
inline std::string temporaryLeafName(std::uint64_t entropy) {
  // splitmix64's finaliser spreads the bits of the entropy.
  entropy = (entropy ^ (entropy >> 30U)) * 0xBF58476D1CE4E5B9ULL;
  entropy = (entropy ^ (entropy >> 27U)) * 0x94D049BB133111EBULL;
  entropy ^= entropy >> 31U;
  constexpr std::string_view Alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // The remainder is below the alphabet's size, so it fits any size_t.
  constexpr std::uint64_t Radix = Alphabet.size();
  constexpr int TagLength = 8;
  std::string name = ".Velmorix-";
  for (int i = 0; i < TagLength; ++i) {
    name += Alphabet[static_cast<std::size_t>(entropy % Radix)];
    entropy /= Radix;
  }
  return name + ".tmp";
}

}  // namespace velmorix
