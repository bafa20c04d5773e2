// Owners: whose a file or link is, in the access policy's terms (the
// caller, the system, or another user), and what the policy says of a
// link on the way and of a replaced file's security.

#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#include <sddl.h>

#include <optional>
#include <string>
#include <vector>

#include "access_policy.h"
#include "owners.h"
#include "win32.h"

namespace velmorix::win32 {

namespace {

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

// The owner of the file `handle`, asked of a handle of its own opened with
// READ_CONTROL, as an id; nothing where it cannot be read.
std::optional<access::Id> ownerOf(HANDLE handle) {
  const OwnedHandle readable(ReOpenFile(handle, READ_CONTROL, ShareAll, 0));
  std::optional<access::Id> id;
  // Not INVALID_HANDLE_VALUE, which stands for this process.
  if (readable.isOpen()) {
    judgeOwner(readable.get(), SE_FILE_OBJECT, [&](PSID owner) {
      id = ownerId(owner, processUser(), processDefaultOwner());
      return true;
    });
  }
  return id;
}

bool isTrustedLinkOwner(access::Id owner) {
  // The access policy's judgement of a link on the way. A directory's DACL
  // is not read here: the place counts as the caller's, so that the link's
  // owner decides. Another user's link would be followed only as far as it
  // leads to their own, which this walk does not follow it to tell.
  access::Step step;
  step.caller.user = CallerOwner;
  step.node.kind = access::Kind::Link;
  step.node.owner = owner;
  step.directory.owner = CallerOwner;
  step.directory.mode = 0755;
  return access::judge(step, NoGroups()) == access::Verdict::Trusted;
}

}  // namespace

bool isTrustedOwner(void* owner, void* user) {
  return isTrustedLinkOwner(ownerId(owner, user, nullptr));
}

bool hasTrustedOwner(void* handle) {
  return judgeOwner(handle, SE_FILE_OBJECT, [](PSID owner) {
    return isTrustedOwner(owner, processUser());
  });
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

// Only the caller's own files are ever the caller's to act on here: a
// folder's DACL is not read, and a folder whose writers are not known is
// one others may write, as the access policy answers it.
Error Win32Platform::describePlace(const Location& /*location*/,
                                   PlaceFacts& facts) {
  access::Directory folder;
  folder.owner = OtherOwner;
  folder.mode = access::PermissionBits;  // its DACL decides, unread
  folder.accessList = access::Presence::Unknown;
  access::Caller caller;
  caller.user = CallerOwner;
  facts = PlaceFacts{};
  facts.caller = CallerOwner;
  facts.callerPrivileged = false;
  facts.directoryOwner = OtherOwner;
  facts.othersMayWrite = access::othersMayWrite(folder, caller, NoGroups());
  return {};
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
