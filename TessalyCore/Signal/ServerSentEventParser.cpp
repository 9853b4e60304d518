/*
 * Cuts a server-sent-event stream into events. feed() appends each chunk without its carriage
 * returns, cuts every complete block at a blank line, parses it, and keeps the unfinished rest.
 * searched_ marks where the last search for "\n\n" stopped, so a long unfinished block is not
 * scanned again from the start. A rest larger than maxBuffer is dropped and the overflow is
 * remembered.
 */
#include "TessalyCore/Signal/ServerSentEventParser.h"

#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

std::vector<ServerSentEvent> ServerSentEventParser::feed(std::string_view chunk) {
  std::vector<ServerSentEvent> events;
  for (char c : chunk)
    if (c != '\r') buffer_ += c;
  while (auto p = blankLine()) {
    auto event = parse(std::string_view(buffer_).substr(0, *p));
    // The block and its two line feeds go. Positions in the buffer shift, so the search starts
    // again at 0.
    buffer_.erase(0, *p + 2);
    searched_ = 0;
    if (event) events.push_back(std::move(*event));
  }
  // Checked after the complete blocks are cut, so only the unfinished rest counts against the 8
  // MiB (8388608 byte) bound. Events already cut are still answered.
  if (buffer_.size() > maxBuffer) {
    buffer_.clear();
    searched_ = 0;
    overflowed_ = true;
  }
  return events;
}

std::optional<size_t> ServerSentEventParser::blankLine() {
  if (buffer_.size() < 2) return std::nullopt;
  auto p = buffer_.find("\n\n", searched_);
  if (p == std::string::npos) {
    // A pair may still be completed by the next byte after the last one.
    searched_ = buffer_.size() - 1;
    return std::nullopt;
  }
  return p;
}

std::optional<ServerSentEvent> ServerSentEventParser::parse(std::string_view block) {
  if (!UnicodeText::isValidUTF8(block)) return std::nullopt;
  std::string name;
  std::vector<std::string_view> data;
  size_t start = 0;
  // `<=` lets the last line, which has no line feed after it, be read too.
  while (start <= block.size()) {
    auto end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    auto line = block.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line.front() == ':') continue;
    std::string_view field = line, value;
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      field = line.substr(0, colon);
      value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "event") {
      name = std::string(value);
    } else if (field == "data") {
      data.push_back(value);
    }
  }
  // An "event:" line with an empty value also leaves the block unnamed.
  if (name.empty()) {
    if (data.empty()) return std::nullopt;
    name = "message";
  }
  std::string joined;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) joined += '\n';
    joined += data[i];
  }
  return ServerSentEvent{std::move(name), std::move(joined)};
}

}  // namespace tessaly
