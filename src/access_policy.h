// The access policy: which nodes the program trusts on the way to a name
// and at it, and what rights a new output gets. Plain functions over facts
// that the platform layer gathers (owners, groups, bits, the caller, the
// source's access list); nothing here makes a system call, so that every
// rule can be shown by a table of facts and the decision they give.
//
// Ids are the system's numbers as the caller sees them: user and group ids
// on Linux. The Windows layer gives the caller's own accounts the caller's
// id and the system's own accounts SystemUser, and a folder's DACL becomes
// a Directory (windowsDirectory), so that the same decisions apply there
// where they can.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace velmorix::access {

using Id = std::uint64_t;

// The system's own account (root), which may change any file anyway.
constexpr Id SystemUser = 0;

// Mode bits as POSIX numbers them.
constexpr std::uint32_t StickyBit = 01000;
constexpr std::uint32_t PermissionBits = 0777;
constexpr std::uint32_t OwnerClass = 0700;
constexpr std::uint32_t GroupClass = 0070;
constexpr std::uint32_t OtherClass = 0007;
// One class's bits, as an access list entry holds them.
constexpr std::uint32_t ReadRight = 4;
constexpr std::uint32_t WriteRight = 2;
constexpr std::uint32_t SearchRight = 1;

enum class Kind { Directory, File, Link, Fifo, Device, Other };

// The kernel's own file systems (procfs), whose nodes no user makes, and
// all others.
enum class FileSystem { Ordinary, Kernel };

// How the caller's user namespace shows an owner: an id it maps, or the
// overflow id the kernel shows for one it does not map. Where the map
// cannot be read (no /proc), an owner with the overflow id may be either.
enum class Mapping { Mapped, Unmapped, Unknown };

// Whether a directory has an access list (which may let in or keep out a
// user whatever its bits say).
enum class Presence { Absent, Present, Unknown };

// How the system's own lists (/etc/group, /etc/passwd) hold a group.
enum class Listing {
  Listed,    // a line of /etc/group gives it
  Unlisted,  // read whole, the lists give it no line (a network group)
  Unknown,   // the lists could not be read whole, or a line for it not
             // read exactly as the system's C library reads it
};

// Who belongs to a group, as the system's own lists say.
struct GroupMembers {
  Listing listing = Listing::Unknown;
  // The users listed as its members, on every line that gives the group,
  // and those whose primary group it is.
  std::vector<Id> users;
  // The accounts whose primary group it is.
  std::vector<Id> primaryOf;
  // The accounts whose login name is the group's name (on a line of it).
  std::vector<Id> namesakes;
};

// The members of groups, asked only where they matter (a group that may
// write a directory, or search one on the way to the source).
class Groups {
 public:
  Groups() = default;
  Groups(const Groups&) = delete;
  Groups& operator=(const Groups&) = delete;
  Groups(Groups&&) = delete;
  Groups& operator=(Groups&&) = delete;
  virtual ~Groups() = default;
  [[nodiscard]] virtual GroupMembers membersOf(Id group) const = 0;
};

// Who runs the program.
struct Caller {
  Id user = 0;
  std::vector<Id> groups;  // effective and supplementary
  // May give a file to another owner or group (root).
  bool privileged = false;
  std::uint32_t umask = 0;
};

// A user's or group's entry in an access list.
struct AccessEntry {
  Id id = 0;
  std::uint32_t rights = 0;  // ReadRight | WriteRight | SearchRight
};

// A POSIX access list in a small portable form, one that names users or
// groups besides the three classes of the permission bits.
struct AccessList {
  std::uint32_t owner = 0;
  std::vector<AccessEntry> users;
  std::uint32_t group = 0;  // the file's own group
  std::vector<AccessEntry> groups;
  // Bounds every entry of the group class (named users, the group,
  // named groups); the permission bits' group class shows it.
  std::uint32_t mask = 0;
  std::uint32_t other = 0;

  friend bool operator==(const AccessList& a, const AccessList& b);
  friend bool operator!=(const AccessList& a, const AccessList& b) {
    return !(a == b);
  }
};

bool operator==(const AccessEntry& a, const AccessEntry& b);

