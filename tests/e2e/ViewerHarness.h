#pragma once
// The host side's handle on the test viewer: starts tests/e2e/driver.mjs
// (headless Chromium with the viewer page and a loopback signalling relay)
// as a child process and talks to it over HTTP on 127.0.0.1. What the driver
// and the page write to standard error is passed on to the test's own and
// recorded for the log audit (TestSupport/LogAudit.h).
// Header-only so that the benchmarks can use it too.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TessalyCore/Protocol/Json.h"
#include "TestSupport/LogAudit.h"

extern char** environ;

namespace tessaly::test {

class ViewerHarness {
 public:
  // Why the viewer cannot run here (no Node.js, no Chromium, no driver
  // module), or nothing when it can.
  static std::optional<std::string> unavailableReason(const std::filesystem::path& e2eDir) {
    if (!std::filesystem::exists("/usr/bin/chromium") && !getenv("TESSALY_CHROMIUM")) return "no /usr/bin/chromium";
    if (!std::filesystem::exists(e2eDir / "node_modules" / "playwright-core"))
      return "playwright-core is not installed in tests/e2e (run scripts/setup.sh)";
    if (nodePath().empty()) return "no node on PATH";
    return std::nullopt;
  }

  static std::string nodePath() {
    const char* path = getenv("PATH");
    std::string p = path ? path : "/usr/bin:/usr/local/bin";
    size_t start = 0;
    while (start <= p.size()) {
      size_t end = p.find(':', start);
      if (end == std::string::npos) end = p.size();
      auto candidate = std::filesystem::path(p.substr(start, end - start)) / "node";
      if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
      start = end + 1;
    }
    return {};
  }

  // `pageUrl`: the page to open instead of the driver's own test viewer;
  // `driverFlags`: further command-line flags of the driver ("--lossy", ...).
  explicit ViewerHarness(const std::filesystem::path& e2eDir, const std::string& pageUrl = "",
                         const std::vector<std::string>& driverFlags = {}) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const std::string node = nodePath();
    const std::string script = (e2eDir / "driver.mjs").string();
    std::vector<char*> argv{const_cast<char*>(node.c_str()), const_cast<char*>(script.c_str())};
    const std::string urlFlag = "--url";
    if (!pageUrl.empty()) {
      argv.push_back(const_cast<char*>(urlFlag.c_str()));
      argv.push_back(const_cast<char*>(pageUrl.c_str()));
    }
    for (const auto& flag : driverFlags) argv.push_back(const_cast<char*>(flag.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderrReader_ = std::thread([this, fd = err[0]] { passOnStderr(fd); });
    if (pid_ < 0) {
      error_ = "could not start the driver";
      return;
    }
    // The driver prints "READY <port>" once the page is up, or "FAILED", or
    // ends. On a busy machine the browser may take half a minute or more to
    // start: the limit only bounds a hang.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    if (line.rfind("READY ", 0) != 0) {
      error_ = "the driver did not come up: " + line;
      return;
    }
    port_ = static_cast<unsigned short>(std::stoi(line.substr(6)));
  }

  ~ViewerHarness() {
    if (port_) {
      try {
        request(boost::beast::http::verb::post, "/quit", "");
      } catch (...) {
      }
    }
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      int status = 0;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    // A process the driver started may still hold the pipe: the reader takes
    // what is there and ends.
    driverGone_.store(true);
    if (stderrReader_.joinable()) stderrReader_.join();
    if (stdout_ >= 0) close(stdout_);
  }

  ViewerHarness(const ViewerHarness&) = delete;
  ViewerHarness& operator=(const ViewerHarness&) = delete;

  bool ok() const { return port_ != 0; }
  const std::string& error() const { return error_; }

  // Queues one signalling message for the page.
  void sendToPage(const json::Value& message) {
    request(boost::beast::http::verb::post, "/send/page", json::dump(message));
  }

  // The messages the page sent to the host, waiting up to `timeoutMs` for
  // the first.
  std::vector<json::Value> receiveForHost(int timeoutMs) {
    auto text = request(boost::beast::http::verb::get, "/recv/host?timeout=" + std::to_string(timeoutMs), "");
    auto v = json::parse(text);
    std::vector<json::Value> out;
    if (v && v->is_array()) {
      for (auto& m : *v) out.push_back(m);
    }
    return out;
  }

  // Types `value` into the form field `selector`; clicks `selector`.
  void fill(const std::string& selector, const std::string& value) {
    request(boost::beast::http::verb::post, "/fill", json::dump(json::Value{{"selector", selector}, {"value", value}}));
  }
  void click(const std::string& selector) {
    request(boost::beast::http::verb::post, "/click", json::dump(json::Value{{"selector", selector}}));
  }

  // Chooses the option of `value` in the select element `selector`.
  void select(const std::string& selector, const std::string& value) {
    request(boost::beast::http::verb::post, "/select", json::dump(json::Value{{"selector", selector}, {"value", value}}));
  }

