// Windows behaviour that portable tests cannot see: sharing modes, the
// command-line rule applied to real command lines, the retry of a replace
// that another process blocks, the forms of file names, and what
// replacing keeps of the old file.

#include "platform_win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "converter.h"
#include "faulty_platform.h"
#include "image_relayout.h"
#include "platform.h"
#include "scratch_directory.h"

namespace velmorix {
namespace {

using testing::Bytes;
using testing::ScratchDirectory;

std::wstring wide(const std::string& text) {
  const int size = static_cast<int>(text.size());
  std::wstring result(static_cast<std::size_t>(MultiByteToWideChar(
                          CP_UTF8, 0, text.data(), size, nullptr, 0)),
                      L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, result.data(),
                      static_cast<int>(result.size()));
  return result;
}

// Opens `name` as another program would; the handle, or the error.
struct OtherOpen {
  HANDLE handle;
  DWORD error;
};

OtherOpen openAsOther(const std::string& name, DWORD access, DWORD sharing) {
  const HANDLE file =
      CreateFileW(wide(name).c_str(), access, sharing, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD error = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  return {file, error};
}

void closeIfOpen(const OtherOpen& open) {
  if (open.handle != INVALID_HANDLE_VALUE) {
    CloseHandle(open.handle);
  }
}

constexpr DWORD ShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

TEST(Win32Platform, SourceIsSharedForReadingButNotForWriting) {
  const ScratchDirectory scratch;
  testing::writeFile(scratch.path() / "in.bin", {1, 2, 3});
  Platform& platform = systemPlatform();
  const FileHandle source = platform.openSource(scratch.name("in.bin"));
  ASSERT_TRUE(source.isValid());

  const OtherOpen reader =
      openAsOther(scratch.name("in.bin"), GENERIC_READ, ShareAll);
  EXPECT_NE(reader.handle, INVALID_HANDLE_VALUE) << reader.error;
  closeIfOpen(reader);
  const OtherOpen writer =
      openAsOther(scratch.name("in.bin"), GENERIC_WRITE, ShareAll);
  EXPECT_EQ(writer.error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  closeIfOpen(writer);

  EXPECT_TRUE(platform.close(source));
}

TEST(Win32Platform, SourceHeldByAWriterIsRefused) {
  const ScratchDirectory scratch;
  testing::writeFile(scratch.path() / "in.bin", {1, 2, 3});
  const OtherOpen writer =
      openAsOther(scratch.name("in.bin"), GENERIC_WRITE, ShareAll);
  ASSERT_NE(writer.handle, INVALID_HANDLE_VALUE) << writer.error;
  EXPECT_FALSE(systemPlatform().openSource(scratch.name("in.bin")).isValid());
  closeIfOpen(writer);
}

TEST(Win32Platform, NewOutputIsExclusiveWhileOpen) {
  const ScratchDirectory scratch;
  Platform& platform = systemPlatform();
  const DirectoryHandle directory =
      platform.openDirectoryOf(scratch.name("out.bin"));
  std::string leaf;
  const FileHandle output =
      platform.createTemporaryIn(directory, scratch.name("out.bin"), leaf);
  ASSERT_TRUE(output.isValid());
  const std::string name = scratch.name(leaf);
  for (const DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_WRITE}}) {
    const OtherOpen other = openAsOther(name, access, ShareAll);
    EXPECT_EQ(other.error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    closeIfOpen(other);
  }
  EXPECT_TRUE(platform.close(output));
  EXPECT_TRUE(platform.removeFile(directory, leaf));
  platform.closeDirectory(directory);
}

// Makes `directory` the current one for as long as it lives.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::filesystem::path& directory) {
    GetCurrentDirectoryW(MAX_PATH, previous_);
    EXPECT_TRUE(SetCurrentDirectoryW(directory.wstring().c_str()));
  }
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;
  CurrentDirectory(CurrentDirectory&&) = delete;
  CurrentDirectory& operator=(CurrentDirectory&&) = delete;
  ~CurrentDirectory() { SetCurrentDirectoryW(previous_); }

