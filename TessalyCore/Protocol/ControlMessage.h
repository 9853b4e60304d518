#pragma once
// One command from a viewer, sent as a text frame on its "control" data
// channel (pointer input also on "pointer"). Decode-only: the host never
// writes one.
//
// Which members a command uses depends on `t`; every member but `t` is
// optional. Besides the members, the type answers the routing questions the
// host's routers ask of every command (may it arrive before sign-in, may a
// guest use it, may a watcher send it) and gives the members that have a
// default or a limit in the form their consumer takes them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessalyCore/Protocol/ChatMessage.h"
#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct ControlMessage {
  // The commands the host knows; `other` is every other `t`.
  enum class Kind {
    login, pair,
    display, screens, focus,
    draw, drawUndo, drawClear,
    power, unlock, quality, pointerLocal, recvStats, audio, blackscreen,
    ctlGrant, ctlRevoke, ctlDeny, ctlKick, ctlInvite, ctlAsk,
    clip, chat, fileStart, fileAbort, fileList, fileGet, fileOp, printers,
    move, btn, wheel, key, release,
    other,
  };

  enum class Button { left = 0, middle = 1, right = 2 };

  // At most this many entries of "screens" `ids` are read.
  static constexpr size_t maxScreenIds = 16;
  // A chat line longer than this (in UTF-8 bytes) is ignored.
  static constexpr size_t maxChatBytes = ChatMessage::maxBytes;
  // Stroke width of a "draw" without `w`.
  static constexpr double defaultStrokeWidth = 4.0;

  std::string t{};
  std::optional<double> x{};
  std::optional<double> y{};
  std::optional<int64_t> b{};
  std::optional<bool> down{};
  std::optional<int64_t> n{};
  std::optional<double> dx{};
  std::optional<double> dy{};
  std::optional<std::string> code{};
  std::optional<std::string> password{};
  std::optional<std::string> name{};
  std::optional<int64_t> id{};
  std::optional<std::string> text{};
  std::optional<int64_t> tid{};
  std::optional<int64_t> size{};
  std::optional<std::string> sha{};
  std::optional<std::string> path{};
  std::optional<std::string> purpose{};
  std::optional<std::vector<double>> pts{};
  std::optional<std::string> color{};
  std::optional<double> w{};
  std::optional<int64_t> sid{};
  std::optional<int64_t> mods{};
  std::optional<bool> keep{};
  std::optional<double> hold{};
  std::optional<std::string> to{};
  std::optional<std::string> who{};
  std::optional<bool> on{};
  std::optional<std::vector<int64_t>> ids{};
  std::optional<std::string> op{};
  std::optional<double> fps{};
  std::optional<double> buf{};
  std::optional<double> dec{};
  std::optional<double> lost{};

  template <class V>
  void fields(V& f) {
    f("t", t);
    f("x", x);
    f("y", y);
    f("b", b);
    f("down", down);
    f("n", n);
    f("dx", dx);
    f("dy", dy);
    f("code", code);
    f("password", password);
    f("name", name);
    f("id", id);
    f("text", text);
    f("tid", tid);
    f("size", size);
    f("sha", sha);
    f("path", path);
    f("purpose", purpose);
    f("pts", pts);
    f("color", color);
    f("w", w);
    f("sid", sid);
    f("mods", mods);
    f("keep", keep);
    f("hold", hold);
    f("to", to);
    f("who", who);
    f("on", on);
    f("ids", ids);
    f("op", op);
    f("fps", fps);
    f("buf", buf);
    f("dec", dec);
    f("lost", lost);
  }

  bool operator==(const ControlMessage&) const = default;

  // Decodes one data-channel text frame; nothing when it does not decode.
  // Never throws: a bad frame is simply dropped by the caller.
  static std::optional<ControlMessage> decode(std::string_view frame) noexcept;

  // ---- routing ----

  Kind kind() const { return kindOf(t); }
  static Kind kindOf(std::string_view type);

  // "move", "btn", "wheel", "key" and "release": the input injector's kinds.
  bool isInput() const;
  // "clip", "chat", "file-start", "file-abort", "file-list", "file-get",
  // "file-op" and "printers": the session features' kinds.
  bool isSessionFeature() const;
  // Before sign-in only "login" with a password and "pair" are acted on.
  bool isAcceptedBeforeSignIn() const;
  // A guest may not use "power", "unlock", "blackscreen", "ctl-invite" nor
  // any session-feature kind except "chat"; everything else passes.
  bool isAllowedForGuest() const;
  // A signed-in watcher's control channel: "ctl-ask", "pointer-local" and the
  // input kinds.
  bool isAcceptedFromWatcher() const;
  // A watcher's pointer channel: "move" only.
  bool isAcceptedOnWatcherPointer() const { return kind() == Kind::move; }

  // Whether the command carries every member its consumer needs, within the
  // limits the consumer sets; a command that does not is ignored whole:
  // "login" needs `password`; "move" `x` and `y`; "btn" `x`, `y`, `down` and
  // `b` 0, 1 or 2; "key" `code` and `down`; "clip" `text`; "chat" a `text`
  // that is not empty and at most maxChatBytes long; "file-start" `tid`,
  // `name` and `size`; "file-op" `op` and `path`. Other kinds need nothing.
  bool isComplete() const;

  // ---- members with their defaults and limits ----

  // "btn": the button, nothing for any `b` but 0, 1 and 2.
  std::optional<Button> button() const;
  // "btn": `n`, 1 when absent, limited to 1 ... 3.
  int64_t clickCount() const;
  // "file-start" for printing: `n`, 1 when absent.
  int64_t copies() const { return n.value_or(1); }
  // "wheel": `dx` and `dy`, 0 when absent.
  double wheelDeltaX() const { return dx.value_or(0.0); }
  double wheelDeltaY() const { return dy.value_or(0.0); }
  // "draw": `pts` (empty when absent), `color` (empty), `w` (4.0).
  std::vector<double> strokePoints() const { return pts.value_or(std::vector<double>{}); }
  std::string strokeColor() const { return color.value_or(std::string()); }
  double strokeWidth() const { return w.value_or(defaultStrokeWidth); }
  // "pair": `name`, empty when absent.
  std::string pairName() const { return name.value_or(std::string()); }
  // "file-list" and "file-get": `path`, empty when absent.
  std::string filePath() const { return path.value_or(std::string()); }
  // "screens": the first maxScreenIds entries of `ids` that are display IDs
  // (0 ... 4294967295), in their order; the others are skipped.
  std::vector<uint32_t> screenIds() const;
  // "chat": the text when it is not empty and at most maxChatBytes long.
  std::optional<std::string> chatText() const;
};

}  // namespace tessaly
