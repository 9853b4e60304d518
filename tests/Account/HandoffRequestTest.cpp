// The hand-off request reader over raw bytes.
#include <gtest/gtest.h>

#include <string>

#include "TessalyCore/Account/HandoffRequest.h"

using namespace tessaly;

namespace {

using HandoffKind = HandoffRequest::Result::Kind;

std::string post(const std::string& body, const std::string& extraHead = "") {
  return "POST /signed-in HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHead +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

HandoffRequest::Result form(std::string path, std::map<std::string, std::string> fields) {
  return {HandoffKind::form, std::move(path), std::move(fields)};
}

TEST(HandoffRequest, ReadsAFormPost) {
  struct Case {
    const char* name;
    std::string bytes;
    HandoffRequest::Result expected;
  };
  const Case cases[] = {
      {"a plain form", post("state=abc&session=%7B%22a%22%3A1%7D"), form("/signed-in", {{"state", "abc"}, {"session", "{\"a\":1}"}})},
      {"no blank line yet", "POST /signed-in HTTP/1.1\r\nContent-Length: 3\r\n", HandoffRequest::Result::incomplete()},
      {"the body not all in", "POST /signed-in HTTP/1.1\r\nContent-Length: 9\r\n\r\nstate", HandoffRequest::Result::incomplete()},
      {"bytes past the length are cut", "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\na=bc=d", form("/x", {{"a", "b"}})},
      {"no Content-Length: an empty body", "POST /x HTTP/1.1\r\n\r\na=b", form("/x", {})},
      {"a mixed-case Content-Length", "POST /x HTTP/1.1\r\ncOnTeNt-LeNgTh:\t3 \r\n\r\na=b", form("/x", {{"a", "b"}})},
      {"a signed Content-Length", "POST /x HTTP/1.1\r\nContent-Length: +3\r\n\r\na=b", form("/x", {{"a", "b"}})},
      {"a later Content-Length wins", "POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 3\r\n\r\na=b", form("/x", {{"a", "b"}})},
      {"a negative Content-Length", "POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", HandoffRequest::Result::bad()},
      {"a Content-Length above the limit", "POST /x HTTP/1.1\r\nContent-Length: 262145\r\n\r\n", HandoffRequest::Result::bad()},
      {"a Content-Length that is no number", "POST /x HTTP/1.1\r\nContent-Length: 3x\r\nHost: h\r\n\r\na=b", HandoffRequest::Result::bad()},
      {"an empty Content-Length as the last line", "POST /x HTTP/1.1\r\nContent-Length: \r\n\r\n", HandoffRequest::Result::bad()},
      {"a line with nothing after the colon is skipped", "POST /x HTTP/1.1\r\nContent-Length:\r\n\r\n", form("/x", {})},
      {"the method in lower case", "post /x HTTP/1.1\r\n\r\n", HandoffRequest::Result::bad()},
      {"another method", "GET /x HTTP/1.1\r\n\r\n", HandoffRequest::Result::bad()},
      {"a request line of one word", "POST\r\n\r\n", HandoffRequest::Result::bad()},
      {"runs of spaces in the request line", "POST   /a?b=c   HTTP/1.1\r\n\r\n", form("/a?b=c", {})},
      {"a head that is not UTF-8", "POST /\xFF HTTP/1.1\r\n\r\n", HandoffRequest::Result::bad()},
      {"empty parts between ampersands", post("a=1&&b=2&"), form("/signed-in", {{"a", "1"}, {"b", "2"}})},
      {"a part without =", post("a=1&b"), HandoffRequest::Result::bad()},
      {"empty names and values", post("=x&y="), form("/signed-in", {{"", "x"}, {"y", ""}})},
      {"plus and escapes", post("a+b=c+d%2B%26%3D%C3%A9"), form("/signed-in", {{"a b", "c d+&=\xC3\xA9"}})},
      {"a % without two hex digits", post("a=%4"), HandoffRequest::Result::bad()},
      {"a % followed by no hex", post("a=%zz1"), HandoffRequest::Result::bad()},
      {"an escape that is not UTF-8", post("a=%FF"), HandoffRequest::Result::bad()},
      {"a body that is not UTF-8", post("a=\xFF"), HandoffRequest::Result::bad()},
      {"a later field wins", post("a=1&a=2"), form("/signed-in", {{"a", "2"}})},
  };
  for (const auto& c : cases) EXPECT_EQ(HandoffRequest::parse(c.bytes), c.expected) << c.name;
}

TEST(HandoffRequest, HoldsRequestsToTheSizeLimit) {
  // Exactly 262144 bytes are read; one more is refused even before the head ends.
  std::string head = "POST /x HTTP/1.1\r\nContent-Length: ";
  std::string body;
  std::string request;
  for (size_t length = HandoffRequest::maxBytes - 100;; ++length) {
    body = "a=" + std::string(length - 2, 'b');
    request = head + std::to_string(length) + "\r\n\r\n" + body;
    if (request.size() >= HandoffRequest::maxBytes) break;
  }
  ASSERT_EQ(request.size(), HandoffRequest::maxBytes);
  EXPECT_EQ(HandoffRequest::parse(request).kind, HandoffKind::form);
  EXPECT_EQ(HandoffRequest::parse(request + "c").kind, HandoffKind::bad);
  EXPECT_EQ(HandoffRequest::parse(std::string(HandoffRequest::maxBytes, 'x')).kind, HandoffKind::incomplete);
  EXPECT_EQ(HandoffRequest::parse(std::string(HandoffRequest::maxBytes + 1, 'x')).kind, HandoffKind::bad);
}

}  // namespace
