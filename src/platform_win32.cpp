// The platform layer on Windows, on the wide (UTF-16) Win32 file services.
// The program's names are UTF-8; they are converted here, at the edge, so
// that names outside the ANSI code page survive.

#include "platform_win32.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace velmorix {

namespace {

// FileHandle keeps a HANDLE as the integer of the same width; these two are
// the only places that convert.
HANDLE nativeHandle(FileHandle file) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr,cppcoreguidelines-pro-type-reinterpret-cast)
  return reinterpret_cast<HANDLE>(file.value);
}

FileHandle handleOf(HANDLE handle) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  return FileHandle{reinterpret_cast<std::intptr_t>(handle)};
}

// DirectoryHandle keeps the HANDLE of the open directory the same way.
HANDLE nativeHandle(DirectoryHandle directory) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr,cppcoreguidelines-pro-type-reinterpret-cast)
  return reinterpret_cast<HANDLE>(directory.value);
}

DirectoryHandle directoryHandleOf(HANDLE handle) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  return DirectoryHandle{reinterpret_cast<std::intptr_t>(handle)};
}

std::wstring wide(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  const int size = static_cast<int>(text.size());
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring result(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, result.data(), length);
  return result;
}

std::string narrow(const wchar_t* text, std::size_t size) {
  if (size == 0) {
    return {};
  }
  const int wideSize = static_cast<int>(size);
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, wideSize, nullptr, 0,
                                         nullptr, nullptr);
  std::string result(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, wideSize, result.data(), length,
                      nullptr, nullptr);
  return result;
}

}  // namespace

namespace win32 {

namespace {

template <typename Character>
bool isSeparator(Character character) {
  return character == Character{'\\'} || character == Character{'/'};
}

// "\\?\..." and "\\.\..." (with either slash): names that the system
// takes as they are, without making them absolute first.
template <typename Character>
bool isDeviceForm(std::basic_string_view<Character> path) {
  return path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[1]) &&
         (path[2] == Character{'?'} || path[2] == Character{'.'}) &&
         isSeparator(path[3]);
}

bool isDriveLetter(char character) {
  return (character >= 'A' && character <= 'Z') ||
         (character >= 'a' && character <= 'z');
}

}  // namespace

std::wstring systemFileName(const std::string& name) {
  std::wstring path = wide(name);
  if (isDeviceForm<wchar_t>(path)) {
    return path;
  }
  // The limit applies to the full path that a name resolves to, so a
  // short relative name in a deep directory can pass it.
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) {
    return path;  // the call that uses it will report the problem
  }
  std::wstring full(size, L'\0');
  const DWORD length =
      GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) {
    return path;
  }
  full.resize(length);
  constexpr std::size_t ClassicLimit = MAX_PATH - 12;  // room for "\8.3"
  if (isDeviceForm<wchar_t>(full) ||  // NUL, CON, COM1 in any directory
      (full.size() < ClassicLimit && path.size() < ClassicLimit)) {
    return path;
  }
  if (isSeparator(full[0]) && isSeparator(full[1])) {
    return LR"(\\?\UNC\)" + full.substr(2);  // \\server\share\...
  }
  return LR"(\\?\)" + full;
}

std::string directoryPart(const std::string& path) {
  const std::size_t separator = path.find_last_of("\\/");
  if (separator != std::string::npos) {
    return path.substr(0, separator + 1);
  }
  if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == ':') {
    return path.substr(0, 2);
  }
  return {};
}

bool namesStream(const std::string& name) {
  std::string_view rest = name;
  if (isDeviceForm(rest)) {
    rest.remove_prefix(4);
  }
  if (rest.size() >= 2 && isDriveLetter(rest[0]) && rest[1] == ':') {
    rest.remove_prefix(2);
  }
  return rest.find(':') != std::string_view::npos;
}

}  // namespace win32