struct Directory {
  Id owner = 0;
  Mapping ownerMapping = Mapping::Mapped;
  Id group = 0;
  Mapping groupMapping = Mapping::Mapped;
  std::uint32_t mode = 0;  // permission bits and the sticky bit
  Presence accessList = Presence::Unknown;
  // The entries of its access list, where it has one and they were read
  // whole (asked only where its group class may write: otherwise no
  // entry can let anyone write).
  std::optional<AccessList> entries;
};

struct Node {
  Kind kind = Kind::File;
  Id owner = 0;
  Mapping ownerMapping = Mapping::Mapped;
  Id group = 0;
  std::uint32_t mode = 0;
  std::uint64_t links = 1;
  FileSystem fileSystem = FileSystem::Ordinary;
};

// ---------------------------------------------------------------------------
// Who else may write a directory.

// Whether `group` (as the caller's user namespace shows it: `mapping`) is
// the user-private group of `user`, a group nobody else holds: `user`'s
// primary group, named as `user` is or numbered as `user`'s id, that no
// other account is listed for, neither as a member nor as its primary
// group. A group no line of /etc/group gives is one only where it has
// `user`'s own id (a network account's private group, as SSSD and FreeIPA
// make them) and no other account has it as its primary group. A group the
// lists could not tell, or one the namespace does not map, is nobody's.
bool isPrivateGroupOf(Id user, Id group, Mapping mapping, const Groups& groups);

// Whether anyone but the directory's owner and the caller may create,
// rename or remove names in `directory`:
// - everyone may (the others' write bit);
// - its group may, unless that group is the owner's private group;
// - its access list lets write (under its mask) a named user but the
//   owner and the caller, or a named group but the owner's private group;
//   a list whose entries are not known may let anyone.
// Every rule that trusts the caller's own nodes, or the caller's leftovers,
// in a directory asks this, and nothing else.
bool othersMayWrite(const Directory& directory, const Caller& caller,
                    const Groups& groups);

// ---------------------------------------------------------------------------
// Who else may write a Windows folder.
//
// A folder's DACL names accounts and groups, each with rights; there are no
// classes of users. The Windows layer reads a folder's owner and DACL from
// an open handle of it and tells who each entry names (it compares SIDs);
// windowsDirectory() maps that onto a Directory, the one way both the walk's
// links and the leftover beside the output take it: every entry that lets
// someone besides the caller, the folder's owner and the system add,
// rename or remove names there becomes the others' write bit, the only
// class bit any rule asks on Windows.

// Who an entry of a DACL names, as the Windows layer tells it.
enum class Trustee {
  Caller,  // the process's user
  Owner,   // the folder's owner
  System,  // BUILTIN\Administrators, LOCAL SYSTEM, TrustedInstaller
  Other,   // anyone else: another user, a group, Everyone, CREATOR OWNER
};

// The Windows values the mapping reads (winnt.h; the Windows layer checks
// that they are the system's own).
namespace windows {
// ACE_HEADER's AceType and AceFlags.
constexpr std::uint8_t AccessAllowedAce = 0x00;
constexpr std::uint8_t AccessDeniedAce = 0x01;
constexpr std::uint8_t InheritOnlyAce = 0x08;
// Rights of an ACCESS_MASK that change a folder's names, or let their
// holder give themselves rights that do.
constexpr std::uint32_t FileAddFile = 0x00000002;
constexpr std::uint32_t FileAddSubdirectory = 0x00000004;
constexpr std::uint32_t FileDeleteChild = 0x00000040;
constexpr std::uint32_t Delete = 0x00010000;  // the folder itself
constexpr std::uint32_t WriteDac = 0x00040000;
constexpr std::uint32_t WriteOwner = 0x00080000;
constexpr std::uint32_t MaximumAllowed = 0x02000000;
constexpr std::uint32_t GenericAll = 0x10000000;
constexpr std::uint32_t GenericWrite = 0x40000000;
}  // namespace windows

// One entry of a DACL: its header's type and flags, and, for the plain
// allowed and denied types, its rights and whom it names.
struct WindowsAce {
  std::uint8_t type = windows::AccessAllowedAce;
  std::uint8_t flags = 0;
  std::uint32_t mask = 0;
  Trustee trustee = Trustee::Other;
};

