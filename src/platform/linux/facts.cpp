// The facts the access policy decides on: who runs the program, how its
// user namespace shows owners, what fstat says of a node, and whether a
// file's owner could reach it (decided elsewhere). Who belongs to which
// group is groups.cpp's.

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "linux.h"

namespace velmorix::posix {

namespace {

// Lists larger than this are not read (a disk-sized /etc/group would cost
// the run its time): nothing is known of any group then.
constexpr std::size_t LargestList = std::size_t{4} << 20U;

}  // namespace

std::optional<std::string> readWhole(const Descriptor& file) {
  struct stat status {};
  if (!file.isOpen() || ::fstat(file.get(), &status) != 0 ||
      !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) > LargestList) {
    return std::nullopt;
  }
  std::string text;
  std::array<char, 4096> buffer{};
  while (text.size() <= LargestList) {
    const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return std::nullopt;
    }
    if (count == 0) {
      return text;
    }
    text.append(buffer.data(), static_cast<std::size_t>(count));
  }
  return std::nullopt;
}

std::optional<std::uint64_t> numberOf(std::string_view text) {
  constexpr std::uint64_t Ten = 10;
  constexpr std::size_t MostDigits = 19;
  if (text.empty() || text.size() > MostDigits) {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') {
      return std::nullopt;
    }
    number = number * Ten + static_cast<std::uint64_t>(digit - '0');
  }
  return number;
}

// The caller's own /proc/self/`name`, or nothing where what is read could
// be anything else: a user may mount a file system over /proc in a
// namespace of theirs, or bind another process's file over their own
// (procfs too). So /proc must be procfs, and the way from it to the file
// may cross no mount (where openat2 cannot tell, it is at least procfs).
std::optional<std::string> readOwnProcFile(const char* name) {
  const Descriptor proc(::open(  // NOLINT: vararg
      "/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!proc.isOpen() || !isProcfs(proc.get())) {
    return std::nullopt;
  }
  const std::string map = std::string("self/") + name;
  constexpr int Flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  open_how how{};
  how.flags = Flags;
  how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
  Descriptor file(static_cast<int>(
      ::syscall(SYS_openat2, proc.get(), map.c_str(), &how, sizeof how)));
  if (!file.isOpen() && (errno == ENOSYS || errno == EPERM)) {
    // No openat2 (before Linux 5.6, or refused by a filter).
    file.reset(::openat(proc.get(), map.c_str(), Flags));  // NOLINT: vararg
  }
  if (!file.isOpen() || !isProcfs(file.get())) {
    return std::nullopt;
  }
  return readWhole(file);
}

namespace {

// The ids the caller's user namespace maps, as /proc/self/uid_map or
// gid_map lists them (first id, its count); nothing where it cannot be
// read.
using IdMap =
    std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>>;

IdMap readIdMap(const char* name) {
  IdMap read;
  const std::optional<std::string> text = readOwnProcFile(name);
  if (!text) {
    return read;
  }
  read.emplace();
  std::string_view lines = *text;
  while (!lines.empty()) {
    const std::size_t end = std::min(lines.find('\n'), lines.size());
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(std::min(end + 1, lines.size()));
    std::array<std::uint64_t, 3> numbers{};  // inside, outside, count
    std::size_t found = 0;
    while (found < numbers.size()) {
      const std::size_t start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) {
        break;
      }
      line.remove_prefix(start);
      const std::size_t blank = std::min(line.find(' '), line.size());
      const auto number = numberOf(line.substr(0, blank));
      if (!number) {
        break;
      }
      numbers.at(found++) = *number;
      line.remove_prefix(blank);
    }
    if (found == numbers.size()) {
      read->emplace_back(numbers[0], numbers[2]);
    }
  }
  return read;
}

access::Mapping mappingIn(const IdMap& map, std::uint64_t id) {
  // The kernel shows an id the namespace does not map as the overflow id,
  // and every other as an id the map holds: with the map, an id outside it
  // is unmapped, whatever the overflow id is (so no forged
  // /proc/sys/kernel/overflowuid is asked). Without it, only the usual
  // overflow id is in doubt.
  constexpr std::uint64_t UsualOverflow = 65534;
  if (!map) {
    return id == UsualOverflow ? access::Mapping::Unknown
                               : access::Mapping::Mapped;
  }
  const bool mapped =
      std::any_of(map->begin(), map->end(), [&](const auto& range) {
        return id >= range.first && id - range.first < range.second;
      });
  return mapped ? access::Mapping::Mapped : access::Mapping::Unmapped;
}

}  // namespace