 private:
  wchar_t previous_[MAX_PATH] = {};
};

std::string utf8(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return {text.begin(), text.end()};
}

// The output's directory, whatever form its name takes: the new file is
// made in it, takes the output's place there (moved in for a new output,
// through ReplaceFileW and a backup name beside it for an existing one),
// and the directory is flushed. Nothing else is left in it.
TEST(Win32Platform, OutputDirectoryInEveryNameForm) {
  const ScratchDirectory scratch;
  const auto sub = scratch.path() / "sub";
  std::filesystem::create_directory(sub);
  // A directory of 250 characters: past the classic limit, but not so far
  // that the test's own directory listing fails.
  constexpr std::size_t DeepLength = 250;
  std::filesystem::path deepRelative;
  while ((scratch.path() / deepRelative).wstring().size() + 60 < DeepLength) {
    deepRelative /= std::string(40, 'd');
  }
  deepRelative /= std::string(
      DeepLength - (scratch.path() / deepRelative).wstring().size() - 1, 'd');
  const auto deep = scratch.path() / deepRelative;
  std::filesystem::create_directories(deep);
  std::string forward = utf8(sub);
  std::replace(forward.begin(), forward.end(), '\\', '/');
  const std::string drive = utf8(scratch.path().root_name());
  const struct {
    std::string target;
    std::filesystem::path directory;  // where it lies
  } cases[] = {
      {"out.bin", scratch.path()},
      {R"(sub\out.bin)", sub},
      {"sub/out.bin", sub},
      {drive + R"(sub\out.bin)", sub},  // the drive's current directory
      {utf8(sub / "out.bin"), sub},
      {forward + "/out.bin", sub},
      {R"(\\?\)" + utf8(sub / "out.bin"), sub},
      {utf8(deepRelative / "out.bin"), deep},  // short, but its full path
      {utf8(deep / "out.bin"), deep},          // is past the classic limit
  };
  const CurrentDirectory inScratch(scratch.path());
  Platform& platform = systemPlatform();
  for (const auto& c : cases) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(c.target + (existing ? " (existing)" : " (new)"));
      const auto out = c.directory / "out.bin";
      if (existing) {
        testing::writeFile(out, {1, 2, 3});
      }
      const DirectoryHandle directory = platform.openDirectoryOf(c.target);
      ASSERT_TRUE(directory.isValid()) << platform.lastError();
      std::string leaf;
      const FileHandle file =
          platform.createTemporaryIn(directory, c.target, leaf);
      ASSERT_TRUE(file.isValid()) << platform.lastError();
      EXPECT_TRUE(std::filesystem::is_regular_file(c.directory / leaf));
      const Bytes image = {4, 5, 6};
      EXPECT_TRUE(platform.write(file, image.data(), image.size()));
      EXPECT_TRUE(platform.close(file));
      EXPECT_EQ(platform.replace(directory, leaf, c.target),
                ReplaceResult::Done)
          << platform.lastError();
      EXPECT_TRUE(platform.syncDirectory(directory)) << platform.lastError();
      platform.closeDirectory(directory);
      EXPECT_EQ(testing::readFile(out), image);
      std::vector<std::string> files;
      for (const auto& entry :
           std::filesystem::directory_iterator(c.directory)) {
        if (!entry.is_directory()) {
          files.push_back(entry.path().filename().string());
        }
      }
      EXPECT_EQ(files, std::vector<std::string>{"out.bin"});
      std::filesystem::remove(out);
    }
  }
}

// A directory part that names no directory is refused when it is opened,
// before any file is made.
TEST(Win32Platform, OutputDirectoryThatIsNone) {
  const ScratchDirectory scratch;
  testing::writeFile(scratch.path() / "in.bin", {1, 2, 3});
  Platform& platform = systemPlatform();
  for (const char* directory : {"missing", "in.bin"}) {
    SCOPED_TRACE(directory);
    const std::string target = scratch.name(directory) + R"(\out.bin)";
    EXPECT_FALSE(platform.openDirectoryOf(target).isValid());
    EXPECT_EQ(scratch.entries(), std::vector<std::string>{"in.bin"});
  }
}

