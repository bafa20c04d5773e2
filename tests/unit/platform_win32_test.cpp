// Windows behaviour that portable tests cannot see: sharing modes, the
// command-line rule applied to real command lines, the retry of a replace
// that another process blocks, the forms of file names, what replacing
// keeps of the old file, whose links are followed on the way to an
// output, and who else may write a folder.

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "converter.h"
#include "faulty_platform.h"
#include "file_names.h"
#include "held_location.h"
#include "image_relayout.h"
#include "opened_source.h"
#include "platform.h"
#include "platform/win32/interrupt.h"
#include "platform/win32/owners.h"
#include "platform/win32/win32.h"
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
  const testing::OpenedSource source(scratch.name("in.bin"));
  ASSERT_FALSE(source.error()) << source.error().reason();

  const OtherOpen reader =
      openAsOther(scratch.name("in.bin"), GENERIC_READ, ShareAll);
  EXPECT_NE(reader.handle, INVALID_HANDLE_VALUE) << reader.error;
  closeIfOpen(reader);
  const OtherOpen writer =
      openAsOther(scratch.name("in.bin"), GENERIC_WRITE, ShareAll);
  EXPECT_EQ(writer.error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  closeIfOpen(writer);
}

TEST(Win32Platform, SourceHeldByAWriterIsRefused) {
  const ScratchDirectory scratch;
  testing::writeFile(scratch.path() / "in.bin", {1, 2, 3});
  const OtherOpen writer =
      openAsOther(scratch.name("in.bin"), GENERIC_WRITE, ShareAll);
  ASSERT_NE(writer.handle, INVALID_HANDLE_VALUE) << writer.error;
  const testing::OpenedSource source(scratch.name("in.bin"));
  EXPECT_TRUE(source.error());
  EXPECT_FALSE(source.handle().isValid());
  closeIfOpen(writer);
}

// A location held for `name`, through the real platform.
class Held : public HeldLocation {
 public:
  explicit Held(const std::string& name)
      : HeldLocation(systemPlatform(), name) {}
};

// The new file is open to nobody else while it is written, and hidden
// until it takes the output's place.
TEST(Win32Platform, NewOutputIsExclusiveAndHiddenWhileOpen) {
  const ScratchDirectory scratch;
  Platform& platform = systemPlatform();
  const Held held(scratch.name("out.bin"));
  ASSERT_FALSE(held.error()) << held.error().reason();
  NewFile created;
  ASSERT_FALSE(platform.createTemporary(held.get(), created));
  const std::string name = scratch.name(created.leaf);
  for (const DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_WRITE}}) {
    const OtherOpen other = openAsOther(name, access, ShareAll);
    EXPECT_EQ(other.error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    closeIfOpen(other);
  }
  EXPECT_NE(GetFileAttributesW(wide(name).c_str()) & FILE_ATTRIBUTE_HIDDEN, 0U);
  EXPECT_FALSE(platform.close(created.file));
  EXPECT_FALSE(platform.discard(held.get(), created));
  platform.release(held.get(), created);
  EXPECT_TRUE(scratch.entries().empty());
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
// the name then holds the file written, and the directory is flushed.
// Nothing else is left in it.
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
  std::string deepForward = utf8(deep);
  std::replace(deepForward.begin(), deepForward.end(), '\\', '/');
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
      {utf8(deepRelative / "out.bin"), deep},      // short, but its full path
      {utf8(deep / "out.bin"), deep},              // is past the classic limit
      {R"(\\.\)" + utf8(deep / "out.bin"), deep},  // long, in the forms the
      {"//?/" + deepForward + "/out.bin", deep},   // system would normalise
      {R"(sub\..\sub\.\out.bin.)", sub},           // as the system resolves it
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
      const Held held(c.target);
      ASSERT_FALSE(held.error()) << held.error().reason();
      EXPECT_EQ(held.get().leaf, "out.bin");
      NewFile created;
      const Error error = platform.createTemporary(held.get(), created);
      ASSERT_FALSE(error) << error.reason();
      EXPECT_TRUE(std::filesystem::is_regular_file(c.directory / created.leaf));
      const Bytes image = {4, 5, 6};
      EXPECT_FALSE(platform.write(created.file, image.data(), image.size()));
      EXPECT_FALSE(platform.close(created.file));
      const Error replaced = platform.replace(held.get(), created);
      EXPECT_FALSE(replaced) << replaced.reason();
      Placement placement = Placement::Elsewhere;
      EXPECT_FALSE(platform.locate(held.get(), created, placement));
      EXPECT_EQ(placement, Placement::AtName);
      EXPECT_FALSE(platform.syncDirectory(held.get(), created));
      platform.release(held.get(), created);
      EXPECT_EQ(testing::readFile(out), image);
      // Hidden while it was the new file; not once it is the output.
      EXPECT_EQ(
          GetFileAttributesW(out.wstring().c_str()) & FILE_ATTRIBUTE_HIDDEN,
          0U);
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
  for (const char* directory : {"missing", "in.bin"}) {
    SCOPED_TRACE(directory);
    const Held held(scratch.name(directory) + R"(\out.bin)");
    EXPECT_TRUE(held.error());
    EXPECT_EQ(scratch.entries(), std::vector<std::string>{"in.bin"});
  }
}

