// The platform layer on Windows, on the wide (UTF-16) Win32 file services.
// The program's names are UTF-8; they are converted here, at the edge, so
// that names outside the ANSI code page survive.
//
// The file is laid out by job, each a set of free functions that return
// an Error (or the system's error code): text and messages; names (how a
// name splits and which form the system gets); what a path is, told from a
// handle (one helper opens a name and describes what it holds); the
// source; the output's name; interruptions (the console control handler
// and the temporary it removes); the new file; the replace sequence; and
// the console. The class at the end only adapts the Platform interface to
// them: each call finds the directory it works in among those held and
// hands it to one function. It holds what lives from one call to the
// next: the directories held open, and a device that was named.
//
// The Win32 calls take names, not directory handles. A name's directory is
// opened once (following links on the way), held without sharing its
// deletion, so that it can be neither renamed nor removed while the run
// works in it, and every name the run uses in it is that directory's own
// final path, as the system reports it for the handle, joined with the
// leaf, in the "\\?\" form. What a name holds is always asked of a handle
// opened from it, never of its attributes alone: Wine reports its links
// as plain files, and a file system may not mark them at all.

#include "platform_win32.h"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <array>
#include <cwchar>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform.h"

namespace velmorix {

namespace {

// ---------------------------------------------------------------------------
// Handles and text.

// FileHandle and DirectoryHandle keep a HANDLE as the integer of the same
// width; these are the only places that convert.
HANDLE nativeHandle(FileHandle file) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr,cppcoreguidelines-pro-type-reinterpret-cast)
  return reinterpret_cast<HANDLE>(file.value);
}

HANDLE nativeHandle(DirectoryHandle directory) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr,cppcoreguidelines-pro-type-reinterpret-cast)
  return reinterpret_cast<HANDLE>(directory.value);
}

std::intptr_t valueOf(HANDLE handle) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  return reinterpret_cast<std::intptr_t>(handle);
}

// A handle owned by one scope.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  ~OwnedHandle() { reset(); }

  [[nodiscard]] HANDLE get() const { return handle_; }
  [[nodiscard]] bool isOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  void reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    if (handle_ != INVALID_HANDLE_VALUE) {
      CloseHandle(handle_);
    }
    handle_ = handle;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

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

std::string narrow(const std::wstring& text) {
  return narrow(text.data(), text.size());
}

// ---------------------------------------------------------------------------
// Messages: the system's reason for an error code, as the failure line
// shows it.

// The program's own reasons (bit 29 marks error codes that applications
// define).
constexpr DWORD StreamNameError = APPLICATION_ERROR_MASK | 1U;
constexpr DWORD ChangedError = APPLICATION_ERROR_MASK | 2U;
constexpr DWORD NoDeviceError = APPLICATION_ERROR_MASK | 3U;

std::string systemText(DWORD code) {
  switch (code) {
    case StreamNameError:
      return "Output to a stream of a file is not supported";
    case ChangedError:
      return "it changed while it was opened";
    case NoDeviceError:
      return "it is a disk or a file, not a device";
    default:
      break;
  }
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0,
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
    text = "system error " + std::to_string(code);
  }
  return text;
}

Error systemError(DWORD code) { return Error(systemText(code)); }
Error lastSystemError() { return systemError(GetLastError()); }

// A process that holds the old file without sharing its deletion (a
// virus scanner, an indexer) makes replacing it fail with a sharing
// violation or, as often, with access denied.
bool isBusy(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
         code == ERROR_ACCESS_DENIED || code == ERROR_UNABLE_TO_REMOVE_REPLACED;
}

Error replaceError(DWORD code) { return Error(systemText(code), isBusy(code)); }

}  // namespace

// ---------------------------------------------------------------------------
// Names.

namespace win32 {

namespace {

template <typename Character>
bool isSeparator(Character character) {
  return character == Character{'\\'} || character == Character{'/'};
}

// "\\?\...", "\\.\..." and the same with either slash: names in the
// system's device forms.
template <typename Character>
bool isDeviceForm(std::basic_string_view<Character> path) {
  return path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[1]) &&
         (path[2] == Character{'?'} || path[2] == Character{'.'}) &&
         isSeparator(path[3]);
}

// Exactly "\\?\": the one form the system takes as it is.
bool isLiteralForm(std::wstring_view path) {
  return path.substr(0, 4) == LR"(\\?\)";
}

// A full path that names a device: "\\.\" and one component.
bool isDevicePath(std::wstring_view full) {
  return full.substr(0, 4) == LR"(\\.\)" && full.size() > 4 &&
         full.find_first_of(L"\\/", 4) == std::wstring_view::npos;
}

bool isDriveLetter(char character) {
  return (character >= 'A' && character <= 'Z') ||
         (character >= 'a' && character <= 'z');
}

// The full path of `path` as the system resolves it, or nothing.
std::optional<std::wstring> fullPath(const std::wstring& path) {
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) {
    return std::nullopt;
  }
  std::wstring full(size, L'\0');
  const DWORD length =
      GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) {
    return std::nullopt;
  }
  full.resize(length);
  return full;
}

