#pragma once
// Numbers written and read in the "C" locale whatever the process's or the
// thread's locale is: a point as the decimal separator, no grouping.

#include <string>

namespace tessaly {

struct CLocaleNumbers {
  // snprintf of one double with a printf format ("%.1f Mbit/s"); at most 63
  // characters. The calling thread's locale is switched for this call only.
  static std::string format(const char* fmt, double value);
  // strtod: `end` points after the last character read (at `text` when
  // nothing was).
  static double parse(const char* text, char** end);
};

}  // namespace tessaly
