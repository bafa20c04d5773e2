// Text: UTF-8 and UTF-16, and the system's reasons for its error codes.

#include <windows.h>

#include <string>
#include <string_view>

#include "win32.h"

namespace velmorix::win32 {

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

}  // namespace velmorix::win32
