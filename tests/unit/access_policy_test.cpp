// The access policy, rule by rule: tables of facts and the decision they
// give. No file is touched and no privilege needed, so every rule is shown
// on every platform, as an ordinary user.

#include "access_policy.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "policy_printers.h"

namespace velmorix::access {
namespace {

// The users and groups of the tables.
constexpr Id Root = SystemUser;
// Each user's id is also the id of the group named for it (Me and MyGroup are both 1000, Alice and
// AliceGroup both 1001). The owner setters below give a non-root owner the group of its own id, so
// owner(Me) alone yields MyGroup. Bob (1002) has no table entry, so his own-id group is reported
// Unlisted.
constexpr Id Me = 1000;  // who runs the program, where it is not root
constexpr Id Alice = 1001;
constexpr Id Bob = 1002;
// Place, Met, Src and Old all write this one id whenever they mark an owner or group as outside
// the namespace. A row therefore cannot tell such an owner from another by the id alone, only by
// the mapping field set beside it.
constexpr Id Overflow = 65534;  // an owner outside the user namespace

// NetUser and NetGroup share the number 4000, but GroupTable has no row for it. The group is
// numbered as its user and still comes back Unlisted, which is the case the network-account rows
// test.
constexpr Id NetUser = 4000;  // a network account, in no local list

constexpr Id RootGroup = 0;      // root alone
constexpr Id MyGroup = 1000;     // Me alone: a user-private group
constexpr Id AliceGroup = 1001;  // Alice alone
constexpr Id Team = 2000;        // Me, Alice and Bob
// Not in GroupTable either, so it is Unlisted like NetGroup. Unlike NetGroup, though, its number
// matches no user of the tables.
constexpr Id Network = 3000;     // from a network directory: not listed
constexpr Id NetGroup = 4000;    // NetUser's own, from the network too
// Alice's primary group, named "alice" but listing Bob as well.
constexpr Id AliceAndBob = 5000;
// Named as Me, listing nobody, but Bob's primary group too.
constexpr Id MineAndBobs = 5001;
// Me alone, but neither Me's primary group nor named or numbered as Me.
constexpr Id MyProject = 5002;
// Its row is a default-constructed GroupMembers, not the Unlisted value the lookup builds for
// unknown ids. The tables expect both kinds to count as others'.
constexpr Id Garbled = 5003;  // a line for it not read for sure

// Builds a Listed entry from three id vectors, moved into GroupMembers in the order given: the
// users it names, the users whose primary group it is, and the users it is named after. privateOf
// passes one user in all three.
GroupMembers listed(std::vector<Id> users, std::vector<Id> primaryOf,
                    std::vector<Id> namesakes) {
  return {Listing::Listed, std::move(users), std::move(primaryOf),
          std::move(namesakes)};
}

// A user-private group as adduser makes it: the user's primary group, of
// the user's name, with no member listed.
GroupMembers privateOf(Id user) { return listed({user}, {user}, {user}); }

// The one Groups lookup every test in this file passes on. It is a fixed table over the ids above,
// and any id not in it comes back with only its listing set to Unlisted.
class GroupTable final : public Groups {
 public:
  [[nodiscard]] GroupMembers membersOf(Id group) const override {
    // A function-local static, so it is built once, on the first lookup, and shared by every later
    // call from every test.
    static const std::map<Id, GroupMembers> table = {
        {RootGroup, privateOf(Root)},
        {MyGroup, privateOf(Me)},
        {AliceGroup, privateOf(Alice)},
        {Team, listed({Me, Alice, Bob}, {}, {})},
        {AliceAndBob, listed({Bob, Alice}, {Alice}, {Alice})},
        {MineAndBobs, listed({Bob}, {Bob}, {Me})},
        {MyProject, listed({Me}, {}, {})},
        {Garbled, GroupMembers{}},
    };
    // Both outcomes return by value, so no caller can change the table.
    const auto found = table.find(group);
    if (found != table.end()) {
      return found->second;
    }
    // Only the listing is set here; the three member vectors stay empty as default-constructed.
    GroupMembers unlisted;
    unlisted.listing = Listing::Unlisted;
    return unlisted;
  }
};

// Shared by judge, othersMayWrite, isPrivateGroupOf, couldReach and rightsInTurn below. Every test
// therefore sees the same group facts.
const GroupTable groups;

// ---------------------------------------------------------------------------
// Which nodes are trusted.

// The facts of one step, named as they are set:
//   Met().by(Root).link(Alice).in(Place().owner(Alice).mode(0755))
class Place {
 public:
  // Also resets the group: RootGroup for Root, otherwise the owner's own id (owner(Alice) gives
  // AliceGroup). Call group() after owner(), or the group it sets is overwritten.
  Place& owner(Id id) {
    facts_.owner = id;
    facts_.group = id == Root ? RootGroup : id;
    return *this;
  }
  // Sets only the group id. Its mapping is left as it was, so a plain group() call counts as
  // mapped unless groupUnmapped comes after it.
  Place& group(Id id) {
    facts_.group = id;
    return *this;
  }
  // Replaces every bit, set-ID and sticky included. It also overwrites the group bits withEntries
  // derives from its mask, so mode must come before withEntries in a chain.
  Place& mode(std::uint32_t bits) {
    facts_.mode = bits;
    return *this;
  }
  // Marks a list as present without giving it any entries. The tables expect such a list, when its
  // entries were never read, to count as others' write wherever the group bits grant write.
  Place& withAccessList() {
    facts_.accessList = Presence::Present;
    return *this;
  }
  // An access list whose entries were read: its named users and groups
  // with their rights, under `mask` (which the group bits then show).
  Place& withEntries(std::vector<AccessEntry> users,
                     std::vector<AccessEntry> named, std::uint32_t mask,
                     std::uint32_t group = 5) {
    // The list's owner and other entries are always 7 and 5. The owning group's entry defaults to
    // 5 unless the fourth argument gives another.
    facts_.accessList = Presence::Present;
    AccessList list;
    list.owner = 7;
    list.users = std::move(users);
    list.group = group;
    list.groups = std::move(named);
    list.mask = mask;
    list.other = 5;
    facts_.entries = list;
    // Group bits are replaced by the mask, as a file with an access list shows it. For example,
    // 0755 with mask 7 gives (0755 & ~0070) | 070 = 0775, and with mask 5 it gives 0755.
    facts_.mode = (facts_.mode & ~0070U) | (mask << 3U);
    return *this;
  }
  Place& accessListUnknown() {
    facts_.accessList = Presence::Unknown;
    return *this;
  }
  // Owner and owner mapping are untouched, so only the group is outside the namespace.
  Place& groupUnmapped() {
    facts_.group = Overflow;
    facts_.groupMapping = Mapping::Unmapped;
    return *this;
  }
  // The group is left as it was, RootGroup by default, since only the owner's mapping is meant to
  // be unknown.
  Place& ownerMappingUnknown() {
    facts_.owner = Overflow;
    facts_.ownerMapping = Mapping::Unknown;
    return *this;
  }
  // Unlike owner(), this leaves the group as it was, so Place().unmapped() keeps RootGroup unless
  // group() follows.
  Place& unmapped() {
    facts_.owner = Overflow;
    facts_.ownerMapping = Mapping::Unmapped;
    return *this;
  }
  [[nodiscard]] const Directory& facts() const { return facts_; }

