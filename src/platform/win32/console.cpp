// The console: what is printed, and whether the program was started in a
// console of its own that closes as soon as it ends.

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <array>
#include <string>
#include <string_view>

#include "win32.h"

namespace velmorix::win32 {

namespace {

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

}  // namespace

Error Win32Platform::writeStandardOutput(std::string_view text) {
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

// Started by Explorer (files dropped onto the program or a shortcut to it,
// Send to, a double click, the Run dialog), which gave it a console of its
// own that closes when it ends. Not when input or output is redirected,
// nor when another program shares the console (a command prompt, a
// script): a wait there would hang a script, and its arguments are typed
// ones, whose second is the output.
bool Win32Platform::consoleClosesAtExit() {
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

void Win32Platform::waitForKey() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  FlushConsoleInputBuffer(input);
  INPUT_RECORD record{};
  DWORD got = 0;
  while (ReadConsoleInputW(input, &record, 1, &got) != FALSE && got == 1) {
    // The event's kind says which member of its union holds it.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access)
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown != 0) {
      return;
    }
  }
}

}  // namespace velmorix::win32
