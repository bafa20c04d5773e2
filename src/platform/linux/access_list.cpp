// Access lists: the POSIX access list of an open file, read from and
// written to its system.posix_acl_access attribute in the kernel's own
// format, as the access policy's portable list.

#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "linux.h"

namespace velmorix::posix {

namespace {

constexpr const char* AccessListName = "system.posix_acl_access";
constexpr std::size_t HeaderSize = 4;
constexpr std::size_t EntrySize = 8;
constexpr unsigned ByteBits = 8;
constexpr std::uint32_t ByteMask = 0xFF;

std::uint32_t littleEndian(const unsigned char* bytes, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = count; i > 0; --i) {
    value = (value << ByteBits) | bytes[i - 1];
  }
  return value;
}

void putLittleEndian(std::string& out, std::uint32_t value, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(static_cast<char>(value & ByteMask));
    value >>= ByteBits;
  }
}

// Reads the access list's attribute of `file` into `bytes`, which grows to
// hold it; where it is not `wanted`, only whether it is there is asked
// (`bytes` empty: nothing is read). 0, or the errno.
int readListBytes(int file, bool wanted, std::vector<unsigned char>& bytes) {
  while (true) {
    const ssize_t size =
        ::fgetxattr(file, AccessListName, bytes.data(), bytes.size());
    if (size >= 0 && (!bytes.empty() || !wanted)) {
      bytes.resize(static_cast<std::size_t>(size));
      return 0;
    }
    if (size < 0 && errno != ERANGE) {
      return errno;
    }
    // Its size first, then the list (which may have grown meanwhile).
    const ssize_t needed = ::fgetxattr(file, AccessListName, nullptr, 0);
    if (needed < 0) {
      return EIO;  // there, but not to be read
    }
    bytes.resize(static_cast<std::size_t>(needed) + 1);
  }
}

// The list of the xattr's bytes, or nothing where they are no valid list.
std::optional<access::AccessList> parseAccessList(
    const std::vector<unsigned char>& bytes) {
  if (bytes.size() < HeaderSize ||
      (bytes.size() - HeaderSize) % EntrySize != 0 ||
      littleEndian(bytes.data(), HeaderSize) != POSIX_ACL_XATTR_VERSION) {
    return std::nullopt;
  }
  access::AccessList list;
  bool mask = false;
  for (std::size_t at = HeaderSize; at < bytes.size(); at += EntrySize) {
    const std::uint32_t tag = littleEndian(&bytes[at], 2);
    const std::uint32_t rights = littleEndian(&bytes[at + 2], 2) & 07U;
    const std::uint32_t id = littleEndian(&bytes[at + 4], 4);
    switch (tag) {
      case ACL_USER_OBJ:
        list.owner = rights;
        break;
      case ACL_USER:
        list.users.push_back({id, rights});
        break;
      case ACL_GROUP_OBJ:
        list.group = rights;
        break;
      case ACL_GROUP:
        list.groups.push_back({id, rights});
        break;
      case ACL_MASK:
        list.mask = rights;
        mask = true;
        break;
      case ACL_OTHER:
        list.other = rights;
        break;
      default:
        return std::nullopt;
    }
  }
  if (!mask) {
    list.mask = list.group;  // a list of the three classes only
  }
  return list;
}

}  // namespace

std::optional<access::AccessList> readAccessList(int file, std::uint32_t mode) {
  // Not read or not understood: nobody but the owner is sure to have been
  // let in.
  access::AccessList ownerOnly;
  ownerOnly.owner = (mode >> 6U) & 07U;
  std::vector<unsigned char> bytes(HeaderSize + 32 * EntrySize);
  const int error = readListBytes(file, true, bytes);
  if (error == ENODATA || error == ENOTSUP || error == ENOSYS) {
    return std::nullopt;  // none: the bits say it all
  }
  if (error != 0) {
    return ownerOnly;
  }
  std::optional<access::AccessList> list = parseAccessList(bytes);
  if (!list) {
    return ownerOnly;
  }
  if (list->users.empty() && list->groups.empty() &&
      list->mask == list->group) {
    return std::nullopt;  // the bits themselves
  }
  return list;
}

int writeAccessList(int file, const access::AccessList& list) {
  std::string bytes;
  putLittleEndian(bytes, POSIX_ACL_XATTR_VERSION, HeaderSize);
  constexpr std::uint32_t Undefined = ~std::uint32_t{0};
  const auto entry = [&](std::uint32_t tag, std::uint32_t rights,
                         std::uint64_t id) {
    putLittleEndian(bytes, tag, 2);
    putLittleEndian(bytes, rights, 2);
    putLittleEndian(bytes, static_cast<std::uint32_t>(id), 4);
  };
  // In the order the kernel requires: by tag, then by id.
  auto users = list.users;
  auto groups = list.groups;
  const auto byId = [](const access::AccessEntry& a,
                       const access::AccessEntry& b) { return a.id < b.id; };
  std::sort(users.begin(), users.end(), byId);
  std::sort(groups.begin(), groups.end(), byId);
  entry(ACL_USER_OBJ, list.owner, Undefined);
  for (const auto& user : users) {
    entry(ACL_USER, user.rights, user.id);
  }
  entry(ACL_GROUP_OBJ, list.group, Undefined);
  for (const auto& group : groups) {
    entry(ACL_GROUP, group.rights, group.id);
  }
  entry(ACL_MASK, list.mask, Undefined);
  entry(ACL_OTHER, list.other, Undefined);
  return ::fsetxattr(file, AccessListName, bytes.data(), bytes.size(), 0) == 0
             ? 0
             : errno;
}

access::Presence readDirectoryAccessList(
    int readable, bool wanted, std::optional<access::AccessList>& entries) {
  entries.reset();
  std::vector<unsigned char> bytes;
  const int error = readListBytes(readable, wanted, bytes);
  if (error == ENODATA || error == ENOTSUP) {
    return access::Presence::Absent;
  }
  if (error != 0) {
    return access::Presence::Unknown;
  }
  if (wanted) {
    entries = parseAccessList(bytes);
  }
  return access::Presence::Present;
}

}  // namespace velmorix::posix
