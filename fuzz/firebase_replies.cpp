// Arbitrary bytes as the replies of the sign-in services to the database
// client's sign-in: the anonymous sign-up, the password sign-in, the token
// refresh, and the error bodies of each.
//
// The first byte picks the kind of host (a mac-mode host with an e-mail signs
// in with its password; any other makes and renews an anonymous account).
// The rest are the replies in the order the requests go out, separated by
// "\n--\n": each reply is one byte choosing its status, then its body; an
// empty reply is a failed transport. An anonymous host signs in twice, so
// that its second sign-in is a refresh (and, when the refresh is refused for
// good, a new sign-up).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "TessalyCore/Platform/HttpClient.h"
#include "TessalyCore/Security/SecretStoring.h"
#include "TessalyCore/Signal/FirebaseSignIn.h"
#include "TessalyCore/Support/VirtualDispatcher.h"

using namespace tessaly;

namespace {

constexpr int statuses[] = {200, 400, 401, 403, 404, 429, 500, 503};

// Answers each request with the next scripted reply; none left: a failed transport.
class ScriptedHttp final : public HttpClient {
 public:
  explicit ScriptedHttp(std::vector<std::string_view> replies) : replies_(std::move(replies)) {}

  TaskHandle send(HttpRequest, Executor& executor, std::function<void(HttpResult)> done) override {
    HttpResult result = HttpError{"no reply"};
    if (next_ < replies_.size()) {
      const auto reply = replies_[next_++];
      if (!reply.empty()) {
        const int status = statuses[static_cast<uint8_t>(reply[0]) % std::size(statuses)];
        result = HttpResponse(status, std::string(reply.substr(1)));
      }
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    executor.post([flag, done = std::move(done), result = std::move(result)] {
      if (!flag->load()) done(result);
    });
    return TaskHandle(flag);
  }

  TaskHandle stream(HttpRequest, Executor&, HttpStreamHandler) override { std::abort(); }

 private:
  std::vector<std::string_view> replies_;
  size_t next_ = 0;
};

class MemorySecrets final : public SecretStoring {
 public:
  std::optional<Bytes> read(const std::string& account) override {
    auto it = items_.find(account);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  void write(const std::string& account, const Bytes& bytes) override { items_[account] = bytes; }
  bool remove(const std::string& account) override {
    items_.erase(account);
    return true;
  }
  void modify(const std::string& account, const Change& change) override {
    if (auto changed = change(read(account))) write(account, *changed);
  }

 private:
  std::map<std::string, Bytes> items_;
};

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> pieces;
  constexpr std::string_view separator = "\n--\n";
  while (true) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + separator.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool password = data[0] & 1;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  VirtualDispatcher dispatcher;
  const Url base = *Url::parse("http://127.0.0.1:9/");
  FirebaseConfig config("fuzz-key", base, std::nullopt, password ? "owner@example.com" : "",
                        password ? "a password of some length" : "", *Url::parse("http://127.0.0.1:9/identity"),
                        std::nullopt, std::nullopt, {});
  auto signIn = std::make_shared<FirebaseSignIn>(dispatcher.main(), config,
                                                 password ? FirebaseMode::mac : FirebaseMode::support,
                                                 std::make_shared<ScriptedHttp>(split(rest)),
                                                 std::make_shared<MemorySecrets>());
  for (int round = 0; round < (password ? 1 : 2); ++round) {
    int answers = 0;
    std::optional<FirebaseFailure> failure;
    signIn->run([&](std::optional<FirebaseFailure> f) {
      ++answers;
      failure = std::move(f);
    });
    dispatcher.runUntilIdle();
    // Every sign-in ends exactly once; a failure always says why.
    if (answers != 1) std::abort();
    if (failure && failure->description().empty()) std::abort();
    if (!failure && signIn->idTokenReader()() != signIn->idToken()) std::abort();
  }
  return 0;
}
