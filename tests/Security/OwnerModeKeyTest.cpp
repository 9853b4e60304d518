#include <gtest/gtest.h>

#include "TessalyCore/Security/AuthProof.h"
#include "TessalyCore/Security/OwnerModeKey.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/TempFolder.h"

using namespace tessaly;

TEST(OwnerModeKey, ASettingWhoseDefaultIsTheProtocolValue) {
  test::TempFolder tmp;
  UserDefaults defaults(tmp / "defaults.json");
  EXPECT_EQ(OwnerModeKey::defaultValue(), AuthProof::defaultOwnerModeKey());
  EXPECT_EQ(OwnerModeKey::current(defaults), AuthProof::defaultOwnerModeKey());

  const Bytes custom(32, 0x42);
  defaults.setString(OwnerModeKey::defaultsKey, Base64URL::encode(custom));
  EXPECT_EQ(OwnerModeKey::current(defaults), custom);

  for (const json::Value& bad : {json::Value(Base64URL::encode(Bytes(31, 1))), json::Value("not base64!"), json::Value(7)}) {
    defaults.setValue(OwnerModeKey::defaultsKey, bad);
    test::LogCapture log;
    EXPECT_EQ(OwnerModeKey::current(defaults), AuthProof::defaultOwnerModeKey());
    EXPECT_TRUE(log.contains("\"ownerModeKey\" is not 32 bytes"));
  }
  EXPECT_STREQ(OwnerModeKey::defaultsKey, "ownerModeKey");
}