// What a folder's DACL is.
enum class Dacl {
  Listed,      // its entries, read whole
  Everyone,    // a NULL DACL, or none: everyone may do anything
  Unreadable,  // not read, or not whole
};

// A Windows folder's owner and DACL, as the Windows layer read them.
struct WindowsFolder {
  // The owner as an id: the caller's, SystemUser, or another; nothing
  // where it could not be read.
  std::optional<Id> owner;
  Dacl dacl = Dacl::Unreadable;
  std::vector<WindowsAce> entries;  // where Listed, in the DACL's order
};

// The folder as a Directory: its owner (one that could not be read is of
// an unknown mapping), no group that writes, no access list, the owner's
// class bits, and the others' write bit where others may add, rename or
// remove names in it:
// - a DACL that could not be read, an owner that could not be read, or a
//   NULL DACL;
// - an entry of any type but the plain allowed and denied ones (callback,
//   object, compound: their conditions are not weighed), unless it is
//   inherit-only;
// - an allowed entry, not inherit-only, that names anyone but the caller,
//   the owner and the system, with any of FILE_ADD_FILE,
//   FILE_ADD_SUBDIRECTORY, FILE_DELETE_CHILD, DELETE, WRITE_DAC,
//   WRITE_OWNER, GENERIC_WRITE, GENERIC_ALL or MAXIMUM_ALLOWED (CREATOR
//   OWNER's entries are inherit-only on a folder; one that is not counts
//   as others');
// - denied entries are not weighed: they only take rights away, and
//   whether they come before the allowed ones they would take them from
//   is not asked (leaning to "others may").
// Who may read or search it is not told: no rule asks it on Windows.
Directory windowsDirectory(const WindowsFolder& folder);

// ---------------------------------------------------------------------------
// Which nodes are trusted.

// A symbolic link met on the way to a name or at it, or a device or FIFO
// at the name, in `directory`.
struct Step {
  Caller caller;
  Node node;
  Directory directory;
  // The owner of another user's link that the way has followed (see
  // Verdict::Theirs): what follows is that user's choice.
  std::optional<Id> steeredBy;
};

enum class Verdict {
  // Followed, or written into, as what it is.
  Trusted,
  // Another user's link in that user's own directory: followed, but only
  // as far as everything it leads to is theirs too (see staysWith).
  Theirs,
  // Under another user's control: never followed nor written into.
  Foreign,
};

// May the node of `step` be followed (a link) or used (a device or FIFO)?
//
// - protected_symlinks, protected_fifos, protected_regular: in a sticky
//   directory that others may write, only what belongs to the caller or
//   to the directory's owner.
// - chase() with CHASE_SAFE: a step from one user's directory to another
//   non-root user's node is unsafe, and a way in an unprivileged user's
//   hands stays in that user's hands (another user's link is followed
//   only where nobody but that user, the caller or root could have put
//   it, and only as far as it leads to that user's own); root's nodes are
//   safe only where no one else can rename them into place (a directory
//   another user owns, or that others may write without the sticky bit).
// - The caller's own nodes, where no one else can rename them into place.
// - Whether anyone else may write the directory: othersMayWrite.
// - In a user namespace, an owner that is not mapped is the system on the
//   kernel's own file systems (procfs links); anywhere else such an
//   owner's node is taken only in the caller's own directory that nobody
//   else may write (every unmapped owner shows as one id, so a directory
//   of one tells nothing). Links and FIFOs of an owner whose mapping is
//   unknown count as another user's.
// - Another user's device or FIFO is never written into: that user would
//   get the image, or keep the run waiting.
Verdict judge(const Step& step, const Groups& groups);

// Whether a file or directory whose owner is `owner` is still in the hands
// of `user`, whose link the way followed.
bool staysWith(Id user, Id owner, Mapping mapping);

// Whether `user` could reach a file whose directories, from the one that
// holds it up to the root, are `way`; `complete` is false where the way
// up could not be followed to the root. Where it cannot be told (an
// access list, a group whose members are not known), it could not.
bool couldReach(Id user, const std::vector<Directory>& way, bool complete,
                const Groups& groups);

