#pragma once
// Cuts a server-sent-event byte stream into events.
//
// Carriage returns are dropped wherever they stand; an event block ends at
// the first blank line (two line feeds in a row). In a block, lines starting
// with ":" are comments, "event: x" names the event (the last one counts),
// "data: x" adds a data line (one leading space of a value is dropped); other
// fields are ignored. A block without a name but with data is a "message";
// a block with neither, or that is not UTF-8, yields nothing.
//
// The buffer is bounded: a block that grows beyond maxBuffer bytes without
// ending is dropped and the parser reports the overflow (the stream is then
// not trustworthy and should be ended).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly {

struct ServerSentEvent {
  std::string event;
  std::string data;
  bool operator==(const ServerSentEvent&) const = default;
};

class ServerSentEventParser {
 public:
  static constexpr size_t maxBuffer = 8u << 20;

  // Takes the next bytes; answers the events they complete, in stream order.
  std::vector<ServerSentEvent> feed(std::string_view chunk);

  // Set once a block outgrew maxBuffer (its bytes were dropped).
  bool overflowed() const { return overflowed_; }
  size_t buffered() const { return buffer_.size(); }

 private:
  std::optional<size_t> blankLine();
  static std::optional<ServerSentEvent> parse(std::string_view block);

  std::string buffer_;
  size_t searched_ = 0;  // no blank line starts before this position
  bool overflowed_ = false;
};

}  // namespace tessaly