 private:
  // Every chain starts from a root-owned 0755 directory in RootGroup with no access list. Place()
  // with no calls is the root-owned /dev of the device rows.
  Directory facts_ = [] {
    Directory directory;
    directory.owner = Root;
    directory.group = RootGroup;
    directory.mode = 0755;
    directory.accessList = Presence::Absent;
    return directory;
  }();
};

// Builds the facts of one step of a walk: who is walking, the node met, the directory holding it,
// and who steered the way there.
class Met {
 public:
  // Starts as a privileged Root caller, so rows without by() judge as root.
  Met() {
    step_.caller.user = Root;
    step_.caller.privileged = true;
  }
  // privileged is set exactly when the user is Root. Groups added by holding() survive a later
  // by(), since by() does not clear them.
  Met& by(Id user) {
    step_.caller.user = user;
    step_.caller.privileged = user == Root;
    return *this;
  }
  // A group the caller's process holds besides its own.
  Met& holding(Id group) {
    // Appends, so several calls give several held groups. The caller's own group is never added
    // for it here.
    step_.caller.groups.push_back(group);
    return *this;
  }
  // These three set only the kind and owner. The owner's mapping stays as constructed unless
  // unmappedOwner or ownerMappingUnknown is called after.
  Met& link(Id owner) { return node(Kind::Link, owner); }
  Met& fifo(Id owner) { return node(Kind::Fifo, owner); }
  Met& device(Id owner) { return node(Kind::Device, owner); }
  // Overwrites whatever owner link, fifo or device gave with Overflow. In
  // Met().link(Root).unmappedOwner() the node's owner is therefore Overflow, not Root.
  Met& unmappedOwner() {
    step_.node.owner = Overflow;
    step_.node.ownerMapping = Mapping::Unmapped;
    return *this;
  }
  Met& ownerMappingUnknown() {
    step_.node.owner = Overflow;
    step_.node.ownerMapping = Mapping::Unknown;
    return *this;
  }
  // Rows that never call this keep whatever link count Step starts with.
  Met& hardLinks(std::uint64_t count) {
    step_.node.links = count;
    return *this;
  }
  // Rows that call only onProcfs, like "/proc/self", leave the directory as Step constructs it,
  // since in() is never called.
  Met& onProcfs() {
    step_.node.fileSystem = FileSystem::Kernel;
    return *this;
  }
  // Copies the place's facts at this call, so later changes to that Place do not reach this step.
  Met& in(const Place& place) {
    step_.directory = place.facts();
    return *this;
  }
  Met& steeredBy(Id user) {
    step_.steeredBy = user;
    return *this;
  }
  [[nodiscard]] const Step& facts() const { return step_; }

 private:
  // Shared by link, fifo and device, so the three differ only in the Kind they record.
  Met& node(Kind kind, Id owner) {
    step_.node.kind = kind;
    step_.node.owner = owner;
    return *this;
  }

