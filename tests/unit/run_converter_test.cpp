// The run sequence driven in-process over the real platform layer, with
// real files, through a platform wrapper that records and can fail calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "command_line.h"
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

class RunConverter : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeFile(scratch_.path() / "in.bin", source_);
    testing::writeFile(scratch_.path() / "out.bin", oldOutput_);
  }

  int run(FaultyPlatform& platform) {
    return runConverter(platform,
                        {scratch_.name("in.bin"), scratch_.name("out.bin")});
  }

  ScratchDirectory scratch_;
  const Bytes source_ = testing::patternedBytes(SourceImageSize, 11);
  const Bytes oldOutput_ = testing::patternedBytes(1234, 12);
};

// The calls of a clean conversion, against the protocol written out in
// conversion_protocol.h: no call dropped (the flush, the directory sync,
// the identity check), none added (a deletion, a second directory), each
// on the right file or directory; the default output is made in the very
// directory the source was read from.
TEST_F(RunConverter, FollowsTheWrittenProtocol) {
  const struct {
    const char* name;
    const char* outLeaf;
    bool given;
  } cases[] = {
      {"existing output", "out.bin", true},
      {"in place", "in.bin", true},
      {"default name", "in_raw.bin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(scratch_.path() / "in.bin", source_);
    const std::string inFile = scratch_.name("in.bin");
    const std::string outFile = c.given ? scratch_.name(c.outLeaf) : "";
    FaultyPlatform platform;
    std::vector<std::string> arguments = {inFile};
    if (c.given) {
      arguments.push_back(outFile);
    }
    ASSERT_EQ(runConverter(platform, arguments), ExitSuccess);
    EXPECT_EQ(testing::withoutSeeks(platform.trace()),
              testing::cleanConversion(inFile, "in.bin", outFile, c.outLeaf));
    EXPECT_EQ(platform.output(), "");
    EXPECT_EQ(testing::readFile(scratch_.path() / c.outLeaf),
              testing::expectedTarget(source_));
  }
  EXPECT_EQ(scratch_.entries(),
            (std::vector<std::string>{"in.bin", "in_raw.bin", "out.bin"}));
}

// A source whose size changes between the size check and the read is no
// image: the run stops before the output is touched.
TEST_F(RunConverter, RefusesASourceWhoseSizeChangesWhileItIsRead) {
  for (const std::size_t newSize :
       {SourceImageSize + 1, SourceImageSize - 1, TargetImageSize + 1}) {
    SCOPED_TRACE(newSize);
    testing::writeFile(scratch_.path() / "in.bin", source_);
    FaultyPlatform platform;
    std::error_code resized;
    platform.before("read", [&] {
      std::filesystem::resize_file(scratch_.path() / "in.bin", newSize,
                                   resized);
    });
    const int status = run(platform);
    if (resized) {
      // Where the source is open with deny-write sharing (Windows), no
      // other writer can change its size in the first place.
      EXPECT_EQ(status, ExitSuccess);
      GTEST_SKIP() << "the open source cannot be resized here: "
                   << resized.message();
    }
    EXPECT_EQ(status, ExitFailure);
    EXPECT_EQ(platform.output(),
              "Exception: ERROR: Cannot read source file (its size changed "
              "while it was read).\r\n");
    EXPECT_EQ(testing::readFile(scratch_.path() / "out.bin"), oldOutput_);
    EXPECT_EQ(scratch_.entries(),
              (std::vector<std::string>{"in.bin", "out.bin"}));
  }
}

// A seek that says it got somewhere it did not: the size is measured
// (where the file is, to its end, and back), then the position checked to
// be the start before the read. A source whose position cannot be told is
// a bad source, refused before the output is touched, not one whose size
// seemed to change while it was read.
TEST_F(RunConverter, RefusesASourceThatDoesNotSeekWhereItSays) {
  const struct {
    const char* what;
    int nth;
    std::int64_t position;
  } cases[] = {
      {"the seek back says it is at the start, still at the end", 3, 0},
      {"the seek back says it is elsewhere", 3, 5},
      {"the start says it is elsewhere", 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FaultyPlatform platform;
    platform.answerSeek(c.nth, c.position);
    EXPECT_EQ(run(platform), ExitFailure);
    EXPECT_EQ(platform.output(), "Exception: ERROR: Bad source file size.\r\n");
    const auto& calls = platform.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "read"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "createTemporary"), 0);
    EXPECT_EQ(testing::readFile(scratch_.path() / "out.bin"), oldOutput_);
    EXPECT_EQ(scratch_.entries(),
              (std::vector<std::string>{"in.bin", "out.bin"}));
  }
}

