// A platform that forwards every call to the real one, records it with
// what it acts on, and can be told to make a chosen call fail, the way the
// system would fail it. Standard output is captured instead of printed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"

namespace velmorix::testing {

class FaultyPlatform final : public Platform {
 public:
  // Makes the first call recorded as `call` (see trace(), e.g.
  // "write(temporary)") fail with the reason "injected fault".
  void failAt(std::string call) { failingCall_ = std::move(call); }
  // Makes every call of the named kind ("discard") fail too.
  void failEvery(std::string kind) { failingKind_ = std::move(kind); }
  // Makes every replace() answer busy, the first `count` times.
  void answerBusy(int count) { busyAnswers_ = count; }
  // Makes the `nth` seek (counted from 1) report that it got to
  // `position` without moving the file's position, as a system call
  // answered without being made.
  void answerSeek(int nth, std::int64_t position) {
    answeredSeek_ = nth;
    answeredPosition_ = position;
  }
  // Makes tryLock() find the lock taken by another run, the first `count`
  // times.
  void lockHeldElsewhere(int count) { lockBusy_ = count; }
  // Runs `action` in place of each pause.
  void onSleep(std::function<void()> action) { onSleep_ = std::move(action); }
  // Answers consoleClosesAtExit() with `closes` instead of asking the
  // system.
  void consoleCloses(bool closes) { consoleCloses_ = closes; }
  // Has knowFile() tell no file's identity, only its whole name, as where
  // a file system gives none.
  void identifyNoFile() { identifies_ = false; }
  // Runs `action` before each call of the named kind reaches the system.
  void before(const std::string& kind, std::function<void()> action) {
    before_[kind] = std::move(action);
  }

  // The kind of each call made, in order ("openSource", "seek", ...).
  [[nodiscard]] const std::vector<std::string>& calls() const { return calls_; }
  // Each call with what it acted on: names as given, directories by the
  // order they were opened in ("directory 1"), files as what they were
  // opened for ("source", "temporary", "output", "node"), e.g.
  // "flush(temporary)" or "replace(directory 2, temporary, out.bin)".
  [[nodiscard]] const std::vector<std::string>& trace() const { return trace_; }
  [[nodiscard]] const std::string& output() const { return output_; }
  [[nodiscard]] const std::vector<unsigned>& sleeps() const { return sleeps_; }
  // How often the run waited for a key.
  [[nodiscard]] int keyWaits() const { return keyWaits_; }

