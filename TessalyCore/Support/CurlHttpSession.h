#pragma once
// HTTP(S) over libcurl. Certificates are checked against the system's trusted
// authorities (or only the given CA file), redirects are not followed (a
// bearer token must not travel to another address), and only http and https
// URLs are accepted.

#include <string>

#include "TessalyCore/Support/HttpSession.h"

namespace tessaly {

class CurlHttpSession final : public HttpSession {
 public:
  struct Options {
    // PEM file of the authorities to trust instead of the system's; empty
    // means the system's.
    std::string caFile;
  };

  explicit CurlHttpSession(Options options = {});
  HttpResult send(const HttpRequest& request) override;

 private:
  Options options_;
};

}  // namespace tessaly