// A full path in the "\\?\" form, which no length limit applies to.
std::wstring literalForm(const std::wstring& full) {
  if (isLiteralForm(full)) {
    return full;
  }
  if (isDeviceForm<wchar_t>(full)) {  // "\\.\C:\..." once normalised
    return LR"(\\?\)" + full.substr(4);
  }
  if (full.size() >= 2 && isSeparator(full[0]) && isSeparator(full[1])) {
    return LR"(\\?\UNC\)" + full.substr(2);  // \\server\share\...
  }
  return LR"(\\?\)" + full;
}

std::wstring systemPathName(const std::wstring& path) {
  if (isLiteralForm(path)) {
    return path;
  }
  // The limit applies to the full path that a name resolves to, so a
  // short relative name in a deep directory can pass it.
  const std::optional<std::wstring> full = fullPath(path);
  if (!full) {
    return path;  // the call that uses it will report the problem
  }
  constexpr std::size_t ClassicLimit = MAX_PATH - 12;  // room for "\8.3"
  if (isDevicePath(*full) ||  // NUL, CON, COM1 in any directory
      (full->size() < ClassicLimit && path.size() < ClassicLimit)) {
    return path;
  }
  return literalForm(*full);
}

}  // namespace

// cppcheck-suppress unusedFunction ; used by the tests
std::wstring systemFileName(const std::string& name) {
  return systemPathName(wide(name));
}