TEST(Win32Platform, DevicesAreNoSourceButCanBeWrittenInto) {
  Platform& platform = systemPlatform();
  EXPECT_FALSE(platform.openSource("NUL").isValid());
  EXPECT_EQ(platform.pathKind("NUL"), PathKind::Special);
}

// The name forms the wide file calls get. Wine opens long names in either
// form, so only these checks show that Windows would get the long form.
TEST(Win32Names, LongFormDecidedFromTheFullPath) {
  std::wstring deep = L"C:";
  std::string deepNarrow = "C:";
  for (int level = 0; level < 5; ++level) {
    deep += L"\\" + std::wstring(60, L'd');
    deepNarrow += "\\" + std::string(60, 'd');
  }
  const std::string pipe = R"(\\.\pipe\)" + std::string(300, 'p');
  const std::string share = R"(\\server\share\)" + std::string(300, 's');
  const struct {
    std::string name;
    std::wstring expected;
  } cases[] = {
      {R"(C:\x\out.bin)", LR"(C:\x\out.bin)"},
      {"C:/x/out.bin", L"C:/x/out.bin"},  // short: as typed
      {deepNarrow + R"(\out.bin)", LR"(\\?\)" + deep + LR"(\out.bin)"},
      {deepNarrow + R"(/./x/../out.bin)", LR"(\\?\)" + deep + LR"(\out.bin)"},
      {share, LR"(\\?\UNC\server\share\)" + std::wstring(300, L's')},
      // Already in a form the system takes as it is, however long.
      {R"(\\.\NUL)", LR"(\\.\NUL)"},
      {pipe, wide(pipe)},
      {R"(\\?\)" + deepNarrow + R"(\out.bin)",
       LR"(\\?\)" + deep + LR"(\out.bin)"},
      {"//?/" + deepNarrow + "/x", L"//?/" + wide(deepNarrow) + L"/x"},
      // Device names, in any directory.
      {"NUL", L"NUL"},
      {deepNarrow + R"(\NUL)", wide(deepNarrow) + LR"(\NUL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(win32::systemFileName(c.name), c.expected);
  }
}

// A short relative name in a deep working directory: the full path passes
// the classic limit although the name is short.
TEST(Win32Names, ShortRelativeNameInADeepDirectory) {
  const ScratchDirectory scratch;
  auto deep = scratch.path();
  while (deep.wstring().size() < 220) {
    deep /= std::wstring(40, L'd');
  }
  std::filesystem::create_directories(deep);
  wchar_t previous[MAX_PATH * 4];
  ASSERT_NE(GetCurrentDirectoryW(MAX_PATH * 4, previous), 0U);
  ASSERT_TRUE(SetCurrentDirectoryW(deep.wstring().c_str()));
  const std::string name = "sub\\" + std::string(40, 'o') + ".bin";
  const std::wstring result = win32::systemFileName(name);
  SetCurrentDirectoryW(previous);
  EXPECT_EQ(result, LR"(\\?\)" + deep.wstring() + L"\\sub\\" +
                        std::wstring(40, L'o') + L".bin");
}

TEST(Win32Names, OnlyADriveColonEndsTheDirectoryPart) {
  const struct {
    const char* name;
    const char* directory;
    bool stream;
  } cases[] = {
      {"out.bin", "", false},
      {"C:out.bin", "C:", false},
      {R"(C:\x\out.bin)", R"(C:\x\)", false},
      {"a/b/out.bin", "a/b/", false},
      {R"(\\?\C:\x\out.bin)", R"(\\?\C:\x\)", false},
      {R"(\\.\C:)", R"(\\.\)", false},
      {"out.bin:stream", "", true},
      {R"(x\out.bin:stream:$DATA)", R"(x\)", true},
      {R"(C:\x\out.bin::$DATA)", R"(C:\x\)", true},
      {R"(\\?\C:\out.bin:s)", R"(\\?\C:\)", true},
      {"1:out.bin", "", true},  // no drive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(win32::directoryPart(c.name), c.directory);
    EXPECT_EQ(win32::namesStream(c.name), c.stream);
  }
}

// A replace that another process blocks is tried once more after the
// pause; if the other process has let go by then, it succeeds.
TEST(Win32Platform, ReplaceWaitsOnceForAnotherProcessToLetGo) {
  const ScratchDirectory scratch;
  const Bytes source = testing::patternedBytes(SourceImageSize, 31);
  const Bytes old = {9, 9, 9};
  testing::writeFile(scratch.path() / "in.bin", source);
  const std::vector<std::string> arguments = {scratch.name("in.bin"),
                                              scratch.name("out.bin")};
  for (const bool letsGo : {true, false}) {
    SCOPED_TRACE(letsGo ? "lets go" : "holds on");
    testing::writeFile(scratch.path() / "out.bin", old);
    // Like a virus scanner: reading, without sharing deletion.
    OtherOpen holder = openAsOther(scratch.name("out.bin"), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(holder.handle, INVALID_HANDLE_VALUE);
    testing::FaultyPlatform platform;
    platform.onSleep([&] {
      if (letsGo) {
        closeIfOpen(holder);
        holder.handle = INVALID_HANDLE_VALUE;
      }
    });
    const int status = runConverter(platform, arguments);
    closeIfOpen(holder);
    EXPECT_EQ(platform.sleeps(), std::vector<unsigned>{100});
    if (letsGo) {
      EXPECT_EQ(status, ExitSuccess);
      EXPECT_EQ(platform.output(), "");
      EXPECT_EQ(testing::readFile(scratch.path() / "out.bin"),
                testing::expectedTarget(source));
    } else {
      EXPECT_EQ(status, ExitFailure);
      EXPECT_EQ(platform.output().rfind(
                    "Exception: ERROR: Cannot replace output file (", 0),
                0U)
          << platform.output();
      EXPECT_EQ(testing::readFile(scratch.path() / "out.bin"), old);
    }
    EXPECT_EQ(scratch.entries(),
              (std::vector<std::string>{"in.bin", "out.bin"}));
  }
}

// The built program, started with an exact command line.
struct ProgramRun {
  DWORD status;
  std::string output;
};

std::wstring programPath() {
  std::wstring path = wide(VELMORIX_EXE);
  if (!path.empty() && path[0] == L'/') {
    // A path of the build machine, reached through Wine's drive Z:.
    for (auto& character : path) {
      character = character == L'/' ? L'\\' : character;
    }
    path = L"Z:" + path;
  }
  return path;
}

ProgramRun runProgram(const std::wstring& arguments,
                      const std::filesystem::path& in) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  startup.hStdInput = nullptr;
  PROCESS_INFORMATION process{};
  std::wstring commandLine = L"\"" + programPath() + L"\" " + arguments;
  const BOOL started = CreateProcessW(programPath().c_str(), commandLine.data(),
                                      nullptr, nullptr, TRUE, 0, nullptr,
                                      in.wstring().c_str(), &startup, &process);
  CloseHandle(writeEnd);
  EXPECT_TRUE(started) << GetLastError();
  ProgramRun run{0xFFFFFFFF, {}};
  char buffer[4096];
  DWORD count = 0;
  while (ReadFile(readEnd, buffer, sizeof buffer, &count, nullptr) &&
         count > 0) {
    run.output.append(buffer, count);
  }
  CloseHandle(readEnd);
  if (started) {
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &run.status);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  }
  return run;
}

