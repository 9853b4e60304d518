#pragma once
// The state behind the support window. The application writes the fields on
// the main thread; every write (also of an unchanged value) is announced to
// the observers after the field holds its new value, so a view that redraws
// on the announcement always reads what was written.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TessalySupportApp/SupportActions.h"

namespace tessaly::support {

class SupportModel {
 public:
  using Observer = std::function<void()>;

  // Observers live as long as the model; there is one window.
  void observe(Observer observer) { observers_.push_back(std::move(observer)); }

  const std::string& code() const { return code_; }
  const std::string& password() const { return password_; }
  const std::optional<std::string>& passwordProblem() const { return passwordProblem_; }
  bool screenAllowed() const { return screenAllowed_; }
  bool accessibilityAllowed() const { return accessibilityAllowed_; }
  bool needsReopen() const { return needsReopen_; }
  bool asking() const { return asking_; }
  bool connected() const { return connected_; }
  const std::optional<std::string>& problem() const { return problem_; }
  int64_t frames() const { return frames_; }
  const std::string& site() const { return site_; }
  // False when the secret store could not keep the code for the next start.
  bool codeKept() const { return codeKept_; }
  // What the permissions card says under "Show your screen" while it is not allowed.
  const std::string& screenHint() const { return screenHint_; }
  // Whether the desktop has a tray that can show the connected item.
  bool hasTray() const { return hasTray_; }
  const SupportActions& actions() const { return actions_; }

  void setCode(std::string value) { write(code_, std::move(value)); }
  void setPassword(std::string value) { write(password_, std::move(value)); }
  void setPasswordProblem(std::optional<std::string> value) { write(passwordProblem_, std::move(value)); }
  void setScreenAllowed(bool value) { write(screenAllowed_, value); }
  void setAccessibilityAllowed(bool value) { write(accessibilityAllowed_, value); }
  void setNeedsReopen(bool value) { write(needsReopen_, value); }
  void setAsking(bool value) { write(asking_, value); }
  void setConnected(bool value) { write(connected_, value); }
  void setProblem(std::optional<std::string> value) { write(problem_, std::move(value)); }
  void setFrames(int64_t value) { write(frames_, value); }
  void setSite(std::string value) { write(site_, std::move(value)); }
  void setCodeKept(bool value) { write(codeKept_, value); }
  void setScreenHint(std::string value) { write(screenHint_, std::move(value)); }
  void setHasTray(bool value) { write(hasTray_, value); }
  // Not announced: the buttons read the actions when pressed.
  void setActions(SupportActions actions) { actions_ = std::move(actions); }

  // The sentence "Copy message" puts on the clipboard: where to go, the code
  // and the password, each grouped in threes.
  std::string message() const;

 private:
  template <typename T, typename V>
  void write(T& field, V&& value) {
    field = std::forward<V>(value);
    for (const auto& observer : observers_) observer();
  }

  std::string code_;
  std::string password_;
  std::optional<std::string> passwordProblem_;
  bool screenAllowed_ = false;
  bool accessibilityAllowed_ = false;
  bool needsReopen_ = false;
  bool asking_ = false;
  bool connected_ = false;
  std::optional<std::string> problem_;
  int64_t frames_ = 0;
  std::string site_ = "this site";
  bool codeKept_ = true;
  std::string screenHint_;
  bool hasTray_ = false;
  SupportActions actions_;
  std::vector<Observer> observers_;
};

}  // namespace tessaly::support
