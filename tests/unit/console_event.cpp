// Runs a program in this process's console and sends that console a
// control event, the way pressing Ctrl-C or Ctrl-Break there would: the
// tests start this helper in a console of its own, since the event goes
// to every process of a console.
//   velmorix_console_event c|b PROGRAM [ARGUMENTS]
// The program gets this helper's standard output and error. A line on
// standard input sends the event (c: Ctrl-C, b: Ctrl-Break); the helper
// then exits with the program's status, or 0xFFFF where it could not run
// it. Its own arguments are taken as they are: the tests pass no quotes.

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int main() {
  constexpr DWORD NotRun = 0xFFFF;
  std::wstring commandLine = GetCommandLineW();
  // Past this helper's name (quoted) and the event letter.
  const std::size_t event = commandLine.find(L"\" ");
  if (event == std::wstring::npos || commandLine.size() < event + 5) {
    return static_cast<int>(NotRun);
  }
  const wchar_t letter = commandLine[event + 2];
  std::wstring program = commandLine.substr(event + 4);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (CreateProcessW(nullptr, program.data(), nullptr, nullptr, TRUE, 0,
                     nullptr, nullptr, &startup, &process) == FALSE) {
    return static_cast<int>(NotRun);
  }
  // This process ignores Ctrl-C from now on (a child started later would
  // inherit that); Ctrl-Break it lets pass (see below).
  SetConsoleCtrlHandler(nullptr, TRUE);
  char line[16];
  if (std::fgets(line, sizeof line, stdin) != nullptr) {
    if (letter == L'b') {
      // Ctrl-Break would end this helper too: it lets it pass.
      SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);
      GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0);
    } else {
      GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    }
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = NotRun;
  GetExitCodeProcess(process.hProcess, &status);
  return static_cast<int>(status);
}
