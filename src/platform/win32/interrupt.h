// Interruptions on Windows (interrupt.cpp), for the files whose calls
// touch the armed temporary: Ctrl-C, Ctrl-Break and closing the console
// end the run; the temporary that is armed then is removed first.
// The console control handler runs on a thread of its own, so the
// temporary is armed, disarmed and replaced into place under a lock that
// the handler takes too: it sees the temporary either armed under its own
// name or already in place.
#pragma once

#include <windows.h>

#include <string>

namespace velmorix::win32 {

struct ArmedTemporary {
  SRWLOCK lock = SRWLOCK_INIT;
  // Its full name; empty while none is armed.
  std::wstring name;
  // The full name of its second link (see Win32Platform::createTemporary), if
  // any; it may outlive the temporary's own name until the new file is
  // released.
  std::wstring pin;
  // Its own handle while that is open: it was opened with the right to
  // delete, which works even where the directory lets nobody else delete
  // it. INVALID_HANDLE_VALUE once it is closed.
  HANDLE file = INVALID_HANDLE_VALUE;
  // The output's name no longer holds the old file: an interruption could
  // not leave it as it was, and the run is let finish instead.
  bool nameChanged = false;
};

ArmedTemporary& armedTemporary();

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
void removeArmed();

// The console control handler: until the output's name has changed, it
// removes the armed temporary and ends the process with the status of
// Ctrl-C; from then on it lets the run finish.
BOOL WINAPI onConsoleEvent(DWORD event);

}  // namespace velmorix::win32
