#pragma once
// An error of the Firebase channel's own: a database call answered outside
// 200 to 299, a sign-in refused for now or (a setup code's password) for
// good, a stream the database cancelled, or a reply that was not HTTP.

#include <string>

namespace tessaly {

class FirebaseError {
 public:
  enum class Kind { http, signIn, credentialsRevoked, cancelled, badResponse };

  static FirebaseError http(int status, std::string text) { return {Kind::http, status, std::move(text)}; }
  static FirebaseError signIn(std::string message) { return {Kind::signIn, 0, std::move(message)}; }
  static FirebaseError credentialsRevoked(std::string message) {
    return {Kind::credentialsRevoked, 0, std::move(message)};
  }
  static FirebaseError cancelled(std::string message) { return {Kind::cancelled, 0, std::move(message)}; }
  static FirebaseError badResponse() { return {Kind::badResponse, 0, {}}; }

  Kind kind() const { return kind_; }
  int status() const { return status_; }             // http only
  const std::string& text() const { return text_; }  // http: the reply's first 200 bytes; others: the message
  // "HTTP <status>", the message, or "an unexpected reply".
  std::string errorDescription() const {
    switch (kind_) {
      case Kind::http: return "HTTP " + std::to_string(status_);
      case Kind::badResponse: return "an unexpected reply";
      case Kind::signIn:
      case Kind::credentialsRevoked:
      case Kind::cancelled: break;
    }
    return text_;
  }

  bool operator==(const FirebaseError&) const = default;

 private:
  FirebaseError(Kind kind, int status, std::string text) : kind_(kind), status_(status), text_(std::move(text)) {}
  Kind kind_;
  int status_;
  std::string text_;
};

}  // namespace tessaly
