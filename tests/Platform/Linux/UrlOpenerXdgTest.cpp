// The xdg-open opener with a stand-in tool that writes down what it got.
#include "TessalyLinux/UrlOpenerXdg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "TestSupport/Latch.h"
#include "TestSupport/TempFolder.h"

namespace tessaly {
namespace {

TEST(UrlOpenerXdg, HandsTheAddressOverAsOneArgumentWithoutAShell) {
  test::TempFolder folder;
  const auto record = folder / "args";
  const auto tool = folder / "xdg-open";
  {
    std::ofstream script(tool);
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << record.string() << "'\n";
  }
  chmod(tool.c_str(), 0700);
  const std::string url = "https://page.example/host#link=D1.t0k&app=$(touch x);echo `id` 'q' \"w\" * ~";
  test::Latch done(1);
  int status = -1;
  UrlOpenerXdg opener(tool.string(), [&](int s) {
    status = s;
    done.countDown();
  });
  ASSERT_TRUE(opener.open(url));
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(status, 0);
  std::ifstream in(record);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "1\n" + url + "\n");

  // An option-like text is not handed over; a missing tool fails at once.
  EXPECT_FALSE(opener.open("--help"));
  EXPECT_FALSE(opener.open(""));
  EXPECT_FALSE(UrlOpenerXdg((folder / "missing").string()).open(url));
}

}  // namespace
}  // namespace tessaly
