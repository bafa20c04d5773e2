// The facts the access policy decides on: who runs the program, how its
// user namespace shows owners, who belongs to which group, what fstat says
// of a node, and whether a file's owner could reach it. Only
// gathered here; access_policy.cpp decides.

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
#include <unordered_map>
#include <utility>
#include <vector>

#include "linux.h"

namespace velmorix::posix {

namespace {

// Lists larger than this are not read (a file the size of a disk at
// /etc/group would cost the run its time): no group is listed then, and
// every group counts as others.
constexpr std::size_t LargestList = std::size_t{4} << 20U;

// The whole content of the small regular file open as `file`, or nothing.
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

std::optional<std::string> readSmallFile(const char* name) {
  return readWhole(Descriptor(::open(  // NOLINT: vararg
      name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)));
}

// The caller's own /proc/self/uid_map, or nothing where what is read could
// be anything else: a user may mount a file system of their own over /proc
// in a namespace of theirs, or bind another process's map over their own
// (procfs too). So /proc must be procfs, and the way from it to the map
// may cross no mount (where openat2 cannot tell, the map must at least be
// on procfs).
std::optional<std::string> readOwnUserMap() {
  const Descriptor proc(::open(  // NOLINT: vararg
      "/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!proc.isOpen() || !isProcfs(proc.get())) {
    return std::nullopt;
  }
  constexpr const char* Map = "self/uid_map";
  constexpr int Flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  open_how how{};
  how.flags = Flags;
  how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
  Descriptor map(static_cast<int>(
      ::syscall(SYS_openat2, proc.get(), Map, &how, sizeof how)));
  if (!map.isOpen() && (errno == ENOSYS || errno == EPERM)) {
    // No openat2 (before Linux 5.6, or refused by a filter).
    map.reset(::openat(proc.get(), Map, Flags));  // NOLINT: vararg
  }
  if (!map.isOpen() || !isProcfs(map.get())) {
    return std::nullopt;
  }
  return readWhole(map);
}

// Calls `take` with the fields of each line of a colon-separated list such
// as /etc/group, a line of fewer than `Count` skipped (the last field
// holds the rest of the line).
template <std::size_t Count, typename Take>
void forEachLine(std::string_view text, Take take) {
  std::array<std::string_view, Count> fields{};
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.empty() || line.front() == '#') {
      continue;
    }
    std::size_t found = 0;
    bool more = true;
    while (more && found < Count) {
      const std::size_t colon =
          found + 1 < Count ? line.find(':') : std::string_view::npos;
      fields.at(found++) = line.substr(0, colon);
      more = colon != std::string_view::npos;
      if (more) {
        line.remove_prefix(colon + 1);
      }
    }
    if (found == Count) {
      take(fields);
    }
  }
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

// A user named in a group's list whom /etc/passwd does not hold: somebody,
// but nobody the run can name.
constexpr std::uint64_t Unnamed = ~std::uint64_t{0};

class SystemGroups final : public access::Groups {
 public:
  [[nodiscard]] access::GroupMembers membersOf(
      access::Id group) const override {
    static const GroupLists lists = [] {
      const std::optional<std::string> passwd = readSmallFile("/etc/passwd");
      const std::optional<std::string> groups = readSmallFile("/etc/group");
      // Without both, no group is listed.
      return passwd && groups ? groupLists(*passwd, *groups) : GroupLists{};
    }();
    const auto found = lists.find(group);
    return found == lists.end() ? access::GroupMembers{} : found->second;
  }
};

}  // namespace

GroupLists groupLists(std::string_view passwd, std::string_view group) {
  // Each line is seen once, and each user added once to each group that
  // holds them: the cost grows with the files, whatever they hold.
  std::unordered_map<std::string_view, access::Id> users;
  std::unordered_map<access::Id, std::vector<access::Id>> primary;
  forEachLine<4>(passwd, [&](const auto& fields) {  // name:password:uid:gid
    const auto uid = numberOf(fields[2]);
    const auto gid = numberOf(fields[3].substr(0, fields[3].find(':')));
    if (uid && gid) {
      users.emplace(fields[0], *uid);  // the first line of a name counts
      primary[*gid].push_back(*uid);
    }
  });
  GroupLists lists;
  // name:password:gid:members. A group on several lines has the members
  // of all of them, as initgroups() gives them to a user's sessions.
  forEachLine<4>(group, [&](const auto& fields) {
    const auto gid = numberOf(fields[2]);
    if (!gid) {
      return;
    }
    access::GroupMembers& members = lists[*gid];
    members.listed = true;
    std::string_view names = fields[3];
    while (!names.empty()) {
      const std::size_t comma = std::min(names.find(','), names.size());
      const std::string_view name = names.substr(0, comma);
      names.remove_prefix(std::min(comma + 1, names.size()));
      if (!name.empty()) {
        const auto user = users.find(name);
        members.users.push_back(user == users.end() ? Unnamed : user->second);
      }
    }
  });
  for (auto& [gid, members] : lists) {
    const auto found = primary.find(gid);
    if (found != primary.end()) {
      members.users.insert(members.users.end(), found->second.begin(),
                           found->second.end());
    }
  }
  return lists;
}

namespace {

// The ids the caller's user namespace maps, as /proc/self/uid_map lists
// them (first id, its count); nothing where it cannot be read.
struct UserMap {
  std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> ranges;
};

const UserMap& userMap() {
  static const UserMap map = [] {
    UserMap read;
    const std::optional<std::string> text = readOwnUserMap();
    if (!text) {
      return read;
    }
    read.ranges.emplace();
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
        read.ranges->emplace_back(numbers[0], numbers[2]);
      }
    }
    return read;
  }();
  return map;
}

}  // namespace

