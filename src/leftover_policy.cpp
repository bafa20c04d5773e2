#include "leftover_policy.h"

namespace velmorix::leftover {

namespace {

// A file the run may act on for the caller: theirs, or, for a privileged
// caller, that of the owner of a directory nobody else may write.
bool ownedForCaller(const NameFacts& held, const Facts& facts) {
  if (held.ownerUnmapped) {
    return false;
  }
  if (held.owner == facts.caller) {
    return true;
  }
  return facts.callerPrivileged && held.owner == facts.directoryOwner &&
         !facts.othersMayWrite;
}

}  // namespace

Action decide(const Facts& facts) {
  const NameFacts& aside = facts.aside;
  if (!facts.wayTrusted || !aside.exists || !aside.regular ||
      aside.links != 1 || aside.identity == facts.source ||
      !ownedForCaller(aside, facts)) {
    return Action::Leave;
  }
  const NameFacts& atName = facts.atName;
  if (!atName.exists) {
    return Action::PutBack;
  }
  if (atName.regular && !atName.spelledOtherwise && facts.atNameHoldsImage &&
      !(atName.identity == facts.source) && ownedForCaller(atName, facts)) {
    return Action::Remove;
  }
  return Action::Leave;
}

bool refusesBeside(const Facts& facts) {
  return decide(facts) == Action::Leave && facts.wayTrusted &&
         facts.aside.exists && facts.aside.regular &&
         !(facts.aside.identity == facts.source) &&
         ((!facts.atName.exists && ownedForCaller(facts.aside, facts)) ||
          facts.atName.spelledOtherwise);
}

}  // namespace velmorix::leftover