  Step step_;
};

// Root-owned sticky 1777, the /tmp of the protected_symlinks and protected_fifos rows. owner(Root)
// repeats the default and keeps RootGroup.
Place tmp() { return Place().owner(Root).mode(01777); }

// One row of WhichNodesAreTrusted. rule is only streamed into a failure message, to name the row
// that failed.
struct JudgeCase {
  const char* rule;
  Met met;
  Verdict verdict;
};

// Verdicts seen across the table: Trusted for a node the walk may follow, Foreign for one others
// may have placed, and Theirs for another user's node that only that user or root could have put
// there.
TEST(AccessPolicy, WhichNodesAreTrusted) {
  const JudgeCase cases[] = {
      // The caller's own nodes, where nobody else can rename them into
      // place.
      {"the caller's link in the caller's directory",
       Met().by(Me).link(Me).in(Place().owner(Me).mode(0755)),
       Verdict::Trusted},
      {"case 9: her link in her 0775 directory of her private group",
       Met().by(Me).link(Me).in(Place().owner(Me).group(MyGroup).mode(0775)),
       Verdict::Trusted},
      {"case 9: her FIFO there",
       Met().by(Me).fifo(Me).in(Place().owner(Me).group(MyGroup).mode(0775)),
       Verdict::Trusted},
      {"a group with other members counts as others",
       Met().by(Me).link(Me).in(Place().owner(Me).group(Team).mode(0775)),
       Verdict::Foreign},
      {"a group she is not in, whose members are not listed, counts as others",
       Met().by(Me).link(Me).in(Place().owner(Me).group(Network).mode(0775)),
       Verdict::Foreign},
      // A network account: her own group, of her own id, is one nobody
      // here can list (SSSD's and FreeIPA's private groups): her own
      // nodes in her own directory are hers. A shared network group is
      // others', though she holds it: a member may rename her own FIFO
      // there.
      {"a network account's link in her 0775 directory of her own group",
       Met().by(NetUser).holding(NetGroup).link(NetUser).in(
           Place().owner(NetUser).group(NetGroup).mode(0775)),
       Verdict::Trusted},
      {"network account: her FIFO there",
       Met().by(NetUser).holding(NetGroup).fifo(NetUser).in(
           Place().owner(NetUser).group(NetGroup).mode(0775)),
       Verdict::Trusted},
      {"network account: another user's link there, which only she or "
       "root could have put there",
       Met().by(NetUser).link(Alice).in(
           Place().owner(NetUser).group(NetGroup).mode(0775)),
       Verdict::Theirs},
      {"network account: her link in another user's directory of her group",
       Met().by(NetUser).link(NetUser).in(
           Place().owner(Alice).group(NetGroup).mode(0775)),
       Verdict::Foreign},
      {"network account: her link in her directory that anyone may write",
       Met().by(NetUser).link(NetUser).in(
           Place().owner(NetUser).group(NetGroup).mode(0777)),
       Verdict::Foreign},
      {"her FIFO in her 2770 project directory of a shared network group",
       Met().by(Me).holding(Network).fifo(Me).in(
           Place().owner(Me).group(Network).mode(02770)),
       Verdict::Foreign},
      {"root's link there, which a member may have renamed",
       Met().by(Me).holding(Network).link(Root).in(
           Place().owner(Me).group(Network).mode(0775)),
       Verdict::Foreign},
      {"a listed group with other members counts as others",
       Met().by(Me).holding(Team).link(Me).in(
           Place().owner(Me).group(Team).mode(0775)),
       Verdict::Foreign},
      {"user namespace: a group it does not map, though the caller shows "
       "holding the overflow id",
       Met().by(Me).holding(Overflow).fifo(Me).in(
           Place().owner(Me).groupUnmapped().mode(0775)),
       Verdict::Foreign},
      {"a 0755 directory whose access list lets another user write",
       Met().fifo(Root).in(
           Place().owner(Root).withEntries({{Alice, 7}}, {}, 7)),
       Verdict::Foreign},
      {"root's FIFO in root's directory that its team may write",
       Met().fifo(Root).in(Place().owner(Root).group(Team).mode(0775)),
       Verdict::Foreign},
      {"the caller's link in another user's directory (chase)",
       Met().by(Me).link(Me).in(Place().owner(Alice)), Verdict::Foreign},
      {"case 7: root's link in root's group-writable directory",
       Met().link(Root).in(Place().owner(Root).group(Team).mode(0775)),
       Verdict::Foreign},
      {"case 7: root's link in root's world-writable directory",
       Met().link(Root).in(Place().owner(Root).mode(0777)), Verdict::Foreign},
      {"case 7: root's FIFO in a sticky 1777 directory is root's",
       Met().fifo(Root).in(tmp()), Verdict::Trusted},
      {"the caller's FIFO with a second link, in its own place",
       Met().fifo(Root).hardLinks(2).in(Place().owner(Root).mode(0700)),
       Verdict::Trusted},
      // protected_symlinks, protected_fifos.
      {"protected_symlinks: another user's link in /tmp",
       Met().link(Alice).in(tmp()), Verdict::Foreign},
      {"protected_symlinks: root's link in /tmp is the directory owner's",
       Met().by(Me).link(Root).in(tmp()), Verdict::Trusted},
      {"protected_symlinks: root's link in the caller's own 1777 directory",
       Met().by(Me).link(Root).in(Place().owner(Me).mode(01777)),
       Verdict::Foreign},
      {"protected_symlinks: root's link in root's sticky group-writable "
       "directory",
       Met().by(Me).link(Root).in(Place().owner(Root).group(Team).mode(01775)),
       Verdict::Trusted},
      {"protected_fifos: another user's FIFO in /tmp",
       Met().fifo(Alice).in(tmp()), Verdict::Foreign},
      {"root's FIFO hard-linked into /tmp (protected_hardlinks off)",
       Met().by(Me).fifo(Root).hardLinks(2).in(tmp()), Verdict::Foreign},
      // chase() with CHASE_SAFE, and root's nodes.
      {"chase: another user's link in a third user's directory",
       Met().link(Alice).in(Place().owner(Bob)), Verdict::Foreign},
      {"chase: another user's link that root put in its own directory",
       Met().link(Alice).in(Place().owner(Root)), Verdict::Theirs},
      {"chase: another user's link in root's directory that others write",
       Met().link(Alice).in(Place().owner(Root).group(Team).mode(0775)),
       Verdict::Foreign},
      {"chase: a user's link in her own directory is hers to follow",
       Met().link(Alice).in(Place().owner(Alice)), Verdict::Theirs},
      {"protected_symlinks: her link in her own sticky 1777 directory",
       Met().link(Alice).in(Place().owner(Alice).mode(01777)), Verdict::Theirs},
      {"her link in her directory that anyone may write",
       Met().link(Alice).in(Place().owner(Alice).mode(0777)), Verdict::Foreign},
      {"her link in her directory that her team may write",
       Met().link(Alice).in(Place().owner(Alice).group(Team).mode(0775)),
       Verdict::Foreign},
      {"root's link in a user's directory, which she may have renamed there",
       Met().link(Root).in(Place().owner(Alice)), Verdict::Foreign},
      {"root's link there, for a third user",
       Met().by(Bob).link(Root).in(Place().owner(Alice)), Verdict::Foreign},
      {"case 7: a device in another user's directory",
       Met().device(Root).in(Place().owner(Alice)), Verdict::Foreign},
      {"a device in root's /dev", Met().by(Me).device(Root).in(Place()),
       Verdict::Trusted},
      {"a device of root's with a second link",
       Met().by(Me).device(Root).hardLinks(2).in(Place()), Verdict::Foreign},
      {"another user's FIFO in her own directory would hand her the image",
       Met().fifo(Alice).in(Place().owner(Alice)), Verdict::Foreign},
      {"another user's device", Met().device(Alice).in(Place()),
       Verdict::Foreign},
      // A way in another user's hands stays in that user's hands.
      {"steered: her next link in her own directory",
       Met().link(Alice).in(Place().owner(Alice)).steeredBy(Alice),
       Verdict::Theirs},
      {"steered: a third user's link in his own directory",
       Met().link(Bob).in(Place().owner(Bob)).steeredBy(Alice),
       Verdict::Foreign},
      {"steered: root's link in root's directory",
       Met().link(Root).in(Place()).steeredBy(Alice), Verdict::Foreign},
      {"steered: the caller's own link",
       Met().by(Me).link(Me).in(Place().owner(Me)).steeredBy(Alice),
       Verdict::Foreign},
      {"steered: /proc/self", Met().link(Root).onProcfs().steeredBy(Alice),
       Verdict::Foreign},
      {"steered: her own FIFO",
       Met().fifo(Alice).in(Place().owner(Alice)).steeredBy(Alice),
       Verdict::Foreign},
      // The kernel's own links, and user namespaces.
      {"/proc/self", Met().link(Root).onProcfs(), Verdict::Trusted},
      {"an open file's link in /proc/self/fd",
       Met().by(Me).link(Me).onProcfs().in(Place().owner(Me).mode(0500)),
       Verdict::Trusted},
      {"another user's process's link in /proc",
       Met().link(Alice).onProcfs().in(Place().owner(Alice).mode(0500)),
       Verdict::Foreign},
      {"case 8: /proc/self in a user namespace",
       Met().link(Root).unmappedOwner().onProcfs().in(Place().unmapped()),
       Verdict::Trusted},
      {"case 8: a device the container was given in its own /dev",
       Met().device(Root).unmappedOwner().in(Place().owner(Root)),
       Verdict::Trusted},
      {"such a device in another local user's directory",
       Met().device(Root).unmappedOwner().in(Place().owner(Alice)),
       Verdict::Foreign},
      {"such a device where others may write",
       Met().device(Root).unmappedOwner().in(Place().owner(Root).mode(01777)),
       Verdict::Foreign},
      // Every owner outside the namespace shows as one id: a directory of
      // such an owner tells nothing of who put a node there.
      {"user namespace: an unmapped owner's link in an unmapped owner's "
       "directory",
       Met().link(Root).unmappedOwner().in(Place().unmapped()),
       Verdict::Foreign},
      {"user namespace: an unmapped owner's FIFO there",
       Met().fifo(Root).unmappedOwner().in(Place().unmapped()),
       Verdict::Foreign},
      {"user namespace: an unmapped owner's device there",
       Met().device(Root).unmappedOwner().in(Place().unmapped()),
       Verdict::Foreign},
      {"an unmapped owner's link in the caller's own directory",
       Met().by(Me).link(Root).unmappedOwner().in(Place().owner(Me)),
       Verdict::Trusted},
      {"such a link with a second hard link",
       Met().by(Me).link(Root).unmappedOwner().hardLinks(2).in(
           Place().owner(Me)),
       Verdict::Foreign},
      {"such a link where the caller's team may write",
       Met().by(Me).link(Root).unmappedOwner().in(
           Place().owner(Me).group(Team).mode(0775)),
       Verdict::Foreign},
      {"the caller's FIFO in the host's /tmp, seen from a user namespace",
       Met().fifo(Root).in(Place().unmapped().mode(01777)), Verdict::Trusted},
      {"the caller's link in a directory of an unmapped owner",
       Met().link(Root).in(Place().unmapped()), Verdict::Foreign},
      {"an unmapped owner's link in a sticky 1777 directory",
       Met().link(Root).unmappedOwner().in(Place().unmapped().mode(01777)),
       Verdict::Foreign},
      {"an unmapped owner's link in another local user's directory",
       Met().link(Root).unmappedOwner().in(Place().owner(Alice)),
       Verdict::Foreign},
      {"an unmapped owner's FIFO in a directory anyone may write",
       Met().fifo(Root).unmappedOwner().in(Place().unmapped().mode(0777)),
       Verdict::Foreign},
      {"the overflow id's link where the map cannot be read",
       Met().link(Root).ownerMappingUnknown().in(Place().owner(Overflow)),
       Verdict::Foreign},
      {"the overflow id's device where the map cannot be read",
       Met().device(Root).ownerMappingUnknown().in(Place()), Verdict::Trusted},
      {"that device in a directory of the overflow id",
       Met().device(Root).ownerMappingUnknown().in(
           Place().ownerMappingUnknown()),
       Verdict::Foreign},
  };
  // A failing row does not stop the loop, so one run reports every wrong verdict, each labelled by
  // its rule.
  for (const JudgeCase& c : cases) {
    EXPECT_EQ(judge(c.met.facts(), groups), c.verdict) << c.rule;
  }
}

// One row of WhoElseMayWriteADirectory: the caller's id, the directory's facts, and whether anyone
// beyond its owner and the caller may change names in it.
struct WriteCase {
  const char* rule;
  Id caller;
  Place place;
  bool othersWrite;
};

// Whether anyone but the directory's owner and the caller may create,
// rename or remove names there: the one answer every trust rule takes.
TEST(AccessPolicy, WhoElseMayWriteADirectory) {
  // For example, a 0775 directory of Me in MyGroup is false, because the group write goes only to
  // Me. The same bits in Team are true, because Alice and Bob hold write too.
  const WriteCase cases[] = {
      {"her 0755 directory", Me, Place().owner(Me).mode(0755), false},
      {"anyone may write", Me, Place().owner(Me).mode(0777), true},
      {"sticky, but anyone may write", Me, Place().owner(Me).mode(01777), true},
      // Groups: only the owner's private group is nobody else's.
      {"her private group (Fedora's umask 002)", Me,
       Place().owner(Me).group(MyGroup).mode(0775), false},
      {"another user's private group writes her directory", Me,
       Place().owner(Me).group(AliceGroup).mode(0775), true},
      {"her private group writes root's directory", Me,
       Place().owner(Root).group(MyGroup).mode(0775), true},
      {"a listed group of several users", Me,
       Place().owner(Me).group(Team).mode(0775), true},
      {"a group named as its owner that lists another member", Root,
       Place().owner(Alice).group(AliceAndBob).mode(0775), true},
      {"a group named as her, listing nobody, but another's primary", Me,
       Place().owner(Me).group(MineAndBobs).mode(0775), true},
      {"a group of her alone that is not her private one", Me,
       Place().owner(Me).group(MyProject).mode(0775), true},
      {"an unlisted group of her own id (a network account's)", NetUser,
       Place().owner(NetUser).group(NetGroup).mode(0775), false},
      {"root converting in a network account's such directory", Root,
       Place().owner(NetUser).group(NetGroup).mode(0775), false},
      {"an unlisted group of another id", Me,
       Place().owner(Me).group(Network).mode(0775), true},
      {"a group whose line could not be read for sure", Me,
       Place().owner(Me).group(Garbled).mode(0775), true},
      {"a group the namespace does not map", Me,
       Place().owner(Me).groupUnmapped().mode(0775), true},
      {"an owner the namespace does not map, of her id's group", Root,
       Place().unmapped().group(Overflow).mode(0775), true},
      {"group bits without write", Me, Place().owner(Me).group(Team).mode(0755),
       false},
      // Access lists: what their entries let write, under the mask.
      {"a named user who may write", Root,
       Place().owner(Root).withEntries({{Alice, 7}}, {}, 7), true},
      {"a named group that may write", Root,
       Place().owner(Root).withEntries({}, {{Team, 7}}, 7), true},
      {"a named user whose write the mask takes away", Root,
       Place().owner(Root).withEntries({{Alice, 7}}, {}, 5), false},
      {"entries naming only the owner and the caller", Me,
       Place().owner(Alice).withEntries({{Alice, 7}, {Me, 7}}, {}, 7), false},
      {"a named group that is the owner's private one", Me,
       Place().owner(Me).withEntries({}, {{MyGroup, 7}}, 7), false},
      {"the owning group's entry writes, and is others'", Me,
       Place().owner(Me).group(Team).withEntries({}, {}, 7, 7), true},
      {"the owning group's entry writes, and is her private one", Me,
       Place().owner(Me).group(MyGroup).withEntries({}, {}, 7, 7), false},
      {"a list that could not be read, with the group bits' write", Me,
       Place().owner(Me).group(MyGroup).mode(0775).withAccessList(), true},
      {"a list not known to be there or not", Me,
       Place().owner(Me).group(MyGroup).mode(0775).accessListUnknown(), true},
      {"an unreadable list under group bits without write", Me,
       Place().owner(Me).mode(0755).accessListUnknown(), false},
  };
  // The caller holds no groups beyond what GroupTable lists, so membership comes only from the
  // table.
  for (const WriteCase& c : cases) {
    Caller caller;
    caller.user = c.caller;
    caller.privileged = c.caller == Root;
    EXPECT_EQ(othersMayWrite(c.place.facts(), caller, groups), c.othersWrite)
        << c.rule;
  }
}

// Pairs a user, a group and that group's mapping with whether the group counts as the user's
// alone.
struct PrivateGroupCase {
  const char* rule;
  Id user;
  Id group;
  Mapping mapping;
  bool isPrivate;
};

// Only two rows are private. MyGroup for Me is Listed with Me as member, primary owner and
// namesake. NetGroup for NetUser is Unlisted but of NetUser's own id. Both must also be Mapped:
// the same MyGroup is false once Unmapped or Unknown.
TEST(AccessPolicy, APrivateGroupIsOneNobodyElseHolds) {
  const PrivateGroupCase cases[] = {
      {"adduser's: her primary group, of her name", Me, MyGroup,
       Mapping::Mapped, true},
      {"another user's", Me, AliceGroup, Mapping::Mapped, false},
      {"a shared group", Me, Team, Mapping::Mapped, false},
      {"named as its owner, with another member", Alice, AliceAndBob,
       Mapping::Mapped, false},
      {"another account's primary group", Me, MineAndBobs, Mapping::Mapped,
       false},
      {"hers alone, but not her primary group", Me, MyProject, Mapping::Mapped,
       false},
      {"unlisted, of her own id", NetUser, NetGroup, Mapping::Mapped, true},
      {"unlisted, of another id", Me, Network, Mapping::Mapped, false},
      {"a line not read for sure", Me, Garbled, Mapping::Mapped, false},
      {"her private group, but not mapped", Me, MyGroup, Mapping::Unmapped,
       false},
      {"her private group, whether mapped unknown", Me, MyGroup,
       Mapping::Unknown, false},
  };
  // The mapping goes in as given and does not come from GroupTable, which records none.
  for (const PrivateGroupCase& c : cases) {
    EXPECT_EQ(isPrivateGroupOf(c.user, c.group, c.mapping, groups), c.isPrivate)
        << c.rule;
  }
}

// ---------------------------------------------------------------------------
// Who else may write a Windows folder.

// A Windows folder's owner and DACL, named as they are set:
//   Folder().owner(Root).allow(Trustee::Other, windows::FileAddSubdirectory)
class Folder {
 public:
  // owner is optional, so ownerUnreadable can clear it to stand for an owner that could not be
  // read.
  Folder& owner(Id id) {
    facts_.owner = id;
    return *this;
  }
  Folder& ownerUnreadable() {
    facts_.owner.reset();
    return *this;
  }
  // Sets only how the DACL was found. Entries added before or after stay in the facts, whatever
  // kind is given.
  Folder& dacl(Dacl dacl) {
    facts_.dacl = dacl;
    return *this;
  }
  // Flags default to 0: an entry that applies to the folder itself and is not inherited.
  Folder& allow(Trustee who, std::uint32_t mask, std::uint8_t flags = 0) {
    return entry(windows::AccessAllowedAce, who, mask, flags);
  }
  // Always written with flags 0, so a deny here always applies to the folder itself.
  Folder& deny(Trustee who, std::uint32_t mask) {
    return entry(windows::AccessDeniedAce, who, mask, 0);
  }
  // Entries keep the order of the calls, which is the DACL's order. The "denied before others
  // allowed" row relies on that.
  Folder& entry(std::uint8_t type, Trustee who, std::uint32_t mask,
                std::uint8_t flags) {
    // The aggregate order is type, flags, mask and trustee, unlike the order of this method's
    // parameters.
    facts_.entries.push_back({type, flags, mask, who});
    return *this;
  }
  [[nodiscard]] const WindowsFolder& facts() const { return facts_; }

