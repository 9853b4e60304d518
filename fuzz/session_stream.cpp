// Arbitrary bytes as the session tree's event stream: cut into events by the
// server-sent-event parser, in pieces whose sizes the first bytes choose, and
// turned into session actions by the watcher.
//
// Checked: the pieces give the same events as the whole; an event's data is
// UTF-8; a session is announced once until it goes, goes only after it was
// announced, and none of its messages is handed on twice while it stays.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "TessalyCore/Signal/ServerSentEventParser.h"
#include "TessalyCore/Signal/SessionWatcher.h"
#include "TessalyCore/Support/UnicodeText.h"

using namespace tessaly;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t step = 1 + data[0] % 61;  // piece size
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  ServerSentEventParser whole;
  const auto all = whole.feed(stream);

  ServerSentEventParser pieces;
  std::vector<ServerSentEvent> cut;
  for (size_t at = 0; at < stream.size(); at += step) {
    auto events = pieces.feed(stream.substr(at, step));
    cut.insert(cut.end(), events.begin(), events.end());
  }
  if (cut != all || pieces.buffered() != whole.buffered()) std::abort();

  SessionWatcher watcher;
  std::map<std::string, std::set<std::string>> joined;  // session -> message keys since it joined
  for (const auto& e : all) {
    if (!UnicodeText::isValidUTF8(e.data) || !UnicodeText::isValidUTF8(e.event)) std::abort();
    for (const auto& a : watcher.apply(e.event, e.data)) {
      switch (a.kind) {
        case SessionAction::Kind::viewerJoined:
          if (!joined.emplace(a.session, std::set<std::string>{}).second) std::abort();
          break;
        case SessionAction::Kind::viewerGone:
          if (!joined.erase(a.session)) std::abort();
          break;
        case SessionAction::Kind::message:
          if (auto it = joined.find(a.session); it != joined.end() && !it->second.insert(a.key).second) std::abort();
          break;
      }
    }
  }
  if (watcher.announced().size() != joined.size()) std::abort();
  return 0;
}
