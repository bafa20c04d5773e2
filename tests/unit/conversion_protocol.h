// The platform calls of a clean conversion into a regular output file, in
// order, with what each acts on, written out by hand (in the form of
// FaultyPlatform::trace()). This is the durability protocol: the source is
// read and closed before the output is touched, and nothing else in its
// directory is looked at; once the output's name passed its checks, the
// one name where a killed run placing this image would have left the old
// output aside is looked at; the new image is written to a new file in
// the output's held directory, flushed and closed; with the name's lock
// it is renamed over the output and checked to be the one that took the
// name; the lock is let go, and that same directory is synced last (what
// was held for the new file is released after it).
// Seeks are left out: how the source's size is found is no part of the
// guarantee.
#pragma once

#include <string>
#include <vector>

namespace velmorix::testing {

// The calls that matter in `trace`: all but the seeks.
inline std::vector<std::string> withoutSeeks(
    const std::vector<std::string>& trace) {
  std::vector<std::string> kept;
  for (const std::string& call : trace) {
    if (call.rfind("seek(", 0) != 0) {
      kept.push_back(call);
    }
  }
  return kept;
}

// `inFile` and `outFile` name files `inLeaf` and `outLeaf` of their
// directories. With `outFile` empty, the output is the default one, made
// in the directory the source was read from.
inline std::vector<std::string> cleanConversion(const std::string& inFile,
                                                const std::string& inLeaf,
                                                const std::string& outFile,
                                                const std::string& outLeaf) {
  std::vector<std::string> calls = {
      "openLocation(" + inFile + ")",
      "openSource(directory 1, " + inLeaf + ")",
      "read(source)",
      "close(source)",
  };
  std::string output = "directory 1";
  if (!outFile.empty()) {
    calls.push_back("openLocation(" + outFile + ")");
    output = "directory 2";
  } else {
    // Whether the source's name is an open descriptor's, which names no
    // output.
    calls.push_back("inspectOutput(directory 1, " + inLeaf + ")");
  }
  const std::vector<std::string> writing = {
      "inspectOutput(" + output + ", " + outLeaf + ")",
      "describeName(" + output + ", " + outLeaf + ".Velmorix-old-<tag>)",
      "createTemporary(" + output + ")",
      "setAccess(temporary)",
      "write(temporary)",
      "flush(temporary)",
      "close(temporary)",
      "tryLock(" + output + ", " + outLeaf + ")",
      "replace(" + output + ", temporary, " + outLeaf + ")",
      "locate(" + output + ", " + outLeaf + ")",
      "unlock(lock)",
      "syncDirectory(" + output + ")",
      "release(" + output + ", temporary)",
  };
  calls.insert(calls.end(), writing.begin(), writing.end());
  if (!outFile.empty()) {
    calls.emplace_back("closeDirectory(directory 2)");
  }
  calls.emplace_back("closeDirectory(directory 1)");
  return calls;
}

}  // namespace velmorix::testing
