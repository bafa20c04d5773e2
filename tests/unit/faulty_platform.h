// A platform that forwards every call to the real one, records it with
// what it acts on, and can be told to make one chosen call fail, the way
// the system would fail it. Standard output is captured instead of printed.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"

namespace velmorix::testing {

class FaultyPlatform final : public Platform {
 public:
  // Makes call number `call` (counted from 1 over every call below but
  // sleep, lastError and writeStandardOutput) fail. 0: none fails.
  // closeDirectory cannot fail.
  void failCall(std::size_t call) { failingCall_ = call; }
  // Makes every call of the named kind fail too.
  void failEvery(std::string kind) { failingKind_ = std::move(kind); }
  // Makes every replace() answer Busy, the first `count` times.
  void answerBusy(int count) { busyAnswers_ = count; }
  // Runs `action` in place of each pause.
  void onSleep(std::function<void()> action) { onSleep_ = std::move(action); }
  // Runs `action` before each call of the named kind reaches the system.
  void before(const std::string& kind, std::function<void()> action) {
    before_[kind] = std::move(action);
  }

  // The kind of each call made, in order ("openSource", "seek", ...).
  [[nodiscard]] const std::vector<std::string>& calls() const { return calls_; }
  // Each call with what it acted on: names as given, and handles as what
  // they were opened for ("source", "temporary", "output", "directory"),
  // e.g. "flush(temporary)" or "replace(directory, temporary, out.bin)".
  [[nodiscard]] const std::vector<std::string>& trace() const { return trace_; }
  [[nodiscard]] const std::string& output() const { return output_; }
  [[nodiscard]] const std::vector<unsigned>& sleeps() const { return sleeps_; }

  FileHandle openSource(const std::string& name) override {
    return opened(
        fail("openSource", name) ? FileHandle{} : real_.openSource(name),
        "source");
  }
  std::int64_t seek(FileHandle file, std::int64_t offset,
                    SeekOrigin origin) override {
    return fail("seek", of(file)) ? -1 : real_.seek(file, offset, origin);
  }
  std::int64_t read(FileHandle file, void* buffer, std::size_t size) override {
    return fail("read", of(file)) ? -1 : real_.read(file, buffer, size);
  }
  bool write(FileHandle file, const void* buffer, std::size_t size) override {
    return !fail("write", of(file)) && real_.write(file, buffer, size);
  }
  bool flush(FileHandle file) override {
    return !fail("flush", of(file)) && real_.flush(file);
  }
  bool close(FileHandle file) override {
    const bool failing = fail("close", of(file));
    // The handle is released even when closing reports an error.
    const bool closed = real_.close(file);
    return !failing && closed;
  }
  PathKind pathKind(const std::string& name) override {
    return fail("pathKind", name) ? PathKind::Unknown : real_.pathKind(name);
  }
  DirectoryHandle openDirectoryOf(const std::string& target) override {
    if (fail("openDirectoryOf", target)) {
      return DirectoryHandle{};
    }
    const DirectoryHandle directory = real_.openDirectoryOf(target);
    if (directory.isValid()) {
      directories_[directory.value] = "directory";
    }
    return directory;
  }
  void closeDirectory(DirectoryHandle directory) override {
    fail("closeDirectory", of(directory));
    real_.closeDirectory(directory);
  }
  FileHandle createTemporaryIn(DirectoryHandle directory,
                               const std::string& target,
                               std::string& leaf) override {
    if (fail("createTemporaryIn", of(directory) + ", " + target)) {
      return FileHandle{};
    }
    const FileHandle file = real_.createTemporaryIn(directory, target, leaf);
    if (file.isValid()) {
      leaves_[leaf] = "temporary";
    }
    return opened(file, "temporary");
  }
  FileHandle openSpecialForWriting(const std::string& name) override {
    return opened(fail("openSpecialForWriting", name)
                      ? FileHandle{}
                      : real_.openSpecialForWriting(name),
                  "output");
  }
  ReplaceResult replace(DirectoryHandle directory, const std::string& leaf,
                        const std::string& target) override {
    if (fail("replace", of(directory) + ", " + of(leaf) + ", " + target)) {
      return ReplaceResult::Failed;
    }
    if (busyAnswers_ > 0) {
      --busyAnswers_;
      injected_ = true;
      return ReplaceResult::Busy;
    }
    return real_.replace(directory, leaf, target);
  }
  bool syncDirectory(DirectoryHandle directory) override {
    return !fail("syncDirectory", of(directory)) &&
           real_.syncDirectory(directory);
  }
  bool removeFile(DirectoryHandle directory, const std::string& leaf) override {
    return !fail("removeFile", of(directory) + ", " + of(leaf)) &&
           real_.removeFile(directory, leaf);
  }
  void sleep(unsigned milliseconds) override {
    sleeps_.push_back(milliseconds);
    if (onSleep_) {
      onSleep_();
    }
  }
  bool writeStandardOutput(std::string_view text) override {
    output_ += text;
    return true;
  }
  std::string lastError() override {
    return injected_ ? "injected fault" : real_.lastError();
  }

 private:
  // Records the call; true when it is the one to fail.
  bool fail(const char* call, const std::string& actsOn) {
    calls_.emplace_back(call);
    trace_.push_back(std::string(call) + "(" + actsOn + ")");
    const auto found = before_.find(call);
    if (found != before_.end()) {
      found->second();
    }
    injected_ = calls_.size() == failingCall_ || call == failingKind_;
    return injected_;
  }

  FileHandle opened(FileHandle file, const char* what) {
    if (file.isValid()) {
      files_[file.value] = what;
    }
    return file;
  }

  std::string of(FileHandle file) const {
    const auto found = files_.find(file.value);
    return found == files_.end() ? "unknown file" : found->second;
  }
  std::string of(DirectoryHandle directory) const {
    const auto found = directories_.find(directory.value);
    return found == directories_.end() ? "unknown directory" : found->second;
  }
  std::string of(const std::string& leaf) const {
    const auto found = leaves_.find(leaf);
    return found == leaves_.end() ? leaf : found->second;
  }

  Platform& real_ = systemPlatform();
  std::size_t failingCall_ = 0;
  std::string failingKind_;
  int busyAnswers_ = 0;
  bool injected_ = false;
  std::vector<std::string> calls_;
  std::vector<std::string> trace_;
  std::map<std::intptr_t, std::string> files_;
  std::map<std::intptr_t, std::string> directories_;
  std::map<std::string, std::string> leaves_;
  std::map<std::string, std::function<void()>> before_;
  std::vector<unsigned> sleeps_;
  std::function<void()> onSleep_;
  std::string output_;
};

}  // namespace velmorix::testing
