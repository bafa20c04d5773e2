// How the Windows platform layer treats file names, open to its tests:
// which form the wide file calls get, how a name splits into the directory
// that holds it and its name there, and which names point into a stream
// of a file.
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

}  // namespace velmorix::win32