// An empty outFile (which on Windows a lone quote at the end of the
// command line gives) is refused before any file is made or written.
TEST_F(RunConverter, RefusesAnEmptyOutputNameBeforeWriting) {
  FaultyPlatform platform;
  EXPECT_EQ(runConverter(platform, {scratch_.name("in.bin"), ""}), ExitFailure);
  EXPECT_EQ(platform.output(),
            "Exception: ERROR: Cannot create output file (the name is "
            "empty).\r\n");
  const auto& calls = platform.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "write"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "createTemporary"), 0);
  EXPECT_EQ(scratch_.entries(),
            (std::vector<std::string>{"in.bin", "out.bin"}));
}

// A missing source whose name a stopped run's move aside took: the line
// names that file, found among the names beside it (look-alikes that no
// run makes are passed over, and a source that is there but not a dump
// keeps the plain line). Nothing is opened, moved or removed.
TEST_F(RunConverter, NamesTheSourceAStoppedRunLeftAside) {
  const std::string aside = movedAsideLeafName("dump.bin", 0xfeedULL);
  const std::string decoy = "dump.bin.Velmorix-old-0123";
  const std::string plain = "Exception: ERROR: Bad source file size.\r\n";
  const struct {
    const char* name;
    std::vector<std::string> files;
    std::string line;
  } cases[] = {
      {"aside",
       {aside, decoy},
       "Exception: ERROR: Bad source file size (it "
       "is missing, and " +
           aside +
           " beside it is a file a stopped run "
           "moved aside from its name: rename it "
           "back).\r\n"},
      {"look-alike only", {decoy}, plain},
      {"source there", {"dump.bin", aside}, plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDirectory scratch;
    for (const std::string& file : c.files) {
      testing::writeFile(scratch.path() / file, oldOutput_);
    }
    FaultyPlatform platform;
    EXPECT_EQ(runConverter(platform, {scratch.name("dump.bin"),
                                      scratch.name("dump.bin")}),
              ExitFailure);
    EXPECT_EQ(platform.output(), c.line);
    std::vector<std::string> files = c.files;
    std::sort(files.begin(), files.end());
    EXPECT_EQ(scratch.entries(), files);
  }
}

TEST_F(RunConverter, TriesABusyReplaceOnceMoreAfterAPause) {
  FaultyPlatform platform;
  platform.answerBusy(1);
  EXPECT_EQ(run(platform), ExitSuccess);
  EXPECT_EQ(platform.sleeps(), std::vector<unsigned>{100});
  EXPECT_EQ(platform.output(), "");
  EXPECT_EQ(testing::readFile(scratch_.path() / "out.bin"),
            testing::expectedTarget(source_));
  EXPECT_EQ(scratch_.entries(),
            (std::vector<std::string>{"in.bin", "out.bin"}));
}

TEST_F(RunConverter, GivesUpWhenTheOutputStaysBusy) {
  FaultyPlatform platform;
  platform.answerBusy(2);
  EXPECT_EQ(run(platform), ExitFailure);
  EXPECT_EQ(platform.sleeps(), std::vector<unsigned>{100});
  EXPECT_EQ(
      platform.output(),
      "Exception: ERROR: Cannot replace output file (injected fault).\r\n");
  EXPECT_EQ(testing::readFile(scratch_.path() / "out.bin"), oldOutput_);
  EXPECT_EQ(scratch_.entries(),
            (std::vector<std::string>{"in.bin", "out.bin"}));
}

// Whoever may change the output's directory may swap the new file for one
// of their own before it is renamed; the run must then not report success.
TEST_F(RunConverter, NoticesANewFileSwappedBeforeTheRename) {
  FaultyPlatform platform;
  const testing::Bytes decoy = testing::patternedBytes(SourceImageSize, 13);
  platform.before("replace", [&] {
    for (const std::string& entry : scratch_.entries()) {
      if (isTemporaryLeafName(entry)) {
        std::filesystem::remove(scratch_.path() / entry);
        testing::writeFile(scratch_.path() / entry, decoy);
      }
    }
  });
  EXPECT_EQ(run(platform), ExitFailure);
  // Where the system's replace moved the old output aside (Windows), it
  // is not removed for a file that is not the new one, and the line says
  // where it is.
  const Bytes target = testing::expectedTarget(source_);
  const std::string asideLeaf =
      movedAsideLeafName("out.bin", imageDigest(target.data(), target.size()));
  const bool leftAside = std::filesystem::exists(scratch_.path() / asideLeaf);
  EXPECT_EQ(platform.output(),
            "Exception: ERROR: Cannot replace output file (another file was "
            "put in the new one's place before it was renamed" +
                (leftAside ? "; the old one is left as " + asideLeaf
                           : std::string()) +
                ").\r\n");
  EXPECT_EQ(testing::readFile(scratch_.path() / "in.bin"), source_);
  std::vector<std::string> expected = {"in.bin", "out.bin"};
  if (leftAside) {
    EXPECT_EQ(testing::readFile(scratch_.path() / asideLeaf), oldOutput_);
    expected.push_back(asideLeaf);
  }
  EXPECT_EQ(scratch_.entries(), expected);
}

// A run killed (or a power cut) while the old output was moved aside
// leaves it under <name>.Velmorix-old-<tag of the image it placed>. The
// next run placing that image into the name puts it back where the name is
// empty, or removes it where the name holds exactly that image; anything
// it cannot show to be its own leftover (a directory, a file with a second
// link, the run's own source, a file beside another file at the name) is
// left alone, and a run that would make a new file at an empty name
// beside such a file refuses, naming it. A failed put-back is never
// ignored.
TEST_F(RunConverter, SettlesOnlyWhatItShowsToBeItsOwnLeftover) {
  const Bytes target = testing::expectedTarget(source_);
  const std::string asideLeaf =
      movedAsideLeafName("out.bin", imageDigest(target.data(), target.size()));
  const std::string leftLine =
      "Exception: ERROR: Cannot replace output file (" + asideLeaf +
      " is left beside it: ";
  const std::string refusal =
      leftLine +
      "the program cannot show it to be the old output its own run left "
      "there, and leaves it alone).\r\n";
  const struct {
    const char* name;
    const char* atName;       // what the name holds first: "", old, target
    const char* aside;        // old, directory, linked, source, link
    const char* failingCall;  // the run fails there, if anything
    const char* finally;      // what the name holds at the end
    bool asideStays;
    std::string line;  // what the run prints
  } cases[] = {
      {"the name empty: put back, then replaced", "", "old", "", "target",
       false, ""},
      {"the new image at the name: removed", "target", "old", "", "target",
       false, ""},
      {"another file at the name: left", "old", "old", "", "target", true, ""},
      {"put back though the run fails later", "", "old", "write(temporary)",
       "old", false,
       "Exception: ERROR: Cannot write output file (injected "
       "fault).\r\n"},
      {"a failed put-back refuses", "", "old",
       "renameName(directory 2, out.bin.Velmorix-old-<tag>, out.bin)", "", true,
       leftLine + "injected fault).\r\n"},
      {"a failed removal refuses", "target", "old",
       "removeName(directory 2, out.bin.Velmorix-old-<tag>)", "target", true,
       leftLine + "injected fault).\r\n"},
      {"a directory under that name", "old", "directory", "", "target", true,
       ""},
      {"a file with a second link, the name empty", "", "linked", "", "", true,
       refusal},
      {"a symbolic link, the name empty", "", "link", "", "target", true, ""},
      {"the run's own source under that name", "old", "source", "", "target",
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDirectory scratch;
    const auto at = scratch.path() / "out.bin";
    const auto aside = scratch.path() / asideLeaf;
    const std::string asideHolds = c.aside;
    std::string inLeaf = "in.bin";
    if (asideHolds == "source") {
      inLeaf = asideLeaf;
    } else {
      testing::writeFile(scratch.path() / "in.bin", source_);
    }
    const std::string atName = c.atName;
    if (!atName.empty()) {
      testing::writeFile(at, atName == "old" ? oldOutput_ : target);
    }
    std::vector<std::string> expected = {inLeaf};
    if (asideHolds == "directory") {
      std::filesystem::create_directory(aside);
    } else if (asideHolds == "link") {
      std::error_code error;
      std::filesystem::create_symlink("in.bin", aside, error);
      if (error) {
        continue;  // no symbolic links here (Wine)
      }
    } else if (asideHolds == "source") {
      testing::writeFile(aside, source_);
    } else {
      testing::writeFile(aside, oldOutput_);
      if (asideHolds == "linked") {
        std::filesystem::create_hard_link(aside, scratch.path() / "kept.bin");
        expected.emplace_back("kept.bin");
      }
    }
    FaultyPlatform platform;
    if (*c.failingCall != '\0') {
      platform.failAt(c.failingCall);
    }
    const int status =
        runConverter(platform, {scratch.name(inLeaf), scratch.name("out.bin")});
    const std::string finally = c.finally;
    EXPECT_EQ(platform.output(), c.line);
    EXPECT_EQ(status, c.line.empty() ? ExitSuccess : ExitFailure);
    if (finally.empty()) {
      EXPECT_FALSE(std::filesystem::exists(at));
    } else {
      EXPECT_EQ(testing::readFile(at),
                finally == "target" ? target : oldOutput_);
      expected.emplace_back("out.bin");
    }
    ASSERT_EQ(std::filesystem::exists(std::filesystem::symlink_status(aside)),
              c.asideStays);
    if (c.asideStays) {
      expected.push_back(asideLeaf);
      if (asideHolds == "old" || asideHolds == "linked") {
        EXPECT_EQ(testing::readFile(aside), oldOutput_);
      }
    }
    EXPECT_EQ(testing::readFile(scratch.path() / inLeaf), source_);
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()),
                   expected.end());
    EXPECT_EQ(scratch.entries(), expected);
  }
}

