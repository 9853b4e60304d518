// The printer listing and printing: how `lpstat -p -d` is run and how its
// output reads, which printer a job goes to and how `lp` is called, with a
// stand-in runner, and with recording stand-in tools run for real.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "TessalyCore/Features/PrintService.h"
#include "TessalyLinux/ProcessRunnerPosix.h"
#include "TestSupport/FakeProcessRunner.h"
#include "TestSupport/TempFolder.h"

using namespace tessaly;
using namespace tessaly::test;

namespace {

using Printers = PrintService::Printers;

TEST(PrintService, ReadsPrinterNamesAndTheDefaultFromTheListing) {
  struct Case {
    const char* name;
    const char* output;
    Printers printers;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"two printers and a default",
       "printer Office is idle.  enabled since Mon 01 Jan\nprinter Lab disabled since Tue\n"
       "system default destination: Lab\n",
       {{"Office", "Lab"}, "Lab"}},
      {"several blanks before the name", "printer    Wide   is idle.\n", {{"Wide"}, std::nullopt}},
      {"the word alone adds nothing", "printer \nprinter\n", {{}, std::nullopt}},
      {"the second default line wins, blanks and tabs trimmed",
       "system default destination: A\nsystem default destination: \t B \t\n", {{}, "B"}},
      {"a default that is not listed is still read", "printer A is idle.\nsystem default destination: Z\n",
       {{"A"}, "Z"}},
      {"lines end at line feeds only: the return stays with the name", "printer A\r\nprinter B\n",
       {{"A\r", "B"}, std::nullopt}},
      {"no default destination", "printer A is idle.\nno system default destination\n", {{"A"}, std::nullopt}},
      {"duplicates are kept", "printer A is idle.\nprinter A is idle.\n", {{"A", "A"}, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrintService::parse(c.output), c.printers);
  }
}

TEST(PrintService, RunsTheStatusToolInTheCLocaleWithATimeLimit) {
  auto runner = std::make_shared<FakeProcessRunner>();
  PrintService service("/usr/bin/lp", "/usr/bin/lpstat", runner);
  runner->script("/usr/bin/lpstat", std::string("printer Office is idle.\nsystem default destination: Office\n"));
  EXPECT_EQ(service.printers(), (Printers{{"Office"}, "Office"}));
  ASSERT_EQ(runner->requests().size(), 1u);
  const auto request = runner->requests()[0];
  EXPECT_EQ(request.tool, "/usr/bin/lpstat");
  EXPECT_EQ(request.arguments, (std::vector<std::string>{"-p", "-d"}));
  EXPECT_EQ(request.environment.at("LC_ALL"), "C");
  EXPECT_EQ(request.timeLimit, PrintService::toolTimeLimit);

  runner->script("/usr/bin/lpstat", std::nullopt);
  EXPECT_EQ(service.printers(), Printers{}) << "a failed tool lists nothing";
  EXPECT_EQ(PrintService("/usr/bin/lp", "/usr/bin/lpstat", nullptr).printers(), Printers{}) << "no runner";

  runner->script("/usr/bin/lpstat", std::string("printer Caf\xe9 is idle.\n"));
  EXPECT_EQ(service.printers().names, (std::vector<std::string>{"Caf\xEF\xBF\xBD"})) << "invalid UTF-8 replaced";
}

using Arguments = std::vector<std::string>;

Arguments lpArguments(const std::string& printer, const std::string& copies, const std::string& path) {
  return {"-d", printer, "-n", copies, "-t", "Pellora", "--", path};
}

TEST(PrintService, PicksThePrinterAndCallsLpInItsOrder) {
  const std::string listing =
      "printer Office is idle.\nprinter Lab is idle.\nsystem default destination: Lab\n";
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> printer;
    int copies;
    std::optional<std::string> lpstat;  // nothing: the listing tool fails
    std::optional<std::string> lp;      // nothing: the print tool fails
    std::optional<std::string> printed;  // the printer used
    std::optional<PrintService::Failure> failure;
    std::optional<Arguments> lpCall;     // nothing: lp not run
  };
  using F = PrintService::Failure;
  const Case cases[] = {
      {"the requested printer", "/tmp/a.pdf", "Office", 2, listing, "", "Office", {},
       lpArguments("Office", "2", "/tmp/a.pdf")},
      {"no printer asked for: the default", "/tmp/a.pdf", std::nullopt, 1, listing, "", "Lab", {},
       lpArguments("Lab", "1", "/tmp/a.pdf")},
      {"no default: the first listed", "/tmp/a.txt", std::nullopt, 1, "printer A is idle.\nprinter B is idle.\n", "",
       "A", {}, lpArguments("A", "1", "/tmp/a.txt")},
      {"extension in capitals", "/tmp/SCAN.PDF", std::nullopt, 1, listing, "", "Lab", {},
       lpArguments("Lab", "1", "/tmp/SCAN.PDF")},
      {"every printable extension counts", "/tmp/x.TiFf", std::nullopt, 1, listing, "", "Lab", {},
       lpArguments("Lab", "1", "/tmp/x.TiFf")},
      {"copies 0 print one", "/tmp/a.png", "Lab", 0, listing, "", "Lab", {}, lpArguments("Lab", "1", "/tmp/a.png")},
      {"copies -3 print one", "/tmp/a.png", "Lab", -3, listing, "", "Lab", {}, lpArguments("Lab", "1", "/tmp/a.png")},
      {"copies 10 print ten", "/tmp/a.png", "Lab", 10, listing, "", "Lab", {}, lpArguments("Lab", "10", "/tmp/a.png")},
      {"copies 1000 print ten", "/tmp/a.png", "Lab", 1000, listing, "", "Lab", {},
       lpArguments("Lab", "10", "/tmp/a.png")},
      {"no extension", "/tmp/README", std::nullopt, 1, listing, "", {}, F::unsupportedType, {}},
      {"a name that only begins with a dot", "/tmp/.pdf", std::nullopt, 1, listing, "", {}, F::unsupportedType, {}},
      {"an extension outside the set", "/tmp/a.docx", std::nullopt, 1, listing, "", {}, F::unsupportedType, {}},
      {"an unlisted printer", "/tmp/a.pdf", "Hidden", 1, listing, "", {}, F::noSuchPrinter, {}},
      {"an empty printer name", "/tmp/a.pdf", "", 1, listing, "", {}, F::noSuchPrinter, {}},
      {"names compare with case", "/tmp/a.pdf", "office", 1, listing, "", {}, F::noSuchPrinter, {}},
      {"a default that is not listed", "/tmp/a.pdf", std::nullopt, 1,
       "printer A is idle.\nsystem default destination: Gone\n", "", {}, F::noSuchPrinter, {}},
      {"nothing listed", "/tmp/a.pdf", std::nullopt, 1, "", "", {}, F::noPrinters, {}},
      {"the listing fails", "/tmp/a.pdf", "Lab", 1, std::nullopt, "", {}, F::noPrinters, {}},
      {"lp fails", "/tmp/a.pdf", "Lab", 1, listing, std::nullopt, {}, F::failed, lpArguments("Lab", "1", "/tmp/a.pdf")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<FakeProcessRunner>();
    runner->script("/usr/bin/lpstat", c.lpstat);
    runner->script("/usr/bin/lp", c.lp);
    PrintService service("/usr/bin/lp", "/usr/bin/lpstat", runner);
    const auto result = service.print(c.path, c.printer, c.copies);
    ASSERT_EQ(result.ok(), c.printed.has_value());
    if (result) {
      EXPECT_EQ(*result, *c.printed);
    } else {
      EXPECT_EQ(result.error(), *c.failure);
    }

    std::optional<ProcessRunner::Request> lp;
    for (const auto& r : runner->requests())
      if (r.tool == "/usr/bin/lp") lp = r;
    ASSERT_EQ(lp.has_value(), c.lpCall.has_value());
    if (lp) {
      EXPECT_EQ(lp->arguments, *c.lpCall);
      EXPECT_EQ(lp->environment.at("LC_ALL"), "C");
      EXPECT_EQ(lp->timeLimit, ProcessRunner::noTimeLimit) << "a big spool may take long";
    }
    if (c.failure == F::unsupportedType) {
      EXPECT_TRUE(runner->requests().empty()) << "no tool is run";
    }
  }
  EXPECT_STREQ(PrintService::code(F::unsupportedType), "unsupported-type");
  EXPECT_STREQ(PrintService::code(F::noSuchPrinter), "no-such-printer");
  EXPECT_STREQ(PrintService::code(F::noPrinters), "no-printers");
  EXPECT_STREQ(PrintService::code(F::failed), "print-failed");
}

// Writes an executable shell script.
void writeTool(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::vector<std::string> lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(PrintService, HandsLpItsArgumentsAsTheyAreWithoutAShell) {
  test::TempFolder folder;
  const auto record = folder / "calls";
  writeTool(folder / "lpstat", "printf 'printer Desk is idle.\\nsystem default destination: Desk\\n'\n");
  // One argument a line, then a blank line after each call.
  writeTool(folder / "lp", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + record.string() +
                               "'\necho >> '" + record.string() + "'\n");
  PrintService service((folder / "lp").string(), (folder / "lpstat").string(),
                       std::make_shared<ProcessRunnerPosix>());
  const std::string dashed = "-n 5 $(touch " + (folder / "pwned").string() + ").pdf";
  struct Case {
    std::string path;
    int copies;
    std::string copiesSent;
  };
  const Case cases[] = {{"/tmp/a.pdf", 0, "1"}, {"/tmp/a.pdf", -3, "1"}, {"/tmp/a.pdf", 11, "10"}, {"-x.pdf", 2, "2"},
                        {dashed, 1, "1"}};
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    EXPECT_EQ(service.print(c.path, std::nullopt, c.copies).value(), "Desk");
    for (const auto& a : lpArguments("Desk", c.copiesSent, c.path)) expected.push_back(a);
    expected.push_back("");
  }
  EXPECT_EQ(lines(record), expected);
  EXPECT_FALSE(std::filesystem::exists(folder / "pwned")) << "no shell read the path";
}

}  // namespace
