// Which file left beside an output is this program's own, and what a run
// may do with it: one decision over plain facts, no system calls.
//
// A run whose replace had to move the old output aside (a file system
// that cannot rename a file over another, or Windows' own replace) and
// was killed (or lost its power) before it finished leaves that old
// output under movedAsideLeafName(leaf, tag) (file_names.h). The next run
// placing the same image into the same name looks at that one name, and
// at nothing else, and asks here whether it may finish the job. The
// platform gives the facts of a name in the types defined here, as it does
// for the access policy (access_policy.h).
#pragma once

#include <cstdint>

namespace velmorix {

// Which file a handle or a name is: equal only for the same file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;

  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.file == b.file;
  }
  friend bool operator!=(const FileIdentity& a, const FileIdentity& b) {
    return !(a == b);
  }
};

// What a name holds itself, a final link not followed, as the platform
// tells it (Platform::describeName).
struct NameFacts {
  bool exists = false;
  bool regular = false;  // a regular file: no link, directory or device
  std::uint64_t links = 0;
  FileIdentity identity;
  std::uint64_t owner = 0;
  // The owner is one the caller's user namespace does not map.
  bool ownerUnmapped = false;
  // The name reaches a file that its directory stores under another
  // spelling (Windows: another case, on a volume or folder that takes
  // names of either case for one), or which spelling it is stored under
  // cannot be told.
  bool spelledOtherwise = false;
};

namespace leftover {

enum class Action {
  Leave,    // not shown to be this program's leftover for this very name
  PutBack,  // renamed back to the output's name, which is empty
  Remove,   // the new image took the name: the old output is no longer
            // needed
};

struct Facts {
  // The way to the output's directory followed no link the run refuses
  // (another user's, or one that steered it into their hands), and the
  // output's name passed its checks.
  bool wayTrusted = false;
  NameFacts aside;   // the moved-aside name
  NameFacts atName;  // the output's name
  // The file at the output's name holds exactly the image this run
  // places, read through an open handle of that very file.
  bool atNameHoldsImage = false;
  FileIdentity source;  // the file this run read
  std::uint64_t caller = 0;
  bool callerPrivileged = false;  // may act on any user's files (root)
  std::uint64_t directoryOwner = 0;
  // Anyone but the directory's owner may create, rename or remove names
  // in it (its write bits for group or others, or an access list).
  bool othersMayWrite = true;
};

// Leave, unless every proof holds:
// - the way is trusted;
// - the aside name holds a regular file with no other link, which is not
//   the run's source;
// - that file is the caller's own, or, for a privileged caller, the
//   directory owner's in a directory nobody else may write: another
//   user's file is never touched;
// - PutBack only where the output's name is empty; Remove only where it
//   holds a regular file of the same owner rule that holds exactly this
//   run's image (so the image did take the name, and nobody else's copy
//   stands in for it), stored under that very spelling.
Action decide(const Facts& facts);

// Whether a run that may not settle the aside name must refuse to go on:
// it would make a new file at an empty name beside what may be that
// name's old output, which it could not put back then (only where that
// file is one the run could act on, the caller's own as above: anyone may
// put a file of theirs at that name in a shared directory, and such a
// file is left as it is while the run goes on); or it would replace,
// through that name, a file stored under another spelling (on a
// case-blind view of a folder that holds both, the other file).
bool refusesBeside(const Facts& facts);

}  // namespace leftover

}  // namespace velmorix