TEST(Win32Platform, DevicesAreNoSourceButCanBeWrittenInto) {
  EXPECT_TRUE(testing::OpenedSource("NUL").error());
  const Held held("NUL");
  ASSERT_FALSE(held.error()) << held.error().reason();
  OutputTarget target;
  ASSERT_FALSE(systemPlatform().inspectOutput(held.get(), target));
  EXPECT_EQ(target.kind, OutputKind::Special);
  FileHandle file;
  const Error opened = systemPlatform().openOutput(target, file);
  ASSERT_FALSE(opened) << opened.reason();
  EXPECT_FALSE(systemPlatform().close(file));
  if (target.node.isValid()) {
    EXPECT_FALSE(systemPlatform().close(target.node));
  }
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
  std::string deepForward = deepNarrow;
  std::replace(deepForward.begin(), deepForward.end(), '\\', '/');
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
      // Taken as it is, however long: only the exact "\\?\" prefix.
      {R"(\\?\)" + deepNarrow + R"(\out.bin)",
       LR"(\\?\)" + deep + LR"(\out.bin)"},
      // The other device forms are normalised by the system and limited
      // like any other name: long ones get the "\\?\" form too.
      {R"(\\.\NUL)", LR"(\\.\NUL)"},
      {R"(\\.\C:\x\out.bin)", LR"(\\.\C:\x\out.bin)"},
      {pipe, LR"(\\?\pipe\)" + std::wstring(300, L'p')},
      {R"(\\.\)" + deepNarrow + R"(\x\..\out.bin)",
       LR"(\\?\)" + deep + LR"(\out.bin)"},
      {"//?/" + deepForward + "/x", LR"(\\?\)" + deep + LR"(\x)"},
      // Device names, in any directory.
      {"NUL", L"NUL"},
      {deepNarrow + R"(\NUL)", wide(deepNarrow) + LR"(\NUL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(win32::systemPathName(win32::wide(c.name)), c.expected);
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
  const std::wstring result = win32::systemPathName(win32::wide(name));
  SetCurrentDirectoryW(previous);
  EXPECT_EQ(result, LR"(\\?\)" + deep.wstring() + L"\\sub\\" +
                        std::wstring(40, L'o') + L".bin");
}

// How names split into the directory that holds them and their name
// there; which of them are devices; and that only a drive's colon is no
// stream's.
TEST(Win32Names, SplitAsTheSystemResolvesThem) {
  const ScratchDirectory scratch;
  const CurrentDirectory inScratch(scratch.path());
  const std::wstring here = scratch.path().wstring() + L"\\";
  const std::wstring drive = scratch.path().root_name().wstring();
  const struct {
    std::string name;
    std::wstring directory;
    std::wstring leaf;
    bool device;
    bool stream;
  } cases[] = {
      {"out.bin", here, L"out.bin", false, false},
      {"out.bin.", here, L"out.bin", false, false},  // trailing dot dropped
      {utf8(drive) + "out.bin", here, L"out.bin", false, false},
      {R"(C:\x\out.bin)", LR"(C:\x\)", L"out.bin", false, false},
      {"a/b/../out.bin", here + L"a\\", L"out.bin", false, false},
      {R"(C:\x\)", LR"(C:\x\)", L"", false, false},  // the directory itself
      {R"(\\?\C:\x\out.bin)", LR"(\\?\C:\x\)", L"out.bin", false, false},
      {R"(\\.\C:\x\out.bin)", LR"(\\.\C:\x\)", L"out.bin", false, false},
      {"out.bin:stream", here, L"out.bin:stream", false, true},
      {R"(x\out.bin:stream:$DATA)", here + L"x\\", L"out.bin:stream:$DATA",
       false, true},
      {R"(C:\x\out.bin::$DATA)", LR"(C:\x\)", L"out.bin::$DATA", false, true},
      {"NUL", L"", LR"(\\.\NUL)", true, false},
      {"NUL:", L"", LR"(\\.\NUL)", true, false},
      {"LPT9", L"", LR"(\\.\LPT9)", true, false},
      {R"(\\.\NUL)", L"", LR"(\\.\NUL)", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const win32::SplitName split = win32::splitName(c.name);
    EXPECT_EQ(split.directory, c.directory);
    EXPECT_EQ(split.leaf, c.leaf);
    EXPECT_EQ(split.device, c.device);
    if (!c.device) {
      EXPECT_EQ(win32::namesStream(c.name), c.stream);
    }
  }
  // No drive has a digit for a letter: a stream, whatever the system
  // makes of the name.
  EXPECT_TRUE(win32::namesStream("1:out.bin"));
}

// Names go through the program's text as generalized UTF-8 and come back
// as exactly the units they came from. An unpaired surrogate, which a
// Windows name may hold, stays itself: U+FFFD in its place would name
// another file.
TEST(Win32Text, NamesConvertBackToTheExactUnits) {
  const wchar_t high = 0xD800;
  const wchar_t low = 0xDC00;
  const struct {
    std::wstring units;
    std::string bytes;
  } cases[] = {
      {L"out.bin", "out.bin"},
      {L"caf\u00e9", "caf\xc3\xa9"},
      {L"\u65e5.bin", "\xe6\x97\xa5.bin"},
      {L"\U0001F600", "\xf0\x9f\x98\x80"},  // a pair of 16-bit units
      {L"\uFFFD", "\xef\xbf\xbd"},
      {{L'x', high, L'.'}, "x\xed\xa0\x80."},
      {{L'x', low}, "x\xed\xb0\x80"},
      {{low, high}, "\xed\xb0\x80\xed\xa0\x80"},  // no pair this way round
      {{high, high, low}, "\xed\xa0\x80\xf0\x90\x80\x80"},
      {{L'x', high}, "x\xed\xa0\x80"},  // at the very end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(win32::narrow(c.units), c.bytes);
    EXPECT_EQ(win32::wide(c.bytes), c.units);
  }
  // Halves of a pair that meet in the text (a quote between them dropped
  // by the command-line rule) are that pair, as they are in UTF-16.
  EXPECT_EQ(win32::wide("\xed\xa0\x80\xed\xb0\x80"), (std::wstring{high, low}));
  // Bytes that no name converts to.
  EXPECT_EQ(win32::wide("a\xff\xc0\x80"), L"a\uFFFD\uFFFD\uFFFD");
}

// Whether the tests run under Wine rather than on Windows.
bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") !=
         nullptr;
}

// Runs the shell command `command` of the Unix system beneath Wine in
// `directory`: false where there is none (on Windows) or it fails. Wine
// hands out no handle that waits for a Unix program, so the shell leaves
// the command's status in a file, which is waited for.
bool runUnixCommand(const std::string& command,
                    const std::filesystem::path& directory) {
  const std::wstring shell = LR"(Z:\bin\sh)";
  if (!underWine() ||
      GetFileAttributesW(shell.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return false;
  }
  const auto status = directory / ".unix-command-status";
  std::wstring commandLine =
      L"sh -c \"" + wide(command) + L"; echo $? > .unix-command-status\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (CreateProcessW(shell.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                     0, nullptr, directory.wstring().c_str(), &startup,
                     &process) == FALSE) {
    return false;
  }
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  const ULONGLONG deadline = GetTickCount64() + 20000;
  std::string text;
  while (text.find('\n') == std::string::npos && GetTickCount64() < deadline) {
    Sleep(10);
    const testing::Bytes bytes = testing::readFile(status);
    text.assign(bytes.begin(), bytes.end());
  }
  std::filesystem::remove(status);
  return text == "0\n";
}

