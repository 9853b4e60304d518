// Arbitrary bytes as one data-channel frame from a viewer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TessalyCore/Protocol/ControlMessage.h"

using tessaly::ControlMessage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  const auto command = ControlMessage::decode(frame);
  if (!command) return 0;

  // Every routing question and member helper answers for any command, within
  // the limits the routers rely on.
  (void)command->isInput();
  (void)command->isSessionFeature();
  (void)command->isAcceptedBeforeSignIn();
  (void)command->isAllowedForGuest();
  (void)command->isAcceptedFromWatcher();
  (void)command->isAcceptedOnWatcherPointer();
  (void)command->isComplete();
  (void)command->button();
  (void)command->strokePoints();
  if (command->screenIds().size() > ControlMessage::maxScreenIds) std::abort();
  const int64_t clicks = command->clickCount();
  if (clicks < 1 || clicks > 3) std::abort();
  if (auto text = command->chatText(); text && (text->empty() || text->size() > ControlMessage::maxChatBytes)) {
    std::abort();
  }
  if (command->isAcceptedBeforeSignIn() && command->kind() == ControlMessage::Kind::login && !command->password) {
    std::abort();
  }
  // A copy equals its original (decoded numbers are always finite).
  const ControlMessage copy = *command;
  if (!(copy == *command)) std::abort();
  return 0;
}