SplitName splitName(const std::string& name) {
  SplitName split;
  const std::optional<std::wstring> full = fullPath(wide(name));
  if (!full) {
    return split;
  }
  if (isDevicePath(*full)) {
    split.leaf = *full;
    split.device = true;
    return split;
  }
  // In a literal name only a backslash separates.
  const std::size_t separator =
      isLiteralForm(*full) ? full->rfind(L'\\') : full->find_last_of(L"\\/");
  if (separator == std::wstring::npos) {
    return split;
  }
  split.directory = full->substr(0, separator + 1);
  split.leaf = full->substr(separator + 1);
  return split;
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

// `leaf` in the directory whose path is `directory`.
std::wstring joined(const std::wstring& directory, const std::wstring& leaf) {
  if (leaf.empty() || directory.empty() || directory.back() == L'\\') {
    return directory + leaf;
  }
  return directory + L'\\' + leaf;
}

bool sameText(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The path the system reports for an open file or directory, in the
// "\\?\" form; nothing where the file system cannot tell.
std::optional<std::wstring> finalPath(HANDLE handle) {
  const DWORD size = GetFinalPathNameByHandleW(handle, nullptr, 0, 0);
  if (size == 0) {
    return std::nullopt;
  }
  std::wstring path(size, L'\0');
  const DWORD length = GetFinalPathNameByHandleW(handle, path.data(), size, 0);
  if (length == 0 || length >= size) {
    return std::nullopt;
  }
  path.resize(length);
  return path;
}

// The long name of the entry `leaf` of a directory, as it is stored (its
// case, its long form for a short 8.3 name); `leaf` itself where the
// directory cannot say.
std::wstring storedName(const std::wstring& directory,
                        const std::wstring& leaf) {
  // Wildcards would match other entries; no valid name has them.
  if (leaf.find_first_of(L"*?<>\"") != std::wstring::npos) {
    return leaf;
  }
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW(joined(directory, leaf).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    return leaf;
  }
  FindClose(search);
  const std::wstring_view stored(std::begin(found.cFileName),
                                 std::size(found.cFileName));
  return std::wstring(stored.substr(0, stored.find(L'\0')));
}

// ---------------------------------------------------------------------------
// What a path is, told from a handle.

constexpr DWORD ShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What an open handle holds.
struct Described {
  DWORD type = FILE_TYPE_UNKNOWN;
  BY_HANDLE_FILE_INFORMATION information{};

  [[nodiscard]] bool isDisk() const { return type == FILE_TYPE_DISK; }
  [[nodiscard]] DWORD attributes() const {
    return information.dwFileAttributes;
  }
  [[nodiscard]] bool isDirectory() const {
    return isDisk() && (attributes() & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }
  [[nodiscard]] bool isReparsePoint() const {
    return (attributes() & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  }
  // Volume serial number and file index: equal only for the same file.
  [[nodiscard]] FileIdentity identity() const {
    return {information.dwVolumeSerialNumber,
            (std::uint64_t{information.nFileIndexHigh} << 32U) |
                information.nFileIndexLow};
  }
};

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

// How a final link in a name is taken.
enum class Link { Followed, Itself };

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

// A directory held open for the run.
struct HeldDirectory {
  std::intptr_t value = -1;
  // Its path for the wide calls, in the "\\?\" form: the final one that
  // the system reports for the handle, or the full path it was opened by.
  std::wstring path;
  // Whether `path` is the final one, as a file's final path is compared
  // with it.
  bool final = false;
  // The first junction or symbolic link on the way to it that belongs to
  // another user (see judgeTheWay), as walked; nothing is made in it.
  std::wstring foreignLink;
};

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

// Whether the name `leaf` of `held` holds the very file `followed` (its
// handle, opened through the name) itself, not through a link: the name
// opened as a link and as what it leads to gives the same file, marked as
// no reparse point, and the system's final path for that file is this
// name. Where any of that cannot be told, it counts as a link.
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

// ---------------------------------------------------------------------------
// Links on the way: anyone may make a junction in a directory they can
// write (C:\Users\Public, a shared folder), and it may lead anywhere. So,
// as on other systems, a junction or symbolic link among the directories
// of an output's name is followed only if it belongs to the caller or to
// the system; the directory behind another user's is held (a source may
// be read there), but no file is made in it. The walk only judges: the
// directory itself is opened by its name, as any other.

}  // namespace

namespace win32 {

namespace {

// NT SERVICE\TrustedInstaller, the account that owns the system's own
// files; it is no well-known SID of the system's list, but a service's.
bool isTrustedInstaller(PSID sid) {
  SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
  PSID installer = nullptr;
  if (AllocateAndInitializeSid(
          &authority, 6, SECURITY_SERVICE_ID_BASE_RID,
          SECURITY_TRUSTED_INSTALLER_RID1, SECURITY_TRUSTED_INSTALLER_RID2,
          SECURITY_TRUSTED_INSTALLER_RID3, SECURITY_TRUSTED_INSTALLER_RID4,
          SECURITY_TRUSTED_INSTALLER_RID5, 0, 0, &installer) == FALSE) {
    return false;
  }
  const bool same = EqualSid(sid, installer) != FALSE;
  FreeSid(installer);
  return same;
}

// The TOKEN_USER of this process, read once; empty where it cannot be.
std::vector<unsigned char> readProcessUser() {
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == FALSE) {
    return {};
  }
  const OwnedHandle owned(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  if (size == 0 || GetTokenInformation(token, TokenUser, user.data(), size,
                                       &size) == FALSE) {
    return {};
  }
  return user;
}

// The SID of the user this process runs as; null where it cannot be read.
PSID processUser() {
  // Aligned for TOKEN_USER: the allocator aligns any object's storage.
  static const std::vector<unsigned char> user = readProcessUser();
  if (user.empty()) {
    return nullptr;
  }
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  return reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
}

}  // namespace

bool isTrustedOwner(void* owner, void* user) {
  if (owner == nullptr || IsValidSid(owner) == FALSE) {
    return false;
  }
  if (user != nullptr && IsValidSid(user) != FALSE &&
      EqualSid(owner, user) != FALSE) {
    return true;
  }
  // The system's own: whoever owns a link as one of them could change
  // any file without it.
  return IsWellKnownSid(owner, WinBuiltinAdministratorsSid) != FALSE ||
         IsWellKnownSid(owner, WinLocalSystemSid) != FALSE ||
         isTrustedInstaller(owner);
}

bool hasTrustedOwner(void* handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code =
      GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                      &owner, nullptr, nullptr, nullptr, &descriptor);
  const bool trusted =
      code == ERROR_SUCCESS && isTrustedOwner(owner, processUser());
  LocalFree(descriptor);
  return trusted;
}

}  // namespace win32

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

// Walks the directories of the full path `directory` from its root, each
// opened as itself (not as what it stands for) for its attributes and
// owner only: no data, so that nobody's sharing mode is asked anything.
// The first junction or symbolic link that belongs to neither the caller
// nor the system, or whose owner cannot be read, goes into `foreign` as
// its path. NO_ERROR, or the error code of a directory on the way that
// cannot be examined: what cannot be judged is never passed.
DWORD judgeTheWay(const std::wstring& directory, std::wstring& foreign) {
  foreign.clear();
  for (std::size_t at = rootLength(directory); at < directory.size();) {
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
    if (surrogate && !win32::hasTrustedOwner(step.get())) {
      foreign = way;
      return NO_ERROR;
    }
  }
  return NO_ERROR;
}

Error foreignLinkError(const std::wstring& link) {
  return Error(narrow(link) +
               " is a symbolic link under another user's control");
}

// Opens and holds the directory of a split name, and judges the way to it.
Error openDirectoryOf(const win32::SplitName& split, OwnedHandle& handle,
                      HeldDirectory& held) {
  if (split.directory.empty() && !split.device) {
    return systemError(ERROR_INVALID_NAME);
  }
  // A device is found by its name; its location is the current
  // directory, which nothing is made in.
  if (split.device) {
    return openDirectory(L".", handle, held);
  }
  if (Error error = openDirectory(split.directory, handle, held)) {
    return error;
  }
  if (const DWORD failed = judgeTheWay(split.directory, held.foreignLink)) {
    handle.reset();
    return systemError(failed);
  }
  return {};
}

// ---------------------------------------------------------------------------
// The source.

// "\\.\NUL" and the like: what splitName gives for a device.
bool isDeviceLeaf(const std::wstring& leaf) {
  return leaf.rfind(LR"(\\.\)", 0) == 0;
}

// Opens the file `leaf` of `held` for reading (see Platform::openSource).
Error openSourceFile(const HeldDirectory& held, const std::wstring& leaf,
                     FileHandle& file, FileFacts& facts) {
  if (isDeviceLeaf(leaf) || leaf.empty()) {
    return systemError(ERROR_INVALID_FUNCTION);  // no image
  }
  // A final link is followed; what it reaches is asked of a handle
  // before anything opens it for reading.
  const std::wstring name = joined(held.path, leaf);
  OwnedHandle node;
  Described described;
  if (const DWORD failed = inspectName(name, Link::Followed, node, described)) {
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
          reopen(node.get(), name, GENERIC_READ, FILE_SHARE_READ, opened)) {
    return error;
  }
  facts = FileFacts{};
  facts.identity = described.identity();
  facts.mode = described.attributes();
  facts.links = described.information.nNumberOfLinks;
  file = FileHandle{valueOf(opened.release())};
  return {};
}

// ---------------------------------------------------------------------------
// The output's name.

// What the name `leaf` of `held` holds (see Platform::inspectOutput).
// `device` becomes the name that a device output is opened by, where the
// output is one.
Error inspectOutputName(const HeldDirectory& held, const std::string& leafName,
                        OutputTarget& target, std::wstring& device) {
  if (!held.foreignLink.empty()) {
    return foreignLinkError(held.foreignLink);
  }
  const std::wstring leaf = wide(leafName);
  if (isDeviceLeaf(leaf)) {
    // Told by its name; whether it is there, opening it tells.
    device = leaf;
    target.kind = OutputKind::Special;
    return {};
  }
  if (leaf.empty()) {
    target.kind = OutputKind::Directory;  // the directory's own name
    return {};
  }
  // A stream of a file cannot take the place of another atomically, and
  // writing into it in place could leave half an image.
  if (win32::namesStream(leafName)) {
    return systemError(StreamNameError);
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
    device = name;
    target.kind = OutputKind::Special;
    target.node = FileHandle{valueOf(followed.release())};
    return {};
  }
  target.kind = OutputKind::File;
  FileFacts replaced;
  replaced.identity = reached.identity();
  replaced.mode = reached.attributes();
  replaced.links = reached.information.nNumberOfLinks;
  target.replaced = replaced;
  target.replacedAtName =
      replaced.links == 1 &&
      holdsItself(held, leaf, atName, followed.get(), reached);
  return {};
}

// ---------------------------------------------------------------------------
// Interruptions: Ctrl-C, Ctrl-Break and closing the console end the run;
// the temporary that is armed then is removed first. The console control
// handler runs on a thread of its own, so the temporary is armed, disarmed
// and replaced into place under a lock that the handler takes too: it sees
// the temporary either armed under its own name or already in place.

struct ArmedTemporary {
  SRWLOCK lock = SRWLOCK_INIT;
  // Its full name; empty while none is armed.
  std::wstring name;
  // The full name of its second link (see createTemporary), if any; it
  // may outlive the temporary's own name until the replaced output's name
  // is checked.
  std::wstring pin;
  // Its own handle while that is open: it was opened with the right to
  // delete, which works even where the directory lets nobody else delete
  // it. INVALID_HANDLE_VALUE once it is closed.
  HANDLE file = INVALID_HANDLE_VALUE;
};

ArmedTemporary& armedTemporary() {
  static ArmedTemporary armed;
  return armed;
}

// Holds the lock for the life of the object.
class ArmedLock {
 public:
  ArmedLock() { AcquireSRWLockExclusive(&armedTemporary().lock); }
  ArmedLock(const ArmedLock&) = delete;
  ArmedLock& operator=(const ArmedLock&) = delete;
  ArmedLock(ArmedLock&&) = delete;
  ArmedLock& operator=(ArmedLock&&) = delete;
  ~ArmedLock() { ReleaseSRWLockExclusive(&armedTemporary().lock); }
};

// Removes the armed temporary, if any. Called with the lock held.
void removeArmed() {
  ArmedTemporary& armed = armedTemporary();
  if (!armed.name.empty()) {
    FILE_DISPOSITION_INFO dispose{};
    dispose.DeleteFile = TRUE;
    bool deleted = false;
    if (armed.file != INVALID_HANDLE_VALUE) {
      // Through its own handle first; closing it then lets the second
      // link go too, which its sharing mode held.
      deleted = SetFileInformationByHandle(armed.file, FileDispositionInfo,
                                           &dispose, sizeof dispose) != FALSE;
      CloseHandle(armed.file);
      armed.file = INVALID_HANDLE_VALUE;
    }
    if (!deleted) {
      DeleteFileW(armed.name.c_str());
    }
  }
  if (!armed.pin.empty()) {
    DeleteFileW(armed.pin.c_str());
  }
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      // A logoff is not this process's end: a service that runs the
      // program carries on.
      return FALSE;
  }
  // Taken and never given back: the process ends here, and the run's
  // thread must not rename or remove anything meanwhile.
  AcquireSRWLockExclusive(&armedTemporary().lock);
  removeArmed();
  // The status Windows' own handler gives a process that Ctrl-C ended.
  // Ended at once: the run's thread may be anywhere, and the handles,
  // the temporary's with them, are closed by the system (a temporary
  // marked for deletion goes with its handle).
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

// ---------------------------------------------------------------------------
// The new file.

// Different for each call and each process.
std::uint64_t entropy() {
  static std::uint64_t counter = 0;
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  return (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32U) ^
         static_cast<std::uint64_t>(now.QuadPart) ^
         (++counter * 0x9E3779B97F4A7C15ULL);
}

// A name in `directory` that nothing has, made like a temporary's but
// starting with `first`; "" if none is found.
std::wstring unusedNameIn(const std::wstring& directory, wchar_t first = L'.') {
  constexpr int Attempts = 100;
  for (int attempt = 0; attempt < Attempts; ++attempt) {
    std::wstring leaf = wide(temporaryLeafName(entropy()));
    leaf.front() = first;
    std::wstring name = joined(directory, leaf);
    if (GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES &&
        GetLastError() == ERROR_FILE_NOT_FOUND) {
      return name;
    }
  }
  return {};
}

// Creates the new file beside the output `leaf` of `held` (see
// Platform::createTemporary) and arms it, so that an interruption removes
// it.
Error createTemporaryFile(const HeldDirectory& held, const std::wstring& leaf,
                          NewFile& created) {
  if (!held.foreignLink.empty()) {
    return foreignLinkError(held.foreignLink);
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
        CREATE_NEW, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED,
        nullptr));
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
    Described described;
    if (const DWORD failed = describe(file.get(), described)) {
      file.release();  // closed, and the file removed, through `armed`
      removeArmed();
      armed.name.clear();
      return systemError(failed);
    }
    // A second link, kept until the output's name is checked: while the
    // file has a name, its file ID cannot pass to a file swapped in for
    // it. NTFS never hands an ID out twice (it counts each record's
    // uses), but other file systems, and Wine's on Linux, do; an open
    // handle would not do, since the file's deletion then waits for it
    // (and under Wine, a file made under the same name meanwhile is the
    // same file). Where the file system has no hard links, none. Its
    // name, "~Velmorix-XXXXXXXX.tmp", is not a temporary's: whoever swaps
    // the new file for another knows nothing of it.
    armed.pin = unusedNameIn(held.path, L'~');
    if (!armed.pin.empty() &&
        CreateHardLinkW(armed.pin.c_str(), name.c_str(), nullptr) == FALSE) {
      armed.pin.clear();
    }
    created.identity = described.identity();
    created.leaf = narrow(temporary);
    created.file = FileHandle{valueOf(file.release())};
    return {};
  }
  return systemError(ERROR_FILE_EXISTS);
}