// A SID, made by the system from a well-known kind or from its text.
class Sid {
 public:
  explicit Sid(WELL_KNOWN_SID_TYPE kind) {
    DWORD size = SECURITY_MAX_SID_SIZE;
    bytes_.resize(size);
    EXPECT_TRUE(CreateWellKnownSid(kind, nullptr, bytes_.data(), &size))
        << GetLastError();
  }
  explicit Sid(const wchar_t* text) {
    PSID sid = nullptr;
    EXPECT_TRUE(ConvertStringSidToSidW(text, &sid)) << GetLastError();
    const auto* bytes = static_cast<const unsigned char*>(sid);
    bytes_.assign(bytes, bytes + GetLengthSid(sid));
    LocalFree(sid);
  }
  // The user this process runs as, as its token says.
  static Sid processUser() {
    Sid user;
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    EXPECT_TRUE(
        GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
    CloseHandle(token);
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    const auto* bytes = static_cast<const unsigned char*>(sid);
    user.bytes_.assign(bytes, bytes + GetLengthSid(sid));
    return user;
  }

  [[nodiscard]] PSID get() { return bytes_.data(); }

 private:
  Sid() = default;
  std::vector<unsigned char> bytes_;
};

// Whose junctions and links are followed: the caller's own and the
// system's, never another user's, a group's or a service's. The SIDs are
// made here by the system itself, TrustedInstaller's from its text.
TEST(Win32Owners, OnlyTheCallersAndTheSystemsLinksAreFollowed) {
  Sid user = Sid::processUser();
  const wchar_t* const installer =
      L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  const struct {
    const char* owner;
    Sid sid;
    bool trusted;
  } cases[] = {
      {"the caller", Sid::processUser(), true},
      {"BUILTIN\\Administrators", Sid(WinBuiltinAdministratorsSid), true},
      {"LOCAL SYSTEM", Sid(WinLocalSystemSid), true},
      {"TrustedInstaller", Sid(installer), true},
      // Another local user, and another service: one number off.
      {"another user", Sid(L"S-1-5-21-1-2-3-1001"), false},
      {"another service",
       Sid(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478465"),
       false},
      {"BUILTIN\\Users", Sid(WinBuiltinUsersSid), false},
      {"BUILTIN\\Guests", Sid(WinBuiltinGuestsSid), false},
      {"Everyone", Sid(WinWorldSid), false},
      {"Authenticated Users", Sid(WinAuthenticatedUserSid), false},
      {"ANONYMOUS LOGON", Sid(WinAnonymousSid), false},
      {"LOCAL SERVICE", Sid(WinLocalServiceSid), false},
      {"NETWORK SERVICE", Sid(WinNetworkServiceSid), false},
      {"CREATOR OWNER", Sid(WinCreatorOwnerSid), false},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.owner);
    EXPECT_EQ(win32::isTrustedOwner(c.sid.get(), user.get()), c.trusted);
    // Where the caller is not known, only the system's links are.
    const bool systems = c.trusted && std::string(c.owner) != "the caller";
    EXPECT_EQ(win32::isTrustedOwner(c.sid.get(), nullptr), systems);
  }
  EXPECT_FALSE(win32::isTrustedOwner(nullptr, user.get()));  // no owner
}

// Opens the directory `path` as itself for `access`, as the walk opens
// the steps of a way; an invalid handle where it cannot.
HANDLE openItself(const std::filesystem::path& path, DWORD access) {
  return CreateFileW(
      path.wstring().c_str(), access, ShareAll, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The owners of a link and of its folder are read from their handles;
// where either cannot be read, the link is not followed. Wine reports a
// file of the Unix user it runs as as the caller's, and any other Unix
// user's as ANONYMOUS LOGON. Wine makes no junctions or links that it
// reports as such, so a plain directory stands in for the link here: the
// walk asks the same of both.
TEST(Win32Owners, OwnersReadFromTheHandles) {
  const ScratchDirectory scratch;
  std::filesystem::create_directory(scratch.path() / "mine");
  std::filesystem::create_directory(scratch.path() / "theirs");
  // Only under Wine, run as root, can a test give a file to another user.
  const bool theirs = runUnixCommand("chown nobody theirs", scratch.path());
  constexpr DWORD Readable = FILE_READ_ATTRIBUTES | READ_CONTROL;
  const struct {
    const char* link;
    DWORD linkAccess;
    DWORD folderAccess;
    bool trusted;
  } cases[] = {
      {"mine", Readable, Readable, true},
      {"mine", FILE_READ_ATTRIBUTES, Readable, false},  // its owner unread
      {"mine", Readable, FILE_READ_ATTRIBUTES, false},  // its folder's unread
      {"theirs", Readable, Readable, false},
  };
  const HANDLE none = INVALID_HANDLE_VALUE;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.link) + " " + std::to_string(c.linkAccess) +
                 " " + std::to_string(c.folderAccess));
    if (std::string(c.link) == "theirs" && !theirs) {
      continue;  // on Windows, or where chown is not allowed
    }
    const HANDLE link = openItself(scratch.path() / c.link, c.linkAccess);
    ASSERT_NE(link, none) << GetLastError();
    const HANDLE folder = openItself(scratch.path(), c.folderAccess);
    ASSERT_NE(folder, none) << GetLastError();
    EXPECT_EQ(win32::isTrustedLink(link, folder), c.trusted);
    // A handle not open is no file: never the process, which the security
    // calls would take it for.
    EXPECT_FALSE(win32::isTrustedLink(link, none));
    EXPECT_FALSE(win32::isTrustedLink(none, folder));
    EXPECT_FALSE(win32::isTrustedLink(link, nullptr));
    CloseHandle(folder);
    CloseHandle(link);
  }
}

// Gives the directory `path` the protected DACL written as `dacl` (the
// SDDL's "D:" part, in which "ME" stands for this process's user); false
// where the system will not store it.
bool setDacl(const std::filesystem::path& path, std::wstring dacl) {
  const std::wstring me = wide(win32::callerUserName());
  for (std::size_t at = dacl.find(L"ME"); at != std::wstring::npos;
       at = dacl.find(L"ME", at + me.size())) {
    dacl.replace(at, 2, me);
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(
          dacl.c_str(), SDDL_REVISION_1, &descriptor, nullptr) == FALSE) {
    ADD_FAILURE() << "SDDL " << GetLastError();
    return false;
  }
  const bool set =
      SetFileSecurityW(path.wstring().c_str(), DACL_SECURITY_INFORMATION,
                       descriptor) != FALSE;
  LocalFree(descriptor);
  return set;
}

