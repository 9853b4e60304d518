#pragma once
// The computer's printers, read with the print system's command-line status
// tool (`lpstat -p -d`), and printing a file with its submission tool
// (`lp`), each run as a child process through a ProcessRunner without a
// shell. The tools run with LC_ALL=C, so the status tool's lines carry the
// words the parser looks for. The status tool is killed after 5 seconds (a
// print system that does not answer has no printer to offer); the
// submission tool gets all the time it needs (a big spool is slow).
//
// A plain value without mutable state: usable from any thread. Every
// operation that runs a tool blocks its thread until the tool has gone, so
// callers run it on the global queue.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "TessalyCore/Platform/ProcessRunner.h"
#include "TessalyCore/Support/Expected.h"

namespace tessaly {

class PrintService {
 public:
  static constexpr const char* lpTool = "/usr/bin/lp";
  static constexpr const char* lpstatTool = "/usr/bin/lpstat";
  static constexpr Duration toolTimeLimit = std::chrono::seconds(5);

  // Why a file was not printed; code() is what the viewer is told.
  enum class Failure {
    unsupportedType,  // the file's extension is not printable
    noSuchPrinter,    // the printer to use is not listed
    noPrinters,       // no printer is listed (or the listing failed)
    failed,           // the submission tool did not start or did not exit with 0
  };
  static const char* code(Failure failure);

  // The extensions of printable files, compared in lower case.
  static const std::set<std::string>& printableExtensions();
  static constexpr int maxCopies = 10;
  // The job title every job gets.
  static constexpr const char* jobTitle = "Pellora";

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

  // Whether `fileName`'s extension (after its last dot, lower-cased; a name
  // that only begins with a dot has none) is printable.
  static bool printable(std::string_view fileName);

  // Prints the file at `path` on `printer` (none: the default destination,
  // else the first listed printer), `copies` times (1 to 10, clamped);
  // answers the printer used. Runs the status tool and then the submission
  // tool; the file stays where it is.
  Expected<std::string, Failure> print(const std::string& path, const std::optional<std::string>& printer,
                                       int copies) const;

 private:
  std::optional<std::string> run(const std::string& tool, const std::vector<std::string>& arguments,
                                 Duration timeLimit) const;

  std::string lp_;
  std::string lpstat_;
  std::shared_ptr<ProcessRunner> runner_;
};

}  // namespace tessaly