 private:
  // Owned by the caller, with a listed DACL and no entries. Folder() alone is the "empty DACL"
  // row, which grants nobody but the owner.
  WindowsFolder facts_ = [] {
    WindowsFolder folder;
    folder.owner = Me;
    folder.dacl = Dacl::Listed;
    return folder;
  }();
};

// Rights as the system writes them into the usual DACLs.
constexpr std::uint32_t FullControl = 0x001F01FF;
// These masks are compared only through othersMayWrite. Their bits are never tested one by one
// here.
constexpr std::uint32_t Modify = 0x001301BF;
constexpr std::uint32_t ReadAndExecute = 0x001200A9;
constexpr std::uint32_t WineWritable = 0x001301FF;  // Wine's 0777 for Everyone
constexpr std::uint32_t WriteAttributesAndEas = 0x00000110;
// The two inherit flags, plus the flag below that marks an entry as received from a parent folder.
constexpr std::uint8_t ObjectInherit = 0x01;
constexpr std::uint8_t ContainerInherit = 0x02;
constexpr std::uint8_t Inherited = 0x10;
// An entry with these flags reaches only what is made inside the folder. The rows expect it to be
// ignored, even with full control or a callback type.
constexpr std::uint8_t InheritOnly =
    windows::InheritOnlyAce | ObjectInherit | ContainerInherit;
// ACE types besides the plain allowed and denied ones.
constexpr std::uint8_t AllowedCompound = 0x04;
// Unless inherit-only, these ACE types count as others' write whatever trustee or mask they carry,
// even the caller's own callback entry with read-only rights.
constexpr std::uint8_t AllowedObject = 0x05;
constexpr std::uint8_t AllowedCallback = 0x09;
constexpr std::uint8_t DeniedCallback = 0x0A;

// One row of WhoElseMayWriteAWindowsFolder: a folder built by Folder, and whether others may write
// it.
struct FolderCase {
  const char* rule;
  Folder folder;
  bool othersWrite;
};

// A DACL's entries, as the Windows layer reads them, mapped onto a
// directory: anyone but the caller, the folder's owner and the system
// with a right that changes names is "others", and nothing that cannot be
// read whole is trusted.
TEST(AccessPolicy, WhoElseMayWriteAWindowsFolder) {
  // Three inheritable full-control entries, the system twice and the caller once, on a folder of
  // the given owner. Rows may add entries after them.
  const auto profile = [](Id owner) {
    return Folder()
        .owner(owner)
        .allow(Trustee::System, FullControl, ObjectInherit | ContainerInherit)
        .allow(Trustee::System, FullControl, ObjectInherit | ContainerInherit)
        .allow(Trustee::Caller, FullControl, ObjectInherit | ContainerInherit);
  };
  // Only rights that change names, DACL or owner count as write. Attributes and extended
  // attributes alone (WriteAttributesAndEas) leave the answer false.
  const FolderCase cases[] = {
      {"a profile folder: SYSTEM, Administrators and the user", profile(Me),
       false},
      {"a profile folder SYSTEM owns", profile(Root), false},
      {"Wine's 0755 folder: Everyone may read and search",
       Folder()
           .allow(Trustee::System, FullControl)
           .allow(Trustee::Owner, FullControl)
           .allow(Trustee::Other, ReadAndExecute),
       false},
      {"Wine's 0777 folder: Everyone may write",
       Folder()
           .allow(Trustee::System, FullControl)
           .allow(Trustee::Owner, FullControl)
           .allow(Trustee::Other, WineWritable),
       true},
      {"C:\\: Authenticated Users may create folders in it",
       Folder()
           .owner(Root)
           .allow(Trustee::System, FullControl)
           .allow(Trustee::Other, ReadAndExecute)
           .allow(Trustee::Other, Modify, InheritOnly)
           .allow(Trustee::Other, windows::FileAddSubdirectory),
       true},
      {"C:\\Users: Users and Everyone may read it",
       Folder()
           .owner(Root)
           .allow(Trustee::System, FullControl)
           .allow(Trustee::Other, ReadAndExecute)
           .allow(Trustee::Other, ReadAndExecute, InheritOnly),
       false},
      {"a shared folder where Authenticated Users have Modify, inherited",
       profile(Me).allow(Trustee::Other, Modify,
                         Inherited | ObjectInherit | ContainerInherit),
       true},
      {"Users may add files (ProgramData)",
       Folder().owner(Root).allow(Trustee::Other, windows::FileAddFile), true},
      {"others may delete what it holds",
       Folder().allow(Trustee::Other, windows::FileDeleteChild), true},
      {"others may rename the folder itself",
       Folder().allow(Trustee::Other, windows::Delete), true},
      {"others may change its DACL",
       Folder().allow(Trustee::Other, windows::WriteDac), true},
      {"others may take it",
       Folder().allow(Trustee::Other, windows::WriteOwner), true},
      {"GENERIC_WRITE, not mapped",
       Folder().allow(Trustee::Other, windows::GenericWrite), true},
      {"GENERIC_ALL, not mapped",
       Folder().allow(Trustee::Other, windows::GenericAll), true},
      {"MAXIMUM_ALLOWED",
       Folder().allow(Trustee::Other, windows::MaximumAllowed), true},
      {"others may write its attributes and extended attributes only",
       Folder().allow(Trustee::Other, WriteAttributesAndEas), false},
      // Whom an entry names.
      {"the caller's own entry", Folder().allow(Trustee::Caller, FullControl),
       false},
      {"another user's folder, with the owner's entry",
       Folder().owner(Alice).allow(Trustee::Owner, FullControl), false},
      {"the system's entries", Folder().allow(Trustee::System, FullControl),
       false},
      {"CREATOR OWNER, inherit-only as the system writes it",
       Folder().allow(Trustee::Other, FullControl, InheritOnly), false},
      {"CREATOR OWNER in effect on the folder itself",
       Folder().allow(Trustee::Other, FullControl), true},
      // Denied entries only take rights away: not weighed.
      {"everyone denied, nobody else allowed",
       Folder().deny(Trustee::Other, FullControl), false},
      {"everyone denied before others allowed",
       Folder()
           .deny(Trustee::Other, FullControl)
           .allow(Trustee::Other, windows::FileAddFile),
       true},
      // Entries whose conditions or object types are not weighed.
      {"a callback entry, even the caller's",
       Folder().entry(AllowedCallback, Trustee::Caller, ReadAndExecute, 0),
       true},
      {"an object entry", Folder().entry(AllowedObject, Trustee::Other, 0, 0),
       true},
      {"a compound entry",
       Folder().entry(AllowedCompound, Trustee::Other, 0, 0), true},
      {"a denying callback entry",
       Folder().entry(DeniedCallback, Trustee::Other, FullControl, 0), true},
      {"a callback entry, inherit-only",
       Folder().entry(AllowedCallback, Trustee::Other, FullControl,
                      InheritOnly),
       false},
      // What could not be read whole.
      {"an empty DACL: nobody but the owner", Folder(), false},
      {"a NULL DACL: everyone", Folder().dacl(Dacl::Everyone), true},
      {"a DACL that could not be read", Folder().dacl(Dacl::Unreadable), true},
      {"an owner that could not be read", profile(Me).ownerUnreadable(), true},
  };
  // Every folder is judged for Me. No groups are held, so only the entry's trustee decides who is
  // others.
  Caller caller;
  caller.user = Me;
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.rule);
    // windowsDirectory turns a folder into the same Directory that othersMayWrite weighs on POSIX
    // systems.
    const Directory directory = windowsDirectory(c.folder.facts());
    EXPECT_EQ(othersMayWrite(directory, caller, groups), c.othersWrite);
    // A mapped folder must show no access list and no group-class bits. Whatever makes
    // othersMayWrite true therefore comes from neither of those.
    EXPECT_EQ(directory.accessList, Presence::Absent);
    EXPECT_EQ(directory.mode & GroupClass, 0U);
  }
}

