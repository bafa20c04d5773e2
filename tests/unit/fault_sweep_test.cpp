// Makes each platform call of a conversion fail in turn, over real files,
// and checks after every run that nothing was lost: the source untouched,
// an existing output either as it was or, only once the new image has
// taken its place, exactly the new image; no temporary file left behind;
// and either one failure line with status 1 or, where the program could
// carry on, a clean success. The calls come from the protocol written in
// conversion_protocol.h, not from a run of the code under test: a call the
// code no longer makes shows as a mismatch, not as a shorter sweep.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "conversion_protocol.h"
#include "converter.h"
#include "faulty_platform.h"
#include "file_names.h"
#include "image_relayout.h"
#include "scratch_directory.h"

namespace velmorix {
namespace {

using testing::Bytes;
using testing::FaultyPlatform;
using testing::ScratchDirectory;

struct Scenario {
  const char* name;
  bool outputExists;
  bool inPlace;      // inFile and outFile name the same file
  bool defaultName;  // no outFile: in_raw.bin beside the source
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
  *out << scenario.name;
}

class FaultSweep : public ::testing::TestWithParam<Scenario> {
 protected:
  // The output's name within the scratch directory.
  [[nodiscard]] static std::string outputLeaf() {
    const Scenario& scenario = GetParam();
    return scenario.inPlace       ? "in.bin"
           : scenario.defaultName ? "in_raw.bin"
                                  : "out.bin";
  }

  // The calls of a clean run of this scenario, as written out by hand.
  [[nodiscard]] static std::vector<std::string> protocol(
      const ScratchDirectory& scratch) {
    const std::string outFile =
        GetParam().defaultName ? "" : scratch.name(outputLeaf());
    return testing::cleanConversion(scratch.name("in.bin"), "in.bin", outFile,
                                    outputLeaf());
  }

  // Lays out a fresh directory for one run and returns its arguments.
  std::vector<std::string> prepare(const ScratchDirectory& scratch) const {
    testing::writeFile(scratch.path() / "in.bin", source_);
    if (GetParam().outputExists && !GetParam().inPlace) {
      testing::writeFile(scratch.path() / outputLeaf(), oldOutput_);
    }
    if (GetParam().defaultName) {
      return {scratch.name("in.bin")};
    }
    return {scratch.name("in.bin"), scratch.name(outputLeaf())};
  }