access::Caller callerFacts() {
  access::Caller caller;
  caller.user = ::geteuid();
  caller.privileged = caller.user == 0;
  caller.groups.push_back(::getegid());
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int read = ::getgroups(count, groups.data());
    for (int i = 0; i < read; ++i) {
      caller.groups.push_back(groups[static_cast<std::size_t>(i)]);
    }
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  caller.umask = mask;
  return caller;
}

access::Mapping userMapping(std::uint64_t user) {
  // The kernel shows an owner the namespace does not map as the overflow
  // id, and every other owner as an id the map holds: with the map, an id
  // outside it is unmapped, whatever the overflow id is (so no forged
  // /proc/sys/kernel/overflowuid is asked). Without it, only the usual
  // overflow id is in doubt.
  constexpr std::uint64_t UsualOverflow = 65534;
  const UserMap& map = userMap();
  if (!map.ranges) {
    return user == UsualOverflow ? access::Mapping::Unknown
                                 : access::Mapping::Mapped;
  }
  const bool mapped = std::any_of(
      map.ranges->begin(), map.ranges->end(), [&](const auto& range) {
        return user >= range.first && user - range.first < range.second;
      });
  return mapped ? access::Mapping::Mapped : access::Mapping::Unmapped;
}

const access::Groups& systemGroups() {
  static const SystemGroups groups;
  return groups;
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

access::Directory directoryFacts(const struct stat& status) {
  access::Directory directory;
  directory.owner = status.st_uid;
  directory.ownerMapping = userMapping(status.st_uid);
  directory.group = status.st_gid;
  directory.mode = static_cast<std::uint32_t>(status.st_mode) & 07777U;
  return directory;
}

bool ownerCouldReach(int directory, std::uint64_t user) {
  // Deeper than this, nobody is said to reach it: the climb costs a few
  // calls a level.
  constexpr int MostLevels = 4096;
  std::vector<access::Directory> way;
  Descriptor current(::fcntl(directory, F_DUPFD_CLOEXEC, 0));
  struct stat status {};
  if (!current.isOpen() || ::fstat(current.get(), &status) != 0) {
    return false;
  }
  for (int level = 0; level < MostLevels; ++level) {
    access::Directory facts = directoryFacts(status);
    {
      // An access list can only be read through a descriptor that is
      // open for reading.
      const Descriptor readable(::openat(current.get(), ".",  // NOLINT
                                         O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (readable.isOpen()) {
        facts.accessList = accessListPresence(readable.get());
      }
    }
    way.push_back(facts);
    Descriptor parent(::openat(current.get(), "..",  // NOLINT: vararg
                               O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat parentStatus {};
    if (!parent.isOpen() || ::fstat(parent.get(), &parentStatus) != 0) {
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