  // The real mouse over the video element `selector`, at the fractions `x`,
  // `y` of the picture it shows: `action` "move", "down", "up" (`button`
  // "left", "middle", "right") or "wheel" (`dx`, `dy` in pixels).
  void mouse(const std::string& selector, const std::string& action, double x, double y,
             const std::string& button = "left", double dx = 0, double dy = 0) {
    request(boost::beast::http::verb::post, "/mouse",
            json::dump(json::Value{{"selector", selector}, {"action", action}, {"x", x}, {"y", y},
                                   {"button", button}, {"dx", dx}, {"dy", dy}}));
  }
  // The real keyboard on the focused element: "down", "up" or "press" of a
  // key code ("KeyA", "ShiftLeft").
  void key(const std::string& action, const std::string& key) {
    request(boost::beast::http::verb::post, "/key", json::dump(json::Value{{"action", action}, {"key", key}}));
  }
  // window.viewer[name](...args) of the page.
  json::Value call(const std::string& name, const json::Value& args = json::Value::array()) {
    auto v = json::parse(request(boost::beast::http::verb::post, "/call",
                                 json::dump(json::Value{{"name", name}, {"args", args}})));
    return v ? *v : json::Value();
  }

  // Polls report() until `done` holds or `limit` has passed; answers the last report.
  // `done` gets the report as a value of its own, not a const view: a key the
  // page has not written yet reads as null there (a const lookup of a missing
  // key is undefined behaviour).
  json::Value waitFor(const std::function<bool(json::Value&)>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    json::Value r;
    for (;;) {
      r = report();
      if (done(r) || std::chrono::steady_clock::now() >= deadline) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // What the page saw (window.viewer.snapshot()).
  // The lossy relay's figures (driver started with "--lossy"), or null.
  json::Value lossyFigures() {
    return json::parse(request(boost::beast::http::verb::get, "/lossy", "")).value_or(json::Value());
  }

  json::Value report() {
    const std::string text = request(boost::beast::http::verb::get, "/report", "");
    auto v = json::parse(text);
    if (!v || !v->is_object()) {
      fprintf(stderr, "viewer report: %s\n", text.substr(0, 500).c_str());
      return json::Value::object();
    }
    return *v;
  }

  // Replaces the page's document.
  void setContent(const std::string& html) {
    request(boost::beast::http::verb::post, "/content", json::dump(json::Value{{"html", html}}));
  }
  // The value of a JavaScript expression in the page (a promise is
  // awaited); nothing when the driver could not evaluate it.
  std::optional<json::Value> evaluate(const std::string& expression) {
    return json::parse(request(boost::beast::http::verb::post, "/evaluate",
                               json::dump(json::Value{{"expression", expression}})));
  }
  // Opens `url` in the page; answers {status, url, text}: the last
  // response's status, the page's address and its text once loaded.
  json::Value open(const std::string& url) {
    return json::parse(request(boost::beast::http::verb::post, "/open", json::dump(json::Value{{"url", url}})))
        .value_or(json::Value::object());
  }
  // Posts a form of `fields` (an object of texts) to `url` from the
  // driver's own blank page; answers as open().
  json::Value postForm(const std::string& url, const json::Value& fields) {
    return json::parse(request(boost::beast::http::verb::post, "/post-form",
                               json::dump(json::Value{{"url", url}, {"fields", fields}})))
        .value_or(json::Value::object());
  }
  // The driver's own blank page (its origin is the driver's).
  std::string ownPage() const { return "http://127.0.0.1:" + std::to_string(port_) + "/blank.html"; }
  // Kills the browser without a word (SIGKILL to it and every process it
  // started); answers how many processes went. The driver exits too.
  int crash() {
    auto v = json::parse(request(boost::beast::http::verb::post, "/crash", ""));
    port_ = 0;
    return v && v->is_object() ? v->value("killed", 0) : 0;
  }
  // Fake timers in the page (Playwright's page.clock), and their time moved on.
  void installClock() { request(boost::beast::http::verb::post, "/clock", R"({"install":true})"); }
  void runClockFor(int64_t ms) {
    request(boost::beast::http::verb::post, "/clock", json::dump(json::Value{{"runFor", ms}}));
  }

 private:
  // Copies the driver's standard error, line by line, to the test's and to
  // the log audit, until the pipe ends or the driver is gone and nothing is
  // left to read.
  void passOnStderr(int fd) {
    std::string pending;
    auto pass = [&](bool all) {
      for (size_t end; (end = pending.find('\n')) != std::string::npos || (all && !pending.empty());) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end == std::string::npos ? std::string::npos : end + 1);
        fprintf(stderr, "%s\n", line.c_str());
        recordChildLine(line);
      }
    };
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready == 0) {
        if (driverGone_.load()) break;
        continue;
      }
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      char buf[4096];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      pass(false);
    }
    pass(true);
    close(fd);
  }

  std::string request(boost::beast::http::verb verb, const std::string& target, const std::string& body) {
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    boost::system::error_code ec;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    return res.body();
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  unsigned short port_ = 0;
  std::string error_;
  std::atomic<bool> driverGone_{false};
  std::thread stderrReader_;
};

}  // namespace tessaly::test
