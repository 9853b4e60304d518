#pragma once
// The computer's printers, read with the print system's command-line status
// tool (`lpstat -p -d`), run as a child process through a ProcessRunner.
// The tool runs with LC_ALL=C, so its lines carry the words the parser
// looks for, and is killed after 5 seconds (a print system that does not
// answer has no printer to offer).
//
// A plain value without mutable state: usable from any thread. Every
// operation that runs a tool blocks its thread until the tool has gone, so
// callers run it on the global queue.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessalyCore/Platform/ProcessRunner.h"

namespace tessaly {

class PrintService {
 public:
  static constexpr const char* lpTool = "/usr/bin/lp";
  static constexpr const char* lpstatTool = "/usr/bin/lpstat";
  static constexpr Duration toolTimeLimit = std::chrono::seconds(5);

  struct Printers {
    // In the order the tool lists them; duplicates kept.
    std::vector<std::string> names;
    // The system's default destination, when the output names one.
    std::optional<std::string> defaultName;
    bool operator==(const Printers&) const = default;
  };

  // `runner` null: no tool can be run (every run answers nothing).
  PrintService(std::string lp, std::string lpstat, std::shared_ptr<ProcessRunner> runner);

  const std::string& lp() const { return lp_; }
  const std::string& lpstat() const { return lpstat_; }

  // Runs `tool` with `arguments`; its standard output (invalid UTF-8
  // replaced by U+FFFD) when it exited with status 0, else nothing.
  std::optional<std::string> run(const std::string& tool, const std::vector<std::string>& arguments) const;
  // The listing of `lpstat -p -d`, parsed; no output gives no printer.
  Printers printers() const;

  // Reads `lpstat -p -d` output: the second word of every line that begins
  // with "printer ", and the text after "system default destination: " of
  // the last other line that holds it. Lines end at line feeds only.
  static Printers parse(std::string_view lpstat);

 private:
  std::string lp_;
  std::string lpstat_;
  std::shared_ptr<ProcessRunner> runner_;
};

}  // namespace tessaly
