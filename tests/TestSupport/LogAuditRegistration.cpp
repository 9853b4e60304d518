// Linked into every test binary (not part of the test support library, so
// the linker cannot leave it out).
#include "TestSupport/LogAudit.h"

namespace {
[[maybe_unused]] const bool registered = tessaly::test::LogAudit::registerWithGoogleTest();
}
