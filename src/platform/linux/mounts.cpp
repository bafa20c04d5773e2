// Whose word a file system's owners are. On a FUSE file system, every
// owner is what its server says; where another user but root mounted it
// (their own server, let in by the administrator's user_allow_other),
// that user says it, and every node there counts as that user's, whatever
// it claims.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "linux.h"

namespace velmorix::posix {

namespace {

constexpr auto FuseMagic = 0x65735546;

// The id of the mount that holds the open `file`: statx where the kernel
// tells it (5.8), otherwise /proc/self/fdinfo.
std::optional<std::uint64_t> mountOf(int file) {
  struct statx status {};
  constexpr unsigned MountId = 0x00001000U;  // STATX_MNT_ID
  if (::statx(file, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, MountId,
              &status) == 0 &&
      (status.stx_mask & MountId) != 0) {
    return status.stx_mnt_id;
  }
  const std::optional<std::string> info =
      readOwnProcFile(("fdinfo/" + std::to_string(file)).c_str());
  if (!info) {
    return std::nullopt;
  }
  constexpr std::string_view Key = "\nmnt_id:";
  const std::string text = "\n" + *info;
  const std::size_t at = text.find(Key);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  std::string_view value = std::string_view(text).substr(at + Key.size());
  value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
  std::uint64_t id = 0;
  const auto [end, error] =
      std::from_chars(value.data(), value.data() + value.size(), id);
  return error == std::errc() && end != value.data()
             ? std::optional<std::uint64_t>(id)
             : std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> fuseMounter(std::string_view mountInfo,
                                         std::uint64_t mount) {
  while (!mountInfo.empty()) {
    const std::size_t end = std::min(mountInfo.find('\n'), mountInfo.size());
    const std::string_view line = mountInfo.substr(0, end);
    mountInfo.remove_prefix(std::min(end + 1, mountInfo.size()));
    std::uint64_t id = 0;
    const auto [after, error] =
        std::from_chars(line.data(), line.data() + line.size(), id);
    if (error != std::errc() || id != mount || after == line.data() ||
        (after != line.data() + line.size() && *after != ' ')) {
      continue;
    }
    // ... - type source super-options: user_id= is among the last.
    const std::size_t separator = line.find(" - ");
    if (separator == std::string_view::npos) {
      return std::nullopt;
    }
    // Only the administrator mounts virtiofs (a virtual machine's shared
    // folder, served by its host), which shows no user_id=.
    constexpr std::string_view Virtiofs = "virtiofs ";
    if (line.substr(separator + 3, Virtiofs.size()) == Virtiofs) {
      return 0;
    }
    std::string_view options = line.substr(line.rfind(' ') + 1);
    while (!options.empty()) {
      const std::size_t comma = std::min(options.find(','), options.size());
      const std::string_view option = options.substr(0, comma);
      options.remove_prefix(std::min(comma + 1, options.size()));
      constexpr std::string_view Key = "user_id=";
      if (option.substr(0, Key.size()) == Key) {
        const std::string_view value = option.substr(Key.size());
        std::uint64_t user = 0;
        const auto [last, bad] =
            std::from_chars(value.data(), value.data() + value.size(), user);
        if (bad != std::errc() || last != value.data() + value.size()) {
          return std::nullopt;
        }
        return user;
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<uid_t> mountOwner(int file) {
  struct statfs system {};
  if (::fstatfs(file, &system) == 0 && system.f_type != FuseMagic) {
    return std::nullopt;
  }
  // FUSE, or a file system that cannot be told: who mounted it.
  static std::optional<std::string> mountInfo;
  std::optional<std::uint64_t> mounter;
  if (const std::optional<std::uint64_t> mount = mountOf(file)) {
    for (int reading = 0; reading < 2 && !mounter; ++reading) {
      // Read once; again where the mount is newer than what was read.
      if (!mountInfo || reading > 0) {
        mountInfo = readOwnProcFile("mountinfo");
      }
      if (mountInfo) {
        mounter = fuseMounter(*mountInfo, *mount);
      }
    }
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

}  // namespace velmorix::posix
