// The command line: how a raw command line is cut into arguments, what
// the arguments ask for, and the default output name. Pure text work, no
// system calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmorix {

enum class Request {
  Usage,        // no argument, or a request for help: the usage text
  Version,      // the program's name and version
  Convert,      // inFile into outFile, or beside it under the default name
  ConvertEach,  // every one of `sources` beside itself, under its default
                // name
};

// How the program was started, which decides what its arguments mean.
enum class Start {
  // Typed into a console, run by a script or another program: the
  // arguments are inFile and, optionally, outFile.
  Typed,
  // By the desktop's file manager in a console of its own: files dropped
  // onto the program (or a shortcut to it, or sent to it), whose paths
  // follow whatever arguments a shortcut names. Nobody who drops several
  // files means the second as the first's output, so every argument is a
  // source.
  FileManager,
};

struct Command {
  Request request = Request::Usage;
  std::string inFile;
  std::string outFile;        // empty when not given
  bool outFileGiven = false;  // false: the default name beside the source
  std::vector<std::string> sources;  // ConvertEach: in the order given
};

// What `arguments` (without the program's own name) ask for. Only the
// first argument can be an option: "--help" (and, where `slashHelp`, the
// Windows convention "/?") asks for the usage text, "--version" for the
// version; the arguments after an option are ignored. Every other
// argument is a file name (a file really named "--help" is reached as
// "./--help"). Typed, arguments after the second are ignored; started by
// the file manager, every argument is a source of its own.
Command readCommand(const std::vector<std::string>& arguments, bool slashHelp,
                    Start start);

// The default output name: `inFile` with its last extension replaced by
// "_raw.bin", or with "_raw.bin" appended when it has none. An extension
// counts only after the last "/", "\" or ":".
std::string deriveOutputName(const std::string& inFile);

// Cuts a raw command line into words: blanks and control characters
// separate words, double quotes group, and the quotes themselves are
// dropped; there is no escape character. A lone quote at the very end
// makes an empty last word, which counts. Drops the first word, the
// program's own name.
std::vector<std::string> splitCommandLine(std::string_view commandLine);

}  // namespace velmorix