// Who else may write the output's folder, as its owner and DACL tell
// (describePlace), and the same answer for a link of the caller's in it
// (the walk's judgement): the caller's own and the system's accounts'
// entries leave the folder the caller's alone, any other that lets add,
// rename or remove names in it makes it others'.
//
// Wine (8.0) stores no DACL: it sets the Unix bits from one it is given,
// and makes one up from the bits when asked: SYSTEM and the owner with
// full control, and Everyone with 0x1200a9 (read and search) where others
// may not write, or 0x1301ff (DELETE and every file right) where they may,
// whatever the sticky bit; the group's bits show nowhere. So under Wine
// the folders are made with Unix commands, and the DACLs written here
// (which Wine would only turn into bits) are read back on Windows only.
TEST(Win32Owners, WhoElseMayWriteTheFolderAsItsDaclTells) {
  const struct {
    const char* folder;
    const char* unixCommand;  // under Wine only
    const wchar_t* dacl;      // on Windows only; "" for none set here
    bool othersWrite;
    bool callers;  // owned by the caller
  } cases[] = {
      {"made by the caller (0755 under Wine)", "", L"", false, true},
      {"0777", "chmod 777 d", L"", true, true},
      {"1777: Wine shows no sticky bit", "chmod 1777 d", L"", true, true},
      {"0775: Wine shows no group", "chmod 775 d", L"", false, true},
      {"another Unix user's 0755 folder", "chown nobody d", L"", false, false},
      {"another Unix user's 0777 folder", "chown nobody d; chmod 777 d", L"",
       true, false},
      {"SYSTEM, Administrators and the caller", "",
       L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;ME)", false, true},
      {"Everyone may create folders, as Authenticated Users in C:\\", "",
       L"D:P(A;OICI;FA;;;ME)(A;;0x4;;;WD)", true, true},
      {"Everyone may add files", "", L"D:P(A;OICI;FA;;;ME)(A;;0x2;;;WD)", true,
       true},
      {"Everyone may delete what it holds", "",
       L"D:P(A;OICI;FA;;;ME)(A;;0x40;;;WD)", true, true},
      {"Everyone may change its DACL", "", L"D:P(A;OICI;FA;;;ME)(A;;WD;;;WD)",
       true, true},
      {"Everyone may read and write attributes", "",
       L"D:P(A;OICI;FA;;;ME)(A;;0x1201a9;;;WD)", false, true},
      {"Everyone with full control, inherit-only", "",
       L"D:P(A;OICI;FA;;;ME)(A;OICIIO;FA;;;WD)", false, true},
      {"CREATOR OWNER, inherit-only", "",
       L"D:P(A;OICI;FA;;;ME)(A;OICIIO;FA;;;CO)", false, true},
      {"Everyone denied, only", "", L"D:P(A;OICI;FA;;;ME)(D;;0x2;;;WD)", false,
       true},
      {"a NULL DACL", "", L"D:NO_ACCESS_CONTROL", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const bool wineOnly = *c.unixCommand != '\0';
    const bool windowsOnly = *c.dacl != L'\0';
    if (windowsOnly && underWine()) {
      continue;
    }
    const ScratchDirectory scratch;
    const auto folder = scratch.path() / "d";
    std::filesystem::create_directory(folder);
    std::filesystem::create_directory(folder / "link");
    if (wineOnly && !runUnixCommand(c.unixCommand, scratch.path())) {
      continue;  // on Windows, or where chown is not allowed
    }
    if (windowsOnly && !setDacl(folder, c.dacl)) {
      ADD_FAILURE() << "the DACL was not set: " << GetLastError();
      continue;
    }
    {
      const Held held(scratch.name(R"(d\out.bin)"));
      ASSERT_FALSE(held.error()) << held.error().reason();
      PlaceFacts facts;
      ASSERT_FALSE(systemPlatform().describePlace(held.get(), facts));
      EXPECT_EQ(facts.othersMayWrite, c.othersWrite);
      EXPECT_EQ(facts.caller, win32::CallerOwner);
      EXPECT_EQ(facts.directoryOwner,
                c.callers ? win32::CallerOwner : win32::OtherOwner);
      EXPECT_FALSE(facts.callerPrivileged);
    }
    constexpr DWORD Readable = FILE_READ_ATTRIBUTES | READ_CONTROL;
    const HANDLE link = openItself(folder / "link", Readable);
    const HANDLE place = openItself(folder, Readable);
    EXPECT_EQ(win32::isTrustedLink(link, place), !c.othersWrite && c.callers);
    CloseHandle(place);
    CloseHandle(link);
    if (windowsOnly) {
      EXPECT_TRUE(setDacl(folder, L"D:P(A;OICI;FA;;;ME)"));  // to remove it
    }
  }
}

// Only the caller's own file passes its security to the new output
// through ReplaceFileW; one another user planted does not, nor one whose
// owner cannot be read.
TEST(Win32Owners, OnlyTheCallersOwnFileLendsItsSecurity) {
  const ScratchDirectory scratch;
  testing::writeFile(scratch.path() / "mine.bin", {1});
  testing::writeFile(scratch.path() / "theirs.bin", {2});
  // Only under Wine, run as root, can a test give a file to another user.
  const bool theirs = runUnixCommand("chown nobody theirs.bin", scratch.path());
  const struct {
    const char* file;
    bool anotherUsers;
    bool lends;
  } cases[] = {
      {"mine.bin", false, true},
      {"theirs.bin", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    if (c.anotherUsers && !theirs) {
      continue;  // on Windows, or where chown is not allowed
    }
    const HANDLE handle = CreateFileW(
        (scratch.path() / c.file).wstring().c_str(), FILE_READ_ATTRIBUTES,
        ShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(win32::replacedLendsItsSecurity(handle), c.lends);
    CloseHandle(handle);
  }
  EXPECT_FALSE(win32::replacedLendsItsSecurity(INVALID_HANDLE_VALUE));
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

// The lock on an output's name is a mutex named after the directory and
// the name, ASCII case folded: while a run holds it, another thread (as
// another run would) cannot take it for that name, in either case, but
// can for any other name; once let go, it is free again.
TEST(Win32Platform, TheNamesMutexIsHeldUntilLetGo) {
  const ScratchDirectory scratch;
  Platform& platform = systemPlatform();
  const Held held(scratch.name("out.bin"));
  ASSERT_FALSE(held.error()) << held.error().reason();
  const auto takenElsewhere = [&](const std::string& leaf) {
    const std::wstring name =
        win32::replaceLockName(win32::nativeHandle(held.get().directory), leaf);
    DWORD waited = WAIT_FAILED;
    std::thread other([&] {
      const HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
      if (mutex == nullptr) {
        waited = WAIT_OBJECT_0;  // nobody has it: the next would make it
        return;
      }
      waited = WaitForSingleObject(mutex, 0);
      if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        ReleaseMutex(mutex);
      }
      CloseHandle(mutex);
    });
    other.join();
    return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  };
  EXPECT_TRUE(takenElsewhere("out.bin"));
  FileHandle lock;
  bool taken = false;
  ASSERT_FALSE(platform.tryLock(held.get(), lock, taken));
  ASSERT_TRUE(taken);
  EXPECT_FALSE(takenElsewhere("out.bin"));
  EXPECT_FALSE(takenElsewhere("OUT.BIN"));
  EXPECT_TRUE(takenElsewhere("other.bin"));
  platform.unlock(lock);
  EXPECT_TRUE(takenElsewhere("out.bin"));
}

// Anyone may make a mutex of any name before a run does. One that another
// owner made (here LOCAL SYSTEM, where this process may give a mutex that
// owner) is no run's of the caller's: it is not waited for, whether or
// not it is held, and the run is told so at once. The mutex's name shows
// neither the directory nor the name.
TEST(Win32Platform, TheNamesMutexOfAnotherOwnerIsNotWaitedFor) {
  const ScratchDirectory scratch;
  Platform& platform = systemPlatform();
  const Held held(scratch.name("out.bin"));
  ASSERT_FALSE(held.error()) << held.error().reason();
  const std::wstring name = win32::replaceLockName(
      win32::nativeHandle(held.get().directory), "out.bin");
  const std::wstring prefix = L"Global\\Velmorix-replace-";
  ASSERT_EQ(name.size(), prefix.size() + 16);
  ASSERT_EQ(name.compare(0, prefix.size(), prefix), 0);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"O:SYD:(A;;GA;;;WD)", SDDL_REVISION_1, &descriptor, nullptr))
      << GetLastError();
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor,
                                 FALSE};
  for (const bool holding : {false, true}) {
    SCOPED_TRACE(holding ? "held" : "free");
    // Made, and held where it is, by another thread, as by another process.
    HANDLE squatted = nullptr;
    DWORD made = NO_ERROR;
    const HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(release, nullptr);
    ASSERT_NE(ready, nullptr);
    std::thread squatter([&] {
      squatted =
          CreateMutexW(&attributes, holding ? TRUE : FALSE, name.c_str());
      made = GetLastError();
      SetEvent(ready);
      WaitForSingleObject(release, INFINITE);
      if (squatted != nullptr) {
        if (holding) {
          ReleaseMutex(squatted);
        }
        CloseHandle(squatted);
      }
    });
    WaitForSingleObject(ready, INFINITE);
    if (squatted != nullptr && made == NO_ERROR) {
      FileHandle lock;
      bool taken = true;
      const Error error = platform.tryLock(held.get(), lock, taken);
      EXPECT_TRUE(error);
      EXPECT_FALSE(taken);
    }
    SetEvent(release);
    squatter.join();
    CloseHandle(release);
    CloseHandle(ready);
    if (squatted == nullptr || made != NO_ERROR) {
      LocalFree(descriptor);
      GTEST_SKIP() << "no mutex of another owner can be made here: " << made;
    }
  }
  LocalFree(descriptor);
  // The caller's own, once that one is gone: taken.
  FileHandle lock;
  bool taken = false;
  ASSERT_FALSE(platform.tryLock(held.get(), lock, taken));
  EXPECT_TRUE(taken);
  platform.unlock(lock);
}

// Ctrl-C or Ctrl-Break once the new file has taken the output's place
// cannot leave the output as it was: the run carries on to its end and
// its status. (Were the handler to end the process here, as it does
// before the replace, it would end this test program with it.)
TEST(Win32Platform, InterruptionOnceTheNewFileIsInPlaceLetsTheRunFinish) {
  for (const DWORD event : {DWORD{CTRL_C_EVENT}, DWORD{CTRL_BREAK_EVENT}}) {
    SCOPED_TRACE(event);
    const ScratchDirectory scratch;
    const Bytes source = testing::patternedBytes(SourceImageSize, 32);
    testing::writeFile(scratch.path() / "in.bin", source);
    testing::writeFile(scratch.path() / "out.bin", {5, 5});
    testing::FaultyPlatform platform;
    BOOL handled = FALSE;
    platform.before("syncDirectory",
                    [&] { handled = win32::onConsoleEvent(event); });
    EXPECT_EQ(runConverter(platform,
                           {scratch.name("in.bin"), scratch.name("out.bin")}),
              ExitSuccess);
    EXPECT_EQ(handled, TRUE);
    EXPECT_EQ(platform.output(), "");
    EXPECT_EQ(testing::readFile(scratch.path() / "out.bin"),
              testing::expectedTarget(source));
    EXPECT_EQ(scratch.entries(),
              (std::vector<std::string>{"in.bin", "out.bin"}));
  }
}

