// Interruptions: Ctrl-C, Ctrl-Break and closing the console end the run;
// the temporary that is armed then is removed first.

#include "interrupt.h"

#include <windows.h>

#include <optional>
#include <string>

#include "win32.h"

namespace velmorix::win32 {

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
  if (armedTemporary().nameChanged) {
    // The new file has taken the output's place (or the old one is aside):
    // ending now could not leave the output as it was. The run goes on to
    // its end, and its status says how it ended. Ctrl-C and Ctrl-Break are
    // ignored; for the others the system ends the process once this
    // handler returns, or after its grace period, so the handler waits
    // here for the run to end first.
    ReleaseSRWLockExclusive(&armedTemporary().lock);
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
      Sleep(INFINITE);
    }
    return TRUE;
  }
  removeArmed();
  // The status Windows' own handler gives a process that Ctrl-C ended.
  // Ended at once: the run's thread may be anywhere, and the handles,
  // the temporary's with them, are closed by the system (a temporary
  // marked for deletion goes with its handle).
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

ArmedTemporary& armedTemporary() {
  static ArmedTemporary armed;
  return armed;
}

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

Win32Platform::Win32Platform() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

}  // namespace velmorix::win32

namespace velmorix {

Platform& systemPlatform() {
  static win32::Win32Platform platform;
  return platform;
}

std::optional<std::string> rawCommandLine() {
  return win32::narrow(GetCommandLineW());
}

bool slashAsksForHelp() { return true; }

}  // namespace velmorix
