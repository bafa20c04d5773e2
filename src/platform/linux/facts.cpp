// The facts the access policy decides on: who runs the program, how its
// user namespace shows owners, who belongs to which group, what fstat says
// of a node, and whether a file's owner could reach it (decided elsewhere).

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

// Lists larger than this are not read (a disk-sized /etc/group would cost
// the run its time): nothing is known of any group then.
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

// Calls `take` with the fields of each line of a colon-separated list such
// as /etc/group, as the C library's own reader cuts them: blanks before a
// line skipped, empty and comment lines skipped, and the last of `Count`
// fields holding the rest of the line (empty where the line has only
// `Count` - 1 fields). Lines of fewer fields are skipped, as it skips them.
template <std::size_t Count, typename Take>
void forEachLine(std::string_view text, Take take) {
  std::array<std::string_view, Count> fields{};
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::size_t start = line.find_first_not_of(" \t\v\f\r");
    line.remove_prefix(std::min(start, line.size()));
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
    if (found + 1 == Count) {
      fields.at(found++) = std::string_view();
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

// An id field as the C library reads it (strtoul: blanks, a sign, then
// digits, up to the field's end). `plain` where it is digits alone; an id
// written otherwise is read as the library reads it, but what it names is
// not told for sure (other readers may take it otherwise).
struct IdField {
  std::optional<std::uint64_t> id;  // none: the library skips the line
  bool plain = false;
  bool odd = false;  // a sign or an overflow: which id it is depends on
                     // the library's version and the machine's word
};

IdField idField(std::string_view text) {
  constexpr std::uint64_t Largest = 0xFFFFFFFFU;
  IdField field;
  field.id = numberOf(text);
  if (field.id && *field.id <= Largest) {
    field.plain = true;
    return field;
  }
  const std::size_t start = text.find_first_not_of(" \t\n\v\f\r");
  text.remove_prefix(std::min(start, text.size()));
  bool sign = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    sign = text.front() == '-';
    text.remove_prefix(1);
  }
  field.id = numberOf(text);
  if (!field.id) {
    // Digits past the nineteenth are an overflow; anything else is no id.
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") ==
                                             std::string_view::npos;
    field.odd = digits;
    field.id.reset();
    return field;
  }
  field.odd = sign || *field.id > Largest;
  return field;
}

// A user named in a group's list whom /etc/passwd does not hold: somebody,
// but nobody the run can name.
constexpr std::uint64_t Unnamed = ~std::uint64_t{0};

// Whether a line of the lists names an entry of the old network
// directories ("+name", "-name", "+@netgroup"), which some readers take
// from elsewhere.
bool isIncluded(std::string_view name) {
  return !name.empty() && (name.front() == '+' || name.front() == '-');
}

class SystemGroups final : public access::Groups {
 public:
  [[nodiscard]] access::GroupMembers membersOf(
      access::Id group) const override {
    static const GroupLists lists = [] {
      const std::optional<std::string> passwd = readSmallFile("/etc/passwd");
      const std::optional<std::string> groups = readSmallFile("/etc/group");
      // Without both, nothing is known of any group.
      return passwd && groups ? groupLists(*passwd, *groups) : GroupLists{};
    }();
    return lists.membersOf(group);
  }
};

}  // namespace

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

access::GroupMembers GroupLists::membersOf(access::Id group) const {
  access::GroupMembers members;
  if (!whole) {
    return members;  // Listing::Unknown
  }
  const auto found = groups.find(group);
  if (found == groups.end()) {
    members.listing = access::Listing::Unlisted;
    return members;
  }
  return found->second;
}

