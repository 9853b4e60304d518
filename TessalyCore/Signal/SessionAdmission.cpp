/*
 * Keeps the set of admitted viewer sessions and turns the stream's actions into messages for the
 * host and database writes. Every write goes onto the write chain, so writes run in the order they
 * were made. path() reads the device ID each time it is called, so records follow a replaced ID.
 */
#include "TessalyCore/Signal/SessionAdmission.h"

namespace tessaly {

using namespace std::chrono_literals;

std::string SessionAdmission::path(const std::string& session, const std::string& subPath) const {
  std::string path = std::string(parts_.mode == FirebaseMode::support ? "shareSessions" : "sessions") + "/" +
                     parts_.deviceId() + "/" + session;
  if (!subPath.empty()) path += "/" + subPath;
  return path;
}

void SessionAdmission::tell(const char* t, const std::string& session) {
  SignalMessage message(t);
  message.session = session;
  if (parts_.deliver) parts_.deliver(message);
}

void SessionAdmission::apply(const std::vector<SessionAction>& actions) {
  for (const auto& action : actions) {
    switch (action.kind) {
      case SessionAction::Kind::viewerJoined: join(action); break;
      case SessionAction::Kind::message: {
        if (!admitted(action.session)) break;
        // The delete of the message record is queued before the message is delivered.
        parts_.chain->enqueue(parts_.database->chained("DELETE", path(action.session, "toHost/" + action.key)));
        SignalMessage message = action.message;
        message.session = action.session;
        if (parts_.deliver) parts_.deliver(message);
        break;
      }
      case SessionAction::Kind::viewerGone:
        // erase() answers 1 only for an admitted session, so only those are told. The record is
        // deleted either way.
        if (sessions_.erase(action.session)) tell("peer-left", action.session);
        remove(action.session, 0s);
        break;
    }
  }
}

void SessionAdmission::join(const SessionAction& action) {
  // Staleness is measured on the server clock. For example, now 1000070000 minus createdAt
  // 1000000000 gives 70000, which is above 60000, so the join is deleted unheard. A join without
  // createdAt is never stale. This check comes before the room check.
  if (action.createdAt && parts_.clock->nowMs() - *action.createdAt > staleJoinMs) {
    remove(action.session, 0s);
    return;
  }
  const size_t limit = parts_.mode == FirebaseMode::mac ? macLimit : supportLimit;
  // A join for a session already admitted is not set apart. At the limit it is answered busy.
  // Below it, the insert changes nothing and viewer-joined is delivered again.
  if (sessions_.size() >= limit) {
    parts_.chain->enqueue(
        parts_.database->chained("POST", path(action.session, "toViewer"), json::Value{{"t", "error"}, {"code", "busy"}}));
    // The busy answer is queued now; the delete is queued 3 s later.
    remove(action.session, 3s);
    return;
  }
  sessions_.insert(action.session);
  SignalMessage joined("viewer-joined");
  joined.session = action.session;
  joined.provider = action.provider;
  joined.email = action.email;
  joined.from = action.source.from;
  joined.fromName = action.source.fromName;
  if (parts_.deliver) parts_.deliver(joined);
}

bool SessionAdmission::post(const std::string& session, const json::Value& body) {
  if (!admitted(session)) return false;
  parts_.chain->enqueue(parts_.database->chained("POST", path(session, "toViewer"), body));
  return true;
}

bool SessionAdmission::drop(const std::string& session) {
  if (!admitted(session)) return false;
  sessions_.erase(session);
  // The host is not told; only the viewer gets peer-left.
  parts_.chain->enqueue(parts_.database->chained("POST", path(session, "toViewer"), json::Value{{"t", "peer-left"}}));
  remove(session, 3s);
  return true;
}

void SessionAdmission::endAll() {
  // The copy lets sessions be erased while walking; std::set keeps them in ascending order.
  std::vector<std::string> ended(sessions_.begin(), sessions_.end());  // ascending
  for (const auto& session : ended) {
    sessions_.erase(session);
    tell("peer-left", session);
  }
}

void SessionAdmission::remove(const std::string& session, std::chrono::seconds after) {
  // The write is built now, so its path uses the device ID of this moment even when it is queued
  // later.
  auto work = parts_.database->chained("DELETE", path(session, ""));
  // A zero or negative wait queues the delete at once.
  if (after <= 0s) {
    parts_.chain->enqueue(std::move(work));
    return;
  }
  // The wait happens outside the chain, so later writes (an offer, ICE) are
  // not held back by it; the delete joins the chain when the wait is over,
  // after every write appended before it.
  parts_.database->main().postAfter(after, [chain = parts_.chain, work = std::move(work)] { chain->enqueue(work); });
}

}  // namespace tessaly
