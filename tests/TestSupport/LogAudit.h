#pragma once
// Log audit: no secret a test uses may ever reach the log.
//
// When the environment variable TESSALY_LOG_AUDIT_DIR names a folder (CTest
// sets it for every test binary), each test process appends every line it
// logs to "<folder>/<binary>.<pid>.lines" and every secret its tests declare
// with usedSecret() to "<folder>/<binary>.<pid>.secrets". The test
// "log_audit", which CTest runs after all others, fails when any declared
// secret appears in any recorded line of any binary.
//
// Call usedSecret() for each password, nonce, proof, token, setup code or key
// a test hands to the code under test. A test that attaches its own log
// receiver should pass lines on to the previous one (as LogCapture does) so
// the audit still sees them. A test that starts a process of its own (the
// support program, the viewer's driver) hands each line that process writes
// to recordChildLine(), so the audit checks those lines too.

#include <string>

namespace tessaly::test {

// Declares a secret of the running test. It must be at least 6 characters
// long (shorter texts turn up in ordinary lines) and hold no line break.
void usedSecret(const std::string& secret);

// Records a line that a child process of the test wrote; from any thread.
void recordChildLine(const std::string& line);

struct LogAudit {
  // Adds the recorder to Google Test's listeners when the audit folder is
  // set; every test binary calls it once before main.
  static bool registerWithGoogleTest();
};

}  // namespace tessaly::test
