#pragma once
// Reads the one request the browser hand-off serves: an HTTP/1.1 POST with a
// form body (application/x-www-form-urlencoded), from the raw bytes received
// so far. Pure; any thread.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace tessaly {

struct HandoffRequest {
  // The most bytes a request may have (head and body); exactly this many is allowed.
  static constexpr size_t maxBytes = 262144;

  struct Result {
    enum class Kind { form, incomplete, bad };
    Kind kind = Kind::incomplete;
    std::string path;                           // form only: the request target as it stands
    std::map<std::string, std::string> fields;  // form only: a later field replaces an earlier one

    static Result incomplete() { return {}; }
    static Result bad() { return {Kind::bad, {}, {}}; }
    bool operator==(const Result&) const = default;
  };

  // `form` once a POST head and its Content-Length bytes of form body are
  // in; `incomplete` while they are not (the caller reads on); `bad` for
  // more than maxBytes, another method ("POST" only, case-sensitive), a head
  // or body that is not UTF-8, a broken or out-of-range Content-Length, a
  // form part without "=" or a broken percent escape.
  static Result parse(std::string_view bytes);
};

}  // namespace tessaly
