#pragma once
// Where a Google sign-in of an installed application goes: Google's OAuth
// 2.0 authorization and token endpoints, and the provider id that Firebase
// Authentication gives Google accounts. The defaults are the published
// values; tests point the endpoints at the local database server.

#include <string>

namespace tessaly {

struct GoogleEndpoints {
  static constexpr const char* publishedAuthorization = "https://accounts.google.com/o/oauth2/v2/auth";
  static constexpr const char* publishedToken = "https://oauth2.googleapis.com/token";
  static constexpr const char* publishedProviderId = "google.com";

  std::string authorization = publishedAuthorization;
  std::string token = publishedToken;
  std::string providerId = publishedProviderId;

  // Both endpoints on one server ("http://127.0.0.1:P"): its
  // "/o/oauth2/v2/auth" and "/token"; the provider id stays the published one.
  static GoogleEndpoints on(const std::string& origin) {
    GoogleEndpoints endpoints;
    endpoints.authorization = origin + "/o/oauth2/v2/auth";
    endpoints.token = origin + "/token";
    return endpoints;
  }

  bool operator==(const GoogleEndpoints&) const = default;
};

}  // namespace tessaly
