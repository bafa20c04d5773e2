#include "command_line.h"

#include <gtest/gtest.h>

namespace velmorix {
namespace {

// Only the first argument can be an option; everything else is a file.
TEST(ReadCommand, OptionsOnlyFirstAndOnlyThese) {
  using Arguments = std::vector<std::string>;
  const struct {
    Arguments arguments;
    bool slashHelp;
    Request request;
    const char* inFile;
    const char* outFile;
    bool outFileGiven;
  } cases[] = {
      {{}, false, Request::Usage, "", "", false},
      {{"--help"}, false, Request::Usage, "", "", false},
      {{"--help", "x"}, false, Request::Usage, "", "", false},
      {{"--version"}, false, Request::Version, "", "", false},
      {{"/?"}, true, Request::Usage, "", "", false},
      {{"/?"}, false, Request::Convert, "/?", "", false},
      {{"./--help"}, false, Request::Convert, "./--help", "", false},
      {{"-h"}, false, Request::Convert, "-h", "", false},
      {{"--Help"}, false, Request::Convert, "--Help", "", false},
      {{"in.bin", "--help"}, false, Request::Convert, "in.bin", "--help", true},
      {{"in.bin", "out.bin", "--version"},
       false,
       Request::Convert,
       "in.bin",
       "out.bin",
       true},
      {{"in.bin", ""}, false, Request::Convert, "in.bin", "", true},
      {{""}, false, Request::Convert, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const Command command = readCommand(c.arguments, c.slashHelp, Start::Typed);
    EXPECT_EQ(command.request, c.request);
    EXPECT_EQ(command.inFile, c.inFile);
    EXPECT_EQ(command.outFile, c.outFile);
    EXPECT_EQ(command.outFileGiven, c.outFileGiven);
  }
}

// Typed, the second argument is the output and the rest is ignored;
// started by the file manager, every argument is a source, the one a
// shortcut names before the dropped files too, and none is an output.
// Options keep their meaning in both: a shortcut may ask for one.
TEST(ReadCommand, FileManagerMakesEveryArgumentASource) {
  using Arguments = std::vector<std::string>;
  const Arguments one = {"C:\\d\\a.bin"};
  const Arguments two = {"C:\\d\\a.bin", "C:\\d\\b.bin"};
  const Arguments five = {"C:\\d\\a.bin", "C:\\d\\b.bin", "C:\\d\\c.bin",
                          "C:\\d\\d d.bin", "C:\\d\\e.img"};
  const Arguments shortcut = {"OUT.bin", "C:\\d\\a.bin"};
  const struct {
    Arguments arguments;
    Start start;
    Request request;
    const char* inFile;
    const char* outFile;
    Arguments sources;
  } cases[] = {
      {one, Start::Typed, Request::Convert, one[0].c_str(), "", {}},
      {two, Start::Typed, Request::Convert, two[0].c_str(), two[1].c_str(), {}},
      {five,
       Start::Typed,
       Request::Convert,
       five[0].c_str(),
       five[1].c_str(),
       {}},
      {shortcut,
       Start::Typed,
       Request::Convert,
       "OUT.bin",
       shortcut[1].c_str(),
       {}},
      {one, Start::FileManager, Request::ConvertEach, "", "", one},
      {two, Start::FileManager, Request::ConvertEach, "", "", two},
      {five, Start::FileManager, Request::ConvertEach, "", "", five},
      {shortcut, Start::FileManager, Request::ConvertEach, "", "", shortcut},
      {{"a.bin", "a.bin"},
       Start::FileManager,
       Request::ConvertEach,
       "",
       "",
       {"a.bin", "a.bin"}},
      {{""}, Start::FileManager, Request::ConvertEach, "", "", {""}},
      {{}, Start::FileManager, Request::Usage, "", "", {}},
      {{"--help", "a.bin"}, Start::FileManager, Request::Usage, "", "", {}},
      {{"--version", "a.bin"},
       Start::FileManager,
       Request::Version,
       "",
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(
        ::testing::PrintToString(c.arguments) +
        (c.start == Start::FileManager ? " from the file manager" : " typed"));
    const Command command = readCommand(c.arguments, true, c.start);
    EXPECT_EQ(command.request, c.request);
    EXPECT_EQ(command.inFile, c.inFile);
    EXPECT_EQ(command.outFile, c.outFile);
    EXPECT_EQ(command.outFileGiven, std::string(c.outFile) != "");
    EXPECT_EQ(command.sources, c.sources);
  }
}

TEST(DeriveOutputName, ReplacesOnlyTheLastExtensionOfTheLastComponent) {
  const struct {
    const char* inFile;
    const char* outFile;
  } cases[] = {
      {"dump.bin", "dump_raw.bin"},
      {"dump.tar.gz", "dump.tar_raw.bin"},
      {"dump", "dump_raw.bin"},
      {"dump.", "dump_raw.bin"},
      {".bin", "_raw.bin"},
      {"", "_raw.bin"},
      {"C:\\data.old\\dump", "C:\\data.old\\dump_raw.bin"},
      {"C:\\data.old\\dump.bin", "C:\\data.old\\dump_raw.bin"},
      {"D:dump", "D:dump_raw.bin"},
      {"D:.x", "D:_raw.bin"},
      {"dir.v2/dump", "dir.v2/dump_raw.bin"},
      {"/tmp/x.d/in.bin", "/tmp/x.d/in_raw.bin"},
      {"dir.v2/", "dir.v2/_raw.bin"},
      {"-h", "-h_raw.bin"},
      {"caf\xc3\xa9.img", "caf\xc3\xa9_raw.bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deriveOutputName(c.inFile), c.outFile) << "inFile " << c.inFile;
  }
}

TEST(SplitCommandLine, FollowsTheQuotingRule) {
  using Words = std::vector<std::string>;
  const struct {
    const char* commandLine;
    Words arguments;
  } cases[] = {
      {"", {}},
      {"prog", {}},
      {"prog   ", {}},
      {"prog a b", {"a", "b"}},
      {"  prog\ta\r\nb  ", {"a", "b"}},
      {"\"C:\\Program Files\\prog.exe\" in.bin", {"in.bin"}},
      {"prog \"my dump.bin\" \"out dir\\x.bin\"",
       {"my dump.bin", "out dir\\x.bin"}},
      // Quotes may open and close inside a word; they are dropped.
      {"prog a\"b c\"d", {"ab cd"}},
      // Pairs of quotes between words are skipped, inside words dropped.
      {"prog \"\" a \"\"\"\" b", {"a", "b"}},
      {"prog a\"\"b", {"ab"}},
      // Three quotes: a skipped pair, then a stretch that runs to the end.
      {"prog \"\"\" a b", {" a b"}},
      // An unclosed quote runs to the end of the text.
      {"prog \"a b", {"a b"}},
      // A lone quote at the very end is an empty last word, and counts.
      {"prog a \"", {"a", ""}},
      {"prog \"", {""}},
      {"prog a \"\"\"", {"a", ""}},
      {"prog a \"\"", {"a"}},
      // Backslashes are ordinary characters, even before quotes.
      {"prog C:\\dir\\ \"x\\\" y", {"C:\\dir\\", "x\\", "y"}},
      {"prog a\\\"b c\"", {"a\\b c"}},
      // Control characters separate words like blanks do.
      {"prog a\x01"
       "b\x1f"
       "c",
       {"a", "b", "c"}},
      // Non-ASCII text (UTF-8) is part of words.
      {"prog caf\xc3\xa9.bin \xe2\x80\x83x",
       {"caf\xc3\xa9.bin", "\xe2\x80\x83x"}},
      {"prog -h --", {"-h", "--"}},
      {"prog a b c d", {"a", "b", "c", "d"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitCommandLine(c.commandLine), c.arguments)
        << "command line [" << c.commandLine << "]";
  }
}

TEST(SplitCommandLine, TextEndsAtTheFirstNul) {
  using namespace std::string_literals;
  EXPECT_EQ(splitCommandLine("prog a\0b"s), std::vector<std::string>{"a"});
  EXPECT_EQ(splitCommandLine("prog \"a\0b\""s), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace velmorix
