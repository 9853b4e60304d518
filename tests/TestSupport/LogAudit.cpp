#include "TestSupport/LogAudit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "TessalyCore/Support/Log.h"

namespace tessaly::test {

namespace {

constexpr size_t minimumSecretLength = 6;

// The two files of this process, opened on first use. Never destroyed, so
// lines logged by threads that outlive main's statics are still safe.
class AuditFiles {
 public:
  static AuditFiles& shared() {
    static auto* files = new AuditFiles;
    return *files;
  }

  bool enabled() const { return !base_.empty(); }

  void writeLine(const std::string& line) { write(lines_, ".lines", line); }
  void writeSecret(const std::string& secret) { write(secrets_, ".secrets", secret); }

 private:
  AuditFiles() {
    const char* dir = std::getenv("TESSALY_LOG_AUDIT_DIR");
    if (!dir || !*dir) return;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    base_ = std::string(dir) + "/" + program_invocation_short_name + "." + std::to_string(getpid());
  }

  void write(FILE*& file, const char* suffix, const std::string& text) {
    if (!enabled()) return;
    std::lock_guard lock(mutex_);
    if (!file) file = std::fopen((base_ + suffix).c_str(), "a");
    if (!file) return;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fputc('\n', file);
    std::fflush(file);  // a test that crashes still leaves what it logged
  }

  std::mutex mutex_;
  std::string base_;
  FILE* lines_ = nullptr;
  FILE* secrets_ = nullptr;
};

// Records each line, then hands it to the receiver it replaced.
class Recorder final : public LogLineReceiver {
 public:
  explicit Recorder(std::shared_ptr<LogLineReceiver> next) : next_(std::move(next)) {}
  bool add(const std::string& line, const std::optional<std::string>& level) override {
    AuditFiles::shared().writeLine(line);
    return next_ ? next_->add(line, level) : true;
  }

 private:
  std::shared_ptr<LogLineReceiver> next_;
};

class Listener final : public testing::EmptyTestEventListener {
 public:
  // A test that replaced the log's receiver and did not put it back would
  // hide the next tests' lines: attach again before each test.
  void OnTestStart(const testing::TestInfo&) override {
    auto current = Log::uploader();
    if (current && current == recorder_) return;
    recorder_ = std::make_shared<Recorder>(current);
    Log::setUploader(recorder_);
  }

 private:
  std::shared_ptr<LogLineReceiver> recorder_;
};

}  // namespace

void usedSecret(const std::string& secret) {
  if (secret.size() < minimumSecretLength || secret.find_first_of("\r\n") != std::string::npos) {
    ADD_FAILURE() << "usedSecret: a secret must have at least " << minimumSecretLength
                  << " characters and no line break";
    return;
  }
  AuditFiles::shared().writeSecret(secret);
}

void recordChildLine(const std::string& line) { AuditFiles::shared().writeLine(line); }

bool LogAudit::registerWithGoogleTest() {
  if (!AuditFiles::shared().enabled()) return false;
  testing::UnitTest::GetInstance()->listeners().Append(new Listener);
  return true;
}

}  // namespace tessaly::test
