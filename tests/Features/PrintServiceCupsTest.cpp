// Printing for real: a private CUPS scheduler of the test's own (its own
// configuration, folders and socket, reached through CUPS_SERVER) with a
// cups-pdf queue as the default destination and a second queue, and the
// system's lpstat and lp run through the real process runner.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "TessalyCore/Features/PrintService.h"
#include "TessalyLinux/ProcessRunnerPosix.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/ScopedVariable.h"
#include "TestSupport/TempFolder.h"

extern char** environ;

using namespace tessaly;
namespace fs = std::filesystem;

namespace {

constexpr const char* cupsd = "/usr/sbin/cupsd";
constexpr const char* lpadmin = "/usr/sbin/lpadmin";
constexpr const char* cupsPdfBackend = "/usr/lib/cups/backend/cups-pdf";
constexpr const char* cupsPdfModel = "/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd";
// cups-pdf writes the jobs of a user the system does not know here.
constexpr const char* anonymousFolder = "/var/spool/cups-pdf/ANONYMOUS";
constexpr const char* jobUser = "tessaly-print-test";

bool eventually(const std::function<bool()>& check, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A one-page PDF with a line of text, its cross-reference table in place.
std::string smallPdf() {
  const std::string stream = "BT /F1 24 Tf 72 720 Td (Printed by the test) Tj ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[32];
    snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// A scheduler in the foreground, configured to stay in its folder: it
// listens on its own socket only and lets anyone do anything there.
class PrivateCups {
 public:
  explicit PrivateCups(int firstJob) {
    const fs::path root = folder_.path();
    for (const char* sub : {"spool", "cache", "state", "log", "ppd"}) fs::create_directories(root / sub);
    fs::create_directories(root / "tmp");
    fs::permissions(root / "tmp", fs::perms::all | fs::perms::sticky_bit);
    std::ofstream(root / "cupsd.conf") << "Listen " << socket().string()
                                       << "\nLogLevel warn\nBrowsing No\nWebInterface No\nDefaultAuthType None\n"
                                          "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                          "<Policy default>\n  <Limit All>\n    Order allow,deny\n    Allow all\n"
                                          "  </Limit>\n</Policy>\n";
    std::ofstream(root / "cups-files.conf") << "ServerRoot " << root.string() << "\nRequestRoot "
                                            << (root / "spool").string() << "\nTempDir " << (root / "tmp").string()
                                            << "\nCacheDir " << (root / "cache").string() << "\nStateDir "
                                            << (root / "state").string() << "\nErrorLog "
                                            << (root / "log/error_log").string() << "\nAccessLog "
                                            << (root / "log/access_log").string() << "\nPageLog "
                                            << (root / "log/page_log").string() << "\nSystemGroup root\n";
    // Job numbers of this run, so that cups-pdf's file names are new.
    std::ofstream(root / "cache/job.cache") << "# Job cache file for CUPS v2.4.2\nNextJobId " << firstJob << "\n";
    const std::string conf = (root / "cupsd.conf").string();
    const std::string files = (root / "cups-files.conf").string();
    std::vector<const char*> argv = {cupsd, "-f", "-c", conf.c_str(), "-s", files.c_str(), nullptr};
    if (posix_spawn(&pid_, cupsd, nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0) pid_ = -1;
  }
  ~PrivateCups() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  fs::path socket() const { return folder_ / "cups.sock"; }
  std::string errorLog() const { return readAll(folder_ / "log/error_log"); }

  // Runs a CUPS tool against this scheduler; whether it exited with 0.
  bool tool(const std::string& path, const std::vector<std::string>& arguments, std::string* output = nullptr) {
    ProcessRunner::Request request;
    request.tool = path;
    request.arguments = arguments;
    request.environment = {{"CUPS_SERVER", socket().string()}, {"LC_ALL", "C"}};
    request.timeLimit = std::chrono::seconds(30);
    auto out = ProcessRunnerPosix().run(request);
    if (out && output) *output = *out;
    return out.has_value();
  }

  bool ready() {
    if (pid_ <= 0) return false;
    return eventually(
        [this] {
          std::string out;
          return tool("/usr/bin/lpstat", {"-r"}, &out) && out.find("is running") != std::string::npos;
        },
        std::chrono::seconds(20));
  }

 private:
  test::TempFolder folder_;
  pid_t pid_ = -1;
};

class PrintServiceCups : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* need : {cupsd, lpadmin, cupsPdfBackend, cupsPdfModel, PrintService::lpTool,
                             PrintService::lpstatTool})
      if (!fs::exists(need)) TESSALY_SKIP_WITHOUT(std::string("no ") + need + " (packages cups, cups-bsd, printer-driver-cups-pdf)");
    if (geteuid() != 0) TESSALY_SKIP_WITHOUT("the cups-pdf backend runs as root only");
  }
  PrintService service_{PrintService::lpTool, PrintService::lpstatTool, std::make_shared<ProcessRunnerPosix>()};
};

TEST_F(PrintServiceCups, ListsTheQueuesAndPrintsPdfAndTextAsPdf) {
  const int firstJob = 100000 + static_cast<int>(getpid() % 800000);
  PrivateCups cups(firstJob);
  ASSERT_TRUE(cups.ready()) << cups.errorLog();
  ASSERT_TRUE(cups.tool(lpadmin, {"-p", "PDF", "-v", "cups-pdf:/", "-P", cupsPdfModel, "-E"})) << cups.errorLog();
  ASSERT_TRUE(cups.tool(lpadmin, {"-d", "PDF"}));
  ASSERT_TRUE(cups.tool(lpadmin, {"-p", "Second", "-v", "file:///dev/null", "-E"})) << cups.errorLog();

  test::ScopedVariable server("CUPS_SERVER", cups.socket().string());
  test::ScopedVariable user("CUPS_USER", jobUser);
  // A German desktop: the listing must still be read.
  test::ScopedVariable language("LANG", "de_DE.UTF-8");
  EXPECT_EQ(service_.printers(), (PrintService::Printers{{"PDF", "Second"}, "PDF"}));

  test::TempFolder files;
  std::ofstream(files / "page.pdf", std::ios::binary) << smallPdf();
  std::ofstream(files / "note.txt") << "A line of text to print.\n";
  const fs::path outputs[] = {fs::path(anonymousFolder) / ("Pellora-job_" + std::to_string(firstJob) + ".pdf"),
                              fs::path(anonymousFolder) / ("Pellora-job_" + std::to_string(firstJob + 1) + ".pdf")};
  for (const auto& out : outputs) fs::remove(out);

  auto pdf = service_.print((files / "page.pdf").string(), std::nullopt, 1);
  ASSERT_TRUE(pdf.ok()) << PrintService::code(pdf.error());
  EXPECT_EQ(*pdf, "PDF");
  auto text = service_.print((files / "note.txt").string(), "PDF", 1);
  ASSERT_TRUE(text.ok()) << PrintService::code(text.error());

  for (const auto& out : outputs) {
    SCOPED_TRACE(out.string());
    EXPECT_TRUE(eventually(
        [&out] {
          const std::string body = readAll(out);
          return body.rfind("%PDF-", 0) == 0 && body.find("%%EOF") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << cups.errorLog();
    fs::remove(out);
  }
  EXPECT_TRUE(fs::exists(files / "page.pdf")) << "the file stays where it was";

  auto unlisted = service_.print((files / "page.pdf").string(), "Nowhere", 1);
  ASSERT_FALSE(unlisted.ok());
  EXPECT_STREQ(PrintService::code(unlisted.error()), "no-such-printer");
}

TEST_F(PrintServiceCups, WithoutASchedulerThereAreNoPrinters) {
  test::TempFolder nowhere;
  test::ScopedVariable server("CUPS_SERVER", (nowhere / "cups.sock").string());
  EXPECT_EQ(service_.printers(), PrintService::Printers{});
  auto result = service_.print("/tmp/page.pdf", std::nullopt, 1);
  ASSERT_FALSE(result.ok());
  EXPECT_STREQ(PrintService::code(result.error()), "no-printers");
}

}  // namespace