  Error openLocation(const std::string& name, Location& location) override {
    if (fail("openLocation", name)) {
      location = Location{};
      return injectedFault();
    }
    const Error error = real_.openLocation(name, location);
    if (!error) {
      directories_[location.directory.value] =
          "directory " + std::to_string(directories_.size() + 1);
    }
    return error;
  }
  void closeDirectory(DirectoryHandle directory) override {
    record("closeDirectory", of(directory));
    real_.closeDirectory(directory);
  }
  Error openSource(const Location& location, FileHandle& file,
                   access::Source& facts, FileIdentity& identity) override {
    if (fail("openSource", of(location))) {
      return injectedFault();
    }
    const Error error = real_.openSource(location, file, facts, identity);
    opened(file, "source");
    return error;
  }
  Error seek(FileHandle file, std::int64_t offset, SeekOrigin origin,
             std::int64_t& position) override {
    if (fail("seek", of(file))) {
      return injectedFault();
    }
    if (++seeks_ == answeredSeek_) {
      position = answeredPosition_;
      return {};
    }
    return real_.seek(file, offset, origin, position);
  }
  Error read(FileHandle file, void* buffer, std::size_t size,
             std::int64_t& count) override {
    return fail("read", of(file)) ? injectedFault()
                                  : real_.read(file, buffer, size, count);
  }
  Error write(FileHandle file, const void* buffer, std::size_t size) override {
    return fail("write", of(file)) ? injectedFault()
                                   : real_.write(file, buffer, size);
  }
  Error flush(FileHandle file) override {
    return fail("flush", of(file)) ? injectedFault() : real_.flush(file);
  }
  Error close(FileHandle file) override {
    const bool failing = fail("close", of(file));
    // The handle is released even when closing reports an error.
    const Error error = real_.close(file);
    return failing ? injectedFault() : error;
  }
  Error inspectOutput(const Location& location, OutputTarget& target) override {
    if (fail("inspectOutput", of(location))) {
      return injectedFault();
    }
    const Error error = real_.inspectOutput(location, target);
    opened(target.node, "node");
    return error;
  }
  Error openOutput(const OutputTarget& target, FileHandle& file) override {
    if (fail("openOutput", of(target.node))) {
      return injectedFault();
    }
    const Error error = real_.openOutput(target, file);
    opened(file, "output");
    return error;
  }
  Error createTemporary(const Location& location, NewFile& file) override {
    if (fail("createTemporary", of(location.directory))) {
      return injectedFault();
    }
    const Error error = real_.createTemporary(location, file);
    if (!error) {
      leaves_[file.leaf] = "temporary";
      opened(file.file, "temporary");
    }
    return error;
  }
  Error setAccess(FileHandle file, const access::Source& source,
                  const OutputTarget& target) override {
    return fail("setAccess", of(file)) ? injectedFault()
                                       : real_.setAccess(file, source, target);
  }
  Error replace(const Location& location, NewFile& file) override {
    if (fail("replace", of(location.directory) + ", " + of(file.leaf) + ", " +
                            location.leaf)) {
      return injectedFault();
    }
    if (busyAnswers_ > 0) {
      --busyAnswers_;
      return Error("injected fault", true);
    }
    return real_.replace(location, file);
  }
  Error locate(const Location& location, const NewFile& file,
               Placement& placement) override {
    return fail("locate", of(location))
               ? injectedFault()
               : real_.locate(location, file, placement);
  }
  Error describeName(const Location& location, const std::string& leaf,
                     NameFacts& facts) override {
    return fail("describeName", of(location.directory) + ", " + of(leaf))
               ? injectedFault()
               : real_.describeName(location, leaf, facts);
  }
  void knowFile(const Location& location, const std::string& leaf,
                KnownFile& file) override {
    real_.knowFile(location, leaf, file);
    if (!identifies_) {
      file.itself.reset();
      file.reached.reset();
    }
  }
  bool sameFullName(const std::string& a, const std::string& b) override {
    return real_.sameFullName(a, b);
  }
  Error listNames(const Location& location, const std::string& prefix,
                  std::vector<std::string>& names) override {
    return fail("listNames", of(location.directory) + ", " + of(prefix))
               ? injectedFault()
               : real_.listNames(location, prefix, names);
  }
  Error describePlace(const Location& location, PlaceFacts& facts) override {
    return fail("describePlace", of(location.directory))
               ? injectedFault()
               : real_.describePlace(location, facts);
  }
  Error openName(const Location& location, const std::string& leaf,
                 FileHandle& file, FileIdentity& identity) override {
    if (fail("openName", of(location.directory) + ", " + of(leaf))) {
      return injectedFault();
    }
    const Error error = real_.openName(location, leaf, file, identity);
    opened(file, "named");
    return error;
  }
  Error renameName(const Location& location, const std::string& from,
                   const std::string& to) override {
    return fail("renameName",
                of(location.directory) + ", " + of(from) + ", " + of(to))
               ? injectedFault()
               : real_.renameName(location, from, to);
  }
  Error removeName(const Location& location, const std::string& leaf,
                   const FileIdentity& identity) override {
    return fail("removeName", of(location.directory) + ", " + of(leaf))
               ? injectedFault()
               : real_.removeName(location, leaf, identity);
  }
  Error tryLock(const Location& location, FileHandle& lock,
                bool& taken) override {
    if (fail("tryLock", of(location))) {
      return injectedFault();
    }
    if (lockBusy_ > 0) {
      --lockBusy_;
      taken = false;
      return {};
    }
    const Error error = real_.tryLock(location, lock, taken);
    opened(lock, "lock");
    return error;
  }
  void unlock(FileHandle lock) override {
    record("unlock", of(lock));
    real_.unlock(lock);
  }
  Error syncDirectory(const Location& location, NewFile& file) override {
    return fail("syncDirectory", of(location.directory))
               ? injectedFault()
               : real_.syncDirectory(location, file);
  }
  Error discard(const Location& location, NewFile& file) override {
    return fail("discard", of(location.directory) + ", " + of(file.leaf))
               ? injectedFault()
               : real_.discard(location, file);
  }
  void release(const Location& location, NewFile& file) override {
    record("release", of(location.directory) + ", " + of(file.leaf));
    real_.release(location, file);
  }
  void sleep(unsigned milliseconds) override {
    sleeps_.push_back(milliseconds);
    clock_ += milliseconds;
    if (onSleep_) {
      onSleep_();
    }
  }
  // A clock that the recorded pauses alone move: the waits come out
  // exactly as the pauses asked for.
  std::uint64_t monotonicMilliseconds() override { return clock_; }
  Error writeStandardOutput(std::string_view text) override {
    output_ += text;
    return {};
  }
  bool consoleClosesAtExit() override { return consoleCloses_; }
  void waitForKey() override { ++keyWaits_; }

