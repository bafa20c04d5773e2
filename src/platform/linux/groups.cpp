// The members of groups, from the system's own lists (/etc/group and
// /etc/passwd), read as the C library reads them: what the access policy
// is told of who belongs to a group.

#include <fcntl.h>

#include <algorithm>
#include <array>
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

const access::Groups& systemGroups() {
  static const SystemGroups groups;
  return groups;
}

}  // namespace velmorix::posix