TEST(Win32CommandLine, RealCommandLinesSplitByTheRule) {
  const struct {
    const wchar_t* arguments;  // after the program's name
    const char* source;
    const char* output;  // relative to the scratch directory
  } cases[] = {
      {L"\"my dump.bin\"", "my dump.bin", "my dump_raw.bin"},
      {L"\"\" \"\"\"\" in.bin", "in.bin", "in_raw.bin"},
      {L"a\"b c\"d.bin", "ab cd.bin", "ab cd_raw.bin"},
      {L"sub\\in.bin \"sub\\out dir\\x.bin\" extra", "sub\\in.bin",
       "sub\\out dir\\x.bin"},
      {L"in.bin sub\\ \"x", "in.bin", "sub\\"},  // names a directory
      {L"caf\u00e9.bin", "caf\u00e9.bin", "caf\u00e9_raw.bin"},
      {L"\u65e5\u672c.bin \u0416.bin", "\u65e5\u672c.bin", "\u0416.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const ScratchDirectory scratch;
    std::filesystem::create_directories(scratch.path() / "sub" / "out dir");
    const Bytes source = testing::patternedBytes(SourceImageSize, 41);
    testing::writeFile(scratch.path() / std::filesystem::u8path(c.source),
                       source);
    const ProgramRun run = runProgram(c.arguments, scratch.path());
    const auto output = scratch.path() / std::filesystem::u8path(c.output);
    if (std::filesystem::is_directory(output)) {
      EXPECT_EQ(run.status, 1U);
      EXPECT_EQ(run.output,
                "Exception: ERROR: Output file is a directory.\r\n");
      continue;
    }
    EXPECT_EQ(run.status, 0U);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(testing::readFile(output), testing::expectedTarget(source));
    EXPECT_EQ(
        testing::readFile(scratch.path() / std::filesystem::u8path(c.source)),
        source);
  }
}

TEST(Win32CommandLine, OnlyQuotePairsIsNoArgument) {
  const ScratchDirectory scratch;
  for (const wchar_t* arguments : {L"", L"\"\"", L"  \"\"\"\"  "}) {
    const ProgramRun run = runProgram(arguments, scratch.path());
    EXPECT_EQ(run.status, 0U);
    EXPECT_EQ(run.output,
              "Velmorix converts a raw image of 786,432 bytes into the "
              "851,968-byte layout.\r\n\r\nUsage: Velmorix.exe inFile "
              "[outFile]\r\n");
  }
  EXPECT_TRUE(scratch.entries().empty());
}

// The system's text for an error, as the failure line shows it.
std::string systemText(DWORD error) {
  wchar_t buffer[512];
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, error, 0, buffer, 512, nullptr);
  while (length > 0 &&
         (buffer[length - 1] == L'\n' || buffer[length - 1] == L'\r' ||
          buffer[length - 1] == L'.' || buffer[length - 1] == L' ')) {
    --length;
  }
  std::string text;
  for (DWORD i = 0; i < length; ++i) {
    text += static_cast<char>(buffer[i]);  // the system's texts are ASCII
  }
  return text;
}