namespace {

using win32::directoryPart;

// The form of `name` that the wide file calls get.
std::wstring fileName(const std::string& name) {
  return win32::systemFileName(name);
}

// Different for each call and each process.
std::uint64_t entropy() {
  static std::uint64_t counter = 0;
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  return (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32U) ^
         static_cast<std::uint64_t>(now.QuadPart) ^
         (++counter * 0x9E3779B97F4A7C15ULL);
}

// A name in `directory` (a directory part, see directoryPart) that
// nothing has; "" if none is found.
std::wstring unusedNameIn(const std::string& directory) {
  constexpr int Attempts = 100;
  for (int attempt = 0; attempt < Attempts; ++attempt) {
    std::wstring name = fileName(directory + temporaryLeafName(entropy()));
    if (GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES &&
        GetLastError() == ERROR_FILE_NOT_FOUND) {
      return name;
    }
  }
  return {};
}

// A process that holds the old file without sharing its deletion (a
// virus scanner, an indexer) makes replacing it fail with a sharing
// violation or, as often, with access denied.
bool isBusy(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_ACCESS_DENIED;
}

// The attributes of a replaced file that the new one takes over: where
// ReplaceFileW does not carry them (Wine, for one, does not), and for a
// link in the output's place, which is moved over. The new file is new
// data, so its archive attribute stays set.
constexpr DWORD KeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                 FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Those of the attributes of the file `target` names (through a final
// link: of the file it points to); none if it is no file.
DWORD keptAttributesOf(const std::string& target) {
  const HANDLE file =
      CreateFileW(fileName(target).c_str(), 0,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return 0;
  }
  DWORD kept = 0;
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileType(file) == FILE_TYPE_DISK &&
      GetFileInformationByHandle(file, &information) != FALSE &&
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    kept = information.dwFileAttributes & KeptAttributes;
  }
  CloseHandle(file);
  return kept;
}

// The program's own reason for refusing a stream name as output (bit 29
// marks error codes that applications define).
constexpr DWORD StreamNameError = APPLICATION_ERROR_MASK | 1U;

// The largest count one ReadFile or WriteFile takes.
constexpr std::size_t LargestRequest = std::numeric_limits<DWORD>::max();

class Win32Platform final : public Platform {
 public:
  FileHandle openSource(const std::string& name) override {
    // Others may read the source while it is open, but not write it.
    const HANDLE file =
        CreateFileW(fileName(name).c_str(), GENERIC_READ, FILE_SHARE_READ,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      return failed();
    }
    // Devices and pipes (CON, NUL, \\.\pipe\...) are not images.
    if (GetFileType(file) != FILE_TYPE_DISK) {
      CloseHandle(file);
      error_ = ERROR_INVALID_FUNCTION;
      return FileHandle{};
    }
    return handleOf(file);
  }

  std::int64_t seek(FileHandle file, std::int64_t offset,
                    SeekOrigin origin) override {
    // 32-bit positions: a position that does not fit makes the seek fail.
    if (offset < std::numeric_limits<LONG>::min() ||
        offset > std::numeric_limits<LONG>::max()) {
      error_ = ERROR_NEGATIVE_SEEK;
      return -1;
    }
    const DWORD method = origin == SeekOrigin::Begin     ? FILE_BEGIN
                         : origin == SeekOrigin::Current ? FILE_CURRENT
                                                         : FILE_END;
    // The high half is asked for and checked here: without it, some
    // systems hand back only the low 32 bits of a larger position, which
    // would make a 4 GiB + 768 KiB file look like a valid source.
    LONG high = offset < 0 ? -1 : 0;
    SetLastError(NO_ERROR);
    const DWORD low = SetFilePointer(nativeHandle(file),
                                     static_cast<LONG>(offset), &high, method);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
      error_ = GetLastError();
      return -1;
    }
    if (high != 0) {
      error_ = ERROR_ARITHMETIC_OVERFLOW;
      return -1;
    }
    return low;
  }

