#pragma once
// Records every line logged while it is attached, for tests that check what
// the host writes to its log.

#include <mutex>
#include <string>
#include <vector>

#include "TessalyCore/Support/Log.h"

namespace tessaly::test {

class LogCapture {
 public:
  struct Entry {
    std::string line;
    std::string level;
  };
  LogCapture();   // attaches itself as the uploader
  ~LogCapture();  // restores the previous uploader

  std::vector<Entry> entries() const;
  bool contains(const std::string& fragment) const;

 private:
  class Receiver;
  std::shared_ptr<Receiver> receiver_;
  std::shared_ptr<LogLineReceiver> previous_;
};

}  // namespace tessaly::test