// A console of its own that closes when the program ends (Explorer's, for
// a dropped file or a double click) keeps what was printed on screen until
// a key is pressed, a conversion's line too; a console that stays open
// never waits.
TEST_F(RunConverter, WaitsForAKeyOnlyWhereTheConsoleWouldCloseOnALine) {
  const std::string in = scratch_.name("in.bin");
  const std::string out = scratch_.name("out.bin");
  const std::string missing = scratch_.name("missing.bin");
  const struct {
    std::vector<std::string> arguments;
    bool closes;
    bool waits;
    int status;
  } cases[] = {
      {{}, true, true, ExitSuccess},
      {{"--version"}, true, true, ExitSuccess},
      {{missing}, true, true, ExitFailure},
      {{in}, true, true, ExitSuccess},
      {{}, false, false, ExitSuccess},
      {{missing}, false, false, ExitFailure},
      {{in, out}, false, false, ExitSuccess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments) +
                 (c.closes ? " in a closing console" : ""));
    testing::writeFile(scratch_.path() / "in.bin", source_);
    FaultyPlatform platform;
    platform.consoleCloses(c.closes);
    const int status = runConverter(platform, c.arguments);
    EXPECT_EQ(platform.keyWaits(), c.waits ? 1 : 0);
    const std::string prompt = "\r\nPress any key to close this window.\r\n";
    const std::string& output = platform.output();
    const bool prompted = output.size() >= prompt.size() &&
                          output.compare(output.size() - prompt.size(),
                                         prompt.size(), prompt) == 0;
    EXPECT_EQ(prompted, c.waits) << output;
    EXPECT_EQ(status, c.status);
  }
}

