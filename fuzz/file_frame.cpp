// Arbitrary bytes as one frame of the "file" data channel.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TessalyCore/Features/FileFrame.h"

using tessaly::FileFrame;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto frame = FileFrame::parse(bytes);
  const bool sizeFits = size >= FileFrame::headerBytes && size <= FileFrame::maxBytes;
  const bool kindKnown = size > 4 && static_cast<uint8_t>(bytes[4]) <= 1;
  // Bad sizes or kinds give nothing; everything else parses.
  if (frame.has_value() != (sizeFits && kindKnown)) std::abort();
  if (!frame) return 0;
  if (frame->tid < 0 || frame->tid > 0xFFFFFFFFll) std::abort();
  if (frame->payload.size() != size - FileFrame::headerBytes) std::abort();
  // Making the parsed frame again gives the same bytes.
  if (FileFrame::make(frame->tid, frame->kind, frame->payload) != bytes) std::abort();
  return 0;
}