access::Caller callerFacts() {
  access::Caller caller;
  caller.user = ::geteuid();
  caller.privileged = caller.user == 0;
  // A group the namespace does not map shows as the overflow id, which
  // stands for every such group at once: it is never the caller's.
  const auto hold = [&](gid_t group) {
    if (groupMapping(group) == access::Mapping::Mapped) {
      caller.groups.push_back(group);
    }
  };
  hold(::getegid());
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int read = ::getgroups(count, groups.data());
    for (int i = 0; i < read; ++i) {
      hold(groups[static_cast<std::size_t>(i)]);
    }
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  caller.umask = mask;
  return caller;
}

access::Mapping userMapping(std::uint64_t user) {
  static const IdMap map = readIdMap("uid_map");
  return mappingIn(map, user);
}

access::Mapping groupMapping(std::uint64_t group) {
  static const IdMap map = readIdMap("gid_map");
  return mappingIn(map, group);
}

bool isProcfs(int directory) {
  struct statfs system {};
  return ::fstatfs(directory, &system) == 0 &&
         system.f_type == PROC_SUPER_MAGIC;
}

access::Node nodeFacts(const struct stat& status, bool kernelFileSystem) {
  access::Node node;
  if (S_ISDIR(status.st_mode)) {
    node.kind = access::Kind::Directory;
  } else if (S_ISREG(status.st_mode)) {
    node.kind = access::Kind::File;
  } else if (S_ISLNK(status.st_mode)) {
    node.kind = access::Kind::Link;
  } else if (S_ISFIFO(status.st_mode)) {
    node.kind = access::Kind::Fifo;
  } else if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) {
    node.kind = access::Kind::Device;
  } else {
    node.kind = access::Kind::Other;
  }
  node.owner = status.st_uid;
  node.ownerMapping = userMapping(status.st_uid);
  node.group = status.st_gid;
  node.mode = static_cast<std::uint32_t>(status.st_mode) & 07777U;
  node.links = static_cast<std::uint64_t>(status.st_nlink);
  node.fileSystem = kernelFileSystem ? access::FileSystem::Kernel
                                     : access::FileSystem::Ordinary;
  return node;
}

access::Directory directoryFacts(int directory, const struct stat& status,
                                 bool searched) {
  access::Directory facts;
  facts.owner = status.st_uid;
  facts.ownerMapping = userMapping(status.st_uid);
  facts.group = status.st_gid;
  facts.groupMapping = groupMapping(status.st_gid);
  facts.mode = static_cast<std::uint32_t>(status.st_mode) & 07777U;
  // The list matters to who may write only where the group class may (it
  // bounds every entry); unasked otherwise, it is left unknown, unread.
  const bool groupWrites = (facts.mode & 0020U) != 0;
  if (!groupWrites && !searched) {
    return facts;
  }
  const Descriptor readable(::openat(directory, ".",  // NOLINT: vararg
                                     O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.isOpen()) {
    facts.accessList =
        readDirectoryAccessList(readable.get(), groupWrites, facts.entries);
  }
  return facts;
}

bool ownerCouldReach(int directory, std::uint64_t user) {
  // Deeper than this, nobody is said to reach it: the climb costs a few
  // calls a level.
  constexpr int MostLevels = 4096;
  std::vector<access::Directory> way;
  Descriptor current(::fcntl(directory, F_DUPFD_CLOEXEC, 0));
  struct stat status {};
  if (!current.isOpen() || statFacts(current.get(), status) != 0) {
    return false;
  }
  for (int level = 0; level < MostLevels; ++level) {
    way.push_back(directoryFacts(current.get(), status, true));
    Descriptor parent(::openat(current.get(), "..",  // NOLINT: vararg
                               O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat parentStatus {};
    if (!parent.isOpen() || statFacts(parent.get(), parentStatus) != 0) {
      return false;
    }
    if (identityOf(parentStatus) == identityOf(status)) {
      return access::couldReach(user, way, true, systemGroups());
    }
    current = std::move(parent);
    status = parentStatus;
  }
  return false;
}

}  // namespace velmorix::posix