  const Bytes source_ = testing::patternedBytes(SourceImageSize, 21);
  const Bytes oldOutput_ = testing::patternedBytes(5000, 22);
  const Bytes target_ = testing::expectedTarget(source_);
};

// The kind of a call in the written protocol: "flush" for
// "flush(temporary)".
std::string kindOf(const std::string& call) {
  return call.substr(0, call.find('('));
}

// The line a failing call must give. Until the source is read, every
// failure is the one line for a source that cannot be used; the source's
// close does not matter once it has been read, nor does the name's lock
// (the run goes on without it), nor does a look at the name where a
// killed run would have left the old output aside.
std::string expectedLine(const std::string& call, const std::string& inFile,
                         bool outputExists) {
  static const std::map<std::string, std::string> what = {
      {"openLocation", "Cannot create output file (injected fault)."},
      {"read", "Cannot read source file (injected fault)."},
      {"inspectOutput", "Cannot access output file (injected fault)."},
      {"createTemporary", "Cannot create output file (injected fault)."},
      {"setAccess", "Cannot set output file permissions (injected fault)."},
      {"write", "Cannot write output file (injected fault)."},
      {"flush", "Cannot flush output file to disk (injected fault)."},
      {"close", "Cannot close output file (injected fault)."},
      {"replace", "Cannot replace output file (injected fault)."},
      {"locate", "Cannot check output file (injected fault)."},
      {"syncDirectory", "Cannot sync output directory (injected fault)."},
  };
  // A look at the aside name, the program's own making, that fails is
  // taken for nothing there; so is the look at whether the source's name
  // (default output) is an open descriptor's.
  if (call == "close(source)" || kindOf(call) == "tryLock" ||
      kindOf(call) == "describeName" ||
      call == "inspectOutput(directory 1, in.bin)") {
    return "";
  }
  const std::string kind = kindOf(call);
  // Where no output was there, taking its name makes one.
  if (kind == "replace" && !outputExists) {
    return "Exception: ERROR: Cannot create output file (injected "
           "fault).\r\n";
  }
  if (call == "openLocation(" + inFile + ")" || kind == "openSource" ||
      kind == "seek") {
    return "Exception: ERROR: Bad source file size.\r\n";
  }
  return "Exception: ERROR: " + what.at(kind) + "\r\n";
}

TEST_P(FaultSweep, NothingIsLostWhicheverCallFails) {
  const Scenario scenario = GetParam();
  const std::string outputName = outputLeaf();

  // Each call of the written protocol fails alone, and then again together
  // with every removal, so that the cleanup after the failure fails too.
  // The seeks, left out of the protocol, are failed too.
  const ScratchDirectory names;
  std::vector<std::string> failing = protocol(names);
  failing.insert(failing.begin() + 2, "seek(source)");
  for (const std::string& call : failing) {
    if (kindOf(call) == "closeDirectory" || kindOf(call) == "release" ||
        kindOf(call) == "unlock") {
      continue;  // they cannot fail
    }
    for (const bool removalFails : {false, true}) {
      const ScratchDirectory scratch;
      const std::string inFile = scratch.name("in.bin");
      // The same call, with this run's names.
      std::string target = call;
      const std::string oldPrefix = names.name("");
      for (std::size_t at = target.find(oldPrefix); at != std::string::npos;
           at = target.find(oldPrefix)) {
        target.replace(at, oldPrefix.size(), scratch.name(""));
      }
      SCOPED_TRACE(target + (removalFails ? ", removal failing too" : ""));
      FaultyPlatform platform;
      platform.failAt(target);
      if (removalFails) {
        platform.failEvery("discard");
      }
      const int status = runConverter(platform, prepare(scratch));

      // The run got as far as the call meant to fail, along the protocol.
      const std::vector<std::string> made =
          testing::withoutSeeks(platform.trace());
      const std::vector<std::string> expected = protocol(scratch);
      if (kindOf(target) == "seek") {
        ASSERT_GE(made.size(), 2U);
        EXPECT_EQ(
            std::vector<std::string>(made.begin(), made.begin() + 2),
            std::vector<std::string>(expected.begin(), expected.begin() + 2));
      } else {
        const auto reached = std::find(made.begin(), made.end(), target);
        ASSERT_NE(reached, made.end()) << "never made";
        const auto count = reached - made.begin() + 1;
        EXPECT_EQ(std::vector<std::string>(made.begin(), made.begin() + count),
                  std::vector<std::string>(expected.begin(),
                                           expected.begin() + count));
      }

      const std::string line =
          expectedLine(target, inFile, scenario.outputExists);
      EXPECT_EQ(platform.output(), line);
      EXPECT_EQ(status, line.empty() ? ExitSuccess : ExitFailure);

      // Only a failure after the replace may leave the new image in place.
      const std::string kind = kindOf(target);
      const bool replaced =
          kind == "locate" || kind == "syncDirectory" || line.empty();
      if (!scenario.inPlace) {
        EXPECT_EQ(testing::readFile(scratch.path() / "in.bin"), source_);
      }
      if (replaced) {
        EXPECT_EQ(testing::readFile(scratch.path() / outputName), target_);
      } else if (scenario.inPlace) {
        EXPECT_EQ(testing::readFile(scratch.path() / outputName), source_);
      } else if (scenario.outputExists) {
        EXPECT_EQ(testing::readFile(scratch.path() / outputName), oldOutput_);
      }

      // No file but those the run started with and its output, and a
      // temporary only where removing it failed.
      std::vector<std::string> files = {"in.bin"};
      if (!scenario.inPlace && (scenario.outputExists || replaced)) {
        files.push_back(outputName);
      }
      std::sort(files.begin(), files.end());
      std::vector<std::string> entries = scratch.entries();
      const auto& kinds = platform.calls();
      const bool removalAttempted =
          std::find(kinds.begin(), kinds.end(), "discard") != kinds.end();
      // A temporary file is left only when its removal failed.
      if (removalFails && removalAttempted) {
        ASSERT_FALSE(entries.empty());
        EXPECT_TRUE(isTemporaryLeafName(entries.front())) << entries.front();
        entries.erase(entries.begin());
      }
      EXPECT_EQ(entries, files);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Conversions, FaultSweep,
    ::testing::Values(Scenario{"NewOutput", false, false, false},
                      Scenario{"ExistingOutput", true, false, false},
                      Scenario{"InPlace", true, true, false},
                      Scenario{"DefaultName", true, false, true}),
    [](const ::testing::TestParamInfo<Scenario>& scenario) {
      return std::string(scenario.param.name);
    });

}  // namespace
}  // namespace velmorix
