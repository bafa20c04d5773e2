#include "converter.h"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include "command_line.h"
#include "file_names.h"
#include "held_location.h"
#include "image_relayout.h"
#include "replace_sequence.h"

namespace velmorix {

namespace {

constexpr std::string_view LineEnd = "\r\n";

void printLine(Platform& platform, std::string_view text) {
  std::string line(text);
  line += LineEnd;
  if (platform.writeStandardOutput(line)) {
    throw Exception("ERROR: Cannot write to standard output.");
  }
}

void printUsage(Platform& platform) {
  printLine(platform,
            "Velmorix converts a raw image of 786,432 bytes into the "
            "851,968-byte layout.");
  printLine(platform, "");
  printLine(platform, "Usage: Velmorix.exe inFile [outFile]");
}

// What a run keeps of the source it read: which file it is, and what a
// new file may take from it.
struct SourceFile {
  access::Source facts;
  FileIdentity identity;
};

// The failure for a source that cannot be opened. Where its name holds
// nothing and a file a stopped run moved aside from that name is beside
// it (an in-place run killed while the source sat aside), the line names
// that file. Found by listing the held directory for the names the
// program itself gives such files: nothing is opened, read or moved, and
// the tag, which only the image tells, need not be known.
Exception unopenedSource(Platform& platform, const Location& source) {
  Exception bad("ERROR: Bad source file size.");
  NameFacts named;
  if (platform.describeName(source, source.leaf, named) || named.exists) {
    return bad;
  }
  std::vector<std::string> names;
  if (platform.listNames(source, movedAsidePrefix(source.leaf), names)) {
    return bad;
  }
  const auto aside =
      std::find_if(names.begin(), names.end(), [&](const std::string& name) {
        return isMovedAsideLeafNameOf(source.leaf, name);
      });
  if (aside == names.end()) {
    return bad;
  }
  return Exception("ERROR: Bad source file size (it is missing, and " + *aside +
                   " beside it is a file a stopped run moved aside from its "
                   "name: rename it back).");
}

// Reads the source `inFile` into ImageBuffer, holding the directory it is
// read from in `location`, and returns what the new file may take from
// it. A source that is missing, cannot be opened or seeked, is not a
// regular file, or has any size but SourceImageSize is reported the same
// way, before any output is touched.
SourceFile readSourceImage(Platform& platform, const std::string& inFile,
                           HeldLocation& location) {
  const auto badSize = [] { return Exception("ERROR: Bad source file size."); };
  OpenFile source(platform);
  SourceFile read;
  // Only read: nothing in its directory is changed.
  if (platform.openLocation(inFile, location.receive())) {
    throw badSize();
  }
  if (platform.openSource(location.get(), source.receive(), read.facts,
                          read.identity)) {
    throw unopenedSource(platform, location.get());
  }
  if (seekFileSize(platform, source.handle()) !=
      static_cast<std::int32_t>(SourceImageSize)) {
    throw badSize();
  }
  // The read must begin at the file's start. Where the seek back after
  // measuring did not get there, the source cannot be seeked: that is a
  // bad source, not one whose size changed while it was read.
  std::int64_t position = -1;
  if (platform.seek(source.handle(), 0, SeekOrigin::Current, position) ||
      position != 0) {
    throw badSize();
  }
  // Ask for the whole buffer: a file that changed size since the check
  // shows as a count other than SourceImageSize.
  std::int64_t count = 0;
  if (Error error = platform.read(source.handle(), ImageBuffer.data(),
                                  ImageBuffer.size(), count)) {
    throw systemFailure("Cannot read source file", error);
  }
  if (count != static_cast<std::int64_t>(SourceImageSize)) {
    throw Exception(
        "ERROR: Cannot read source file (its size changed while it was "
        "read).");
  }
  return read;
}

// What a run of several files (dropped together) keeps from one to the
// next: which files were given, each taken once when the run starts, and
// which outputs it has made so far.
struct RunFiles {
  std::vector<KnownFile> given;
  std::vector<KnownFile> made;
};

// Whether `a` and `b` are one file: by their keys where both have one,
// else by their whole names.
bool isSameFile(Platform& platform, const KnownFile& a, const KnownFile& b) {
  if (a.isIdentified() && b.isIdentified()) {
    const std::array<std::optional<FileKey>, 2> ours = {a.itself, a.reached};
    const std::array<std::optional<FileKey>, 2> theirs = {b.itself, b.reached};
    return std::any_of(ours.begin(), ours.end(), [&](const auto& one) {
      return one &&
             std::any_of(theirs.begin(), theirs.end(), [&](const auto& other) {
               return other && *one == *other;
             });
    });
  }
  return !a.fullName.empty() && platform.sameFullName(a.fullName, b.fullName);
}

// Whether the name `leaf` of `output`'s directory holds one of `files`.
bool holdsOneOf(Platform& platform, const Location& output,
                const std::string& leaf, const std::vector<KnownFile>& files) {
  KnownFile atName;
  platform.knowFile(output, leaf, atName);
  return std::any_of(files.begin(), files.end(), [&](const KnownFile& file) {
    return isSameFile(platform, atName, file);
  });
}

// Refuses an output whose name, or the name its old file is moved aside
// to, holds one of the files given (a dump not yet converted, whatever
// name reaches it) or an output this run made from another of them: none
// is ever written into, moved or removed.
void refuseTheRunsOwn(Platform& platform, const Location& output,
                      const std::string& asideLeaf, const RunFiles& files) {
  const std::array<const std::string*, 2> leaves = {&output.leaf, &asideLeaf};
  const auto eitherHoldsOneOf = [&](const std::vector<KnownFile>& known) {
    return std::any_of(leaves.begin(), leaves.end(),
                       [&](const std::string* leaf) {
                         return holdsOneOf(platform, output, *leaf, known);
                       });
  };
  if (eitherHoldsOneOf(files.given)) {
    throw Exception(
        "ERROR: Cannot replace output file (it is one of the files given, "
        "and none of them is written into).");
  }
  if (eitherHoldsOneOf(files.made)) {
    throw Exception(
        "ERROR: Cannot replace output file (an earlier file of this run was "
        "converted to it, and it is kept).");
  }
}

void writeTargetImage(Platform& platform, const Location& output,
                      const SourceFile& source, LockWait& wait,
                      const RunFiles* files = nullptr) {
  const std::uint64_t tag = imageDigest(ImageBuffer.data(), ImageBuffer.size());
  if (files != nullptr) {
    refuseTheRunsOwn(platform, output, movedAsideLeafName(output.leaf, tag),
                     *files);
  }
  deliverImage(platform, output, source.facts, source.identity, tag, wait);
}

// Opens the directory of an output named on the command line.
void openOutputLocation(Platform& platform, const std::string& outFile,
                        HeldLocation& output) {
  // No system names a file "": refused here, before anything is written.
  if (outFile.empty()) {
    throw Exception("ERROR: Cannot create output file (the name is empty).");
  }
  if (Error error = platform.openLocation(outFile, output.receive())) {
    throw systemFailure("Cannot create output file", error);
  }
}

// Whether the source's name is that of one of the caller's open
// descriptors (/dev/stdin, /dev/fd/N, /proc/self/fd/N): no output is
// named after it, as its directory holds descriptors, not files. Asked
// as of an output's name, whose look tells exactly those; a look that
// fails tells nothing here.
bool namesOpenDescriptor(Platform& platform, const Location& source) {
  OutputTarget target;
  const bool open = !platform.inspectOutput(source, target) &&
                    target.kind == OutputKind::Open;
  // Let go of at once, by its holder.
  OpenFile node(platform);
  node.receive() = target.node;
  return open;
}

// Converts `inFile` beside itself, under its default name, into the very
// directory the source was read from, whatever its name leads to by now.
// Returns that name, within the directory. One of several files given
// together (`files`) adds the output it made to them.
std::string convertBesideItself(Platform& platform, const std::string& inFile,
                                LockWait& wait, RunFiles* files = nullptr) {
  HeldLocation source(platform);
  const SourceFile read = readSourceImage(platform, inFile, source);
  if (namesOpenDescriptor(platform, source.get())) {
    throw Exception(
        "ERROR: Cannot name output file (the source is an open descriptor, "
        "whose name gives none: name outFile).");
  }
  relayoutImage();
  Location output = source.get();
  output.leaf = deriveOutputName(source.get().leaf);
  output.givenLeaf.clear();  // the name is the program's own
  writeTargetImage(platform, output, read, wait, files);
  if (files != nullptr) {
    KnownFile made;
    platform.knowFile(output, output.leaf, made);
    files->made.push_back(std::move(made));
  }
  return output.leaf;
}

void convert(Platform& platform, const Command& command, LockWait& wait) {
  if (!command.outFileGiven) {
    convertBesideItself(platform, command.inFile, wait);
    return;
  }
  HeldLocation source(platform);
  const SourceFile read = readSourceImage(platform, command.inFile, source);
  relayoutImage();
  HeldLocation output(platform);
  openOutputLocation(platform, command.outFile, output);
  writeTargetImage(platform, output.get(), read, wait);
}

// The failure line for `failure`: "<class name>: <message>".
std::string failureLine(const Exception& failure) {
  std::string line(failure.className());
  line += ": ";
  line += failure.message();
  return line;
}

// Which file each of `names` is, taken before any is converted. A name
// whose directory cannot be opened is known by its name alone.
std::vector<KnownFile> knowEach(Platform& platform,
                                const std::vector<std::string>& names) {
  std::vector<KnownFile> known;
  for (const std::string& name : names) {
    KnownFile file;
    HeldLocation location(platform);
    if (platform.openLocation(name, location.receive())) {
      file.fullName = name;
    } else {
      platform.knowFile(location.get(), location.get().leaf, file);
    }
    known.push_back(std::move(file));
  }
  return known;
}

// Converts each of `sources` beside itself, one after the other, and says
// in one line each what became of it: "<source>: converted to <name>", or
// "<source>: " and its failure line. A failure ends that file's
// conversion only. Returns the exit status: success only if every source
// was converted and every line printed.
int convertEach(Platform& platform, const std::vector<std::string>& sources,
                LockWait& wait) {
  int status = ExitSuccess;
  // Another of the files is never written into, whatever the order and
  // whatever name reaches it: it may be a dump not yet converted. Nor is
  // an output made from an earlier one.
  RunFiles files;
  files.given = knowEach(platform, sources);
  for (const std::string& source : sources) {
    std::string line = source + ": ";
    try {
      line +=
          "converted to " + convertBesideItself(platform, source, wait, &files);
    } catch (const Exception& failure) {
      line += failureLine(failure);
      status = ExitFailure;
    } catch (const std::exception& failure) {
      line +=
          failureLine(Exception(std::string("ERROR: ") + failure.what() + "."));
      status = ExitFailure;
    }
    try {
      printLine(platform, line);
    } catch (const Exception&) {
      // Standard output is gone; the files that follow are still
      // converted, and the exit status tells.
      status = ExitFailure;
    }
  }
  return status;
}

// Runs what `command` asks for; returns the exit status. Every failure is
// reported here, once (for each source, where there are several).
int run(Platform& platform, const Command& command) {
  // One bound on waiting for other runs' locks for the whole process,
  // however many files it converts.
  LockWait wait;
  try {
    switch (command.request) {
      case Request::Usage:
        printUsage(platform);
        break;
      case Request::Version:
        printLine(platform, std::string("Velmorix ") + VELMORIX_VERSION);
        break;
      case Request::Convert:
        convert(platform, command, wait);
        break;
      case Request::ConvertEach:
        return convertEach(platform, command.sources, wait);
    }
    return ExitSuccess;
  } catch (const Exception& failure) {
    reportFailure(platform, failure);
  } catch (const std::exception& failure) {
    reportFailure(platform,
                  Exception(std::string("ERROR: ") + failure.what() + "."));
  }
  return ExitFailure;
}

}  // namespace

int runConverter(Platform& platform,
                 const std::vector<std::string>& arguments) {
  // Asked once, before anything is done: the answer decides both what the
  // arguments mean and whether the console is kept open at the end.
  const bool closes = platform.consoleClosesAtExit();
  const Command command =
      readCommand(arguments, slashAsksForHelp(),
                  closes ? Start::FileManager : Start::Typed);
  const int status = run(platform, command);
  // A console that closes at once would take what was printed with it.
  const bool printed =
      command.request != Request::Convert || status != ExitSuccess;
  if (printed && closes) {
    try {
      printLine(platform, "");
      printLine(platform, "Press any key to close this window.");
      platform.waitForKey();
    } catch (const Exception&) {
      // Standard output is gone: there is nothing to read either.
    }
  }
  return status;
}

std::int32_t seekFileSize(Platform& platform, FileHandle file) {
  std::int64_t start = 0;
  std::int64_t size = 0;
  std::int64_t back = 0;
  if (platform.seek(file, 0, SeekOrigin::Current, start) ||
      platform.seek(file, 0, SeekOrigin::End, size) ||
      platform.seek(file, start, SeekOrigin::Begin, back)) {
    return -1;
  }
  constexpr std::int64_t Largest = std::numeric_limits<std::int32_t>::max();
  if (back != start || size > Largest) {
    return -1;
  }
  return static_cast<std::int32_t>(size);
}

void reportFailure(Platform& platform, const Exception& failure) {
  try {
    printLine(platform, failureLine(failure));
  } catch (const Exception&) {
    // Standard output is gone; the exit status still tells.
  }
}

}  // namespace velmorix