// Colons in output names. One after a drive letter ("C:out.bin") is that
// drive's current directory. Names that point into a stream of a file are
// refused before anything is written: no temporary becomes a stream of
// the output, no stray file is left (Wine, having no streams, would create
// a file named "out.bin:stream"), and an existing output stays as it was.
// A device name with a colon is still a device.
TEST(Win32Program, ColonsInOutputNames) {
  const char* const refused =
      "Exception: ERROR: Cannot access output file "
      "(Output to a stream of a file is not supported).\r\n";
  const struct {
    std::wstring outFile;  // "?" stands for the scratch directory's drive
    const char* output;
    bool existing;        // whether old.bin is there before
    const char* written;  // the file that gets the image, if any
  } cases[] = {
      {L"?out.bin", "", false, "out.bin"},
      {L"?sub\\out.bin", "", false, "sub/out.bin"},
      {L"out.bin:stream", refused, false, nullptr},
      {L"old.bin:stream", refused, true, nullptr},
      {L"old.bin::$DATA", refused, true, nullptr},
      {L"sub\\out.bin:stream", refused, false, nullptr},
      {L"NUL:", "", false, nullptr},
      {LR"(\\.\NUL)", "", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.outFile));
    const ScratchDirectory scratch;
    std::filesystem::create_directory(scratch.path() / "sub");
    const Bytes source = testing::patternedBytes(SourceImageSize, 43);
    const Bytes old = {7, 7, 7};
    testing::writeFile(scratch.path() / "in.bin", source);
    std::vector<std::string> entries = {"in.bin", "sub"};
    if (c.existing) {
      testing::writeFile(scratch.path() / "old.bin", old);
      entries = {"in.bin", "old.bin", "sub"};
    }
    if (c.written != nullptr && std::string(c.written) == "out.bin") {
      entries = {"in.bin", "out.bin", "sub"};
    }
    std::wstring outFile = c.outFile;
    if (outFile[0] == L'?') {
      outFile = scratch.path().root_name().wstring() + outFile.substr(1);
    }
    const ProgramRun run = runProgram(L"in.bin " + outFile, scratch.path());
    EXPECT_EQ(run.status, c.output[0] == '\0' ? 0U : 1U);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(scratch.entries(), entries);
    const auto sub = scratch.path() / "sub";
    if (c.written != nullptr) {
      EXPECT_EQ(testing::readFile(scratch.path() / c.written),
                testing::expectedTarget(source));
    }
    const bool intoSub = c.written != nullptr && c.written[0] == 's';
    EXPECT_EQ(std::filesystem::is_empty(sub), !intoSub);
    if (c.existing) {
      EXPECT_EQ(testing::readFile(scratch.path() / "old.bin"), old);
    }
  }
}

