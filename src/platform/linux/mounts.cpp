// What the mount a file is on says of it, from /proc/self/mountinfo: on a
// FUSE file system, whose word its owners are (where another user but
// root mounted it, their own server let in by the administrator's
// user_allow_other, that user says every owner, and every node there
// counts as that user's, whatever it claims), and which driver serves it
// (whether the directory entry keeps a file's size, which the new file's
// second sync writes).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "linux.h"

namespace velmorix::posix {

namespace {

constexpr auto FuseMagic = 0x65735546;

// The id of the mount that holds the open `file`, as its descriptor's
// /proc/self/fdinfo tells it.
std::optional<std::uint64_t> fdinfoMountOf(int file) {
  const std::optional<std::string> info =
      readOwnProcFile(("fdinfo/" + std::to_string(file)).c_str());
  if (!info) {
    return std::nullopt;
  }
  constexpr std::string_view Key = "mnt_id:";
  std::string_view lines = *info;
  while (!lines.empty()) {
    const std::size_t end = std::min(lines.find('\n'), lines.size());
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(std::min(end + 1, lines.size()));
    if (line.substr(0, Key.size()) == Key) {
      line.remove_prefix(Key.size());
      line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
      return numberOf(line);
    }
  }
  return std::nullopt;
}

// The mountinfo entry of the mount `mount`, read once and again where the
// mount is newer than what was read.
std::optional<MountEntry> readMountEntry(std::uint64_t mount) {
  static std::optional<std::string> mountInfo;
  for (int reading = 0; reading < 2; ++reading) {
    if (!mountInfo || reading > 0) {
      mountInfo = readOwnProcFile("mountinfo");
    }
    if (!mountInfo) {
      return std::nullopt;
    }
    if (std::optional<MountEntry> entry = mountEntry(*mountInfo, mount)) {
      return entry;
    }
  }
  return std::nullopt;
}

// The mountinfo entry of the mount that holds the open `file`, found by
// the mount id statx gives (Linux 5.8), or, where it gives none or one
// mountinfo does not hold (an emulator may pass the flag on but not the
// id), by the descriptor's fdinfo.
std::optional<MountEntry> mountEntryOf(int file) {
  struct statx status {};
  constexpr unsigned MountId = 0x00001000U;  // STATX_MNT_ID
  if (::statx(file, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, MountId,
              &status) == 0 &&
      (status.stx_mask & MountId) != 0) {
    if (std::optional<MountEntry> entry = readMountEntry(status.stx_mnt_id)) {
      return entry;
    }
  }
  const std::optional<std::uint64_t> mount = fdinfoMountOf(file);
  return mount ? readMountEntry(*mount) : std::nullopt;
}

// Whether the FUSE driver of a mount of `type` may keep a file's size in
// its directory entry: FAT's and exFAT's drivers, and NTFS's, whose
// directory index holds a copy of it. A driver that mountinfo does not
// name (a plain "fuse" or "fuseblk", as exfat-fuse and ntfs-3g mount a
// device) may be any of them.
bool fuseMayKeepSizeInEntry(std::string_view type) {
  if (type == "fuse" || type == "fuseblk") {
    return true;
  }
  std::string_view driver;
  for (const std::string_view kind : {"fuse.", "fuseblk."}) {
    if (type.substr(0, kind.size()) == kind) {
      driver = type.substr(kind.size());
    }
  }
  if (driver.empty()) {
    return true;  // no FUSE type: not known
  }
  constexpr std::array<std::string_view, 9> Keeping = {
      "fusefat",    "vfat",    "msdos",      "fat", "exfat",
      "exfat-fuse", "ntfs-3g", "lowntfs-3g", "ntfs"};
  return std::any_of(Keeping.begin(), Keeping.end(),
                     [&](std::string_view keeps) { return driver == keeps; });
}

}  // namespace

std::optional<std::uint64_t> mounterOf(const MountEntry& entry) {
  // Only the administrator mounts virtiofs (a virtual machine's shared
  // folder, served by its host), which says none.
  if (entry.type == "virtiofs") {
    return 0;
  }
  return entry.userId;
}

std::optional<MountEntry> mountEntry(std::string_view mountInfo,
                                     std::uint64_t mount) {
  while (!mountInfo.empty()) {
    const std::size_t end = std::min(mountInfo.find('\n'), mountInfo.size());
    const std::string_view line = mountInfo.substr(0, end);
    mountInfo.remove_prefix(std::min(end + 1, mountInfo.size()));
    const std::size_t blank = std::min(line.find(' '), line.size());
    if (numberOf(line.substr(0, blank)) != mount) {
      continue;
    }
    // ... - type source super-options: user_id= is among the last.
    const std::size_t separator = line.find(" - ");
    if (separator == std::string_view::npos) {
      return std::nullopt;
    }
    MountEntry entry;
    std::string_view fields = line.substr(separator + 3);
    const std::size_t typeEnd = std::min(fields.find(' '), fields.size());
    entry.type = std::string(fields.substr(0, typeEnd));
    std::string_view options = fields.substr(fields.rfind(' ') + 1);
    while (!options.empty()) {
      const std::size_t comma = std::min(options.find(','), options.size());
      const std::string_view option = options.substr(0, comma);
      options.remove_prefix(std::min(comma + 1, options.size()));
      constexpr std::string_view Key = "user_id=";
      if (option.substr(0, Key.size()) == Key) {
        entry.userId = numberOf(option.substr(Key.size()));
      }
    }
    return entry;
  }
  return std::nullopt;
}

std::optional<uid_t> mountOwner(int file) {
  struct statfs system {};
  if (::fstatfs(file, &system) == 0 && system.f_type != FuseMagic) {
    return std::nullopt;
  }
  // FUSE, or a file system that cannot be told: who mounted it.
  std::optional<std::uint64_t> mounter;
  if (const std::optional<MountEntry> entry = mountEntryOf(file)) {
    mounter = mounterOf(*entry);
  }
  // The caller's own server, or the system's: root may change any owner
  // anyway.
  if (mounter && (*mounter == ::geteuid() || *mounter == 0)) {
    return std::nullopt;
  }
  // Another user's word, or nobody's known: theirs, or nobody's here.
  constexpr auto Nobody = static_cast<uid_t>(-1);
  return mounter ? static_cast<uid_t>(*mounter) : Nobody;
}

int statFacts(int file, struct stat& status) {
  if (::fstat(file, &status) != 0) {
    return -1;
  }
  if (const std::optional<uid_t> owner = mountOwner(file)) {
    status.st_uid = *owner;
  }
  return 0;
}

bool onFuse(int file) {
  struct statfs system {};
  return ::fstatfs(file, &system) == 0 && system.f_type == FuseMagic;
}

bool entryHoldsSize(int directory) {
  constexpr auto MsdosMagic = 0x4d44;
  constexpr auto ExfatMagic = 0x2011BAB0;
  struct statfs status {};
  if (::fstatfs(directory, &status) != 0) {
    return true;  // not known: synced, as costs only time
  }
  const auto type = static_cast<unsigned long>(status.f_type);
  if (type == MsdosMagic || type == ExfatMagic) {
    return true;
  }
  if (type != FuseMagic) {
    return false;
  }
  const std::optional<MountEntry> entry = mountEntryOf(directory);
  return !entry || fuseMayKeepSizeInEntry(entry->type);
}

}  // namespace velmorix::posix
