// Owners: whose a file or link is, in the access policy's terms (the
// caller, the system, or another user), who else may write a folder (its
// owner and DACL, read from an open handle of it), and what the policy
// says of a link on the way, of the output's folder and of a replaced
// file's security.

#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#include <sddl.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "access_policy.h"
#include "owners.h"
#include "win32.h"

namespace velmorix::win32 {

namespace {

// The values the access policy reads a DACL by are the system's own.
static_assert(access::windows::AccessAllowedAce == ACCESS_ALLOWED_ACE_TYPE);
static_assert(access::windows::AccessDeniedAce == ACCESS_DENIED_ACE_TYPE);
static_assert(access::windows::InheritOnlyAce == INHERIT_ONLY_ACE);
static_assert(access::windows::FileAddFile == FILE_ADD_FILE);
static_assert(access::windows::FileAddSubdirectory == FILE_ADD_SUBDIRECTORY);
static_assert(access::windows::FileDeleteChild == FILE_DELETE_CHILD);
static_assert(access::windows::Delete == DELETE);
static_assert(access::windows::WriteDac == WRITE_DAC);
static_assert(access::windows::WriteOwner == WRITE_OWNER);
static_assert(access::windows::MaximumAllowed == MAXIMUM_ALLOWED);
static_assert(access::windows::GenericAll == GENERIC_ALL);
static_assert(access::windows::GenericWrite == GENERIC_WRITE);

// NT SERVICE\TrustedInstaller, the account that owns the system's own
// files; it is no well-known SID of the system's list, but a service's.
bool isTrustedInstaller(PSID sid) {
  SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
  PSID installer = nullptr;
  if (AllocateAndInitializeSid(
          &authority, 6, SECURITY_SERVICE_ID_BASE_RID,
          SECURITY_TRUSTED_INSTALLER_RID1, SECURITY_TRUSTED_INSTALLER_RID2,
          SECURITY_TRUSTED_INSTALLER_RID3, SECURITY_TRUSTED_INSTALLER_RID4,
          SECURITY_TRUSTED_INSTALLER_RID5, 0, 0, &installer) == FALSE) {
    return false;
  }
  const bool same = EqualSid(sid, installer) != FALSE;
  FreeSid(installer);
  return same;
}

// The TOKEN_USER or TOKEN_OWNER (`kind`) of this process; empty where it
// cannot be read.
std::vector<unsigned char> readProcessToken(TOKEN_INFORMATION_CLASS kind) {
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == FALSE) {
    return {};
  }
  const OwnedHandle owned(token);
  DWORD size = 0;
  GetTokenInformation(token, kind, nullptr, 0, &size);
  std::vector<unsigned char> information(size);
  if (size == 0 || GetTokenInformation(token, kind, information.data(), size,
                                       &size) == FALSE) {
    return {};
  }
  return information;
}

// The SID of the user this process runs as; null where it cannot be read.
PSID processUser() {
  // Aligned for TOKEN_USER: the allocator aligns any object's storage.
  static const std::vector<unsigned char> user = readProcessToken(TokenUser);
  if (user.empty()) {
    return nullptr;
  }
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  return reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
}

// The SID that owns what this process makes (an elevated administrator's
// files belong to BUILTIN\Administrators); null where it cannot be read.
PSID processDefaultOwner() {
  static const std::vector<unsigned char> owner = readProcessToken(TokenOwner);
  if (owner.empty()) {
    return nullptr;
  }
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  return reinterpret_cast<const TOKEN_OWNER*>(owner.data())->Owner;
}

bool sameSid(PSID a, PSID b) {
  return a != nullptr && b != nullptr && IsValidSid(a) != FALSE &&
         IsValidSid(b) != FALSE && EqualSid(a, b) != FALSE;
}

// The id of `owner` for a process whose user is `user`, and who makes
// files owned by `defaultOwner`.
access::Id ownerId(PSID owner, PSID user, PSID defaultOwner) {
  if (owner == nullptr || IsValidSid(owner) == FALSE) {
    return OtherOwner;
  }
  if (sameSid(owner, user) || sameSid(owner, defaultOwner)) {
    return CallerOwner;
  }
  // The system's own: whoever owns a link as one of them could change
  // any file without it.
  if (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) != FALSE ||
      IsWellKnownSid(owner, WinLocalSystemSid) != FALSE ||
      isTrustedInstaller(owner)) {
    return access::SystemUser;
  }
  return OtherOwner;
}

