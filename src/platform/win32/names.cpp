// Names: how a name splits into its directory and its leaf, which form
// the wide file calls get, and the names the system stores.

#include <windows.h>

#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "win32.h"

namespace velmorix::win32 {

namespace {

// A full path that names a device: "\\.\" and one component.
bool isDevicePath(std::wstring_view full) {
  return full.substr(0, 4) == LR"(\\.\)" && full.size() > 4 &&
         full.find_first_of(L"\\/", 4) == std::wstring_view::npos;
}

bool isDriveLetter(char character) {
  return (character >= 'A' && character <= 'Z') ||
         (character >= 'a' && character <= 'z');
}

}  // namespace

bool isLiteralForm(std::wstring_view path) {
  return path.substr(0, 4) == LR"(\\?\)";
}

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

bool isDeviceLeaf(const std::wstring& leaf) {
  return leaf.rfind(LR"(\\.\)", 0) == 0;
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

std::wstring longName(const std::wstring& directory, const std::wstring& leaf) {
  // A stream's name is no entry's, and stays as it is to be refused.
  if (leaf.empty() || leaf.find(L':') != std::wstring::npos) {
    return leaf;
  }
  std::wstring stored = storedName(directory, leaf);
  if (stored == leaf) {
    return leaf;
  }
  // Both names must open the same file: a directory listing matches names
  // by rules of its own (Wine's, on a case-sensitive Unix directory that
  // holds "a.bin" and "A.BIN", may list the other one).
  OwnedHandle typed;
  OwnedHandle found;
  Described typedFile;
  Described foundFile;
  if (inspectName(joined(directory, leaf), Link::Itself, typed, typedFile) !=
          NO_ERROR ||
      inspectName(joined(directory, stored), Link::Itself, found, foundFile) !=
          NO_ERROR ||
      !typedFile.isDisk() || !foundFile.isDisk() ||
      typedFile.identity() != foundFile.identity()) {
    return leaf;
  }
  return stored;
}

bool Win32Platform::sameFullName(const std::string& a, const std::string& b) {
  return sameText(wide(a), wide(b));
}

}  // namespace velmorix::win32