// ---------------------------------------------------------------------------
// The replace sequence.

// The attributes of a replaced file that the new one takes over (for a
// link, those of what it leads to); the new file is new data, so its
// archive attribute is set.
constexpr DWORD KeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                 FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// What the output's name holds at the moment of the replace.
struct AtName {
  bool exists = false;
  // It is a plain file with one link that sits at the name itself, and
  // may be replaced by ReplaceFileW (which acts on what a link leads to,
  // and gives the new file the replaced one's ACL).
  bool plainFile = false;
  Described itself;      // the name itself, valid where it exists
  DWORD attributes = 0;  // those to keep, of what it leads to
};

AtName examineName(const HeldDirectory& held, const std::wstring& leaf) {
  AtName at;
  const std::wstring name = joined(held.path, leaf);
  OwnedHandle itself;
  if (inspectName(name, Link::Itself, itself, at.itself) != NO_ERROR) {
    return at;
  }
  at.exists = true;
  OwnedHandle followed;
  Described reached;
  if (inspectName(name, Link::Followed, followed, reached) != NO_ERROR) {
    return at;  // a link that leads nowhere
  }
  at.attributes = reached.attributes() & KeptAttributes;
  at.plainFile = reached.isDisk() && !reached.isDirectory() &&
                 reached.information.nNumberOfLinks == 1 &&
                 holdsItself(held, leaf, at.itself, followed.get(), reached);
  return at;
}

