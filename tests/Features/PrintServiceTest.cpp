// The printer listing: how `lpstat -p -d` is run and how its output reads.
#include <gtest/gtest.h>

#include "TessalyCore/Features/PrintService.h"
#include "TestSupport/FakeProcessRunner.h"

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

}  // namespace
