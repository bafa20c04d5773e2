// The lock on the output's name against the caller's other runs: a named
// mutex, made the caller's user's own, and waited for only where its owner
// is the caller's user.

#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <string>

#include "file_names.h"
#include "owners.h"
#include "win32.h"

namespace velmorix::win32 {

std::wstring replaceLockName(HANDLE directory, const std::string& leaf) {
  const std::string user = callerUserName();
  Described described;
  if (user.empty() || describe(directory, described) != NO_ERROR ||
      !described.isDisk()) {
    return {};
  }
  const FileIdentity identity = described.identity();
  return wide("Global\\Velmorix-replace-" +
              hexadecimal(replaceLockDigest(user, identity.device,
                                            identity.file, leaf)));
}

Error Win32Platform::tryLock(const Location& location, FileHandle& lock,
                             bool& taken) {
  const HANDLE directory = nativeHandle(location.directory);
  const std::string& leaf = location.leaf;
  taken = false;
  const std::wstring name = replaceLockName(directory, leaf);
  if (name.empty()) {
    return Error("the caller or the directory cannot tell who it is");
  }
  // The mutex lives while any run holds a handle of it. Made here, it is
  // the caller's user's, and only that user may open it: its owner and
  // access list are given, as Wine gives a mutex none of its own.
  const std::wstring user = wide(callerUserName());
  const std::wstring security = L"O:" + user + L"D:P(A;;GA;;;" + user + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(
          security.c_str(), SDDL_REVISION_1, &descriptor, nullptr) == FALSE) {
    return lastSystemError();
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor,
                                 FALSE};
  const HANDLE made = CreateMutexW(&attributes, FALSE, name.c_str());
  const DWORD code = GetLastError();
  LocalFree(descriptor);
  if (made == nullptr) {
    return systemError(code);  // another user's, for instance
  }
  const bool existed = code == ERROR_ALREADY_EXISTS;
  OwnedHandle mutex(made);
  // Anyone may make a mutex of any name first: one whose owner is not the
  // caller's user is no run's of the caller's.
  if (existed && !isCallersObject(mutex.get())) {
    return Error("the name's lock is not one of the caller's runs");
  }
  // Abandoned: a run that held it ended meanwhile (what it may have left
  // aside is settled by the next run placing the same image).
  const DWORD waited = WaitForSingleObject(mutex.get(), 0);
  if (waited == WAIT_TIMEOUT) {
    return {};
  }
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    return lastSystemError();
  }
  taken = true;
  lock = FileHandle{valueOf(mutex.release())};
  return {};
}

void Win32Platform::unlock(FileHandle lock) {
  if (lock.isValid()) {
    ReleaseMutex(nativeHandle(lock));
    CloseHandle(nativeHandle(lock));
  }
}

}  // namespace velmorix::win32