GroupLists groupLists(std::string_view passwd, std::string_view group) {
  // Each line is seen once, and each user added once to each group that
  // holds them: the cost grows with the files, whatever they hold.
  GroupLists lists;
  lists.whole = true;
  std::unordered_map<std::string_view, access::Id> users;
  std::unordered_map<access::Id, std::vector<access::Id>> primary;
  std::vector<access::Id> untold;  // groups of a line not read for sure
  forEachLine<4>(passwd, [&](const auto& fields) {  // name:password:uid:gid
    if (isIncluded(fields[0])) {
      lists.whole = false;
      return;
    }
    const IdField uid = idField(fields[2]);
    const IdField gid = idField(fields[3].substr(0, fields[3].find(':')));
    if (uid.odd || gid.odd) {
      lists.whole = false;
      return;
    }
    if (uid.id && gid.id) {
      users.emplace(fields[0], *uid.id);  // the first line of a name counts
      primary[*gid.id].push_back(*uid.id);
      if (!gid.plain) {
        untold.push_back(*gid.id);
      }
    }
  });
  // name:password:gid:members. A group on several lines has the members
  // of all of them, as initgroups() gives them to a user's sessions.
  access::GroupMembers* last = nullptr;
  access::Id lastGid = 0;
  std::string_view lastName;
  forEachLine<4>(group, [&](const auto& fields) {
    if (isIncluded(fields[0])) {
      lists.whole = false;
      return;
    }
    const IdField gid = idField(fields[2]);
    if (gid.odd) {
      lists.whole = false;
      return;
    }
    if (!gid.id) {
      return;
    }
    if (!gid.plain) {
      untold.push_back(*gid.id);
    }
    // A group on many lines in a row is looked up, and named, once.
    if (last == nullptr || *gid.id != lastGid || fields[0] != lastName) {
      last = &lists.groups[*gid.id];  // kept valid as the map grows
      lastGid = *gid.id;
      lastName = fields[0];
      const auto namesake = users.find(fields[0]);
      if (namesake != users.end() &&
          std::find(last->namesakes.begin(), last->namesakes.end(),
                    namesake->second) == last->namesakes.end()) {
        last->namesakes.push_back(namesake->second);
      }
    }
    access::GroupMembers& members = *last;
    members.listing = access::Listing::Listed;
    std::string_view names = fields[3];
    while (!names.empty()) {
      const std::size_t comma = std::min(names.find(','), names.size());
      std::string_view name = names.substr(0, comma);
      names.remove_prefix(std::min(comma + 1, names.size()));
      const std::size_t start = name.find_first_not_of(" \t\n\v\f\r");
      name.remove_prefix(std::min(start, name.size()));
      if (!name.empty()) {
        const auto user = users.find(name);
        members.users.push_back(user == users.end() ? Unnamed : user->second);
      }
    }
  });
  for (auto& [gid, accounts] : primary) {
    access::GroupMembers& members = lists.groups[gid];
    if (members.listing != access::Listing::Listed) {
      members.listing = access::Listing::Unlisted;
    }
    members.users.insert(members.users.end(), accounts.begin(), accounts.end());
    members.primaryOf = std::move(accounts);
  }
  for (const access::Id gid : untold) {
    lists.groups[gid] = access::GroupMembers{};  // Listing::Unknown
  }
  return lists;
}

namespace {

// The ids the caller's user namespace maps, as /proc/self/uid_map or
// gid_map lists them (first id, its count); nothing where it cannot be
// read.
struct IdMap {
  std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> ranges;
};

IdMap readIdMap(const char* name) {
  IdMap read;
  const std::optional<std::string> text = readOwnProcFile(name);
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
}

access::Mapping mappingIn(const IdMap& map, std::uint64_t id) {
  // The kernel shows an id the namespace does not map as the overflow id,
  // and every other as an id the map holds: with the map, an id outside it
  // is unmapped, whatever the overflow id is (so no forged
  // /proc/sys/kernel/overflowuid is asked). Without it, only the usual
  // overflow id is in doubt.
  constexpr std::uint64_t UsualOverflow = 65534;
  if (!map.ranges) {
    return id == UsualOverflow ? access::Mapping::Unknown
                               : access::Mapping::Mapped;
  }
  const bool mapped = std::any_of(
      map.ranges->begin(), map.ranges->end(), [&](const auto& range) {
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