// ---------------------------------------------------------------------------
// The rights of a new output.

// The source, as the new file may take from it.
struct Source {
  Id owner = 0;
  Mapping ownerMapping = Mapping::Mapped;
  Id group = 0;
  std::uint32_t mode = 0;  // permission bits, set-ID and sticky bits
  // Its access list, where it has one beyond its bits.
  std::optional<AccessList> accessList;
  // The way to it followed a link under another user's control.
  bool reachedThroughOthers = false;
  // The way to it followed its owner's links within the owner's own
  // directories (see Verdict::Theirs): the owner chose the file.
  bool steeredByOwner = false;
  // Its owner could reach it (see couldReach).
  bool ownerCouldReach = false;
};

// Whether the source's own rights tell who could read it: not where the
// way to it followed a link under another user's control, nor where its
// owner's links led to a file that the owner could not reach: a directory
// on the way (someone else's, private) may have kept it from everyone the
// file's rights let in.
bool rightsTellReaders(const Source& source);

// The file whose place the new one takes.
struct Replaced {
  Id owner = 0;
  Mapping ownerMapping = Mapping::Mapped;
  Id group = 0;
  std::uint32_t mode = 0;
  std::uint64_t links = 1;
  // It sits at the name itself, not behind a link.
  bool atName = true;
  Id directoryOwner = 0;  // of the directory that holds the name
};

struct NewFileFacts {
  Caller caller;
  Source source;
  std::optional<Replaced> replaced;
  // The group the new file got when it was made: the caller's, or its
  // directory's where that is set-group-ID.
  Id group = 0;
  Mapping groupMapping = Mapping::Mapped;
};

// What the caller may change of a file it made, as far as the system
// lets it (a file system that stores no owners, or a user namespace that
// does not map the owner or group, lets it change nothing).
enum class Power {  // from the most to the least
  Owner,            // give it to any owner and group (root)
  Group,            // give it a group the caller is in
  None,             // neither
};

// What the new file gets.
struct Rights {
  std::optional<Id> owner;  // a change of owner, if any
  std::optional<Id> group;  // a change of group, if any
  // Its permission bits; where `accessList` is set, those it keeps if the
  // file system cannot store the list.
  std::uint32_t mode = 0;
  // The access list it carries; none means it has none (whatever its
  // directory would let it inherit).
  std::optional<AccessList> accessList;
};

// Whether the replaced file may lend the new one its owner, group and bits
// (on Windows: its security, through ReplaceFileW): it is the caller's
// own, or it and its directory belong to the same user who also owns the
// source and could reach it (root converting a user's own dump in that
// user's own directory keeps it theirs). A file another user planted in a
// shared directory lends nothing.
bool replacedLends(const Caller& caller, const Source& source,
                   const Replaced& replaced);

// The new file's rights where the caller may do what `power` says:
// - its bits: those of the file it replaces where that lends them,
//   otherwise 0666 less the umask; never wider than the source's, never
//   set-ID or sticky;
// - owner and group: the replaced file's where it lends them and sits at
//   the name with no other link; otherwise as made;
// - a group other than the source's gets no right that everyone lacked on
//   the source, unless it is the owner's private group (isPrivateGroupOf);
// - a source reached through another user's link gives a file for its
//   owner only;
// - a source with an access list gives that list (narrowed as the bits
//   are), or bits no wider than its narrowest entry: nobody the list kept
//   out gets in, and group bits that are the list's mask are read as the
//   mask;
// - a list's entry that names the source's own owner did nothing on the
//   source (the owner's entry decides for the owner) and gives nothing on
//   the output, which someone else may own.
Rights decideRights(const NewFileFacts& facts, const Groups& groups,
                    Power power);

// The new file's rights in the order to give them: those for all the
// caller may do (Power::Owner where it is privileged, Power::Group
// otherwise), then those for each lesser power that differ; the last
// changes neither owner nor group. The first whose change of owner and
// group the system accepts is given; the file is private until then.
std::vector<Rights> rightsInTurn(const NewFileFacts& facts,
                                 const Groups& groups);

}  // namespace velmorix::access
