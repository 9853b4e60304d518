#pragma once
// Compares names as people read them, taken from ICU: the user's locale,
// case-insensitive but accent-sensitive. The C/POSIX locale collates by code
// point (capitals first), so it takes the root order instead. Without a
// collator (ICU failed) names compare by their ASCII-lower-cased bytes.
//
// With Digits::asNumbers, runs of digits compare by their value ("file 9"
// before "file 10"), as file managers order a folder.
//
// One collator is made per instance; an instance is used from one thread at
// a time.

#include <memory>
#include <string>

namespace tessaly {

class NameCollator {
 public:
  enum class Digits { asText, asNumbers };

  explicit NameCollator(Digits digits = Digits::asText);
  ~NameCollator();
  NameCollator(const NameCollator&) = delete;
  NameCollator& operator=(const NameCollator&) = delete;

  // <0, 0 or >0.
  int compare(const std::string& a, const std::string& b) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaly
