// Reading and writing open files, whole requests at a time.

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "interrupt.h"
#include "win32.h"

namespace velmorix::win32 {

namespace {

// The largest count one ReadFile or WriteFile takes.
constexpr std::size_t LargestRequest = std::numeric_limits<DWORD>::max();

}  // namespace

Error Win32Platform::seek(FileHandle file, std::int64_t offset,
                          SeekOrigin origin, std::int64_t& position) {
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

Error Win32Platform::read(FileHandle file, void* buffer, std::size_t size,
                          std::int64_t& count) {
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

Error Win32Platform::write(FileHandle file, const void* buffer,
                           std::size_t size) {
  const auto* from = static_cast<const unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const auto request =
        static_cast<DWORD>(std::min(size - done, LargestRequest));
    DWORD count = 0;
    if (WriteFile(nativeHandle(file), from + done, request, &count, nullptr) ==
        FALSE) {
      return lastSystemError();
    }
    if (count == 0) {
      return systemError(ERROR_WRITE_FAULT);
    }
    done += count;
  }
  return {};
}

Error Win32Platform::flush(FileHandle file) {
  // Only files on a disk hold data that can be pending.
  if (GetFileType(nativeHandle(file)) != FILE_TYPE_DISK) {
    return {};
  }
  if (FlushFileBuffers(nativeHandle(file)) == FALSE) {
    return lastSystemError();
  }
  return {};
}

Error Win32Platform::close(FileHandle file) {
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

void Win32Platform::sleep(unsigned milliseconds) { Sleep(milliseconds); }

std::uint64_t Win32Platform::monotonicMilliseconds() {
  return GetTickCount64();
}

}  // namespace velmorix::win32
