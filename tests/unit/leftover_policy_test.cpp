// The leftover policy's rules, one row per fact that withholds or allows
// an action: plain facts in, one action out.

#include "leftover_policy.h"

#include <gtest/gtest.h>

#include <functional>

#include "policy_printers.h"

namespace velmorix::leftover {
namespace {

// Caller and Other differ so the rows can tell the caller's files from another user's. Root is 0,
// yet the root rows also set callerPrivileged, so privilege is a fact of its own.
constexpr std::uint64_t Caller = 1000;
constexpr std::uint64_t Other = 1001;
constexpr std::uint64_t Root = 0;

// The caller's own old output aside, the caller's own directory, the
// output's name empty: the one case a killed run of the caller's leaves.
Facts leftByKilledRun() {
  // Every row starts from these facts, which the policy answers with PutBack and no refusal. Each
  // row's change then moves one or two facts away from them.
  Facts facts;
  facts.wayTrusted = true;
  // The file aside has one link and belongs to the caller. Its identity {1, 20} differs from the
  // source's {1, 10}, so it is not the run's source until a row copies that identity in.
  facts.aside = {true, true, 1, {1, 20}, Caller, false, false};
  facts.source = {1, 10};
  facts.caller = Caller;
  facts.directoryOwner = Caller;
  facts.othersMayWrite = false;
  return facts;
}

// The name holds a file of `owner`, with the image or not.
void atName(Facts& facts, std::uint64_t owner, bool image) {
  // Identity {1, 30} keeps the file at the name apart from both the source and the file aside. A
  // row that needs it equal to the source overwrites it afterwards.
  facts.atName = {true, true, 1, {1, 30}, owner, false, false};
  facts.atNameHoldsImage = image;
}

TEST(LeftoverPolicy, ActsOnlyWhereEveryProofHolds) {
  using Change = std::function<void(Facts&)>;
  // Each row states two things, checked separately: the action decide returns and the answer
  // refusesBeside gives. So a row can Leave and still not refuse.
  const struct {
    const char* name;
    Change change;
    Action action;
    // A run that may not act goes on no further: only beside a file it
    // could act on, never another user's, whoever put it there.
    bool refuses;
  } cases[] = {
      {"the name empty: put back", [](Facts&) {}, Action::PutBack, false},
      {"this image at the name: removed",
       [](Facts& f) { atName(f, Caller, true); }, Action::Remove, false},
      {"another image at the name", [](Facts& f) { atName(f, Caller, false); },
       Action::Leave, false},
      {"this image in another user's file at the name",
       [](Facts& f) { atName(f, Other, true); }, Action::Leave, false},
      {"a link at the name",
       [](Facts& f) {
         // A file that holds this image is still not removed when the name's entry is not a
         // regular file.
         atName(f, Caller, true);
         f.atName.regular = false;
       },
       Action::Leave, false},
      {"nothing aside", [](Facts& f) { f.aside = NameFacts{}; }, Action::Leave,
       false},
      {"through a way the run refuses", [](Facts& f) { f.wayTrusted = false; },
       Action::Leave, false},
      {"not a regular file aside", [](Facts& f) { f.aside.regular = false; },
       Action::Leave, false},
      {"a file with another link aside", [](Facts& f) { f.aside.links = 2; },
       Action::Leave, true},
      {"the run's source aside", [](Facts& f) { f.aside.identity = f.source; },
       Action::Leave, false},
      {"the run's source aside, this image at the name",
       [](Facts& f) {
         // Matching the source outranks finding this image at the name. Without the first line,
         // this row would give Remove, as in the second row.
         f.aside.identity = f.source;
         atName(f, Caller, true);
       },
       Action::Leave, false},
      {"another user's file aside", [](Facts& f) { f.aside.owner = Other; },
       Action::Leave, false},
      {"an owner the namespace does not map",
       [](Facts& f) { f.aside.ownerUnmapped = true; }, Action::Leave, false},
      {"root: the directory owner's, nobody else writes",
       [](Facts& f) {
         f.caller = Root;
         f.callerPrivileged = true;
       },
       Action::PutBack, false},
      {"root: the directory owner's, others may write (sticky)",
       [](Facts& f) {
         // The caller is root, but the file aside is owned by 1000, not by root. Once others may
         // write, it is left; the root's-own row below puts back instead.
         f.caller = Root;
         f.callerPrivileged = true;
         f.othersMayWrite = true;
       },
       Action::Leave, false},
      {"root: another user's, not the directory owner's",
       [](Facts& f) {
         f.caller = Root;
         f.callerPrivileged = true;
         f.aside.owner = Other;
       },
       Action::Leave, false},
      {"root's own, others may write",
       [](Facts& f) {
         f.caller = Root;
         f.callerPrivileged = true;
         f.othersMayWrite = true;
         f.aside.owner = Root;
       },
       Action::PutBack, false},
      {"the caller's own, others may write (sticky)",
       [](Facts& f) { f.othersMayWrite = true; }, Action::PutBack, false},
      {"the run's source at the name, as if it held this image",
       [](Facts& f) {
         atName(f, Caller, true);
         f.atName.identity = f.source;
       },
       Action::Leave, false},
      {"not privileged: the directory owner's file aside",
       [](Facts& f) {
         f.aside.owner = Other;
         f.directoryOwner = Other;
       },
       Action::Leave, false},
      {"not privileged: this image in the directory owner's file at the name",
       [](Facts& f) {
         f.directoryOwner = Other;
         atName(f, Other, true);
       },
       Action::Leave, false},
      // A case-blind view of a folder that holds a.bin beside
      // A.BIN.Velmorix-old-TAG: the name A.BIN reaches a.bin.
      {"this image at the name, stored under another spelling",
       [](Facts& f) {
         // Only these spelling rows and the two-link row make refusesBeside true. The same image
         // at a plainly spelled name gives Remove and no refusal.
         atName(f, Caller, true);
         f.atName.spelledOtherwise = true;
       },
       Action::Leave, true},
      {"another image at the name, stored under another spelling",
       [](Facts& f) {
         atName(f, Caller, false);
         f.atName.spelledOtherwise = true;
       },
       Action::Leave, true},
      {"another user's aside, the name reaching another spelling",
       [](Facts& f) {
         f.aside.owner = Other;
         atName(f, Caller, false);
         f.atName.spelledOtherwise = true;
       },
       Action::Leave, true},
      {"another user's aside, something at the name",
       [](Facts& f) {
         // Unlike the row above, the name is spelled as stored, so the run is not refused beside
         // it, though the action is still Leave.
         f.aside.owner = Other;
         atName(f, Caller, true);
       },
       Action::Leave, false},
  };
  // Each row gets fresh facts, so no change carries over to the next row. SCOPED_TRACE adds the
  // row's name to any failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Facts facts = leftByKilledRun();
    c.change(facts);
    EXPECT_EQ(decide(facts), c.action);
    EXPECT_EQ(refusesBeside(facts), c.refuses);
  }
}

}  // namespace
}  // namespace velmorix::leftover
