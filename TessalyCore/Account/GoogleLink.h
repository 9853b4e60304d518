#pragma once
// One time-limited window in which this computer can be linked to a Google
// account, and the removal of such a link.
//
// While a window is open the computer holds a fresh link token. A sign-in in
// the product's web page (opened at a page URL carrying the device ID and the
// token) or a direct Google sign-in writes a link record for this computer
// with the same token and the account's e-mail; the window polls that record
// until it carries the token, then reports the e-mail. The database work, the
// browser, the clock and the waiting between polls are the owner's, passed
// in; this object holds only the window's logic and state.
//
// Main queue only: every operation, every callback passed in and every
// completion runs there. The generation counter `run` is the only guard
// against a suspended start() going on after cancel(), unlink() or a newer
// window. Build it with std::make_shared: a window under way keeps it alive,
// the direct sign-in's waiting holds it weakly.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TessalyCore/Signal/AccountLinks.h"
#include "TessalyCore/Signal/FirebaseFailure.h"
#include "TessalyCore/Signal/LinkRecord.h"
#include "TessalyCore/Support/Date.h"
#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/Support/Expected.h"
#include "TessalyCore/Support/Url.h"

namespace tessaly {

class GoogleLink : public std::enable_shared_from_this<GoogleLink> {
 public:
  enum class State { idle, starting, waiting };

  // The result of one start().
  class Outcome {
   public:
    enum class Kind { linked, failed, cancelled };
    static Outcome linked(std::string email) { return {Kind::linked, std::move(email)}; }
    static Outcome failed(std::string sentence) { return {Kind::failed, std::move(sentence)}; }
    static Outcome cancelled() { return {Kind::cancelled, {}}; }
    Kind kind() const { return kind_; }
    // linked: the account's e-mail; failed: the sentence for the user.
    const std::string& text() const { return text_; }
    bool operator==(const Outcome&) const = default;

   private:
    Outcome(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
  };

  // How a direct sign-in failed: stopped or out of time (`cancelled`), or
  // for the reason in `description`.
  struct SignInError {
    bool cancelled = false;
    std::string description;
    static SignInError stopped() { return {true, "cancelled"}; }
    static SignInError message(std::string text) { return {false, std::move(text)}; }
    bool operator==(const SignInError&) const = default;
  };

  // The three database operations, in the shape of FirebaseSignalClient's
  // linkOpen, linkRead and linkClose. Each completes once, on the main queue.
  struct Ops {
    std::function<void(AccountLinks::Opened)> open;
    std::function<void(AccountLinks::Read)> read;
    std::function<void(bool unlink, FirebaseDone)> close;
  };

  // A Google sign-in for a desktop app used instead of the page: the URL to
  // open, a wait that completes once when the sign-in has finished (with the
  // failure when it failed or was stopped), and its stop.
  struct DirectSignIn {
    Url url;
    std::function<void(std::function<void(std::optional<SignInError>)>)> wait;
    std::function<void()> stop;
  };
  using DirectDone = std::function<void(Expected<std::optional<DirectSignIn>, SignInError>)>;
  // Takes the window's link token; answers a direct sign-in to use, or none
  // to use the page.
  using Direct = std::function<void(const std::string& token, DirectDone)>;

  using Sleep = std::function<void(double seconds, std::function<void()> done)>;

  static constexpr double windowSeconds = 300;

  static constexpr const char* alreadyWaiting = "already waiting";
  static constexpr const char* noPage = "This computer is not connected to a Pellora page yet.";
  static constexpr const char* timedOut = "No Google sign-in arrived in time, so this computer was not linked.";
  static constexpr const char* couldNotStart = "Could not start signing in: ";
  static constexpr const char* rulesNotUpdated =
      "Signing in is not available yet: the Pellora page and its database rules have not been updated for it. "
      "Update them, then try again.";

  GoogleLink(std::string deviceId, std::function<std::optional<std::string>()> pageBase,
             std::function<void(const Url&)> openURL, Ops ops, std::function<Date()> now, Sleep sleep,
             double pollSeconds);

  // A sleep that is a timer on `main`.
  static Sleep timerOn(Executor& main);

  State state() const { return state_; }
  Date until() const { return until_; }
  const std::optional<Url>& url() const { return url_; }
  const std::string& lastProblem() const { return lastProblem_; }
  bool waiting() const { return state_ == State::waiting; }
  bool starting() const { return state_ == State::starting; }
  bool busy() const { return state_ != State::idle; }

  // Called after state, url or lastProblem changed.
  std::function<void()> onChange = [] {};
  // The e-mail of the account, when a window ends linked.
  std::function<void(const std::string&)> onLinked = [](const std::string&) {};
  // Text appended to the page URL's fragment after "&", or none.
  std::function<std::optional<std::string>()> appHandoff = [] { return std::optional<std::string>(); };
  // When set and it answers a sign-in, that sign-in is used instead of the page.
  Direct direct;

  // Opens one window; `done` gets its outcome when it ends.
  void start(std::function<void(Outcome)> done);
  // Ends a running window; `done` (optional) once the request is withdrawn.
  void cancel(std::function<void()> done = {});
  // Removes this computer's link; `done` (optional) gets nothing on success,
  // else the failure's sentence.
  void unlink(std::function<void(std::optional<std::string>)> done = {});
  // Opens the current page again while waiting.
  void reopen();

  // One or two upper-case letters for an e-mail address, "?" when none.
  static std::string initials(std::string_view email);
  static std::string describe(const FirebaseFailure& error);
  static std::string describe(const SignInError& error);
  // The sentence for a failure to open the window.
  static std::string explain(const FirebaseFailure& error);

 private:
  struct Window;

  bool current(const Window& w) const;
  void afterOpen(std::shared_ptr<Window> w, Expected<AccountLinks::Request, FirebaseFailure> opened);
  void afterDirect(std::shared_ptr<Window> w, Expected<std::optional<DirectSignIn>, SignInError> answered);
  void openWindow(std::shared_ptr<Window> w, std::optional<DirectSignIn> flow);
  void poll(std::shared_ptr<Window> w);
  void afterRead(std::shared_ptr<Window> w, std::optional<LinkRecord> record);
  // Ends the window: closes the request, ignoring its failure, then `then`.
  void closeRequest(std::function<void()> then);

  State state_ = State::idle;
  Date until_ = Date::distantPast();
  std::optional<Url> url_;
  std::string lastProblem_;
  std::optional<DirectSignIn> flow_;
  std::optional<std::string> directFailure_;

  const std::string deviceId_;
  const std::function<std::optional<std::string>()> pageBase_;
  const std::function<void(const Url&)> openURL_;
  const Ops ops_;
  const std::function<Date()> now_;
  const Sleep sleep_;
  const double pollSeconds_;
  int64_t run_ = 0;
  // Counts unlink() calls, so a record read while one ran is not taken as
  // a link.
  int64_t unlinks_ = 0;
};

}  // namespace tessaly
