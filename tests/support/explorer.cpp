// A stand-in for Explorer, built as explorer.exe: starts a program the way
// Explorer starts the one that files are dropped onto, as its own child
// (so the program's parent is named explorer.exe), in a new console of the
// program's own, with neither input nor output redirected, and the files'
// names as its arguments. Then it does what the person at that console
// would: reads what the program shows there and, once the last line is
// the prompt to press a key, presses one.
//   explorer WAIT PROGRAM [ARGUMENTS]
// WAIT is a file that the program makes once it has decided how it was
// started: only then does this helper join the program's console (a
// second process in it would change that decision). The arguments are
// passed on as they are.
//   explorer --redirected PROGRAM [ARGUMENTS]
// starts it the same way but with this helper's standard handles, as a
// redirection would, and waits for its end.
//   explorer --output-redirected PROGRAM [ARGUMENTS]
// starts it as its own child in a console of the program's alone, with
// that console as its input but this helper's standard output as its
// output, and waits for its end: the console is this helper's new one,
// which the helper leaves before the program runs.
// Written to standard output: the console's text up to its cursor, each
// row without its trailing blanks and ended by CR LF (the console is made
// wide enough that no line wraps); the exit status is the program's, or
// 0xFFFF where it could not be started or watched, 0xFFFE where its
// console could not be joined while it ran (under Wine the low byte of
// either is the exit status seen: 255, 254).

#include <windows.h>

#include <string>

namespace {

constexpr DWORD NotWatched = 0xFFFF;
constexpr DWORD NotJoined = 0xFFFE;
constexpr ULONGLONG Patience = 60000;  // ms
constexpr SHORT Columns = 400;
constexpr SHORT Rows = 100;
constexpr std::wstring_view Prompt = L"Press any key to close this window.";

bool exists(const std::wstring& name) {
  return GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The console's rows up to the cursor, each without trailing blanks.
std::wstring screen(HANDLE output) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(output, &info) == FALSE) {
    return {};
  }
  std::wstring text;
  for (SHORT row = 0; row < info.dwCursorPosition.Y; ++row) {
    std::wstring line(static_cast<std::size_t>(info.dwSize.X), L' ');
    DWORD read = 0;
    ReadConsoleOutputCharacterW(output, line.data(),
                                static_cast<DWORD>(line.size()), COORD{0, row},
                                &read);
    line.resize(read);
    line.erase(line.find_last_not_of(L' ') + 1);
    text += line + L"\r\n";
  }
  return text;
}

bool endsWithPrompt(const std::wstring& text) {
  const std::wstring last = std::wstring(Prompt) + L"\r\n";
  return text.size() >= last.size() &&
         text.compare(text.size() - last.size(), last.size(), last) == 0;
}

void pressKey(HANDLE input) {
  INPUT_RECORD key[2]{};
  key[0].EventType = KEY_EVENT;
  key[0].Event.KeyEvent.bKeyDown = TRUE;
  key[0].Event.KeyEvent.wRepeatCount = 1;
  key[0].Event.KeyEvent.wVirtualKeyCode = VK_SPACE;
  key[0].Event.KeyEvent.uChar.UnicodeChar = L' ';
  key[1] = key[0];
  key[1].Event.KeyEvent.bKeyDown = FALSE;
  DWORD written = 0;
  WriteConsoleInputW(input, key, 2, &written);
}

void report(HANDLE to, const std::wstring& text) {
  if (text.empty()) {
    return;
  }
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(),
                                       static_cast<int>(text.size()), nullptr,
                                       0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      bytes.data(), size, nullptr, nullptr);
  DWORD written = 0;
  WriteFile(to, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
            nullptr);
}

DWORD finished(const PROCESS_INFORMATION& process) {
  WaitForSingleObject(process.hProcess, static_cast<DWORD>(Patience));
  DWORD status = NotWatched;
  if (WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process.hProcess, &status);
  } else {
    TerminateProcess(process.hProcess, NotWatched);
  }
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return status;
}