// Puts `source` in the place of the name `target` itself, whatever that
// holds (a link is replaced, not what it leads to). Write-through: the
// move is on disk when the call returns.
Error moveOver(const std::wstring& source, const std::wstring& target) {
  if (MoveFileExW(source.c_str(), target.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
      FALSE) {
    return {};
  }
  return replaceError(GetLastError());
}

// Replaces the plain file `target` (whose identity is `old`) by `source`
// with ReplaceFileW, which keeps the old file's security (its ACL),
// creation time, short name, object ID and named streams; the new file
// keeps its own file ID. Nothing when that call cannot work here and a
// plain move should be tried instead. At no point is the old file lost: it
// is renamed to a backup name first, removed only once the new file is in
// place and only if it is the file that was examined, and put back where
// the new file cannot take its place.
std::optional<Error> replaceExisting(const std::wstring& source,
                                     const std::wstring& target,
                                     const std::wstring& directory,
                                     const FileIdentity& old) {
  const std::wstring backup = unusedNameIn(directory);
  if (backup.empty()) {
    return std::nullopt;
  }
  if (ReplaceFileW(
          target.c_str(), source.c_str(), backup.c_str(),
          REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS,
          nullptr, nullptr) != FALSE) {
    OwnedHandle handle;
    Described backedUp;
    if (inspectName(backup, Link::Itself, handle, backedUp) == NO_ERROR &&
        backedUp.identity() == old) {
      handle.reset();
      DeleteFileW(backup.c_str());
    }
    return Error{};
  }
  const DWORD code = GetLastError();
  switch (code) {
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2: {
      // The old file has its backup name, the new one still its own.
      if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH) !=
          FALSE) {
        DeleteFileW(backup.c_str());
        return Error{};
      }
      const DWORD moveCode = GetLastError();
      // Back in its place; failing that, it stays under the backup name.
      MoveFileExW(backup.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
      return systemError(moveCode);
    }
    case ERROR_FILE_NOT_FOUND:     // gone meanwhile
    case ERROR_INVALID_PARAMETER:  // file systems that cannot do it
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
      return std::nullopt;
    default:
      // With a backup name, nothing has moved.
      return replaceError(code);
  }
}