// A source that comes in pieces (a pipe, a network share that answers
// each read with part of what was asked) is read until it is whole.
TEST(Win32Platform, ReadGathersWhatComesInPieces) {
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 4096));
  const Bytes sent = testing::patternedBytes(200000, 42);
  std::thread writer([&] {
    constexpr std::size_t Piece = 1000;
    for (std::size_t at = 0; at < sent.size(); at += Piece) {
      const auto size = static_cast<DWORD>(std::min(Piece, sent.size() - at));
      DWORD written = 0;
      if (WriteFile(writeEnd, sent.data() + at, size, &written, nullptr) ==
              FALSE ||
          written != size) {
        break;  // the reader is gone
      }
    }
  });
  Bytes received(sent.size());
  std::int64_t count = 0;
  const Error error =
      systemPlatform().read(FileHandle{win32::valueOf(readEnd)},
                            received.data(), received.size(), count);
  // Closed first: a writer left with more to write then stops.
  CloseHandle(readEnd);
  writer.join();
  CloseHandle(writeEnd);
  ASSERT_FALSE(error) << error.reason();
  EXPECT_EQ(count, static_cast<std::int64_t>(sent.size()));
  EXPECT_TRUE(received == sent);
}

// Which failed replaces are tried once more, after the pause: those that
// another process holding a file can cause, and go away when it lets go.
// Wine reports a held file as a sharing violation; Windows as often says
// access denied, which can mean a held file only where one is at the name
// and it is not read-only (nothing there: the directory refuses).
TEST(Win32Replace, BusyTellsAHeldFileFromARefusal) {
  const win32::AtTarget nothing{false, false};
  const win32::AtTarget file{true, false};
  const win32::AtTarget readOnly{true, true};
  const struct {
    const char* what;
    DWORD code;
    win32::AtTarget target;
    bool busy;
  } cases[] = {
      {"old file held", ERROR_SHARING_VIOLATION, file, true},
      {"new file held (a scanner)", ERROR_SHARING_VIOLATION, nothing, true},
      {"old file locked", ERROR_LOCK_VIOLATION, file, true},
      {"access denied, old file held", ERROR_ACCESS_DENIED, file, true},
      {"access denied by the directory", ERROR_ACCESS_DENIED, nothing, false},
      {"access denied, read-only", ERROR_ACCESS_DENIED, readOnly, false},
      {"old file not removed", ERROR_UNABLE_TO_REMOVE_REPLACED, file, true},
      {"disk full", ERROR_DISK_FULL, file, false},
      {"directory gone", ERROR_PATH_NOT_FOUND, nothing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(win32::isBusy(c.code, c.target), c.busy);
    const Error error = win32::replaceError(c.code, c.target);
    EXPECT_TRUE(error);
    EXPECT_EQ(error.isBusy(), c.busy);
  }
}

// Attributes that a volume cannot store are no failure; a file that
// refuses them is.
TEST(Win32Replace, AttributesAVolumeCannotStore) {
  const struct {
    DWORD code;
    bool cannotStore;
  } cases[] = {
      {ERROR_INVALID_FUNCTION, true},  // a driver without the call
      {ERROR_NOT_SUPPORTED, true},
      {ERROR_INVALID_PARAMETER, true},  // an attribute it has no bit for
      {ERROR_GEN_FAILURE, true},        // Wine, on a FUSE file system
      {ERROR_ACCESS_DENIED, false},
      {ERROR_SHARING_VIOLATION, false},
      {ERROR_DISK_FULL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(win32::cannotStoreAttributes(c.code), c.cannotStore);
  }
}

// The built program, started with an exact command line.
struct ProgramRun {
  DWORD status;
  std::string output;
};

// A program built here, as Windows names it.
std::wstring builtPath(const char* built) {
  std::wstring path = wide(built);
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
  const std::wstring program = builtPath(VELMORIX_EXE);
  std::wstring commandLine = L"\"" + program + L"\" " + arguments;
  const BOOL started = CreateProcessW(program.c_str(), commandLine.data(),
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

// The names now in `directory`, as the system stores them, sorted.
std::vector<std::wstring> storedEntries(
    const std::filesystem::path& directory) {
  std::vector<std::wstring> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().wstring());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Names that are no valid UTF-16 (an unpaired surrogate, which a Windows
// name may hold) reach the file calls exactly as typed, and so does the
// default output's name made from one: never the name of another file,
// such as the one with U+FFFD in the surrogate's place, which is here to
// be spared. Windows holds such names; Wine holds none (it reports them
// as not found, and cannot make one), and there such a run fails with
// nothing made.
TEST(Win32CommandLine, UnpairedSurrogatesNameNoOtherFile) {
  const std::wstring high = {L'x', wchar_t{0xD800}, L'.', L'b', L'i', L'n'};
  const std::wstring low = {L'x', wchar_t{0xDC00}, L'.', L'b', L'i', L'n'};
  const std::wstring lowDerived = low.substr(0, 2) + L"_raw.bin";
  const std::wstring spared = L"x\uFFFD.bin";
  const std::wstring sparedDerived = L"x\uFFFD_raw.bin";
  const struct {
    std::wstring arguments;
    std::wstring source;   // the source image's name; "" for in.bin
    std::wstring written;  // the name that gets the image
  } cases[] = {
      {L"in.bin " + high, L"", high},
      {low, low, lowDerived},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const ScratchDirectory scratch;
    const Bytes source = testing::patternedBytes(SourceImageSize, 83);
    const Bytes precious = {3, 1, 4};
    testing::writeFile(scratch.path() / "in.bin", source);
    testing::writeFile(scratch.path() / spared, precious);
    testing::writeFile(scratch.path() / sparedDerived, precious);
    // Whether this system holds the names at all.
    const bool held =
        CreateDirectoryW((scratch.path() / high).c_str(), nullptr) != FALSE;
    RemoveDirectoryW((scratch.path() / high).c_str());
    std::vector<std::wstring> expected = {L"in.bin", spared, sparedDerived};
    if (held && !c.source.empty()) {
      testing::writeFile(scratch.path() / c.source, source);
      expected.push_back(c.source);
    }
    const ProgramRun run = runProgram(c.arguments, scratch.path());
    if (held) {
      EXPECT_EQ(run.status, 0U);
      EXPECT_EQ(run.output, "");
      EXPECT_EQ(testing::readFile(scratch.path() / c.written),
                testing::expectedTarget(source));
      expected.push_back(c.written);
    } else if (c.source.empty()) {
      EXPECT_EQ(run.status, 1U);
      // No output was there: none could be created.
      EXPECT_EQ(run.output, "Exception: ERROR: Cannot create output file (" +
                                systemText(ERROR_FILE_NOT_FOUND) + ").\r\n");
    } else {
      EXPECT_EQ(run.status, 1U);
      EXPECT_EQ(run.output, "Exception: ERROR: Bad source file size.\r\n");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(storedEntries(scratch.path()), expected);
    EXPECT_EQ(testing::readFile(scratch.path() / spared), precious);
    EXPECT_EQ(testing::readFile(scratch.path() / sparedDerived), precious);
    EXPECT_EQ(testing::readFile(scratch.path() / "in.bin"), source);
  }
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
// output is not replaced: the program decides that itself, from the
// attributes it reads, for Wine's MoveFileExW replaces a read-only file
// that has a second hard link (Windows refuses). Other links keep the old
// content. Neither the temporary nor the backup of the old file is left
// behind.
TEST(Win32Program, ReplacingKeepsTheOldFilesAttributes) {
  const DWORD hiddenSystem = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  const struct {
    DWORD before;
    bool secondLink;  // out.bin has another name, other.bin
    DWORD kept;       // of the attributes asked for here
    bool replaced;
  } cases[] = {
      {FILE_ATTRIBUTE_NORMAL, false, 0, true},
      {FILE_ATTRIBUTE_HIDDEN, false, FILE_ATTRIBUTE_HIDDEN, true},
      {hiddenSystem, false, hiddenSystem, true},
      {FILE_ATTRIBUTE_READONLY, false, FILE_ATTRIBUTE_READONLY, false},
      {FILE_ATTRIBUTE_NORMAL, true, 0, true},
      {FILE_ATTRIBUTE_READONLY, true, FILE_ATTRIBUTE_READONLY, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) +
                 (c.secondLink ? " with a second link" : ""));
    const ScratchDirectory scratch;
    const Bytes source = testing::patternedBytes(SourceImageSize, 53);
    const Bytes old = {5, 5, 5};
    testing::writeFile(scratch.path() / "in.bin", source);
    testing::writeFile(scratch.path() / "out.bin", old);
    const std::wstring out = (scratch.path() / "out.bin").wstring();
    const std::wstring other = (scratch.path() / "other.bin").wstring();
    std::vector<std::string> entries = {"in.bin", "out.bin"};
    if (c.secondLink) {
      ASSERT_TRUE(CreateHardLinkW(other.c_str(), out.c_str(), nullptr))
          << GetLastError();
      entries = {"in.bin", "other.bin", "out.bin"};
    }
    ASSERT_TRUE(SetFileAttributesW(out.c_str(), c.before));
    const ProgramRun run = runProgram(L"in.bin out.bin", scratch.path());
    const DWORD after = GetFileAttributesW(out.c_str());
    SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_NORMAL);
    SetFileAttributesW(other.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(after & (hiddenSystem | FILE_ATTRIBUTE_READONLY), c.kept);
    if (c.replaced) {
      EXPECT_EQ(run.status, 0U);
      EXPECT_EQ(run.output, "");
      EXPECT_EQ(testing::readFile(scratch.path() / "out.bin"),
                testing::expectedTarget(source));
    } else {
      EXPECT_EQ(run.status, 1U);
      EXPECT_EQ(run.output,
                "Exception: ERROR: Cannot replace output file (it is "
                "read-only).\r\n");
      EXPECT_EQ(testing::readFile(scratch.path() / "out.bin"), old);
    }
    if (c.secondLink) {
      EXPECT_EQ(testing::readFile(other), old);
    }
    EXPECT_EQ(scratch.entries(), entries);
  }
}

// A short 8.3 name stands for the file's long name at every step: a file
// replaced through it keeps its long name, so does one converted in
// place, and the default output is named after the long name. (Given the
// short name, Wine's ReplaceFileW and MoveFileExW would give the new file
// that short name as a long one, and drop the old file.) Skipped where
// the volume makes no short names, as Windows may be set to.
TEST(Win32Program, ShortNamesStandForTheLongName) {
  enum class Name { In, ShortOutput, ShortSource, None };
  const struct {
    Name inFile;
    Name outFile;
    const char* written;  // the file that holds the image afterwards
  } cases[] = {
      {Name::In, Name::ShortOutput, "existing output name.bin"},
      {Name::ShortSource, Name::ShortSource, "long source name.bin"},
      {Name::ShortSource, Name::None, "long source name_raw.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    const ScratchDirectory scratch;
    const Bytes in = testing::patternedBytes(SourceImageSize, 89);
    const Bytes longSource = testing::patternedBytes(SourceImageSize, 97);
    const Bytes old = {2, 7, 1};
    testing::writeFile(scratch.path() / "in.bin", in);
    testing::writeFile(scratch.path() / "long source name.bin", longSource);
    testing::writeFile(scratch.path() / "existing output name.bin", old);
    const auto shortName = [&](const char* leaf) {
      wchar_t buffer[MAX_PATH];
      const DWORD length = GetShortPathNameW(
          (scratch.path() / leaf).wstring().c_str(), buffer, MAX_PATH);
      const std::filesystem::path found(
          std::wstring(buffer, length < MAX_PATH ? length : 0));
      return found.filename().wstring();
    };
    const std::wstring shortOutput = shortName("existing output name.bin");
    const std::wstring shortSource = shortName("long source name.bin");
    if (shortOutput == L"existing output name.bin" || shortOutput.empty()) {
      GTEST_SKIP() << "this volume makes no short names";
    }
    const auto argument = [&](Name name) -> std::wstring {
      switch (name) {
        case Name::In:
          return L"in.bin";
        case Name::ShortOutput:
          return shortOutput;
        case Name::ShortSource:
          return shortSource;
        case Name::None:
          break;
      }
      return L"";
    };
    std::wstring arguments = argument(c.inFile);
    if (c.outFile != Name::None) {
      arguments += L" " + argument(c.outFile);
    }
    const ProgramRun run = runProgram(arguments, scratch.path());
    EXPECT_EQ(run.status, 0U);
    EXPECT_EQ(run.output, "");
    std::vector<std::string> entries = {"existing output name.bin", "in.bin",
                                        "long source name.bin"};
    if (c.outFile == Name::None) {
      entries.push_back(c.written);
    }
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(scratch.entries(), entries);
    const Bytes& source = c.inFile == Name::In ? in : longSource;
    EXPECT_EQ(testing::readFile(scratch.path() / c.written),
              testing::expectedTarget(source));
    if (c.outFile != Name::ShortOutput) {
      EXPECT_EQ(testing::readFile(scratch.path() / "existing output name.bin"),
                old);
    }
    if (c.outFile != Name::ShortSource) {  // not converted in place
      EXPECT_EQ(testing::readFile(scratch.path() / "long source name.bin"),
                longSource);
    }
  }
}

// Makes `link` in `directory` a symbolic link to `target` (with forward
// slashes). Windows makes it itself, where the caller may; Wine's
// CreateSymbolicLinkW makes nothing, and there the system's own ln makes a
// link of the Unix system beneath, which Wine shows as a plain file or
// directory. False where neither works.
bool makeLink(const std::filesystem::path& directory, const std::string& link,
              const std::string& target, bool toDirectory) {
  std::string windowsTarget = target;
  std::replace(windowsTarget.begin(), windowsTarget.end(), '/', '\\');
  const std::wstring linkPath = (directory / link).wstring();
  const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE |
                      (toDirectory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0U);
  if (!underWine()) {
    return CreateSymbolicLinkW(linkPath.c_str(), wide(windowsTarget).c_str(),
                               flags) != FALSE;
  }
  return runUnixCommand("ln -s " + target + " " + link, directory) &&
         GetFileAttributesW(linkPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Removes the link `link` itself when the scope ends, if there is one,
// before the scratch directory that holds it goes: removing that with the
// link in it would go through the link (and under Wine, where the link is
// the Unix system's, never end).
class LinkRemoval {
 public:
  explicit LinkRemoval(std::filesystem::path link) : link_(std::move(link)) {}
  LinkRemoval(const LinkRemoval&) = delete;
  LinkRemoval& operator=(const LinkRemoval&) = delete;
  LinkRemoval(LinkRemoval&&) = delete;
  LinkRemoval& operator=(LinkRemoval&&) = delete;
  ~LinkRemoval() {
    if (underWine()) {
      runUnixCommand("rm -f " + link_.filename().string(), link_.parent_path());
    } else if (!RemoveDirectoryW(link_.wstring().c_str())) {
      DeleteFileW(link_.wstring().c_str());
    }
  }

 private:
  std::filesystem::path link_;
};

// A symbolic link as outFile: the link is replaced by the new file, and
// what it points to (the source itself, a file in another directory) is
// never renamed, changed or removed, whatever attributes the system
// reports for the link (Wine reports none that mark a link). A link to a
// directory is a directory.
TEST(Win32Program, LinksInTheOutputsPlaceNeverCostTheirTargets) {
  const struct {
    const char* outFile;  // relative to the scratch directory
    const char* link;     // in out\ (the output's directory)
    const char* target;   // relative to out\, with forward slashes
    bool toDirectory;
    const char* output;
  } cases[] = {
      {R"(out\link.bin)", "link.bin", "../in.bin", false, ""},
      {R"(out\link.bin)", "link.bin", "../other/precious.bin", false, ""},
      {R"(out\dlink)", "dlink", "../other", true,
       "Exception: ERROR: Output file is a directory.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const ScratchDirectory scratch;
    std::filesystem::create_directory(scratch.path() / "out");
    std::filesystem::create_directory(scratch.path() / "other");
    const Bytes source = testing::patternedBytes(SourceImageSize, 59);
    const Bytes precious = {8, 8, 8};
    testing::writeFile(scratch.path() / "in.bin", source);
    testing::writeFile(scratch.path() / "other" / "precious.bin", precious);
    const LinkRemoval removal(scratch.path() / "out" / c.link);
    if (!makeLink(scratch.path() / "out", c.link, c.target, c.toDirectory)) {
      GTEST_SKIP() << "no symbolic links can be made here";
    }
    const ProgramRun run =
        runProgram(L"in.bin " + wide(c.outFile), scratch.path());
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.status, c.output[0] == '\0' ? 0U : 1U);
    EXPECT_EQ(testing::readFile(scratch.path() / "in.bin"), source);
    EXPECT_EQ(testing::readFile(scratch.path() / "other" / "precious.bin"),
              precious);
    EXPECT_EQ(scratch.entries(),
              (std::vector<std::string>{"in.bin", "other", "out"}));
    std::vector<std::string> others;
    for (const auto& entry :
         std::filesystem::directory_iterator(scratch.path() / "other")) {
      others.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(others, std::vector<std::string>{"precious.bin"});
    if (!c.toDirectory) {
      EXPECT_EQ(testing::readFile(scratch.path() / "out" / c.link),
                testing::expectedTarget(source));
    }
  }
}

// Gives `path` itself (not what it leads to) the owner BUILTIN\Guests, as
// another user's link has an owner of its own: only an administrator who
// may restore files can. False where that cannot be done.
bool giveToGuests(const std::filesystem::path& path) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(),
                        TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    return false;
  }
  TOKEN_PRIVILEGES restore{};
  restore.PrivilegeCount = 1;
  restore.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  bool given =
      LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege",
                            &restore.Privileges[0].Luid) &&
      AdjustTokenPrivileges(token, FALSE, &restore, 0, nullptr, nullptr) &&
      GetLastError() == ERROR_SUCCESS;  // not ERROR_NOT_ALL_ASSIGNED
  if (given) {
    const HANDLE link = CreateFileW(
        path.wstring().c_str(), WRITE_OWNER, ShareAll, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    Sid guests(WinBuiltinGuestsSid);
    given = link != INVALID_HANDLE_VALUE &&
            SetSecurityInfo(link, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                            guests.get(), nullptr, nullptr,
                            nullptr) == ERROR_SUCCESS;
    if (link != INVALID_HANDLE_VALUE) {
      CloseHandle(link);
    }
    restore.Privileges[0].Attributes = 0;  // disabled again
    AdjustTokenPrivileges(token, FALSE, &restore, 0, nullptr, nullptr);
  }
  CloseHandle(token);
  return given;
}

// A directory link on the way to the output: `link` in the scratch
// directory, to its directory other\, which holds the source in.bin. The
// program reads the source through the link, and writes the default
// output or outFile through it too.
struct LinkOnTheWay {
  const wchar_t* arguments;
  const char* written;  // in other\, where the image goes
};
constexpr LinkOnTheWay LinkRuns[] = {
    {LR"(link\in.bin)", "in_raw.bin"},
    {LR"(link\in.bin link\out.bin)", "out.bin"},
};

// Whose hands a link on the way is in.
enum class Hands {
  Callers,          // the caller's, in the caller's own folder
  Anothers,         // another user's
  CallersInShared,  // the caller's, in a folder others may write
};

// Makes other\in.bin and the link to other\, in the hands `hands`.
// Nothing where that cannot be done here: the reason.
std::string makeLinkOnTheWay(const ScratchDirectory& scratch,
                             const testing::Bytes& source, Hands hands) {
  std::filesystem::create_directory(scratch.path() / "other");
  testing::writeFile(scratch.path() / "other" / "in.bin", source);
  if (!makeLink(scratch.path(), "link", "other", true)) {
    return "no symbolic links can be made here";
  }
  if (hands == Hands::Anothers &&
      !runUnixCommand("chown -h nobody link", scratch.path()) &&
      !giveToGuests(scratch.path() / "link")) {
    return "no link can be given to another user here";
  }
  if (hands == Hands::CallersInShared &&
      !runUnixCommand("chmod 777 .", scratch.path()) &&
      !setDacl(scratch.path(), L"D:P(A;OICI;FA;;;ME)(A;;0x2;;;WD)")) {
    return "no folder can be shared here";
  }
  return {};
}

// Whether the system reports `path` itself as a junction or symbolic link
// (a reparse point that stands for another name). Wine (8.0) reports none:
// a link made on the Unix side shows as a plain directory.
bool reportedAsLink(const std::filesystem::path& path) {
  const HANDLE handle = CreateFileW(
      path.wstring().c_str(), FILE_READ_ATTRIBUTES, ShareAll, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
      nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  const bool link = GetFileInformationByHandleEx(handle, FileAttributeTagInfo,
                                                 &tag, sizeof tag) != FALSE &&
                    (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                    IsReparseTagNameSurrogate(tag.ReparseTag);
  CloseHandle(handle);
  return link;
}

// The caller's own link on the way is followed, for the output too.
TEST(Win32Program, CallersOwnLinkOnTheWayIsFollowed) {
  for (const auto& run : LinkRuns) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(run.arguments)));
    const ScratchDirectory scratch;
    const LinkRemoval removal(scratch.path() / "link");
    const Bytes source = testing::patternedBytes(SourceImageSize, 73);
    const std::string unable =
        makeLinkOnTheWay(scratch, source, Hands::Callers);
    if (!unable.empty()) {
      GTEST_SKIP() << unable;
    }
    const Held held(scratch.name(R"(link\out.bin)"));
    ASSERT_FALSE(held.error()) << held.error().reason();
    EXPECT_EQ(held.get().foreignLink, "");
    const ProgramRun result = runProgram(run.arguments, scratch.path());
    EXPECT_EQ(result.status, 0U);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(testing::readFile(scratch.path() / "other" / run.written),
              testing::expectedTarget(source));
    EXPECT_EQ(testing::readFile(scratch.path() / "other" / "in.bin"), source);
  }
}

// Runs with a link on the way in others' hands (`hands`): the output is
// refused before anything is made, whether outFile names a file behind it
// or the default output goes beside a source read through it (reading it
// is fine). The link is named as the walk from the root of the full path
// met it. Where the system does not report the link as one (Wine: those
// made on the Unix side show as plain directories, and it can make none
// itself), it is followed as a plain directory would be.
void expectLinkOnTheWayRefused(Hands hands) {
  for (const auto& run : LinkRuns) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(run.arguments)));
    const ScratchDirectory scratch;
    const LinkRemoval removal(scratch.path() / "link");
    const Bytes source = testing::patternedBytes(SourceImageSize, 79);
    const std::string unable = makeLinkOnTheWay(scratch, source, hands);
    if (!unable.empty()) {
      GTEST_SKIP() << unable;
    }
    const bool refused = reportedAsLink(scratch.path() / "link");
    const std::string link = scratch.name("link");
    const std::string reason =
        link + " is a symbolic link under another user's control";
    {
      const Held held(scratch.name(R"(link\out.bin)"));
      ASSERT_FALSE(held.error()) << held.error().reason();
      EXPECT_EQ(held.get().foreignLink, refused ? link : "");
      NewFile created;
      const Error error = systemPlatform().createTemporary(held.get(), created);
      EXPECT_EQ(bool(error), refused);
      if (error) {
        EXPECT_EQ(error.reason(), reason);
      } else {
        EXPECT_FALSE(systemPlatform().close(created.file));
        EXPECT_FALSE(systemPlatform().discard(held.get(), created));
        systemPlatform().release(held.get(), created);
      }
    }
    const ProgramRun result = runProgram(run.arguments, scratch.path());
    std::vector<std::string> others;
    for (const auto& entry :
         std::filesystem::directory_iterator(scratch.path() / "other")) {
      others.push_back(entry.path().filename().string());
    }
    std::sort(others.begin(), others.end());
    EXPECT_EQ(testing::readFile(scratch.path() / "other" / "in.bin"), source);
    if (refused) {
      EXPECT_EQ(result.status, 1U);
      EXPECT_EQ(result.output, "Exception: ERROR: Cannot access output file (" +
                                   reason + ").\r\n");
      EXPECT_EQ(others, std::vector<std::string>{"in.bin"});
    } else {
      EXPECT_EQ(result.status, 0U);
      EXPECT_EQ(result.output, "");
      EXPECT_EQ(testing::readFile(scratch.path() / "other" / run.written),
                testing::expectedTarget(source));
    }
  }
}

// Another user's junction or symbolic link on the way refuses the output.
TEST(Win32Program, AnotherUsersLinkOnTheWayRefusesTheOutput) {
  expectLinkOnTheWayRefused(Hands::Anothers);
}

// So does the caller's own in a folder others may write (Everyone may add
// files to it): another user could have renamed it into the way.
TEST(Win32Program, CallersOwnLinkInASharedFolderRefusesTheOutput) {
  expectLinkOnTheWayRefused(Hands::CallersInShared);
}

// Device names are told by opening them: one that cannot be opened is
// refused there, before any file is made or written.
TEST(Win32Program, DeviceThatCannotBeOpenedIsRefusedBeforeWriting) {
  for (const wchar_t* device : {L"LPT9", L"COM9", LR"(\\.\LPT9)"}) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(device)));
    const ScratchDirectory scratch;
    testing::writeFile(scratch.path() / "in.bin",
                       testing::patternedBytes(SourceImageSize, 61));
    const ProgramRun run =
        runProgram(L"in.bin " + std::wstring(device), scratch.path());
    EXPECT_EQ(run.status, 1U);
    EXPECT_EQ(run.output, "Exception: ERROR: Cannot open output file (" +
                              systemText(ERROR_FILE_NOT_FOUND) + ").\r\n");
    EXPECT_EQ(scratch.entries(), std::vector<std::string>{"in.bin"});
  }
}

// A name that the file system cannot hold is refused where the new file
// is made, before the image is written, and nothing is left.
TEST(Win32Program, InvalidOutputNameIsRefusedBeforeWriting) {
  for (const wchar_t* name : {L"a?b", L"a*b", LR"(sub\a|b)", L"sub\\a<b"}) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(name)));
    const ScratchDirectory scratch;
    std::filesystem::create_directory(scratch.path() / "sub");
    const Bytes old = {6, 6, 6};
    testing::writeFile(scratch.path() / "in.bin",
                       testing::patternedBytes(SourceImageSize, 67));
    const ProgramRun run =
        runProgram(L"in.bin " + std::wstring(name), scratch.path());
    EXPECT_EQ(run.status, 1U);
    EXPECT_EQ(run.output, "Exception: ERROR: Cannot create output file (" +
                              systemText(ERROR_INVALID_NAME) + ").\r\n");
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"in.bin", "sub"}));
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path() / "sub"));
  }
}