// A console made for the program, which this helper leaves while the
// program is still suspended: the program is then the only process in
// it, its input that console, and its output `output`.
int startWithOutputRedirected(std::wstring& program, HANDLE output) {
  FreeConsole();
  if (AllocConsole() == FALSE) {
    return static_cast<int>(NotWatched);
  }
  SECURITY_ATTRIBUTES inherited{};
  inherited.nLength = sizeof inherited;
  inherited.bInheritHandle = TRUE;
  const HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherited, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = output;
  SetHandleInformation(output, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  PROCESS_INFORMATION process{};
  if (CreateProcessW(nullptr, program.data(), nullptr, nullptr, TRUE,
                     CREATE_SUSPENDED, nullptr, nullptr, &startup,
                     &process) == FALSE) {
    return static_cast<int>(NotWatched);
  }
  CloseHandle(input);
  FreeConsole();
  ResumeThread(process.hThread);
  return static_cast<int>(finished(process));
}

}  // namespace

int main() {
  // This helper's own name (quoted or not), the file to wait for, then
  // the program's command line.
  const std::wstring commandLine = GetCommandLineW();
  std::size_t at = 0;
  if (commandLine.rfind(L'"', 0) == 0) {
    at = commandLine.find(L'"', 1);
    at = at == std::wstring::npos ? at : at + 1;
  } else {
    at = commandLine.find(L' ');
  }
  at = commandLine.find_first_not_of(L' ', at);
  const std::size_t waitEnd = commandLine.find(L' ', at);
  const std::size_t programAt = commandLine.find_first_not_of(L' ', waitEnd);
  if (at == std::wstring::npos || programAt == std::wstring::npos) {
    return static_cast<int>(NotWatched);
  }
  const std::wstring wait = commandLine.substr(at, waitEnd - at);
  std::wstring program = commandLine.substr(programAt);
  const HANDLE reportTo = GetStdHandle(STD_OUTPUT_HANDLE);

  // As Explorer does, but for the console's width.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USECOUNTCHARS;
  startup.dwXCountChars = Columns;
  startup.dwYCountChars = Rows;
  const bool redirected = wait == L"--redirected";
  if (wait == L"--output-redirected") {
    return startWithOutputRedirected(program, reportTo);
  }
  if (redirected) {
    startup.dwFlags |= STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = reportTo;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION process{};
  if (CreateProcessW(nullptr, program.data(), nullptr, nullptr,
                     redirected ? TRUE : FALSE, CREATE_NEW_CONSOLE, nullptr,
                     nullptr, &startup, &process) == FALSE) {
    return static_cast<int>(NotWatched);
  }
  if (redirected) {
    return static_cast<int>(finished(process));
  }
  const ULONGLONG deadline = GetTickCount64() + Patience;
  while (!exists(wait) &&
         WaitForSingleObject(process.hProcess, 50) == WAIT_TIMEOUT &&
         GetTickCount64() < deadline) {
  }
  std::wstring text;
  FreeConsole();
  // A loaded Wine may not let a process join a console at the first ask:
  // asked again while the program runs.
  bool joined = false;
  while (!(joined = AttachConsole(process.dwProcessId) != FALSE) &&
         WaitForSingleObject(process.hProcess, 100) == WAIT_TIMEOUT &&
         GetTickCount64() < deadline) {
  }
  if (joined) {
    const HANDLE output = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    const HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    // The program may still be about to empty the input queue when the
    // prompt shows: the key is pressed again until it ends.
    while (WaitForSingleObject(process.hProcess, 100) == WAIT_TIMEOUT &&
           GetTickCount64() < deadline) {
      const std::wstring shown = screen(output);
      if (endsWithPrompt(shown)) {
        text = shown;
        pressKey(input);
      }
    }
    CloseHandle(input);
    CloseHandle(output);
  }
  DWORD status = joined ? NotWatched : NotJoined;
  if (WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process.hProcess, &status);
  } else {
    TerminateProcess(process.hProcess, status);
  }
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  report(reportTo, text);
  return static_cast<int>(status);
}