 private:
  static Error injectedFault() { return Error("injected fault"); }

  void record(const char* call, const std::string& actsOn) {
    calls_.emplace_back(call);
    trace_.push_back(std::string(call) + "(" + actsOn + ")");
  }

  // Records the call; true when it is one to fail.
  bool fail(const char* call, const std::string& actsOn) {
    record(call, actsOn);
    const auto found = before_.find(call);
    if (found != before_.end()) {
      found->second();
    }
    const bool failing =
        (!failingCall_.empty() && trace_.back() == failingCall_) ||
        call == failingKind_;
    if (failing && trace_.back() == failingCall_) {
      failingCall_.clear();  // only the first such call
    }
    return failing;
  }

  void opened(FileHandle file, const char* what) {
    if (file.isValid()) {
      files_[file.value] = what;
    }
  }

  std::string of(FileHandle file) const {
    const auto found = files_.find(file.value);
    return found == files_.end() ? "unknown file" : found->second;
  }
  std::string of(DirectoryHandle directory) const {
    const auto found = directories_.find(directory.value);
    return found == directories_.end() ? "unknown directory" : found->second;
  }
  std::string of(const Location& location) const {
    return of(location.directory) + ", " + location.leaf;
  }
  // A leaf as given; the temporary as "temporary"; a moved-aside name
  // with its image's tag as "<tag>".
  std::string of(const std::string& leaf) const {
    const auto found = leaves_.find(leaf);
    if (found != leaves_.end()) {
      return found->second;
    }
    constexpr std::string_view Aside = ".Velmorix-old-";
    const std::size_t at = leaf.rfind(Aside);
    if (at != std::string::npos) {
      return leaf.substr(0, at + Aside.size()) + "<tag>";
    }
    return leaf;
  }

  Platform& real_ = systemPlatform();
  std::string failingCall_;
  std::string failingKind_;
  int busyAnswers_ = 0;
  int seeks_ = 0;
  int answeredSeek_ = 0;
  std::int64_t answeredPosition_ = 0;
  int lockBusy_ = 0;
  bool consoleCloses_ = false;
  bool identifies_ = true;
  int keyWaits_ = 0;
  std::vector<std::string> calls_;
  std::vector<std::string> trace_;
  std::map<std::intptr_t, std::string> files_;
  std::map<std::intptr_t, std::string> directories_;
  std::map<std::string, std::string> leaves_;
  std::map<std::string, std::function<void()>> before_;
  std::vector<unsigned> sleeps_;
  std::uint64_t clock_ = 0;
  std::function<void()> onSleep_;
  std::string output_;
};

}  // namespace velmorix::testing
