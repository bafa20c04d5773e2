// Owners, in the access policy's terms (owners.cpp): whose a link, a file
// or a mutex is, for the files that judge one.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace velmorix::win32 {

// Whether a junction or symbolic link owned by `owner` would be followed
// on the way to an output of a process whose user is `user`, in a folder
// of that user's that nobody else may write (see isTrustedLink). Both are
// SIDs (the system's PSID); `user` may be null where the process's user
// cannot be read. Trusted are the user's own links and the system's, owned
// by BUILTIN\Administrators, LOCAL SYSTEM or TrustedInstaller: only an
// administrator, the system or its installer can give a link one of those
// owners, and each of them may change any file anyway. Every other owner
// (another user, Everyone, a service, no owner at all) is another user's.
bool isTrustedOwner(PSID owner, PSID user);

// Whether the junction or symbolic link open as `link` is followed on the
// way to an output, where `folder` is the folder that holds it (both
// opened with READ_CONTROL), as the access policy judges it (access::judge
// with access::windowsDirectory): its owner is trusted as isTrustedOwner
// tells, and nobody but this process's user, the folder's owner and the
// system may add, rename or remove names in the folder, as its owner and
// DACL tell (the folder is the caller's or the system's too). False where
// any of that cannot be read (for instance through a handle opened without
// READ_CONTROL): a link that cannot be judged is never followed.
bool isTrustedLink(HANDLE link, HANDLE folder);

// Whether the plain file `replaced` (an open handle of it) may pass its
// security (its DACL) to the new output through ReplaceFileW, as the
// access policy tells (access::replacedLends): only the caller's own may.
// A file another user planted in a shared folder would otherwise give the
// new file rights that user chose. False where its owner cannot be read.
bool replacedLendsItsSecurity(HANDLE replaced);

// How NameFacts and PlaceFacts, and the access policy's facts here, tell
// owners on Windows: the caller's own, or anyone else's (and the system's,
// access::SystemUser, to the policy).
constexpr std::uint64_t CallerOwner = 1;
constexpr std::uint64_t OtherOwner = 2;

// Whether the file `handle` holds is the caller's own (its owner the
// caller's user); false where that cannot be read.
bool ownedByCaller(HANDLE handle);

// The caller's user as the system writes it (its SID's text, "S-1-5-..."),
// which names its runs' locks; "" where it cannot be read.
std::string callerUserName();

// Whether the kernel object `object` (a handle with READ_CONTROL) is owned
// by the caller's user itself (not by a group of the caller's, such as
// BUILTIN\Administrators, which other users share); false where its owner
// cannot be read.
bool isCallersObject(HANDLE object);

}  // namespace velmorix::win32