// Whether a new file of the run is in `directory`.
bool hasTemporary(const std::filesystem::path& directory) {
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (isTemporaryLeafName(entry.path().filename().string())) {
      return true;
    }
  }
  return false;
}

// A process started with pipes on its standard input and output.
struct Started {
  PROCESS_INFORMATION process{};
  HANDLE input = nullptr;   // the write end of its standard input
  HANDLE output = nullptr;  // the read end of its standard output
};

Started start(const std::wstring& program, std::wstring commandLine,
              const std::filesystem::path& in, DWORD flags) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Started started;
  HANDLE childInput = nullptr;
  HANDLE childOutput = nullptr;
  EXPECT_TRUE(CreatePipe(&childInput, &started.input, &inherit, 0));
  EXPECT_TRUE(CreatePipe(&started.output, &childOutput, &inherit, 0));
  SetHandleInformation(started.input, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(started.output, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = childInput;
  startup.hStdOutput = childOutput;
  startup.hStdError = childOutput;
  EXPECT_TRUE(CreateProcessW(program.c_str(), commandLine.data(), nullptr,
                             nullptr, TRUE, flags, nullptr,
                             in.wstring().c_str(), &startup, &started.process))
      << GetLastError();
  CloseHandle(childInput);
  CloseHandle(childOutput);
  return started;
}

std::string readAll(HANDLE pipe) {
  std::string text;
  char buffer[256];
  DWORD count = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0) {
    text.append(buffer, count);
  }
  return text;
}

