#include "TessalyCore/Features/FileFrame.h"

namespace tessaly {

std::string FileFrame::make(int64_t tid, Kind kind, std::string_view payload) {
  const auto id = static_cast<uint32_t>(static_cast<uint64_t>(tid));
  std::string frame;
  frame.reserve(headerBytes + payload.size());
  frame.push_back(static_cast<char>(id >> 24));
  frame.push_back(static_cast<char>(id >> 16));
  frame.push_back(static_cast<char>(id >> 8));
  frame.push_back(static_cast<char>(id));
  frame.push_back(static_cast<char>(kind));
  frame.append(payload);
  return frame;
}

std::optional<FileFrame::Parsed> FileFrame::parse(std::string_view frame) {
  if (frame.size() < headerBytes || frame.size() > maxBytes) return std::nullopt;
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(frame[i])); };
  const uint8_t kind = static_cast<uint8_t>(frame[4]);
  if (kind > 1) return std::nullopt;
  Parsed parsed;
  parsed.tid = static_cast<int64_t>((byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3));
  parsed.kind = static_cast<Kind>(kind);
  parsed.payload.assign(frame.substr(headerBytes));
  return parsed;
}

}  // namespace tessaly