// The working directory is deep but under the classic limit; the output's
// full path passes it, with a short relative name.
TEST(Win32Program, ShortRelativeNameInADeepDirectory) {
  const ScratchDirectory scratch;
  auto deep = scratch.path();
  while (deep.wstring().size() < 220) {
    deep /= std::wstring(40, L'd');
  }
  std::filesystem::create_directories(deep / "sub");
  const Bytes source = testing::patternedBytes(SourceImageSize, 47);
  testing::writeFile(deep / "in.bin", source);
  const std::wstring out = std::wstring(40, L'o') + L".bin";
  ASSERT_GT((deep / "sub" / out).wstring().size(), size_t{MAX_PATH});
  const ProgramRun run = runProgram(L"in.bin sub\\" + out, deep);
  EXPECT_EQ(run.status, 0U);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(testing::readFile(deep / "sub" / out),
            testing::expectedTarget(source));
  EXPECT_EQ(testing::readFile(deep / "in.bin"), source);
  std::vector<std::wstring> left;
  for (const auto& entry : std::filesystem::directory_iterator(deep / "sub")) {
    left.push_back(entry.path().filename().wstring());
  }
  EXPECT_EQ(left, std::vector<std::wstring>{out});
}

// Replacing keeps what Wine can show of the old file: its hidden and
// system attributes (the security descriptor, creation time, short name
// and streams that ReplaceFileW also keeps are beyond Wine). A read-only
// output is not replaced. Neither the temporary nor the backup of the
// old file is left behind.
TEST(Win32Program, ReplacingKeepsTheOldFilesAttributes) {
  const DWORD hiddenSystem = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  const struct {
    DWORD before;
    DWORD kept;  // of the attributes asked for here
    bool replaced;
  } cases[] = {
      {FILE_ATTRIBUTE_NORMAL, 0, true},
      {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN, true},
      {hiddenSystem, hiddenSystem, true},
      {FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    const ScratchDirectory scratch;
    const Bytes source = testing::patternedBytes(SourceImageSize, 53);
    const Bytes old = {5, 5, 5};
    testing::writeFile(scratch.path() / "in.bin", source);
    testing::writeFile(scratch.path() / "out.bin", old);
    const std::wstring out = (scratch.path() / "out.bin").wstring();
    ASSERT_TRUE(SetFileAttributesW(out.c_str(), c.before));
    const ProgramRun run = runProgram(L"in.bin out.bin", scratch.path());
    const DWORD after = GetFileAttributesW(out.c_str());
    SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(after & (hiddenSystem | FILE_ATTRIBUTE_READONLY), c.kept);
    if (c.replaced) {
      EXPECT_EQ(run.status, 0U);
      EXPECT_EQ(run.output, "");
      EXPECT_EQ(testing::readFile(scratch.path() / "out.bin"),
                testing::expectedTarget(source));
    } else {
      EXPECT_EQ(run.status, 1U);
      EXPECT_EQ(run.output, "Exception: ERROR: Cannot replace output file (" +
                                systemText(ERROR_ACCESS_DENIED) + ").\r\n");
      EXPECT_EQ(testing::readFile(scratch.path() / "out.bin"), old);
    }
    EXPECT_EQ(scratch.entries(),
              (std::vector<std::string>{"in.bin", "out.bin"}));
  }
}

}  // namespace
}  // namespace velmorix