// Gives the new file the attributes it keeps once it is in place: until
// then it is hidden.
Error giveAttributes(const std::wstring& name, DWORD attributes) {
  if (SetFileAttributesW(name.c_str(), attributes | FILE_ATTRIBUTE_ARCHIVE) ==
      FALSE) {
    return lastSystemError();
  }
  return {};
}

// Puts the new file `temporary` of `held` in the place of `leaf`.
Error replaceName(const HeldDirectory& held, const std::wstring& temporary,
                  const std::wstring& leaf) {
  const std::wstring source = joined(held.path, temporary);
  const std::wstring target = joined(held.path, leaf);
  const AtName at = examineName(held, leaf);
  if (Error error = giveAttributes(source, at.attributes)) {
    return error;
  }
  if (at.plainFile) {
    if (std::optional<Error> done =
            replaceExisting(source, target, held.path, at.itself.identity())) {
      return std::move(*done);
    }
  }
  // A new output, a link (replaced itself, as on other systems), a file
  // with other links, or a file system where ReplaceFileW does not work.
  return moveOver(source, target);
}

// ---------------------------------------------------------------------------
// The console.

// The name of the program that started this process, in lower case; ""
// where it cannot be told.
std::wstring parentProgram() {
  const OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.isOpen()) {
    return {};
  }
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more != FALSE;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
    }
  }
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more != FALSE;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (parent != 0 && entry.th32ProcessID == parent) {
      std::wstring name(&entry.szExeFile[0]);
      CharLowerBuffW(name.data(), static_cast<DWORD>(name.size()));
      return name;
    }
  }
  return {};
}

