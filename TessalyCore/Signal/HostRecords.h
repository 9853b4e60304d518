#pragma once
// The host's own records in the database, written at every connection cycle
// before the session stream opens:
// - claim(): a mac-mode host with an anonymous account makes sure its device
//   ID belongs to that account, taking another ID (at most four times in a
//   row) when the database refuses the host record with 401 or 403;
// - announce(): the online stamp (which measures the server clock), the
//   name, the directory record, the removal of old sessions and of the guest
//   window, and the records of a retired ID of the former format (mac mode);
//   the share and the removal of its old sessions (support mode). It stops at
//   the first failed step;
// - the heartbeat: the two online stamps every 30 seconds while a stream is
//   open (mac mode only).
//
// Main queue only; `identityChanged` is called there. Build it with
// std::make_shared: a call under way keeps it alive.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TessalyCore/Signal/FirebaseDatabase.h"
#include "TessalyCore/Signal/FirebaseMode.h"
#include "TessalyCore/Signal/ServerClock.h"

namespace tessaly {

class HostRecords : public std::enable_shared_from_this<HostRecords> {
 public:
  struct Host {
    FirebaseMode mode = FirebaseMode::mac;
    std::string deviceId;  // in support mode the support code
    std::string name;
    std::string platform;
    std::string version;
    bool anonymousAccount = true;  // signed in anonymously, so the ID is claimed (mac mode)
  };
  // The next device ID after a refused one; throws std::exception when it cannot.
  using NextID = std::function<std::string(const std::string& refused)>;
  struct Parts {
    std::shared_ptr<FirebaseDatabase> database;
    std::shared_ptr<ServerClock> clock;
    std::function<std::string()> uid;                        // the signed-in account
    NextID nextID;
    std::filesystem::path identityDirectory;                 // where a retired ID is noted
    std::function<void(const std::string&)> identityChanged;  // the owner's view of a new ID
  };

  HostRecords(Host host, Parts parts);

  void claim(FirebaseDone done);
  void announce(FirebaseDone done);
  // Forgets the call under way (no `done`).
  void cancel() { request_.cancel(); }

  void startHeartbeat();
  void stopHeartbeat() { heartbeat_.cancel(); }

  const std::string& deviceId() const { return host_.deviceId; }
  FirebaseMode mode() const { return host_.mode; }

  static constexpr int mostReplacedIDs = 4;
  static constexpr std::chrono::seconds heartbeatInterval{30};

 private:
  using Step = std::function<void(FirebaseDone)>;
  void call(const std::string& method, const std::string& path, std::optional<json::Value> body,
            FirebaseDatabase::Reply done);
  void claim(int replaced, FirebaseDone done);
  void identified(FirebaseDone done);
  void announceSupport(FirebaseDone done);
  void cleanUpRetiredID(FirebaseDone done);
  void inOrder(std::shared_ptr<std::vector<Step>> steps, size_t next, FirebaseDone done);
  void beat(std::shared_ptr<std::atomic<bool>> stopped);

  Host host_;
  Parts parts_;
  std::string toldDeviceId_;  // the device ID the owner knows
  TaskHandle request_;
  TaskHandle heartbeat_;
};

}  // namespace tessaly