// No group's members are asked for here: the facts given never let a
// group write.
class NoGroups final : public access::Groups {
 public:
  [[nodiscard]] access::GroupMembers membersOf(
      access::Id /*group*/) const override {
    return {};
  }
};

// Whether `handle` may be a file's: neither null nor the value that
// stands for a handle not open, which the security calls would take for
// the current process.
bool isFileHandle(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// Whom the SID `sid` of a DACL's entry names, for a folder owned by
// `owner`, in a process whose user is `user`. The owner the process gives
// its files counts for the caller only as an owner: as an entry's SID it
// may be a group others are in (BUILTIN\Administrators counts as the
// system's anyway).
access::Trustee trusteeOf(PSID sid, PSID owner, PSID user) {
  if (sameSid(sid, owner)) {
    return access::Trustee::Owner;
  }
  switch (ownerId(sid, user, nullptr)) {
    case CallerOwner:
      return access::Trustee::Caller;
    case access::SystemUser:
      return access::Trustee::System;
    default:
      return access::Trustee::Other;
  }
}

// The entry `header` of a DACL as the access policy reads it; nothing
// where its size does not hold what its type says it holds.
std::optional<access::WindowsAce> entryOf(const ACE_HEADER& header, PSID owner,
                                          PSID user) {
  access::WindowsAce entry;
  entry.type = header.AceType;
  entry.flags = header.AceFlags;
  if (header.AceType != ACCESS_ALLOWED_ACE_TYPE &&
      header.AceType != ACCESS_DENIED_ACE_TYPE) {
    return entry;  // counted as others' whatever it names, unless inherit-only
  }
  // Both types lay out as ACCESS_ALLOWED_ACE: the mask, then the SID.
  constexpr std::size_t SidAt = offsetof(ACCESS_ALLOWED_ACE, SidStart);
  if (header.AceSize < SidAt + offsetof(SID, SubAuthority)) {
    return std::nullopt;
  }
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  const auto& ace = reinterpret_cast<const ACCESS_ALLOWED_ACE&>(header);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
  auto* const sid = const_cast<DWORD*>(&ace.SidStart);
  if (IsValidSid(sid) == FALSE || GetLengthSid(sid) > header.AceSize - SidAt) {
    return std::nullopt;
  }
  entry.mask = ace.Mask;
  entry.trustee = trusteeOf(sid, owner, user);
  return entry;
}

// The owner and DACL of the folder open as `folder` (a handle with
// READ_CONTROL), as the access policy takes them; what cannot be read is
// left unknown, which the policy counts as others' write.
access::WindowsFolder folderOf(HANDLE folder) {
  access::WindowsFolder facts;
  if (!isFileHandle(folder)) {
    return facts;
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code =
      GetSecurityInfo(folder, SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &dacl, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) {
    LocalFree(descriptor);
    return facts;
  }
  const PSID user = processUser();
  facts.owner = ownerId(owner, user, processDefaultOwner());
  if (dacl == nullptr) {
    facts.dacl = access::Dacl::Everyone;  // a NULL DACL, or none
  } else {
    facts.dacl = access::Dacl::Listed;
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
      void* ace = nullptr;
      const std::optional<access::WindowsAce> entry =
          GetAce(dacl, index, &ace) == FALSE
              ? std::nullopt
              : entryOf(*static_cast<const ACE_HEADER*>(ace), owner, user);
      if (!entry) {
        facts.dacl = access::Dacl::Unreadable;
        facts.entries.clear();
        break;
      }
      facts.entries.push_back(*entry);
    }
  }
  LocalFree(descriptor);
  return facts;
}

// What `judge` says of the owner of `object` (a handle with READ_CONTROL),
// an object of the kind `type`; false where the owner cannot be read.
template <typename Judge>
bool judgeOwner(HANDLE object, SE_OBJECT_TYPE type, const Judge& judge) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const bool judged =
      GetSecurityInfo(object, type, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                      nullptr, nullptr, &descriptor) == ERROR_SUCCESS &&
      judge(owner);
  LocalFree(descriptor);
  return judged;
}

// The owner of the file `file` (a handle with READ_CONTROL), as an id;
// nothing where it cannot be read.
std::optional<access::Id> ownerIdOf(HANDLE file) {
  std::optional<access::Id> id;
  judgeOwner(file, SE_FILE_OBJECT, [&](PSID owner) {
    id = ownerId(owner, processUser(), processDefaultOwner());
    return true;
  });
  return id;
}