bool isConsole(DWORD standard) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(standard), &mode) != FALSE;
}

// Started by Explorer (a file dropped onto the program, a double click),
// which gave it a console of its own that closes when it ends. Not when
// input or output is redirected, nor when another program shares the
// console (a command prompt, a script): a wait there would hang a script.
bool consoleOfItsOwnFromExplorer() {
  if (!isConsole(STD_INPUT_HANDLE) || !isConsole(STD_OUTPUT_HANDLE)) {
    return false;
  }
  std::array<DWORD, 2> attached{};
  if (GetConsoleProcessList(attached.data(),
                            static_cast<DWORD>(attached.size())) != 1) {
    return false;
  }
  return parentProgram() == L"explorer.exe";
}

void waitForKeyPress() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  FlushConsoleInputBuffer(input);
  INPUT_RECORD record{};
  DWORD read = 0;
  while (ReadConsoleInputW(input, &record, 1, &read) != FALSE && read == 1) {
    // The event's kind says which member of its union holds it.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access)
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown != 0) {
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// The interface.

// The largest count one ReadFile or WriteFile takes.
constexpr std::size_t LargestRequest = std::numeric_limits<DWORD>::max();

class Win32Platform final : public Platform {
 public:
  Win32Platform() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

  Error openLocation(const std::string& name, Location& location) override {
    location = Location{};
    const win32::SplitName split = win32::splitName(name);
    OwnedHandle handle;
    HeldDirectory held;
    if (Error error = openDirectoryOf(split, handle, held)) {
      return error;
    }
    location.directory = DirectoryHandle{valueOf(handle.release())};
    location.leaf = narrow(split.leaf);
    location.foreignLink = narrow(held.foreignLink);
    directories_.push_back(std::move(held));
    return {};
  }

  void closeDirectory(DirectoryHandle directory) override {
    // The run is over in it: a second link that a failure left goes too.
    unpin();
    const auto held = findDirectory(directory);
    if (held != directories_.end()) {
      CloseHandle(nativeHandle(directory));
      directories_.erase(held);
    }
  }

  Error openSource(const Location& location, FileHandle& file,
                   FileFacts& facts) override {
    const HeldDirectory* held = heldOf(location.directory);
    if (held == nullptr) {
      return systemError(ERROR_INVALID_HANDLE);
    }
    return openSourceFile(*held, wide(location.leaf), file, facts);
  }

  Error seek(FileHandle file, std::int64_t offset, SeekOrigin origin,
             std::int64_t& position) override {
    // 32-bit positions: a position that does not fit makes the seek fail.
    if (offset < std::numeric_limits<LONG>::min() ||
        offset > std::numeric_limits<LONG>::max()) {
      return systemError(ERROR_NEGATIVE_SEEK);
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
      return lastSystemError();
    }
    if (high != 0) {
      return systemError(ERROR_ARITHMETIC_OVERFLOW);
    }
    position = low;
    return {};
  }

  Error read(FileHandle file, void* buffer, std::size_t size,
             std::int64_t& count) override {
    auto* into = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
      const auto request =
          static_cast<DWORD>(std::min(size - done, LargestRequest));
      DWORD got = 0;
      if (ReadFile(nativeHandle(file), into + done, request, &got, nullptr) ==
          FALSE) {
        return lastSystemError();
      }
      if (got == 0) {
        break;
      }
      done += got;
    }
    count = static_cast<std::int64_t>(done);
    return {};
  }

  Error write(FileHandle file, const void* buffer, std::size_t size) override {
    const auto* from = static_cast<const unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
      const auto request =
          static_cast<DWORD>(std::min(size - done, LargestRequest));
      DWORD count = 0;
      if (WriteFile(nativeHandle(file), from + done, request, &count,
                    nullptr) == FALSE) {
        return lastSystemError();
      }
      if (count == 0) {
        return systemError(ERROR_WRITE_FAULT);
      }
      done += count;
    }
    return {};
  }

  Error flush(FileHandle file) override {
    // Only files on a disk hold data that can be pending.
    if (GetFileType(nativeHandle(file)) != FILE_TYPE_DISK) {
      return {};
    }
    if (FlushFileBuffers(nativeHandle(file)) == FALSE) {
      return lastSystemError();
    }
    return {};
  }

  Error close(FileHandle file) override {
    const HANDLE handle = nativeHandle(file);
    const ArmedLock held;
    ArmedTemporary& armed = armedTemporary();
    if (armed.file == handle) {
      armed.file = INVALID_HANDLE_VALUE;  // removed by its name from now on
    }
    if (CloseHandle(handle) == FALSE) {
      return lastSystemError();
    }
    return {};
  }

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
    OwnedHandle opened(CreateFileW(
        device_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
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
      return systemError(NoDeviceError);
    }
    file = FileHandle{valueOf(opened.release())};
    return {};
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
  Error setAccess(FileHandle /*file*/, const FileFacts& /*source*/,
                  const OutputTarget& /*target*/) override {
    return {};
  }

  Error replace(const Location& location, const std::string& leaf) override {
    const HeldDirectory* held = heldOf(location.directory);
    if (held == nullptr) {
      return systemError(ERROR_INVALID_HANDLE);
    }
    // Held, so that an interruption finds the temporary either armed under
    // its own name or already in the output's place.
    const ArmedLock locked;
    if (Error error = replaceName(*held, wide(leaf), wide(location.leaf))) {
      return error;
    }
    armedTemporary().name.clear();
    return {};
  }

  Error identify(const Location& location, FileIdentity& identity) override {
    const HeldDirectory* held = heldOf(location.directory);
    OwnedHandle handle;
    Described described;
    const DWORD failed =
        held == nullptr ? ERROR_INVALID_HANDLE
                        : inspectName(joined(held->path, wide(location.leaf)),
                                      Link::Itself, handle, described);
    unpin();
    if (failed != NO_ERROR) {
      return systemError(failed);
    }
    identity = described.identity();
    return {};
  }

  Error syncDirectory(const Location& location) override {
    if (heldOf(location.directory) == nullptr) {
      return systemError(ERROR_INVALID_HANDLE);
    }
    // ReplaceFileW cannot write through: the directory that holds the new
    // entry is flushed, the way a file's data is.
    if (FlushFileBuffers(nativeHandle(location.directory)) != FALSE) {
      return {};
    }
    const DWORD code = GetLastError();
    // Some file systems keep no directory data to flush.
    if (code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED) {
      return {};
    }
    return systemError(code);
  }

  Error removeFile(DirectoryHandle directory,
                   const std::string& leaf) override {
    unpin();
    const HeldDirectory* held = heldOf(directory);
    if (held == nullptr) {
      return systemError(ERROR_INVALID_HANDLE);
    }
    const ArmedLock locked;
    ArmedTemporary& armed = armedTemporary();
    armed.name.clear();
    armed.file = INVALID_HANDLE_VALUE;
    if (DeleteFileW(joined(held->path, wide(leaf)).c_str()) == FALSE) {
      return lastSystemError();
    }
    return {};
  }

  void sleep(unsigned milliseconds) override { Sleep(milliseconds); }

  Error writeStandardOutput(std::string_view text) override {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
      return systemError(ERROR_INVALID_HANDLE);
    }
    DWORD mode = 0;
    if (GetConsoleMode(output, &mode) != FALSE) {
      // A console shows UTF-16 text whatever its code page.
      const std::wstring line = wide(text);
      DWORD written = 0;
      if (WriteConsoleW(output, line.data(), static_cast<DWORD>(line.size()),
                        &written, nullptr) == FALSE) {
        return lastSystemError();
      }
      return {};
    }
    // Redirected: the bytes as they are, CR LF included.
    return write(FileHandle{valueOf(output)}, text.data(), text.size());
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

  // Removes the second link of the latest new file (see createTemporary).
  static void unpin() {
    const ArmedLock locked;
    ArmedTemporary& armed = armedTemporary();
    if (!armed.pin.empty()) {
      DeleteFileW(armed.pin.c_str());
      armed.pin.clear();
    }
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
  return narrow(commandLine, wcslen(commandLine));
}

bool slashAsksForHelp() { return true; }

}  // namespace velmorix
