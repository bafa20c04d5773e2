#include "command_line.h"

#include <utility>

namespace velmorix {

namespace {

constexpr std::string_view OutputSuffix = "_raw.bin";

}  // namespace

Command readCommand(const std::vector<std::string>& arguments, bool slashHelp,
                    Start start) {
  Command command;
  if (arguments.empty()) {
    return command;
  }
  const std::string& first = arguments[0];
  if (first == "--help" || (slashHelp && first == "/?")) {
    return command;
  }
  if (first == "--version") {
    command.request = Request::Version;
    return command;
  }
  if (start == Start::FileManager) {
    command.request = Request::ConvertEach;
    command.sources = arguments;
    return command;
  }
  command.request = Request::Convert;
  command.inFile = first;
  if (arguments.size() > 1) {
    command.outFile = arguments[1];
    command.outFileGiven = true;
  }
  return command;
}

std::string deriveOutputName(const std::string& inFile) {
  const std::size_t last = inFile.find_last_of(".\\:/");
  if (last != std::string::npos && inFile[last] == '.') {
    return inFile.substr(0, last) + std::string(OutputSuffix);
  }
  return inFile + std::string(OutputSuffix);
}

std::vector<std::string> splitCommandLine(std::string_view commandLine) {
  // Text ends at the first NUL, as the system's own command line does.
  commandLine = commandLine.substr(0, commandLine.find('\0'));
  const auto code = [&](std::size_t at) {
    return static_cast<unsigned char>(commandLine[at]);
  };
  constexpr unsigned char Blank = 32;
  std::vector<std::string> words;
  std::size_t at = 0;
  while (true) {
    // Skip blanks, control characters and pairs of adjacent quotes.
    while (at < commandLine.size()) {
      if (code(at) <= Blank) {
        ++at;
      } else if (commandLine.substr(at, 2) == "\"\"") {
        at += 2;
      } else {
        break;
      }
    }
    if (at == commandLine.size()) {
      break;
    }
    std::string word;
    while (at < commandLine.size() && code(at) > Blank) {
      if (commandLine[at] == '"') {
        const std::size_t close = commandLine.find('"', at + 1);
        const std::size_t end =
            close == std::string_view::npos ? commandLine.size() : close;
        word += commandLine.substr(at + 1, end - at - 1);
        at = close == std::string_view::npos ? end : close + 1;
      } else {
        word += commandLine[at];
        ++at;
      }
    }
    // A word is empty only when it is a lone quote at the very end of the
    // text; it still counts as an argument.
    words.push_back(std::move(word));
  }
  if (!words.empty()) {
    words.erase(words.begin());
  }
  return words;
}

}  // namespace velmorix