// The owner of the file `handle`, asked of a handle of its own opened with
// READ_CONTROL, as an id; nothing where it cannot be read.
std::optional<access::Id> ownerOf(HANDLE handle) {
  const OwnedHandle readable(ReOpenFile(handle, READ_CONTROL, ShareAll, 0));
  // Not INVALID_HANDLE_VALUE, which stands for this process.
  return readable.isOpen() ? ownerIdOf(readable.get()) : std::nullopt;
}

// The access policy's judgement of a link on the way whose owner is
// `owner`, in `folder`. Another user's link would be followed only as far
// as it leads to their own, which this walk does not follow it to tell:
// only a trusted one is followed.
bool isTrustedLinkIn(access::Id owner, const access::WindowsFolder& folder) {
  access::Step step;
  step.caller.user = CallerOwner;
  step.node.kind = access::Kind::Link;
  step.node.owner = owner;
  step.directory = access::windowsDirectory(folder);
  return access::judge(step, NoGroups()) == access::Verdict::Trusted;
}

}  // namespace

// cppcheck-suppress unusedFunction ; used by the tests
bool isTrustedOwner(void* owner, void* user) {
  access::WindowsFolder callers;  // the caller's, with an empty DACL
  callers.owner = CallerOwner;
  callers.dacl = access::Dacl::Listed;
  return isTrustedLinkIn(ownerId(owner, user, nullptr), callers);
}

bool isTrustedLink(HANDLE link, HANDLE folder) {
  const std::optional<access::Id> owner =
      isFileHandle(link) ? ownerIdOf(link) : std::nullopt;
  return owner && isTrustedLinkIn(*owner, folderOf(folder));
}

bool replacedLendsItsSecurity(HANDLE replaced) {
  const std::optional<access::Id> owner = ownerOf(replaced);
  if (!owner) {
    return false;
  }
  // Whether the source's owner could reach it is not told here: only the
  // caller's own file lends.
  access::Caller caller;
  caller.user = CallerOwner;
  access::Source source;
  source.owner = OtherOwner;
  access::Replaced facts;
  facts.owner = *owner;
  facts.directoryOwner = OtherOwner;
  return access::replacedLends(caller, source, facts);
}

bool ownedByCaller(HANDLE handle) { return ownerOf(handle) == CallerOwner; }

std::string callerUserName() {
  PSID user = processUser();
  LPSTR text = nullptr;
  if (user == nullptr || ConvertSidToStringSidA(user, &text) == FALSE) {
    return {};
  }
  std::string name(text);
  LocalFree(text);
  return name;
}

bool isCallersObject(HANDLE object) {
  return judgeOwner(object, SE_KERNEL_OBJECT,
                    [](PSID owner) { return sameSid(owner, processUser()); });
}

// The output's folder, as the walk judges a link's (folderOf): its owner
// and DACL read through the handle held for it, opened once more for
// READ_CONTROL alone; where that cannot be done, its writers are not known,
// and others may write it. No caller is privileged here: only the caller's
// own files are ever the caller's to act on.
Error Win32Platform::describePlace(const Location& location,
                                   PlaceFacts& facts) {
  return inHeld(location, [&](const HeldDirectory& /*held*/) -> Error {
    const OwnedHandle readable(ReOpenFile(nativeHandle(location.directory),
                                          READ_CONTROL, ShareAll,
                                          FILE_FLAG_BACKUP_SEMANTICS));
    const access::WindowsFolder folder =
        readable.isOpen() ? folderOf(readable.get()) : access::WindowsFolder{};
    const access::Directory directory = access::windowsDirectory(folder);
    access::Caller caller;
    caller.user = CallerOwner;
    facts = PlaceFacts{};
    facts.caller = CallerOwner;
    facts.callerPrivileged = false;
    facts.directoryOwner =
        folder.owner == CallerOwner ? CallerOwner : OtherOwner;
    facts.othersMayWrite =
        access::othersMayWrite(directory, caller, NoGroups());
    return {};
  });
}

// Nothing is given here (see Platform::setAccess). A replaced plain file's
// ACL passes to the new one through ReplaceFileW only where the file sits
// at the name itself with no other links (replace.cpp): a link or a
// second hard link planted there would otherwise lend the new file the
// ACL of some other file.
Error Win32Platform::setAccess(FileHandle /*file*/,
                               const access::Source& /*source*/,
                               const OutputTarget& /*target*/) {
  return {};
}

}  // namespace velmorix::win32