// Ctrl-C or Ctrl-Break while the new file exists: it is removed, the old
// output stays exactly as it was, nothing is printed, and the status is
// the one Windows gives a process that Ctrl-C ended. The run is caught
// with its new file in place by holding the old output the way a virus
// scanner does: the replace then waits 100 ms before it tries again.
// Wine delivers Ctrl-C to a console's processes, but not Ctrl-Break, nor
// can a test close a console: those take the same handler.
TEST(Win32Program, InterruptedRunLeavesNothing) {
  for (const char* event : {"c"}) {
    SCOPED_TRACE(event);
    const ScratchDirectory scratch;
    const Bytes old = {4, 4, 4};
    testing::writeFile(scratch.path() / "in.bin",
                       testing::patternedBytes(SourceImageSize, 71));
    testing::writeFile(scratch.path() / "out.bin", old);
    const OtherOpen holder = openAsOther(scratch.name("out.bin"), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(holder.handle, INVALID_HANDLE_VALUE);

    // The program, run by the helper in the helper's own console.
    const std::wstring program = builtPath(VELMORIX_EXE);
    const std::wstring helper = builtPath(VELMORIX_CONSOLE_EVENT);
    Started run = start(helper,
                        L"\"" + helper + L"\" " + wide(event) + L" \"" +
                            program + L"\" in.bin out.bin",
                        scratch.path(), CREATE_NO_WINDOW);
    const ULONGLONG deadline = GetTickCount64() + 20000;
    while (!hasTemporary(scratch.path()) && GetTickCount64() < deadline) {
    }
    EXPECT_TRUE(hasTemporary(scratch.path()));
    DWORD written = 0;
    WriteFile(run.input, "\n", 1, &written, nullptr);
    CloseHandle(run.input);

    const std::string output = readAll(run.output);
    WaitForSingleObject(run.process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(run.process.hProcess, &status);
    for (const HANDLE handle :
         {run.process.hProcess, run.process.hThread, run.output}) {
      CloseHandle(handle);
    }
    closeIfOpen(holder);

    EXPECT_EQ(status, static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
    EXPECT_EQ(output, "");
    EXPECT_EQ(testing::readFile(scratch.path() / "out.bin"), old);
    EXPECT_EQ(scratch.entries(),
              (std::vector<std::string>{"in.bin", "out.bin"}));
  }
}

}  // namespace
}  // namespace velmorix
