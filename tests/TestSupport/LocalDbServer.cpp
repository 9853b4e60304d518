#include "TestSupport/LocalDbServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>

#include "TessalyCore/Platform/HttpClient.h"
#include "TessalyCore/Support/Url.h"

namespace tessaly::test {

namespace {

// A queue that the waiting test thread drains itself.
class WaitingExecutor final : public Executor {
 public:
  void post(std::function<void()> work) override {
    // Notified under the lock: the waiting thread destroys this queue as
    // soon as it has what it waited for.
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    cv_.notify_all();
  }
  TaskHandle postAfter(Duration, std::function<void()> work, Duration) override {
    post(std::move(work));
    return TaskHandle(std::make_shared<std::atomic<bool>>(false));
  }
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  bool isCurrent() const override { return false; }
  const std::string& label() const override { return label_; }

  // Runs posted work until `done` holds or the time is up.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return false;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::string label_ = "local-db";
};

HttpClient& sharedClient() {
  static auto client = makeSystemHttpClient();
  return *client;
}

}  // namespace

LocalDbServer::LocalDbServer() { start(0); }

void LocalDbServer::start(int port) {
  port_ = 0;
  adminToken_.clear();
  std::string script = std::string(TESSALY_SOURCE_DIR) + "/tools/local-db/server.js";
  if (!std::filesystem::exists(script)) {
    error_ = "the local database server is not in the tree";
    return;
  }
  const std::string portText = std::to_string(port);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(fds[1], 1);
    execlp("node", "node", script.c_str(), "--port", portText.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    error_ = "fork failed";
    return;
  }
  stdout_ = fds[0];
  // Its first line, or the end of its output if it failed; on a busy
  // machine Node.js may take many seconds to start. The limit only bounds
  // a hang.
  std::string line;
  pollfd p{stdout_, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    if (poll(&p, 1, 1000) <= 0) continue;
    char c;
    if (read(stdout_, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  // "port <N> admin-token <T>"
  char token[128] = {0};
  if (std::sscanf(line.c_str(), "port %d admin-token %127s", &port_, token) == 2) adminToken_ = token;
  if (port_ <= 0 || adminToken_.empty()) {
    port_ = 0;
    error_ = "the local database server did not start (node missing?)";
  }
}

LocalDbServer::~LocalDbServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (stdout_ >= 0) close(stdout_);
}

void LocalDbServer::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  if (stdout_ >= 0) close(stdout_);
  stdout_ = -1;
}

bool LocalDbServer::restart() {
  const int port = port_;
  if (port <= 0) return false;
  kill();
  start(port);
  return port_ == port;
}

std::string LocalDbServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string LocalDbServer::authBase() const { return baseURL() + "/identitytoolkit.googleapis.com"; }

LocalDbServer::Reply LocalDbServer::request(const std::string& method, const std::string& target,
                                            const std::optional<std::string>& body,
                                            const std::vector<std::pair<std::string, std::string>>& headers) const {
  WaitingExecutor executor;
  HttpRequest request;
  request.method = method;
  request.url = baseURL() + target;
  request.body = body;
  request.headers = headers;
  if (body && headers.empty()) request.headers = {{"Content-Type", "application/json"}};
  request.timeout = std::chrono::seconds(20);
  Reply reply;
  bool finished = false;
  auto handle = sharedClient().send(request, executor, [&](HttpResult result) {
    if (auto* response = std::get_if<HttpResponse>(&result)) {
      reply.status = response->status;
      reply.body = response->body;
    } else {
      reply.body = std::get<HttpError>(result).message;
    }
    finished = true;
  });
  if (!executor.runUntil([&] { return finished; }, std::chrono::seconds(30))) {
    handle.cancel();
    ADD_FAILURE() << "no reply from the local database server to " << method << " " << target;
  }
  return reply;
}

json::Value LocalDbServer::admin(const std::string& name, const json::Value& body) const {
  auto reply = request("POST", "/__admin/" + name, json::dump(body),
                       {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + adminToken_}});
  EXPECT_EQ(reply.status, 200) << "admin " << name << ": " << reply.body;
  return reply.json().value_or(json::Value());
}

json::Value LocalDbServer::adminGet(const std::string& nameAndQuery) const {
  auto reply = request("GET", "/__admin/" + nameAndQuery, std::nullopt, {{"Authorization", "Bearer " + adminToken_}});
  EXPECT_EQ(reply.status, 200) << "admin " << nameAndQuery << ": " << reply.body;
  return reply.json().value_or(json::Value());
}

json::Value LocalDbServer::tree(const std::string& path, const std::string& ns) const {
  return adminGet("tree?ns=" + Url::percentEncode(ns) + "&path=" + Url::percentEncode(path));
}

void LocalDbServer::set(const std::string& path, const json::Value& value, const std::string& ns) const {
  admin("set", json::Value{{"path", path}, {"value", value}, {"ns", ns}});
}

std::string LocalDbServer::fail(const json::Value& rule) const { return ruleId(admin("fail", rule)); }

std::string LocalDbServer::redirect(const json::Value& rule) const { return ruleId(admin("redirect", rule)); }

std::string LocalDbServer::ruleId(const json::Value& reply) {
  auto id = reply.find("id");
  if (id == reply.end()) return {};
  return id->is_string() ? id->get<std::string>() : id->dump();
}

std::vector<json::Value> LocalDbServer::requests() const {
  auto log = adminGet("requests");
  std::vector<json::Value> out;
  const json::Value* list = &log;
  if (log.is_object() && log.contains("requests")) list = &log["requests"];
  if (list->is_array())
    for (const auto& r : *list) out.push_back(r);
  return out;
}

LocalDbServer::Account LocalDbServer::signUp() const {
  auto reply = request("POST", "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=test",
                       json::dump(json::Value{{"returnSecureToken", true}}));
  EXPECT_EQ(reply.status, 200) << reply.body;
  Account account;
  if (auto body = reply.json(); body && body->is_object()) {
    account.idToken = body->value("idToken", "");
    account.refreshToken = body->value("refreshToken", "");
    account.uid = body->value("localId", "");
  }
  return account;
}

LocalDbServer::Account LocalDbServer::googleAccount(const std::string& email) const {
  auto reply = admin("accounts", json::Value{{"email", email}, {"provider", "google.com"}});
  Account account;
  account.idToken = reply.value("idToken", "");
  account.refreshToken = reply.value("refreshToken", "");
  account.uid = reply.value("localId", "");
  return account;
}

}  // namespace tessaly::test
