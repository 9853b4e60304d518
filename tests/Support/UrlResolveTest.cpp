// Reference resolution against a base, with the examples of RFC 3986
// section 5.4 as the table.

#include <gtest/gtest.h>

#include "TessalyCore/Support/Url.h"

using tessaly::Url;

TEST(UrlResolve, TheStandardsExamplesResolveAsWritten) {
  const auto base = Url::parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},           {"g", "http://a/b/c/g"},       {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"}, {"/g", "http://a/g"},          {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"}, {"g?y#s", "http://a/b/c/g?y#s"}, {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"}, {"", "http://a/b/c/d;p?q"},   {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},   {"..", "http://a/b/"},          {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},  {"../..", "http://a/"},         {"../../g", "http://a/g"},
      // abnormal examples
      {"../../../g", "http://a/g"}, {"/./g", "http://a/g"},       {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."}, {".g", "http://a/b/c/.g"},        {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"}, {"./../g", "http://a/b/g"},     {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"}, {"g/../h", "http://a/b/c/h"}, {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"}, {"g?y/./x", "http://a/b/c/g?y/./x"}, {"g#s/../x", "http://a/b/c/g#s/../x"},
  };
  for (const auto& [reference, expected] : cases) {
    auto resolved = base->resolve(reference);
    ASSERT_TRUE(resolved) << reference;
    EXPECT_EQ(resolved->text(), expected) << reference;
  }
}

TEST(UrlResolve, AReferenceThatIsNoURLResolvesToNothing) {
  const auto base = Url::parse("https://updates.example/app/");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->resolve("latest.json")->text(), "https://updates.example/app/latest.json");
  EXPECT_EQ(Url::parse("https://updates.example/app")->resolve("latest.json")->text(),
            "https://updates.example/latest.json");
  EXPECT_EQ(Url::parse("https://updates.example")->resolve("latest.json")->text(),
            "https://updates.example/latest.json");
  for (const char* bad : {"a file.zip", "caf\xC3\xA9.zip", "%zz", "http://exa mple/"}) EXPECT_FALSE(base->resolve(bad)) << bad;
}