// A leaf's path in `scratch`, the leaf being UTF-8 text on every system.
std::filesystem::path pathOf(const ScratchDirectory& scratch,
                             const std::string& leaf) {
  return scratch.path() / std::filesystem::u8path(leaf);
}

// Whether the file system takes the two names for one file (Windows, and
// Wine's view of any folder; not Linux).
bool takesForOne(const std::string& one, const std::string& other) {
  const ScratchDirectory scratch;
  testing::writeFile(pathOf(scratch, one), {1});
  std::error_code ignored;
  return std::filesystem::exists(pathOf(scratch, other), ignored);
}

// Started by the file manager in a console of its own (files dropped onto
// the program, or onto a shortcut that may name files of its own before
// them): every argument is a source, converted beside itself under its
// default name, one after the other; none is ever written into, whatever
// name reaches it, and no output made from an earlier one is replaced. A
// failure ends its own file's conversion only. One line each says what
// became of the file, then the run waits for a key; the status is success
// only if every file was converted.
TEST(RunConverterFromTheFileManager, ConvertsEachFileBesideItself) {
  using Leaves = std::vector<std::string>;
  const Leaves five = {"a.bin", "b.bin", "c.bin", "d d.bin", "e.img"};
  const std::string badSize = "Exception: ERROR: Bad source file size.";
  const std::string given =
      "Exception: ERROR: Cannot replace output file (it is one of the files "
      "given, and none of them is written into).";
  const std::string earlier =
      "Exception: ERROR: Cannot replace output file (an earlier file of this "
      "run was converted to it, and it is kept).";
  const std::string upperA = "\xc3\x84pfel.bin";        // "Äpfel.bin"
  const std::string lowerA = "\xc3\xa4pfel_raw.bin";    // "äpfel_raw.bin"
  const std::string upperOut = "\xc3\x84pfel_raw.bin";  // "Äpfel_raw.bin"
  const struct {
    const char* name;
    Leaves images;  // files there before that hold a source image
    Leaves others;  // files there before that hold something else
    Leaves arguments;
    std::size_t failing;  // the argument (from 1) whose new file cannot be
                          // made, or 0
    Leaves outcomes;      // for each argument
    // Where the file system takes the first two arguments' names, as
    // given, for those of one file's: the outcomes then (else the same).
    Leaves folded;
  } cases[] = {
      {"one dump", {"a.bin"}, {}, {"a.bin"}, 0, {"converted to a_raw.bin"}, {}},
      {"two dumps",
       {"a.bin", "b.bin"},
       {},
       {"a.bin", "b.bin"},
       0,
       {"converted to a_raw.bin", "converted to b_raw.bin"},
       {}},
      {"five dumps",
       five,
       {},
       five,
       0,
       {"converted to a_raw.bin", "converted to b_raw.bin",
        "converted to c_raw.bin", "converted to d d_raw.bin",
        "converted to e_raw.bin"},
       {}},
      {"five files, the third no image",
       {"a.bin", "b.bin", "d d.bin", "e.img"},
       {"c.bin"},
       five,
       0,
       {"converted to a_raw.bin", "converted to b_raw.bin", badSize,
        "converted to d d_raw.bin", "converted to e_raw.bin"},
       {}},
      {"five dumps, the fourth's new file cannot be made",
       five,
       {},
       five,
       4,
       {"converted to a_raw.bin", "converted to b_raw.bin",
        "converted to c_raw.bin",
        "Exception: ERROR: Cannot create output file (injected fault).",
        "converted to e_raw.bin"},
       {}},
      {"a shortcut that names an existing output",
       {"a.bin"},
       {"out.bin"},
       {"out.bin", "a.bin"},
       0,
       {badSize, "converted to a_raw.bin"},
       {}},
      {"a shortcut that names a new output",
       {"a.bin"},
       {},
       {"new.bin", "a.bin"},
       0,
       {badSize, "converted to a_raw.bin"},
       {}},
      {"a dump dropped together with one under its output's name",
       {"a.bin", "a_raw.bin"},
       {},
       {"a.bin", "a_raw.bin"},
       0,
       {given, "converted to a_raw_raw.bin"},
       {}},
      // Where case is told apart (Linux), A.BIN's output is A_raw.bin.
      {"the same, the output's name in other ASCII case",
       {"A.BIN", "a_raw.bin"},
       {},
       {"A.BIN", "a_raw.bin"},
       0,
       {"converted to A_raw.bin", "converted to a_raw_raw.bin"},
       {given, "converted to a_raw_raw.bin"}},
      {"the same, the output's name in other Unicode case",
       {upperA, lowerA},
       {},
       {upperA, lowerA},
       0,
       {"converted to " + upperOut, "converted to \xc3\xa4pfel_raw_raw.bin"},
       {given, "converted to \xc3\xa4pfel_raw_raw.bin"}},
      {"the same dump twice",
       {"a.bin"},
       {},
       {"a.bin", "a.bin"},
       0,
       {"converted to a_raw.bin", earlier},
       {}},
      {"dumps that share their output's name",
       {"img.001", "img.002", "img"},
       {},
       {"img.001", "img.002", "img"},
       0,
       {"converted to img_raw.bin", earlier, earlier},
       {}},
  };
  // Where no file's identity can be had, the whole names, compared as the
  // file system compares them, tell the same.
  for (const bool identified : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (identified ? "" : ", told by names alone"));
      const ScratchDirectory scratch;
      const bool folds =
          !c.folded.empty() && c.arguments.size() >= 2 &&
          takesForOne(deriveOutputName(c.arguments[0]), c.arguments[1]);
      const Leaves& outcomes = folds ? c.folded : c.outcomes;
      std::map<std::string, Bytes> before;
      std::uint32_t seed = 30;
      for (const std::string& leaf : c.images) {
        before[leaf] = testing::patternedBytes(SourceImageSize, ++seed);
      }
      for (const std::string& leaf : c.others) {
        before[leaf] = testing::patternedBytes(1234, ++seed);
      }
      for (const auto& [leaf, bytes] : before) {
        testing::writeFile(pathOf(scratch, leaf), bytes);
      }
      std::vector<std::string> arguments;
      std::string lines;
      std::map<std::string, Bytes> after = before;
      bool allConverted = true;
      for (std::size_t i = 0; i < c.arguments.size(); ++i) {
        const std::string& leaf = c.arguments[i];
        const std::string name = pathOf(scratch, leaf).u8string();
        arguments.push_back(name);
        lines += name + ": " + outcomes[i] + "\r\n";
        const std::string converted = "converted to ";
        if (outcomes[i].rfind(converted, 0) == 0) {
          after[outcomes[i].substr(converted.size())] =
              testing::expectedTarget(before.at(leaf));
        } else {
          allConverted = false;
        }
      }
      FaultyPlatform platform;
      platform.consoleCloses(true);
      if (!identified) {
        platform.identifyNoFile();
      }
      std::size_t made = 0;
      platform.before("createTemporary", [&] {
        if (++made == c.failing) {
          // The call just recorded, and only that one.
          platform.failAt(platform.trace().back());
        }
      });

      const int status = runConverter(platform, arguments);

      EXPECT_EQ(status, allConverted ? ExitSuccess : ExitFailure);
      EXPECT_EQ(platform.output(),
                lines + "\r\nPress any key to close this window.\r\n");
      EXPECT_EQ(platform.keyWaits(), 1);
      std::vector<std::string> leaves;
      for (const auto& [leaf, bytes] : after) {
        leaves.push_back(leaf);
        EXPECT_EQ(testing::readFile(pathOf(scratch, leaf)), bytes) << leaf;
      }
      std::vector<std::string> entries;
      for (const auto& entry :
           std::filesystem::directory_iterator(scratch.path())) {
        entries.push_back(entry.path().filename().u8string());
      }
      std::sort(entries.begin(), entries.end());
      std::sort(leaves.begin(), leaves.end());
      EXPECT_EQ(entries, leaves);
    }
  }
}

}  // namespace
}  // namespace velmorix