// The walk's junctions and links on Windows: the caller's own and the
// system's, judged by the same rule with their folder's facts.
TEST(AccessPolicy, WhoseLinksAreFollowedInAWindowsFolder) {
  // The caller's folder, with full control for the system and the caller alone. It is the base the
  // other two folders copy.
  const Folder mine = Folder()
                          .allow(Trustee::System, FullControl)
                          .allow(Trustee::Caller, FullControl);
  // A copy of mine plus Modify for others. Folder(mine) copies, so mine itself keeps only its two
  // entries.
  const Folder shared = Folder(mine).allow(Trustee::Other, Modify);
  // Owned by Root, with others allowed only FileAddSubdirectory. That one right is enough for
  // othersMayWrite to count the folder as others' write.
  const Folder root = Folder()
                          .owner(Root)
                          .allow(Trustee::System, FullControl)
                          .allow(Trustee::Other, windows::FileAddSubdirectory);
  // Each row gives only the link's owner and its folder. The caller is Me in every row.
  const struct {
    const char* rule;
    Id linkOwner;
    Folder folder;
    Verdict verdict;
  } cases[] = {
      {"her junction in her own folder", Me, mine, Verdict::Trusted},
      {"the system's junction in her profile", Root, Folder(mine).owner(Root),
       Verdict::Trusted},
      {"her junction in a shared folder", Me, shared, Verdict::Foreign},
      {"the system's junction in a shared folder", Root, shared,
       Verdict::Foreign},
      {"the system's junction in C:\\ (Documents and Settings)", Root, root,
       Verdict::Foreign},
      {"her junction in a 0777 folder under Wine", Me,
       Folder().allow(Trustee::Other, WineWritable), Verdict::Foreign},
      {"her junction in another user's folder", Me,
       Folder().owner(Alice).allow(Trustee::Owner, FullControl),
       Verdict::Foreign},
      {"her junction where the folder's owner cannot be read", Me,
       Folder(mine).ownerUnreadable(), Verdict::Foreign},
      {"her junction where the DACL cannot be read", Me,
       Folder().dacl(Dacl::Unreadable), Verdict::Foreign},
      // Followed only as far as it stays theirs, which the Windows walk
      // does not tell: it refuses what is not Trusted.
      {"another user's junction in her own folder", Alice, mine,
       Verdict::Theirs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    // The caller stays unprivileged Me, and the node's mapping and link count stay as Step
    // constructs them.
    Step step;
    step.caller.user = Me;
    step.node.kind = Kind::Link;
    step.node.owner = c.linkOwner;
    // The folder's facts reach judge only as a Directory, through the same mapping that
    // othersMayWrite was tested with.
    step.directory = windowsDirectory(c.folder.facts());
    EXPECT_EQ(judge(step, groups), c.verdict);
  }
}

// Only the first check holds: both ids the same user and Mapped. Even Overflow against itself
// fails when Unmapped, because every unmapped owner shares that id.
TEST(AccessPolicy, AWaySteeredByAUserEndsInThatUsersHands) {
  EXPECT_TRUE(staysWith(Alice, Alice, Mapping::Mapped));
  EXPECT_FALSE(staysWith(Alice, Root, Mapping::Mapped));
  EXPECT_FALSE(staysWith(Alice, Bob, Mapping::Mapped));
  EXPECT_FALSE(staysWith(Overflow, Overflow, Mapping::Unmapped));
}

// ---------------------------------------------------------------------------
// Who could reach the source.

struct ReachCase {
  // One row of WhoCouldReachTheSource: a user, the directories above the source, whether the climb
  // got all the way, and whether that user could reach it.
  const char* rule;
  Id user;
  // The first entry is the source's own directory, the last the root. Every directory needs a
  // search right for the user.
  std::vector<Place> way;  // from the source's directory up to the root
  // false where the climb stopped short of the root. The tables expect no reach then, even with
  // every directory open.
  bool complete;
  bool reaches;
};

TEST(AccessPolicy, WhoCouldReachTheSource) {
  // Owned by Alice and closed to everyone else. It is reachable by Alice and by Root only.
  const Place home = Place().owner(Alice).mode(0700);
  // Root-owned and searchable by all, the filler for the rest of each way.
  const Place open = Place().owner(Root).mode(0755);
  const ReachCase cases[] = {
      {"open directories up to the root",
       Alice,
       {open, open, open},
       true,
       true},
      {"case 2: a private directory of root's on the way",
       Alice,
       {open, Place().owner(Root).mode(0700), open},
       true,
       false},
      {"her own private home", Alice, {home, open, open}, true, true},
      {"her own directory that she may not search",
       Alice,
       {Place().owner(Alice).mode(0600), open},
       true,
       false},
      {"a directory her group may search",
       Alice,
       {Place().owner(Root).group(Team).mode(0750), open},
       true,
       true},
      {"a directory of a group she is not in",
       Alice,
       {Place().owner(Root).group(RootGroup).mode(0750), open},
       true,
       false},
      {"a group whose members are not known",
       Alice,
       {Place().owner(Root).group(Network).mode(0750), open},
       true,
       false},
      {"her group may not search, though others may",
       Alice,
       {Place().owner(Root).group(Team).mode(0705), open},
       true,
       false},
      {"a directory with an access list",
       Alice,
       {Place().owner(Root).mode(0755).withAccessList(), open},
       true,
       false},
      {"her own directory with an access list",
       Alice,
       {Place().owner(Alice).mode(0700).withAccessList(), open},
       true,
       true},
      {"the way up could not be followed to the root",
       Alice,
       {open, open},
       false,
       false},
      {"root reaches everything", Root, {home, open}, true, true},
  };
  // Each Place is turned into its Directory facts here, after the whole row is built.
  for (const ReachCase& c : cases) {
    std::vector<Directory> way;
    for (const Place& place : c.way) {
      way.push_back(place.facts());
    }
    EXPECT_EQ(couldReach(c.user, way, c.complete, groups), c.reaches) << c.rule;
  }
}

// ---------------------------------------------------------------------------
// The rights of the new file.

// The facts of one new file, named as they are set:
//   New().by(Root).umask(022).source(Src().owner(Alice).mode(0644))
class Src {
 public:
  // The default source is owned by Root in RootGroup with mode 0644, and its owner could reach it.
  Src() {
    facts_.owner = Root;
    facts_.group = RootGroup;
    facts_.mode = 0644;
    facts_.ownerCouldReach = true;
  }
  // Same rule as Place::owner: a non-root owner gets the group of its own id, so group() must
  // follow owner().
  Src& owner(Id id) {
    facts_.owner = id;
    facts_.group = id == Root ? RootGroup : id;
    return *this;
  }
  Src& group(Id id) {
    facts_.group = id;
    return *this;
  }
  Src& mode(std::uint32_t bits) {
    facts_.mode = bits;
    return *this;
  }
  Src& accessList(AccessList list) {
    facts_.accessList = std::move(list);
    return *this;
  }
  Src& reachedThroughOthers() {
    facts_.reachedThroughOthers = true;
    return *this;
  }
  // Only the mapping changes; unlike Old and Met, the owner id is left as owner() set it.
  Src& unmappedOwner() {
    facts_.ownerMapping = Mapping::Unmapped;
    return *this;
  }
  Src& steeredByOwner() {
    facts_.steeredByOwner = true;
    return *this;
  }
  Src& ownerCouldNotReach() {
    facts_.ownerCouldReach = false;
    return *this;
  }
  [[nodiscard]] const Source& facts() const { return facts_; }

 private:
  Source facts_;
};

// The facts of the output being replaced, for New::replacing.
class Old {
 public:
  Old& owner(Id id) {
    facts_.owner = id;
    facts_.group = id == Root ? RootGroup : id;
    return *this;
  }
  Old& group(Id id) {
    facts_.group = id;
    return *this;
  }
  Old& mode(std::uint32_t bits) {
    facts_.mode = bits;
    return *this;
  }
  Old& hardLinks(std::uint64_t count) {
    facts_.links = count;
    return *this;
  }
  Old& behindALink() {
    facts_.atName = false;
    return *this;
  }
  Old& inDirectoryOf(Id id) {
    facts_.directoryOwner = id;
    return *this;
  }
  Old& unmappedOwner() {
    facts_.owner = Overflow;
    facts_.ownerMapping = Mapping::Unmapped;
    return *this;
  }
  [[nodiscard]] const Replaced& facts() const { return facts_; }

 private:
  // A root-owned, mapped, 0644 file in RootGroup, with one link, found at the output's own name,
  // in a directory owned by root.
  Replaced facts_{Root, Mapping::Mapped, RootGroup, 0644, 1, true, Root};
};

class New {
 public:
  // Every New starts as Root with umask 022, so rows need call by() only for another caller.
  New() { by(Root); }
  // Resets the groups to the one primary group (RootGroup, or the user's own id), the umask to 022
  // and the new file's group to that primary. alsoIn, umask and madeInGroup must come after by().
  New& by(Id user) {
    facts_.caller.user = user;
    facts_.caller.privileged = user == Root;
    facts_.caller.groups = {user == Root ? RootGroup : user};
    facts_.caller.umask = 022;
    facts_.group = facts_.caller.groups.front();
    return *this;
  }
  // Adds a held group without changing the group the new file was made in.
  New& alsoIn(Id group) {
    facts_.caller.groups.push_back(group);
    return *this;
  }
  New& umask(std::uint32_t mask) {
    facts_.caller.umask = mask;
    return *this;
  }
  New& source(const Src& source) {
    facts_.source = source.facts();
    return *this;
  }
  New& replacing(const Old& old) {
    facts_.replaced = old.facts();
    return *this;
  }
  // The group the new file got when it was made (a set-group-ID
  // directory's).
  New& madeInGroup(Id group) {
    // Overrides the group by() gave. A set-group-ID directory's group, such as Team, can be one
    // the caller does not hold.
    facts_.group = group;
    return *this;
  }
  [[nodiscard]] const NewFileFacts& facts() const { return facts_; }

 private:
  NewFileFacts facts_;
};

// What the new file is expected to get.
class Gets {
 public:
  // Only the mode is required. Owner, group and list stay unset unless given, and an unset one
  // means the policy must not set it.
  explicit Gets(std::uint32_t mode) { rights_.mode = mode; }
  Gets& owner(Id id) {
    rights_.owner = id;
    return *this;
  }
  Gets& group(Id id) {
    rights_.group = id;
    return *this;
  }
  Gets& accessList(AccessList list) {
    rights_.accessList = std::move(list);
    return *this;
  }
  [[nodiscard]] const Rights& rights() const { return rights_; }

 private:
  Rights rights_;
};

// An access list, by its entries.
AccessList list(std::uint32_t owner, std::vector<AccessEntry> users,
                std::uint32_t group, std::vector<AccessEntry> namedGroups,
                std::uint32_t mask, std::uint32_t other) {
  // The arguments follow a POSIX access list's own order: owning user, named users, owning group,
  // named groups, mask, other. For example, list(RW, {{Bob, R}}, 0, {}, R, 0) gives Bob read under
  // mask R.
  AccessList made;
  made.owner = owner;
  made.users = std::move(users);
  made.group = group;
  made.groups = std::move(namedGroups);
  made.mask = mask;
  made.other = other;
  return made;
}

// The two rights values the list rows use, written the way access list entries carry them.
constexpr std::uint32_t R = ReadRight;
constexpr std::uint32_t RW = ReadRight | WriteRight;

// One row of TheRightsOfTheNewFile: the new file's facts, and the rights the policy's first choice
// must give.
struct RightsCase {
  const char* rule;
  New facts;
  Gets expected;
};

// The mode is printed as three numbers. For example, 0640 prints "mode 640". Higher bits stay in
// the first number (07755 prints "mode 6355"), so they still differ in a comparison.
std::string describe(const Rights& rights) {
  std::string text = "mode " + std::to_string(rights.mode >> 6U) +
                     std::to_string((rights.mode >> 3U) & 7U) +
                     std::to_string(rights.mode & 7U);
  // Owner and group are printed only when set. An expectation without them fails against rights
  // that carry one.
  if (rights.owner) {
    text += ", owner " + std::to_string(*rights.owner);
  }
  if (rights.group) {
    text += ", group " + std::to_string(*rights.group);
  }
  // The list is printed as u::, named u:id:rights, g::, named g:id:rights, m:: and o::, all in
  // decimal, so one text shows where two lists differ.
  if (rights.accessList) {
    const AccessList& l = *rights.accessList;
    text += ", list u::" + std::to_string(l.owner);
    for (const auto& e : l.users) {
      text += " u:" + std::to_string(e.id) + ":" + std::to_string(e.rights);
    }
    text += " g::" + std::to_string(l.group);
    for (const auto& e : l.groups) {
      text += " g:" + std::to_string(e.id) + ":" + std::to_string(e.rights);
    }
    text += " m::" + std::to_string(l.mask) + " o::" + std::to_string(l.other);
  }
  return text;
}

TEST(AccessPolicy, TheRightsOfTheNewFile) {
  // Her own dump in her own directory, over her own output.
  const auto hers = [] { return Src().owner(Alice).mode(0644); };
  // Alice's 0640 output in a directory of hers, the file that lets root keep her output hers.
  const Old herOutput = Old().owner(Alice).mode(0640).inDirectoryOf(Alice);
  // Case 4: 0644, but nobody may read it.
  const AccessList denies = list(RW, {{Overflow, 0}}, R, {}, R, R);
  // Case 5: 0600, and Bob may read it (ls shows 0640: the mask).
  const AccessList grants = list(RW, {{Bob, R}}, 0, {}, R, 0);
  // Worked examples: a 0644 source with umask 077 gives 0600; umask 0 on 0755 drops the execute
  // bits to 0644; a Team file group on a 0640 source gets no group read, so 0600.
  const RightsCase cases[] = {
      // Bits: the umask or the replaced file's, never wider than the
      // source's, never set-ID or sticky.
      {"new: the umask decides", New().source(Src().mode(0644)), Gets(0644)},
      {"new: a private source", New().source(Src().mode(0600)), Gets(0600)},
      {"new: a strict umask", New().umask(077).source(Src()), Gets(0600)},
      {"new: no execute bits", New().umask(0).source(Src().mode(0755)),
       Gets(0644)},
      {"new: no set-ID bits", New().source(Src().mode(06755)), Gets(0644)},
      {"replacing the caller's own keeps narrower bits",
       New().source(Src()).replacing(Old().mode(0640)), Gets(0640)},
      {"replacing the caller's own never widens a secret",
       New().source(Src().mode(0600)).replacing(Old().mode(0666)), Gets(0600)},
      {"set-ID and sticky bits on both sides are dropped",
       New().source(Src().mode(07755)).replacing(Old().mode(07755)),
       Gets(0755)},
      // Who lends: the caller's own, or the same user's file, directory
      // and source.
      {"case 1: a file another user planted in /tmp lends nothing",
       New()
           .source(Src().mode(0644))
           .replacing(Old().owner(Alice).mode(0666).inDirectoryOf(Root)),
       Gets(0644)},
      {"case 2: nor one in her own directory, the source being root's",
       New()
           .umask(077)
           .source(Src().mode(0644))
           .replacing(Old().owner(Alice).mode(0644).inDirectoryOf(Alice)),
       Gets(0600)},
      {"case 3: a team mate's 0666 file gives way to the caller's umask",
       New()
           .by(Me)
           .umask(077)
           .madeInGroup(Team)
           .source(Src().owner(Me).mode(0644))
           .replacing(
               Old().owner(Bob).group(Team).mode(0666).inDirectoryOf(Alice)),
       Gets(0600)},
      {"root converting her own dump in her own directory keeps it hers",
       New().source(hers()).replacing(herOutput),
       Gets(0640).owner(Alice).group(AliceGroup)},
      {"not where she could not reach the source",
       New().source(hers().ownerCouldNotReach()).replacing(herOutput),
       Gets(0644)},
      {"not where the source was reached through another user's link",
       New().source(hers().reachedThroughOthers()).replacing(herOutput),
       Gets(0600)},
      {"nor where her own links led to it",
       New().source(hers().steeredByOwner()).replacing(herOutput),
       Gets(0640).owner(Alice).group(AliceGroup)},
      {"her links to a dump of hers she could not reach: for the owner only",
       New().source(hers().steeredByOwner().ownerCouldNotReach()), Gets(0600)},
      {"not where the directory is not hers",
       New().source(hers()).replacing(Old(herOutput).inDirectoryOf(Root)),
       Gets(0644)},
      {"not where the source is not hers",
       New().source(Src().mode(0644)).replacing(herOutput), Gets(0644)},
      {"bits but no owner from a file with another link",
       New().source(hers()).replacing(Old(herOutput).hardLinks(2)), Gets(0640)},
      {"bits but no owner from a file behind a link",
       New().source(hers()).replacing(Old(herOutput).behindALink()),
       Gets(0640)},
      {"an unprivileged caller gives nothing away",
       New().by(Bob).source(hers()).replacing(herOutput), Gets(0640)},
      {"an owner the namespace does not map lends nothing",
       New()
           .source(Src().owner(Overflow))
           .replacing(Old().unmappedOwner().inDirectoryOf(Overflow)),
       Gets(0644)},
      {"the caller's own file lends a group the caller is in",
       New()
           .by(Me)
           .alsoIn(Team)
           .source(Src().owner(Me).mode(0664))
           .replacing(Old().owner(Me).group(Team).mode(0664)),
       Gets(0644).group(Team)},
      {"but not one the caller is not in",
       New()
           .by(Me)
           .source(Src().owner(Me).mode(0664))
           .replacing(Old().owner(Me).group(Team).mode(0664)),
       Gets(0664)},
      // Groups.
      {"a group that could not read the source gets nothing",
       New().madeInGroup(Team).source(Src().mode(0640)), Gets(0600)},
      {"nor more than everyone could",
       New().madeInGroup(Team).umask(0).source(Src().mode(0664)), Gets(0644)},
      {"a user-private group is its owner's own",
       New().by(Me).source(Src().owner(Me).group(Team).mode(0640)), Gets(0640)},
      {"a group whose members are not known gets nothing",
       New().madeInGroup(Network).source(Src().mode(0640)), Gets(0600)},
      // Access lists.
      {"case 4: a list that keeps someone out is carried",
       New().source(Src().mode(0644).accessList(denies)),
       Gets(0600).accessList(denies)},
      {"case 5: the group bits are the mask; the group itself reads nothing",
       New().by(Me).madeInGroup(Team).source(
           Src().owner(Me).group(Team).mode(0640).accessList(grants)),
       Gets(0600).accessList(grants)},
      {"a list's group entry for another group is its narrowest",
       New().madeInGroup(Team).source(Src().mode(0664).accessList(
           list(RW, {{Bob, RW}}, RW, {{Network, R}}, RW, RW))),
       Gets(0644).accessList(list(RW, {{Bob, RW}}, R, {{Network, R}}, R, R))},
      {"a list narrowed by the umask",
       New().umask(077).source(Src().mode(0640).accessList(grants)),
       Gets(0600).accessList(list(RW, {{Bob, R}}, 0, {}, 0, 0))},
      {"a list narrowed by the bits the replaced file lends",
       New()
           .source(Src().mode(0644).accessList(denies))
           .replacing(Old().mode(0600)),
       Gets(0600).accessList(list(RW, {{Overflow, 0}}, R, {}, 0, 0))},
      // An entry that names the source's own owner, which the owner's
      // entry overrides on the source.
      {"an entry naming the source's owner gives nothing on root's output",
       New()
           .source(Src().owner(Alice).mode(0664).accessList(
               list(RW, {{Alice, RW}}, R, {}, RW, R)))
           .replacing(Old().mode(0664)),
       Gets(0644)},
      {"nor beside another user's entry, which is carried",
       New().source(Src().owner(Alice).mode(0664).accessList(
           list(RW, {{Alice, RW}, {Bob, R}}, R, {}, RW, R))),
       Gets(0644).accessList(list(RW, {{Bob, R}}, R, {}, R, R))},
      {"an unmapped owner's id may be another user's: its entry stays",
       New().source(Src().owner(Overflow).unmappedOwner().mode(0640).accessList(
           list(RW, {{Overflow, 0}}, R, {}, R, 0))),
       Gets(0600).accessList(list(RW, {{Overflow, 0}}, 0, {}, R, 0))},
      {"no list from a source reached through another user's link",
       New().source(Src().mode(0644).accessList(denies).reachedThroughOthers()),
       Gets(0600)},
  };
  for (const RightsCase& c : cases) {
    // front() is the first of the choices rightsInTurn gives, the one for a caller who may set
    // everything. TheRightsInTurn checks the later ones.
    const Rights rights = rightsInTurn(c.facts.facts(), groups).front();
    const Rights& expected = c.expected.rights();
    // Comparing the printed texts makes a failure show both sides readably. The next check
    // compares the list as a value, so a difference describe leaves out is still caught.
    EXPECT_EQ(describe(rights), describe(expected)) << c.rule;
    EXPECT_EQ(rights.accessList, expected.accessList) << c.rule;
  }
}

// Where the system will not give the file the owner or group the policy
// chose (a file system that stores no owners, an id the user namespace
// does not map), the rights for a caller who may do less, down to one who
// may change neither.
TEST(AccessPolicy, TheRightsInTurn) {
  // Each row lists every choice in the order rightsInTurn gives them, from the caller who may set
  // owner and group down to one who may set neither.
  const struct {
    const char* rule;
    New facts;
    std::vector<Gets> turns;
  } cases[] = {
      {"nothing to give: one choice", New().source(Src()), {Gets(0644)}},
      {"root keeps her output hers, or gives it root's group's bits",
       New()
           .source(Src().owner(Alice).mode(0644))
           .replacing(Old().owner(Alice).mode(0640).inDirectoryOf(Alice)),
       {Gets(0640).owner(Alice).group(AliceGroup), Gets(0640)}},
      {"her own output's team group, or her own group's rights",
       New()
           .by(Me)
           .alsoIn(Team)
           .source(Src().owner(Me).mode(0664))
           .replacing(Old().owner(Me).group(Team).mode(0664)),
       {Gets(0644).group(Team), Gets(0664)}},
      {"a list whose group entry follows the group given",
       New()
           .by(Me)
           .alsoIn(Team)
           .source(Src().owner(Me).group(Team).mode(0664).accessList(
               list(RW, {{Bob, RW}}, RW, {}, RW, R)))
           .replacing(Old().owner(Me).group(Team).mode(0664)),
       {Gets(0644).group(Team).accessList(list(RW, {{Bob, RW}}, RW, {}, RW, R)),
        Gets(0644).accessList(list(RW, {{Bob, RW}}, R, {}, RW, R))}},
  };
  // Comparing whole vectors checks both how many choices there are and their order.
  for (const auto& c : cases) {
    std::vector<std::string> turns;
    for (const Rights& rights : rightsInTurn(c.facts.facts(), groups)) {
      turns.push_back(describe(rights));
    }
    std::vector<std::string> expected;
    for (const Gets& rights : c.turns) {
      expected.push_back(describe(rights.rights()));
    }
    EXPECT_EQ(turns, expected) << c.rule;
  }
}

// Whether the source's own rights tell who could read it.
TEST(AccessPolicy, WhenTheSourcesRightsTellWhoReadsIt) {
  // Whether a source's own mode and list show who could read it. The rows expect false only when
  // its way was in another user's hands, or its owner's links led to a file its owner could not
  // reach.
  const struct {
    const char* rule;
    Src source;
    bool tell;
  } cases[] = {
      {"reached by its own name", Src(), true},
      {"through a link under another user's control",
       Src().reachedThroughOthers(), false},
      {"through its owner's links, to a file the owner could reach",
       Src().owner(Alice).steeredByOwner(), true},
      {"through its owner's links, to a file the owner could not reach",
       Src().owner(Alice).steeredByOwner().ownerCouldNotReach(), false},
      {"by its own name, though its owner could not reach it",
       Src().owner(Alice).ownerCouldNotReach(), true},
  };
  // rightsTellReaders sees only the Source facts; no group lookup is involved.
  for (const auto& c : cases) {
    EXPECT_EQ(rightsTellReaders(c.source.facts()), c.tell) << c.rule;
  }
}

// Windows asks only whether the replaced file lends (its security, through
// ReplaceFileW).
TEST(AccessPolicy, WhoLends) {
  // The three facts replacedLends takes come straight out of the New row.
  const struct {
    const char* rule;
    New facts;
    bool lends;
  } cases[] = {
      {"the caller's own", New().source(Src()).replacing(Old()), true},
      {"planted by another user",
       New().source(Src()).replacing(Old().owner(Alice).inDirectoryOf(Root)),
       false},
      {"hers, in her directory, from her source",
       New()
           .source(Src().owner(Alice))
           .replacing(Old().owner(Alice).inDirectoryOf(Alice)),
       true},
  };
  for (const auto& c : cases) {
    const NewFileFacts& facts = c.facts.facts();
    // Every row here calls replacing(), so the replaced file is set wherever it is dereferenced.
    EXPECT_EQ(replacedLends(facts.caller, facts.source, *facts.replaced),
              c.lends)
        << c.rule;
  }
}

}  // namespace
}  // namespace velmorix::access
