// The platform calls of a clean conversion into a regular output file, in
// order, with what each acts on, written out by hand (in the form of
// FaultyPlatform::trace()). This is the durability protocol: the source is
// read and closed before the output is touched; the new image is written
// to a new file in the output's directory and flushed before it is renamed
// over the output; then that same directory, held open throughout, is
// synced. The fault sweep fails each of these calls in turn.
#pragma once

#include <string>
#include <vector>

namespace velmorix::testing {

inline std::vector<std::string> cleanConversion(const std::string& inFile,
                                                const std::string& outFile) {
  return {
      "openSource(" + inFile + ")",
      // The size, found by seeking: where it is, to the end, and back.
      "seek(source)",
      "seek(source)",
      "seek(source)",
      "read(source)",
      "close(source)",
      "pathKind(" + outFile + ")",
      "openDirectoryOf(" + outFile + ")",
      "createTemporaryIn(directory, " + outFile + ")",
      "write(temporary)",
      "flush(temporary)",
      "close(temporary)",
      "replace(directory, temporary, " + outFile + ")",
      "syncDirectory(directory)",
      "closeDirectory(directory)",
  };
}

}  // namespace velmorix::testing
