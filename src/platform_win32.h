// How the Windows platform layer treats file names, open to its tests:
// which form the wide file calls get, where the directory part of a name
// ends, and which names point into a stream of a file.
#pragma once

#include <string>

namespace velmorix::win32 {

// The name as the wide file calls take it. A name whose full path is too
// long for the classic 260-character limit becomes that full path in the
// "\\?\" form ("\\?\UNC\" for \\server\share names), which lifts the limit.
// Names already in the "\\?\" or "\\.\" form, device names such as NUL,
// and all shorter names are passed as they are.
std::wstring systemFileName(const std::string& name);

// The directory part of `path`, with its separator, or "" for a name in
// the current directory. Both slashes separate; "C:" before a name means
// drive C's current directory. No other colon ends a directory part.
std::string directoryPart(const std::string& path);

// Whether `name` has a colon that is not a drive's, as in
// "out.bin:stream": a stream of a file, or no valid name at all.
bool namesStream(const std::string& name);

}  // namespace velmorix::win32