  std::int64_t read(FileHandle file, void* buffer, std::size_t size) override {
    auto* into = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
      const auto request =
          static_cast<DWORD>(std::min(size - done, LargestRequest));
      DWORD count = 0;
      if (ReadFile(nativeHandle(file), into + done, request, &count, nullptr) ==
          FALSE) {
        error_ = GetLastError();
        return -1;
      }
      if (count == 0) {
        break;
      }
      done += count;
    }
    return static_cast<std::int64_t>(done);
  }

  bool write(FileHandle file, const void* buffer, std::size_t size) override {
    const auto* from = static_cast<const unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
      const auto request =
          static_cast<DWORD>(std::min(size - done, LargestRequest));
      DWORD count = 0;
      if (WriteFile(nativeHandle(file), from + done, request, &count,
                    nullptr) == FALSE) {
        error_ = GetLastError();
        return false;
      }
      if (count == 0) {
        error_ = ERROR_WRITE_FAULT;
        return false;
      }
      done += count;
    }
    return true;
  }

  bool flush(FileHandle file) override {
    // Only files on a disk hold data that can be pending.
    if (GetFileType(nativeHandle(file)) != FILE_TYPE_DISK) {
      return true;
    }
    if (FlushFileBuffers(nativeHandle(file)) == FALSE) {
      error_ = GetLastError();
      return false;
    }
    return true;
  }

  bool close(FileHandle file) override {
    if (CloseHandle(nativeHandle(file)) == FALSE) {
      error_ = GetLastError();
      return false;
    }
    return true;
  }

  PathKind pathKind(const std::string& name) override {
    const PathKind kind = kindOf(name);
    // A stream of a file cannot take the place of another atomically, and
    // writing into it in place could leave half an image: such a name is
    // refused before anything is created. A device of such a name (NUL:)
    // is still written into.
    if (kind != PathKind::Special && win32::namesStream(name)) {
      error_ = StreamNameError;
      return PathKind::Unknown;
    }
    return kind;
  }

  // What `name` is, not counting a stream part.
  PathKind kindOf(const std::string& name) {
    // Opening with no access asks nothing of other openers' sharing modes
    // and does not follow a final symbolic link.
    const HANDLE file = CreateFileW(
        fileName(name).c_str(), 0,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      error_ = GetLastError();
      switch (error_) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
          return PathKind::Missing;
        case ERROR_SHARING_VIOLATION:
        case ERROR_ACCESS_DENIED:
          return PathKind::File;  // it exists; replacing it will tell more
        default:
          return PathKind::Unknown;
      }
    }
    PathKind kind = PathKind::Special;
    if (GetFileType(file) == FILE_TYPE_DISK) {
      BY_HANDLE_FILE_INFORMATION information{};
      if (GetFileInformationByHandle(file, &information) == FALSE) {
        error_ = GetLastError();
        kind = PathKind::Unknown;
      } else {
        const DWORD attributes = information.dwFileAttributes;
        const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        kind = directory && !link ? PathKind::Directory : PathKind::File;
      }
    }
    CloseHandle(file);
    return kind;
  }

  DirectoryHandle openDirectoryOf(const std::string& target) override {
    // The wide calls take no directory handle: the new file is created,
    // moved and removed by the directory's name. The handle held meanwhile
    // is what syncDirectory flushes, and opening it for adding files asks
    // at once for the right that creating the new file needs.
    std::string directory = directoryPart(target);
    const HANDLE handle = CreateFileW(
        fileName(directory.empty() ? "." : directory).c_str(), FILE_ADD_FILE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      error_ = GetLastError();
      return DirectoryHandle{};
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(handle, &information) == FALSE) {
      error_ = GetLastError();
      CloseHandle(handle);
      return DirectoryHandle{};
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      error_ = ERROR_DIRECTORY;
      CloseHandle(handle);
      return DirectoryHandle{};
    }
    const DirectoryHandle opened = directoryHandleOf(handle);
    directories_.push_back({opened.value, std::move(directory)});
    return opened;
  }

  void closeDirectory(DirectoryHandle directory) override {
    const auto held = findDirectory(directory);
    if (held != directories_.end()) {
      CloseHandle(nativeHandle(directory));
      directories_.erase(held);
    }
  }

  FileHandle createTemporaryIn(DirectoryHandle directory,
                               const std::string& target,
                               std::string& leaf) override {
    const auto held = findDirectory(directory);
    if (held == directories_.end()) {
      error_ = ERROR_INVALID_HANDLE;
      return FileHandle{};
    }
    const DWORD kept = keptAttributesOf(target);
    constexpr int Attempts = 100;
    for (int attempt = 0; attempt < Attempts; ++attempt) {
      leaf = temporaryLeafName(entropy());
      // No sharing: nobody else opens the new output while it is written.
      const HANDLE file =
          CreateFileW(fileName(held->name + leaf).c_str(),
                      GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                      kept == 0 ? FILE_ATTRIBUTE_NORMAL : kept, nullptr);
      if (file != INVALID_HANDLE_VALUE) {
        return handleOf(file);
      }
      error_ = GetLastError();
      if (error_ != ERROR_FILE_EXISTS && error_ != ERROR_ALREADY_EXISTS) {
        break;
      }
    }
    return FileHandle{};
  }

  FileHandle openSpecialForWriting(const std::string& name) override {
    const HANDLE file =
        CreateFileW(fileName(name).c_str(), GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? failed() : handleOf(file);
  }

  ReplaceResult replace(DirectoryHandle directory, const std::string& leaf,
                        const std::string& target) override {
    const auto held = findDirectory(directory);
    if (held == directories_.end()) {
      error_ = ERROR_INVALID_HANDLE;
      return ReplaceResult::Failed;
    }
    const std::wstring source = fileName(held->name + leaf);
    const std::wstring replaced = fileName(target);
    const DWORD attributes = GetFileAttributesW(replaced.c_str());
    const DWORD notPlain = FILE_ATTRIBUTE_DIRECTORY |
                           FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & notPlain) == 0) {
      if (const auto result = replaceExisting(source, replaced, held->name)) {
        return *result;
      }
    }
    // A new output, a link (replaced itself, as on other systems), or a
    // file system where ReplaceFileW does not work. Write-through: the
    // move is on disk when the call returns.
    if (MoveFileExW(source.c_str(), replaced.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
        FALSE) {
      return ReplaceResult::Done;
    }
    error_ = GetLastError();
    return isBusy(error_) ? ReplaceResult::Busy : ReplaceResult::Failed;
  }

  bool syncDirectory(DirectoryHandle directory) override {
    if (findDirectory(directory) == directories_.end()) {
      error_ = ERROR_INVALID_HANDLE;
      return false;
    }
    // ReplaceFileW cannot write through: the directory that holds the new
    // entry is flushed, the way a file's data is.
    if (FlushFileBuffers(nativeHandle(directory)) != FALSE) {
      return true;
    }
    error_ = GetLastError();
    // Some file systems keep no directory data to flush.
    return error_ == ERROR_INVALID_FUNCTION || error_ == ERROR_NOT_SUPPORTED;
  }

  bool removeFile(DirectoryHandle directory, const std::string& leaf) override {
    const auto held = findDirectory(directory);
    if (held == directories_.end()) {
      error_ = ERROR_INVALID_HANDLE;
      return false;
    }
    if (DeleteFileW(fileName(held->name + leaf).c_str()) == FALSE) {
      error_ = GetLastError();
      return false;
    }
    return true;
  }

  void sleep(unsigned milliseconds) override { Sleep(milliseconds); }

  bool writeStandardOutput(std::string_view text) override {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
      error_ = ERROR_INVALID_HANDLE;
      return false;
    }
    DWORD mode = 0;
    if (GetConsoleMode(output, &mode) != FALSE) {
      // A console shows UTF-16 text whatever its code page.
      const std::wstring line = wide(text);
      DWORD written = 0;
      return WriteConsoleW(output, line.data(), static_cast<DWORD>(line.size()),
                           &written, nullptr) != 0;
    }
    // Redirected: the bytes as they are, CR LF included.
    return write(handleOf(output), text.data(), text.size());
  }

  std::string lastError() override {
    if (error_ == StreamNameError) {
      return "Output to a stream of a file is not supported";
    }
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
            FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error_, 0,
        // With ALLOCATE_BUFFER the API takes the buffer pointer's address.
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = narrow(buffer, length);
    LocalFree(buffer);
    // The system's sentences end in a full stop and a line break; the
    // failure line brings its own.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' ||
                             text.back() == ' ' || text.back() == '.')) {
      text.pop_back();
    }
    if (text.empty()) {
      text = "system error " + std::to_string(error_);
    }
    return text;
  }

 private:
  // A directory held open: its handle, and its name as the directory part
  // of the output's name (see directoryPart), which the names of the files
  // made in it start with.
  struct OpenDirectory {
    std::intptr_t value;
    std::string name;
  };

  std::vector<OpenDirectory>::iterator findDirectory(
      DirectoryHandle directory) {
    return std::find_if(directories_.begin(), directories_.end(),
                        [&](const OpenDirectory& open) {
                          return open.value == directory.value;
                        });
  }

  // Replaces the existing plain file `target` by `source` (both in
  // `directory`) with ReplaceFileW, which keeps the old file's security
  // (its ACL), creation time, short name, object ID and named streams.
  // Nothing when that call cannot work here and a plain move should be
  // tried instead. At no point is the old file lost: it is renamed to a
  // backup name first, and put back where the new file cannot take its
  // place.
  std::optional<ReplaceResult> replaceExisting(const std::wstring& source,
                                               const std::wstring& target,
                                               const std::string& directory) {
    const std::wstring backup = unusedNameIn(directory);
    if (backup.empty()) {
      return std::nullopt;
    }
    if (ReplaceFileW(
            target.c_str(), source.c_str(), backup.c_str(),
            REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS,
            nullptr, nullptr) != FALSE) {
      DeleteFileW(backup.c_str());  // the old file
      return ReplaceResult::Done;
    }
    error_ = GetLastError();
    switch (error_) {
      case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
        // The old file has its backup name, the new one still its own.
        if (MoveFileExW(source.c_str(), target.c_str(),
                        MOVEFILE_WRITE_THROUGH) != FALSE) {
          DeleteFileW(backup.c_str());
          return ReplaceResult::Done;
        }
        error_ = GetLastError();
        // Back in its place; failing that, it stays under the backup name.
        MoveFileExW(backup.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
        return ReplaceResult::Failed;
      case ERROR_UNABLE_TO_MOVE_REPLACEMENT:  // with a backup: nothing moved
        return ReplaceResult::Failed;
      case ERROR_UNABLE_TO_REMOVE_REPLACED:  // held open: nothing moved
        return ReplaceResult::Busy;
      case ERROR_FILE_NOT_FOUND:     // gone meanwhile
      case ERROR_INVALID_PARAMETER:  // file systems that cannot do it
      case ERROR_INVALID_FUNCTION:
      case ERROR_NOT_SUPPORTED:
        return std::nullopt;
      default:
        return isBusy(error_) ? ReplaceResult::Busy : ReplaceResult::Failed;
    }
  }

  FileHandle failed() {
    error_ = GetLastError();
    return FileHandle{};
  }

  DWORD error_ = NO_ERROR;
  std::vector<OpenDirectory> directories_;
};

}  // namespace

Platform& systemPlatform() {
  static Win32Platform platform;
  return platform;
}

std::optional<std::string> rawCommandLine() {
  const wchar_t* commandLine = GetCommandLineW();
  return narrow(commandLine, wcslen(commandLine));
}

}  // namespace velmorix
