#include "access_policy.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace velmorix::access {

namespace {

bool contains(const std::vector<Id>& ids, Id id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Who owns a node or directory, as the caller sees it.
enum class Who {
  Caller,
  System,
  Unmapped,  // outside the caller's user namespace
  Unknown,   // the overflow id, where the namespace's map cannot be read
  Other,     // another local user
};

Who whoOwns(Id owner, Mapping mapping, const Caller& caller) {
  switch (mapping) {
    case Mapping::Unmapped:
      return Who::Unmapped;
    case Mapping::Unknown:
      return Who::Unknown;
    case Mapping::Mapped:
      break;
  }
  if (owner == caller.user) {
    return Who::Caller;
  }
  return owner == SystemUser ? Who::System : Who::Other;
}

// Whether the group may hold someone besides `user`: any group but
// `user`'s private one.
bool holdsOthers(const Groups& groups, Id group, Mapping mapping, Id user) {
  return !isPrivateGroupOf(user, group, mapping, groups);
}

constexpr std::uint32_t OthersWrite = 0002;
constexpr std::uint32_t GroupWrites = 0020;

}  // namespace

bool isPrivateGroupOf(Id user, Id group, Mapping mapping,
                      const Groups& groups) {
  if (mapping != Mapping::Mapped) {
    return false;
  }
  const GroupMembers members = groups.membersOf(group);
  const bool nobodyElse =
      std::all_of(members.users.begin(), members.users.end(),
                  [&](Id member) { return member == user; });
  switch (members.listing) {
    case Listing::Listed:
      return nobodyElse && contains(members.primaryOf, user) &&
             (group == user || contains(members.namesakes, user));
    case Listing::Unlisted:
      return nobodyElse && group == user;
    case Listing::Unknown:
      break;
  }
  return false;
}

bool othersMayWrite(const Directory& directory, const Caller& caller,
                    const Groups& groups) {
  if ((directory.mode & OthersWrite) != 0) {
    return true;
  }
  // The group class's bits bound every entry of an access list too (they
  // are its mask): without their write bit, no entry lets anyone write.
  if ((directory.mode & GroupWrites) == 0) {
    return false;
  }
  const Id owner = directory.owner;
  const bool ownerKnown = directory.ownerMapping == Mapping::Mapped;
  const auto othersGroup = [&](Id group, Mapping mapping) {
    return !ownerKnown || holdsOthers(groups, group, mapping, owner);
  };
  switch (directory.accessList) {
    case Presence::Absent:
      return othersGroup(directory.group, directory.groupMapping);
    case Presence::Unknown:
      return true;
    case Presence::Present:
      break;
  }
  if (!directory.entries) {
    return true;  // a list that could not be read may let in anyone
  }
  const AccessList& list = *directory.entries;
  const auto writes = [&](std::uint32_t rights) {
    return (rights & list.mask & WriteRight) != 0;
  };
  const bool otherUser = std::any_of(
      list.users.begin(), list.users.end(), [&](const AccessEntry& entry) {
        return writes(entry.rights) && entry.id != caller.user &&
               !(ownerKnown && entry.id == owner);
      });
  // The ids of a list's entries are those the namespace maps (the layer
  // that reads it gives an unmapped one as an id nobody here has).
  const bool otherGroup = std::any_of(
      list.groups.begin(), list.groups.end(), [&](const AccessEntry& entry) {
        return writes(entry.rights) && othersGroup(entry.id, Mapping::Mapped);
      });
  return otherUser || otherGroup ||
         (writes(list.group) &&
          othersGroup(directory.group, directory.groupMapping));
}

namespace {

// Whether the DACL entry `ace` lets anyone besides the caller, the folder's
// owner and the system add, rename or remove names in its folder.
bool letsOthersChangeNames(const WindowsAce& ace) {
  constexpr std::uint32_t ChangesNames =
      windows::FileAddFile | windows::FileAddSubdirectory |
      windows::FileDeleteChild | windows::Delete | windows::WriteDac |
      windows::WriteOwner | windows::MaximumAllowed | windows::GenericAll |
      windows::GenericWrite;
  if ((ace.flags & windows::InheritOnlyAce) != 0) {
    return false;  // only for what is made in the folder
  }
  switch (ace.type) {
    case windows::AccessDeniedAce:
      return false;
    case windows::AccessAllowedAce:
      return ace.trustee == Trustee::Other && (ace.mask & ChangesNames) != 0;
    default:
      return true;  // a condition or an object type this does not weigh
  }
}

}  // namespace

Directory windowsDirectory(const WindowsFolder& folder) {
  Directory directory;
  if (folder.owner) {
    directory.owner = *folder.owner;
  } else {
    directory.ownerMapping = Mapping::Unknown;
  }
  directory.group = directory.owner;
  directory.groupMapping = directory.ownerMapping;
  directory.accessList = Presence::Absent;
  bool others = false;
  switch (folder.dacl) {
    case Dacl::Listed:
      others = !folder.owner ||
               std::any_of(folder.entries.begin(), folder.entries.end(),
                           letsOthersChangeNames);
      break;
    case Dacl::Everyone:
    case Dacl::Unreadable:
      others = true;
      break;
  }
  directory.mode = OwnerClass | (others ? OthersWrite : 0U);
  return directory;
}

Verdict judge(const Step& step, const Groups& groups) {
  const Node& node = step.node;
  const Directory& directory = step.directory;
  const Caller& caller = step.caller;
  const Who owner = whoOwns(node.owner, node.ownerMapping, caller);
  const Who place = whoOwns(directory.owner, directory.ownerMapping, caller);
  const bool othersWrite = othersMayWrite(directory, caller, groups);
  const bool sticky = (directory.mode & StickyBit) != 0;
  // Nobody but the caller (and root) may add entries to the caller's own
  // directory.
  const bool callersOwnPlace = place == Who::Caller && !othersWrite;
  // Someone else may put a node at this name, or rename one there: the
  // directory is theirs, or they may write it and it is not sticky (in a
  // sticky directory only an entry's owner may rename or remove it). A
  // sticky directory of an owner outside the user namespace (the host's
  // /tmp in a container) is judged as the protected_* rules do: by the
  // node's owner.
  const bool unmappedPlace = place == Who::Unmapped || place == Who::Unknown;
  const bool othersPlace = place == Who::Other || (unmappedPlace && !sticky) ||
                           (othersWrite && !sticky);

  if (step.steeredBy) {
    // In that user's hands, the way stays with that user's own links in
    // that user's own directories.
    const bool theirs = node.kind == Kind::Link && owner == Who::Other &&
                        node.owner == *step.steeredBy && place == Who::Other &&
                        directory.owner == node.owner &&
                        !(othersWrite && !sticky);
    return theirs ? Verdict::Theirs : Verdict::Foreign;
  }
  if (node.fileSystem == FileSystem::Kernel) {
    // The kernel's own links (/proc/self, an open file's); another user's
    // (their process's) lead where that user chooses.
    return owner == Who::Other || owner == Who::Unknown ? Verdict::Foreign
                                                        : Verdict::Trusted;
  }
  switch (owner) {
    case Who::Caller:
      return othersPlace ? Verdict::Foreign : Verdict::Trusted;
    case Who::System:
      if (othersPlace || node.links > 1) {
        return Verdict::Foreign;
      }
      // In a shared sticky directory, only the directory owner's.
      if (othersWrite && sticky && directory.owner != node.owner) {
        return Verdict::Foreign;
      }
      return Verdict::Trusted;
    case Who::Unknown:
      // Nobody without privileges makes a device node; a link or FIFO may
      // be a local user's who has that id.
      if (node.kind != Kind::Device) {
        return Verdict::Foreign;
      }
      [[fallthrough]];
    case Who::Unmapped:
      // Every owner outside the user namespace shows as one id, so a
      // directory of such an owner tells nothing of who put the node
      // there: nobody's link in nobody's directory looks like the host's
      // /dev/stdout in /dev. Only the caller's own directory that nobody
      // else may write holds nothing but what the caller, or the system
      // outside, put there (a device the container was given).
      return callersOwnPlace && (node.kind == Kind::Device || node.links == 1)
                 ? Verdict::Trusted
                 : Verdict::Foreign;
    case Who::Other:
      break;
  }
  // Another user's link, followed as that user's choice where only that
  // user, the caller or root could have put it: in the user's own
  // directory, or in the caller's or root's that nobody else may write (a
  // link root gave the user, say). In a sticky directory others may write,
  // the kernel follows only the directory owner's.
  if (node.kind != Kind::Link || (othersWrite && !sticky)) {
    return Verdict::Foreign;
  }
  if (place == Who::Other && directory.owner == node.owner) {
    return Verdict::Theirs;
  }
  const bool placeOfTheCallers = place == Who::Caller || place == Who::System;
  return placeOfTheCallers && !othersWrite ? Verdict::Theirs : Verdict::Foreign;
}

bool staysWith(Id user, Id owner, Mapping mapping) {
  return mapping == Mapping::Mapped && owner == user;
}

bool couldReach(Id user, const std::vector<Directory>& way, bool complete,
                const Groups& groups) {
  if (!complete) {
    return false;
  }
  constexpr std::uint32_t OwnerSearches = 0100;
  constexpr std::uint32_t GroupSearches = 0010;
  constexpr std::uint32_t OthersSearch = 0001;
  return std::all_of(way.begin(), way.end(), [&](const Directory& directory) {
    if (user == SystemUser) {
      return true;
    }
    if (directory.ownerMapping == Mapping::Mapped && directory.owner == user) {
      return (directory.mode & OwnerSearches) != 0;
    }
    // A named entry may let them in or keep them out.
    if (directory.accessList != Presence::Absent) {
      return false;
    }
    const bool group = (directory.mode & GroupSearches) != 0;
    const bool others = (directory.mode & OthersSearch) != 0;
    if (group == others) {
      return others;
    }
    const GroupMembers members = groups.membersOf(directory.group);
    if (members.listing != Listing::Listed ||
        directory.groupMapping != Mapping::Mapped) {
      return false;
    }
    return contains(members.users, user) ? group : others;
  });
}

bool operator==(const AccessEntry& a, const AccessEntry& b) {
  return a.id == b.id && a.rights == b.rights;
}

bool operator==(const AccessList& a, const AccessList& b) {
  return std::tie(a.owner, a.users, a.group, a.groups, a.mask, a.other) ==
         std::tie(b.owner, b.users, b.group, b.groups, b.mask, b.other);
}

bool replacedLends(const Caller& caller, const Source& source,
                   const Replaced& replaced) {
  if (replaced.ownerMapping != Mapping::Mapped) {
    return false;
  }
  if (replaced.owner == caller.user) {
    return true;
  }
  constexpr std::uint32_t OwnerReads = 0400;
  const bool ownerReads = source.accessList
                              ? (source.accessList->owner & ReadRight) != 0
                              : (source.mode & OwnerReads) != 0;
  return replaced.owner == replaced.directoryOwner &&
         replaced.owner == source.owner && ownerReads &&
         source.ownerCouldReach && rightsTellReaders(source);
}

bool rightsTellReaders(const Source& source) {
  return !source.reachedThroughOthers &&
         !(source.steeredByOwner && !source.ownerCouldReach);
}

namespace {

constexpr unsigned OwnerShift = 6;
constexpr unsigned GroupShift = 3;
constexpr std::uint32_t ClassBits = 07;

std::uint32_t ownerBits(std::uint32_t mode) {
  return (mode >> OwnerShift) & ClassBits;
}
std::uint32_t groupBits(std::uint32_t mode) {
  return (mode >> GroupShift) & ClassBits;
}
std::uint32_t otherBits(std::uint32_t mode) { return mode & ClassBits; }

std::uint32_t modeOf(std::uint32_t owner, std::uint32_t group,
                     std::uint32_t other) {
  return (owner << OwnerShift) | (group << GroupShift) | other;
}

// The rights that everyone but the owner is sure to have had on a source
// with the list `list`: the least of every entry but the owner's.
std::uint32_t narrowest(const AccessList& list) {
  const auto narrowed = [&](std::uint32_t rights, const AccessEntry& entry) {
    return rights & entry.rights & list.mask;
  };
  const std::uint32_t rights =
      std::accumulate(list.users.begin(), list.users.end(),
                      list.other & list.group & list.mask, narrowed);
  return std::accumulate(list.groups.begin(), list.groups.end(), rights,
                         narrowed);
}

// The source's list as it acts on the source: without an entry that names
// its owner, which the owner's entry overrides (where the owner is not
// mapped, the same id may be another user's, whose entry is kept). None
// where what is left is the permission bits alone, which `mode` then is.
std::optional<AccessList> liveEntries(const Source& source,
                                      std::uint32_t& mode) {
  mode = source.mode;
  if (!source.accessList) {
    return std::nullopt;
  }
  AccessList list = *source.accessList;
  if (source.ownerMapping == Mapping::Mapped) {
    list.users.erase(std::remove_if(list.users.begin(), list.users.end(),
                                    [&](const AccessEntry& entry) {
                                      return entry.id == source.owner;
                                    }),
                     list.users.end());
  }
  if (list.users.empty() && list.groups.empty()) {
    mode = modeOf(list.owner, list.group & list.mask, list.other);
    return std::nullopt;
  }
  return list;
}

}  // namespace

Rights decideRights(const NewFileFacts& facts, const Groups& groups,
                    Power power) {
  const Caller& caller = facts.caller;
  const Source& source = facts.source;
  Rights rights;
  Id owner = caller.user;
  Id group = facts.group;
  std::uint32_t base = 0666U & ~caller.umask;
  if (facts.replaced && replacedLends(caller, source, *facts.replaced)) {
    const Replaced& replaced = *facts.replaced;
    base = replaced.mode;
    // Owner and group only from the file at the name itself: one behind a
    // link, or with another link, may be some other file planted there.
    if (replaced.atName && replaced.links == 1) {
      if (replaced.owner != owner && power == Power::Owner) {
        owner = replaced.owner;
        rights.owner = owner;
      }
      if (replaced.group != group &&
          (power == Power::Owner ||
           (power == Power::Group &&
            contains(caller.groups, replaced.group)))) {
        group = replaced.group;
        rights.group = group;
      }
    }
  }
  base &= PermissionBits;
  const bool sourceGroup = group == source.group;
  if (!rightsTellReaders(source)) {
    // The link may have led past a directory that kept the file from
    // everyone else: the file's own rights do not tell who could read it.
    const std::uint32_t ownerRights =
        source.accessList ? source.accessList->owner : ownerBits(source.mode);
    rights.mode = modeOf(ownerBits(base) & ownerRights, 0, 0);
    return rights;
  }
  std::uint32_t sourceMode = 0;
  const std::optional<AccessList> live = liveEntries(source, sourceMode);
  if (!live) {
    std::uint32_t groupRights = groupBits(base) & groupBits(sourceMode);
    // A group but the source's is trusted with nothing that everyone
    // lacked on the source, unless only the owner is in it.
    if (!sourceGroup && holdsOthers(groups, group, facts.groupMapping, owner)) {
      groupRights &= otherBits(sourceMode);
    }
    rights.mode = modeOf(ownerBits(base) & ownerBits(sourceMode), groupRights,
                         otherBits(base) & otherBits(sourceMode));
    return rights;
  }
  const AccessList& list = *live;
  // Where the list cannot be stored: nobody it kept out gets in.
  const std::uint32_t narrow = narrowest(list);
  rights.mode = modeOf(ownerBits(base) & list.owner, groupBits(base) & narrow,
                       otherBits(base) & narrow);
  AccessList carried = list;
  carried.owner &= ownerBits(base);
  carried.mask &= groupBits(base);
  carried.other &= otherBits(base);
  if (!sourceGroup) {
    // Its members may have been in the source's group, in a named group,
    // or among the others.
    for (const AccessEntry& entry : list.groups) {
      carried.group &= entry.rights;
    }
    carried.group &= list.other;
  }
  rights.accessList = std::move(carried);
  return rights;
}

std::vector<Rights> rightsInTurn(const NewFileFacts& facts,
                                 const Groups& groups) {
  std::vector<Rights> turns;
  const Power most = facts.caller.privileged ? Power::Owner : Power::Group;
  for (const Power power : {Power::Owner, Power::Group, Power::None}) {
    if (power < most) {
      continue;
    }
    Rights rights = decideRights(facts, groups, power);
    const bool same = !turns.empty() && turns.back().owner == rights.owner &&
                      turns.back().group == rights.group &&
                      turns.back().mode == rights.mode &&
                      turns.back().accessList == rights.accessList;
    if (!same) {
      turns.push_back(std::move(rights));
    }
  }
  return turns;
}

}  // namespace velmorix::access
