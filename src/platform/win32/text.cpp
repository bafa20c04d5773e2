// Text: UTF-8 and UTF-16, and the system's reasons for its error codes.

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "win32.h"

namespace velmorix::win32 {

// The program carries names as generalized UTF-8: UTF-8, where an
// unpaired surrogate (which a Windows name may hold: names are sequences
// of 16-bit units, not necessarily valid UTF-16) is encoded like any other
// code point below 0x10000, in three bytes. The system's own conversion
// would turn it into U+FFFD, and so into the name of another file. Both
// directions are written out here so that every name converts back to the
// exact units it came from.

std::wstring wide(std::string_view text) {
  std::wstring result;
  result.reserve(text.size());
  const auto byte = [&](std::size_t at) {
    return at < text.size() ? static_cast<unsigned char>(text[at]) : 0U;
  };
  // A continuation byte: 10xxxxxx.
  const auto follows = [&](std::size_t at) {
    return (byte(at) & 0xC0U) == 0x80U;
  };
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned lead = byte(at);
    unsigned long code = 0xFFFDU;  // what no narrow() ever gives
    std::size_t length = 1;
    if (lead < 0x80U) {
      code = lead;
    } else if (lead >= 0xC2U && lead < 0xE0U && follows(at + 1)) {
      code = ((lead & 0x1FU) << 6U) | (byte(at + 1) & 0x3FU);
      length = 2;
    } else if (lead >= 0xE0U && lead < 0xF0U && follows(at + 1) &&
               follows(at + 2)) {
      code = ((lead & 0x0FU) << 12U) | ((byte(at + 1) & 0x3FU) << 6U) |
             (byte(at + 2) & 0x3FU);
      length = 3;
      if (code < 0x800U) {
        code = 0xFFFDU;  // overlong
        length = 1;
      }
    } else if (lead >= 0xF0U && lead < 0xF5U && follows(at + 1) &&
               follows(at + 2) && follows(at + 3)) {
      code = ((lead & 0x07UL) << 18U) | ((byte(at + 1) & 0x3FUL) << 12U) |
             ((byte(at + 2) & 0x3FUL) << 6U) | (byte(at + 3) & 0x3FUL);
      length = 4;
      if (code < 0x10000UL || code > 0x10FFFFUL) {
        code = 0xFFFDU;  // overlong, or past Unicode
        length = 1;
      }
    }
    if (code >= 0x10000UL) {
      code -= 0x10000UL;
      result += static_cast<wchar_t>(0xD800U + (code >> 10U));
      result += static_cast<wchar_t>(0xDC00U + (code & 0x3FFU));
    } else {
      result += static_cast<wchar_t>(code);
    }
    at += length;
  }
  return result;
}

std::string narrow(std::wstring_view text) {
  const std::size_t size = text.size();
  std::string result;
  result.reserve(size);
  const auto put = [&](unsigned long bits) {
    result += static_cast<char>(static_cast<unsigned char>(bits));
  };
  for (std::size_t at = 0; at < size; ++at) {
    unsigned long code = static_cast<std::uint16_t>(text[at]);
    // A high surrogate followed by a low one is one code point; any other
    // surrogate stays the unit it is.
    if (code >= 0xD800U && code < 0xDC00U && at + 1 < size) {
      const unsigned long low = static_cast<std::uint16_t>(text[at + 1]);
      if (low >= 0xDC00U && low < 0xE000U) {
        code = 0x10000UL + ((code - 0xD800U) << 10U) + (low - 0xDC00U);
        ++at;
      }
    }
    if (code < 0x80U) {
      put(code);
    } else if (code < 0x800U) {
      put(0xC0U | (code >> 6U));
      put(0x80U | (code & 0x3FU));
    } else if (code < 0x10000UL) {
      put(0xE0U | (code >> 12U));
      put(0x80U | ((code >> 6U) & 0x3FU));
      put(0x80U | (code & 0x3FU));
    } else {
      put(0xF0U | (code >> 18U));
      put(0x80U | ((code >> 12U) & 0x3FU));
      put(0x80U | ((code >> 6U) & 0x3FU));
      put(0x80U | (code & 0x3FU));
    }
  }
  return result;
}

std::string systemText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0,
      // With ALLOCATE_BUFFER the API takes the buffer pointer's address.
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = narrow(std::wstring_view(buffer, length));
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

bool isBusy(DWORD code, const AtTarget& target) {
  switch (code) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return true;
    case ERROR_ACCESS_DENIED:
    case ERROR_UNABLE_TO_REMOVE_REPLACED:
      return target.exists && !target.readOnly;
    default:
      return false;
  }
}

Error replaceError(DWORD code, const AtTarget& target) {
  return Error(systemText(code), isBusy(code, target));
}

bool cannotStoreAttributes(DWORD code) {
  // ERROR_GEN_FAILURE is Wine's word for a Unix file system that has no
  // call to keep them (ENOSYS from a FUSE driver).
  return code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED ||
         code == ERROR_INVALID_PARAMETER || code == ERROR_GEN_FAILURE;
}

}  // namespace velmorix::win32
