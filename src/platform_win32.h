// How the Windows platform layer treats file names, open to its tests:
// which form the wide file calls get, how a name splits into the directory
// that holds it and its name there, which names point into a stream of a
// file, and whose junctions and symbolic links are followed on the way to
// an output.
#pragma once

#include <string>

namespace velmorix::win32 {

// The name as the wide file calls take it. A name whose full path is too
// long for the classic 260-character limit becomes that full path in the
// "\\?\" form ("\\?\UNC\" for \\server\share names), which lifts the limit.
// So do long names in the "\\.\" and "//?/" forms, which the system would
// otherwise normalise and limit like any other: only an exact "\\?\"
// prefix is passed as it is, however long. Device names such as NUL, and
// all shorter names, are passed as they are.
std::wstring systemFileName(const std::string& name);

// A name as the system resolves it: the full path of the directory that
// holds it (with its final separator) and the name in that directory, or
// a device.
struct SplitName {
  std::wstring directory;
  // "" where the name is a directory's own (C:\, sub\). For a device, the
  // device's own name in the "\\.\" form ("\\.\NUL", "\\.\LPT9").
  std::wstring leaf;
  bool device = false;
};

// Splits `name` as the system resolves it: relative to the current
// directory, "." and ".." taken out, trailing dots and spaces dropped, and
// device names (NUL, CON, COM1 to COM9, LPT1 to LPT9, also with an
// extension or a colon, and anything "\\.\X" with one component) told
// apart. Empty parts where the system cannot resolve the name.
SplitName splitName(const std::string& name);

// Whether `name` has a colon that is not a drive's, as in
// "out.bin:stream": a stream of a file, or no valid name at all.
bool namesStream(const std::string& name);

// Whether a junction or symbolic link owned by `owner` is followed on the
// way to an output of a process whose user is `user`. Both are SIDs (the
// system's PSID; void* here, so that this header needs no windows.h);
// `user` may be null where the process's user cannot be read. Trusted are
// the user's own links and the system's, owned by BUILTIN\Administrators,
// LOCAL SYSTEM or TrustedInstaller: only an administrator, the system or
// its installer can give a link one of those owners, and each of them may
// change any file anyway. Every other owner (another user, Everyone, a
// service, no owner at all) is another user's.
bool isTrustedOwner(void* owner, void* user);

// Whether the owner of the open file or directory `handle` (a HANDLE) is
// trusted as isTrustedOwner tells, for this process's user. False where
// the owner cannot be read (for instance through a handle opened without
// READ_CONTROL): a link that cannot be judged is never followed.
bool hasTrustedOwner(void* handle);

}  // namespace velmorix::win32
