#pragma once
// The JSON messages a fake peer connection sent on one of its data
// channels, as the host and watcher tests read them.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "TessalyCore/Protocol/Json.h"
#include "TestSupport/FakePeerConnection.h"

namespace tessaly::test {

inline std::vector<json::Value> sentOn(const std::shared_ptr<FakePeerRecord>& record,
                                       const std::string& label = "control") {
  std::vector<json::Value> out;
  for (const auto& s : record->channel(label)->sent())
    if (auto v = json::parse(s.bytes)) out.push_back(*v);
  return out;
}

// The types ("t") of those messages, in order.
inline std::vector<std::string> typesOn(const std::shared_ptr<FakePeerRecord>& record,
                                        const std::string& label = "control") {
  std::vector<std::string> out;
  for (const auto& m : sentOn(record, label)) out.push_back(m["t"].get<std::string>());
  return out;
}

// How many messages of type `t` went out on "control".
inline size_t countOf(const std::shared_ptr<FakePeerRecord>& record, const std::string& t) {
  size_t n = 0;
  for (const auto& m : sentOn(record))
    if (m["t"] == t) ++n;
  return n;
}

}  // namespace tessaly::test
