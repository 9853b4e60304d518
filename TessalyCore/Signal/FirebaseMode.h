#pragma once
// The two kinds of host on the Firebase channel: `mac`, a computer linked to
// an account (records under "hosts", "directory" and "sessions"), and
// `support`, the quick-support host (a share under "shares", its sessions
// under "shareSessions", one viewer at a time, the support code as its ID).

namespace tessaly {

enum class FirebaseMode { mac, support };

inline const char* toString(FirebaseMode mode) { return mode == FirebaseMode::mac ? "mac" : "support"; }

}  // namespace tessaly
