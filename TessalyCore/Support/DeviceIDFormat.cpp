#include "TessalyCore/Support/DeviceIDFormat.h"

#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

std::string DeviceIDFormat::grouped(std::string_view text, int size) {
  if (size < 1) return std::string(text);
  std::string out;
  int inRun = 0;
  for (const auto& c : UnicodeText::characters(text)) {
    if (inRun == size) {
      out += ' ';
      inRun = 0;
    }
    out += c;
    ++inRun;
  }
  return out;
}

}  // namespace tessaly
