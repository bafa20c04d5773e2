// GoogleTest prints the policies' enumerations by name: a failing row of
// a table says "Remove", not "4-byte object <02-00 00-00>". Each switch
// names every value, so that a new one cannot go unnamed (-Wswitch).
#pragma once

#include <ostream>

#include "access_policy.h"
#include "leftover_policy.h"

namespace velmorix::access {

// Returns a string literal, so the pointer stays valid for the whole run and the caller owns
// nothing. The return after the switch is reached only by a value outside the listed enumerators,
// such as one cast from an out-of-range integer. It then gives "Kind::?" instead of running off
// the end of the function.
inline const char* nameOf(Kind kind) {
  switch (kind) {
    case Kind::Directory:
      return "Kind::Directory";
    case Kind::File:
      return "Kind::File";
    case Kind::Link:
      return "Kind::Link";
    case Kind::Fifo:
      return "Kind::Fifo";
    case Kind::Device:
      return "Kind::Device";
    case Kind::Other:
      return "Kind::Other";
  }
  return "Kind::?";
}

inline const char* nameOf(FileSystem fileSystem) {
  switch (fileSystem) {
    case FileSystem::Ordinary:
      return "FileSystem::Ordinary";
    case FileSystem::Kernel:
      return "FileSystem::Kernel";
  }
  return "FileSystem::?";
}

inline const char* nameOf(Mapping mapping) {
  switch (mapping) {
    case Mapping::Mapped:
      return "Mapping::Mapped";
    case Mapping::Unmapped:
      return "Mapping::Unmapped";
    case Mapping::Unknown:
      return "Mapping::Unknown";
  }
  return "Mapping::?";
}

// Presence, like Mapping and Listing, has an Unknown value of its own, and the "?" fallback is
// kept distinct from it. So a printed "Presence::Unknown" is a real value, while "Presence::?"
// marks one that no case names.
inline const char* nameOf(Presence presence) {
  switch (presence) {
    case Presence::Absent:
      return "Presence::Absent";
    case Presence::Present:
      return "Presence::Present";
    case Presence::Unknown:
      return "Presence::Unknown";
  }
  return "Presence::?";
}

inline const char* nameOf(Listing listing) {
  switch (listing) {
    case Listing::Listed:
      return "Listing::Listed";
    case Listing::Unlisted:
      return "Listing::Unlisted";
    case Listing::Unknown:
      return "Listing::Unknown";
  }
  return "Listing::?";
}

inline const char* nameOf(Verdict verdict) {
  switch (verdict) {
    case Verdict::Trusted:
      return "Verdict::Trusted";
    case Verdict::Theirs:
      return "Verdict::Theirs";
    case Verdict::Foreign:
      return "Verdict::Foreign";
  }
  return "Verdict::?";
}

inline const char* nameOf(Power power) {
  switch (power) {
    case Power::Owner:
      return "Power::Owner";
    case Power::Group:
      return "Power::Group";
    case Power::None:
      return "Power::None";
  }
  return "Power::?";
}

// GoogleTest finds PrintTo by argument-dependent lookup, so each overload must stay in the
// namespace of its enumeration. Moved anywhere else, these values print as raw bytes again.
inline void PrintTo(Kind value, std::ostream* out) { *out << nameOf(value); }
inline void PrintTo(FileSystem value, std::ostream* out) {
  *out << nameOf(value);
}
inline void PrintTo(Mapping value, std::ostream* out) { *out << nameOf(value); }
inline void PrintTo(Presence value, std::ostream* out) {
  *out << nameOf(value);
}
inline void PrintTo(Listing value, std::ostream* out) { *out << nameOf(value); }
inline void PrintTo(Verdict value, std::ostream* out) { *out << nameOf(value); }
inline void PrintTo(Power value, std::ostream* out) { *out << nameOf(value); }

}  // namespace velmorix::access

namespace velmorix::leftover {

inline const char* nameOf(Action action) {
  switch (action) {
    case Action::Leave:
      return "Action::Leave";
    case Action::PutBack:
      return "Action::PutBack";
    case Action::Remove:
      return "Action::Remove";
  }
  return "Action::?";
}

// Action lives in velmorix::leftover, so its printer must be declared there for the same lookup to
// find it; a failing row holding Action::Remove then prints "Action::Remove".
inline void PrintTo(Action value, std::ostream* out) { *out << nameOf(value); }

}  // namespace velmorix::leftover
