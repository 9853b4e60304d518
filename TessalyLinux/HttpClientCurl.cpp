#include "TessalyLinux/HttpClientCurl.h"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

namespace tessaly {

namespace {

// Workers whose client was destroyed on the worker itself (a callback it
// dropped held the client's last owner) end on their own. The process joins
// them when it exits, before the TLS library's own exit clean-up, which
// frees what a worker still closing its connections frees too.
struct Stragglers {
  struct Thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mutex;
  std::vector<Thread> threads;
};

Stragglers& stragglers() {
  static auto* s = new Stragglers;  // never destroyed: the exit handler needs it
  return *s;
}

void joinStragglers() {
  std::vector<Stragglers::Thread> threads;
  {
    std::lock_guard lock(stragglers().mutex);
    threads.swap(stragglers().threads);
  }
  for (auto& t : threads) {
    if (t.thread.get_id() == std::this_thread::get_id()) t.thread.detach();
    else t.thread.join();
  }
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Registered after the TLS library's exit handler, so it runs before it.
    std::atexit(joinStragglers);
  });
}

// Drops the query of any URL that a curl error text may quote, so that no
// token travels on in an error message.
std::string withoutQueries(std::string text) {
  size_t pos = 0;
  while ((pos = text.find('?', pos)) != std::string::npos) {
    size_t end = pos;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '\'' &&
           text[end] != '"')
      ++end;
    text.erase(pos, end - pos);
  }
  return text;
}

long toMillis(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// One part of a parsed URL ("" when absent).
std::string urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

bool isLoopback(std::string host) {
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// Where a redirect from `from` to `location` leads, or nothing when it may
// not be followed: https anywhere, http only to this machine. A location
// without a query keeps the query of `from`; the fragment is dropped.
// `sameOrigin` tells whether scheme, host and port stay the same.
std::optional<std::string> redirectTarget(const std::string& from, const std::string& location, bool& sameOrigin) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> base(curl_url(), &curl_url_cleanup);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> next(curl_url(), &curl_url_cleanup);
  if (!base || !next) return std::nullopt;
  if (curl_url_set(base.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(next.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Resolved against the request's URL, so a relative location works too.
  if (curl_url_set(next.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string scheme = urlPart(next.get(), CURLUPART_SCHEME);
  std::string host = urlPart(next.get(), CURLUPART_HOST);
  if (host.empty()) return std::nullopt;
  if (!equalsIgnoringCase(scheme, "https") && !(equalsIgnoringCase(scheme, "http") && isLoopback(host)))
    return std::nullopt;
  if (urlPart(next.get(), CURLUPART_QUERY).empty()) {
    auto query = urlPart(base.get(), CURLUPART_QUERY);
    if (!query.empty()) curl_url_set(next.get(), CURLUPART_QUERY, query.c_str(), 0);
  }
  curl_url_set(next.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* port = nullptr;
  std::string fromPort, nextPort;
  if (curl_url_get(base.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
    fromPort = port;
    curl_free(port);
  }
  port = nullptr;
  if (curl_url_get(next.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
    nextPort = port;
    curl_free(port);
  }
  sameOrigin = equalsIgnoringCase(scheme, urlPart(base.get(), CURLUPART_SCHEME)) &&
               equalsIgnoringCase(host, urlPart(base.get(), CURLUPART_HOST)) && fromPort == nextPort;
  auto text = urlPart(next.get(), CURLUPART_URL);
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace


struct HttpClientCurl::Transfer {
  // A stream pauses once this much of its body waits on the executor, and
  // goes on when the receiver caught up, so a slow receiver holds at most
  // about this much in memory however long the body is.
  static constexpr int64_t maxQueuedBytes = 1 << 20;

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  HttpRequest request;
  std::string caFile;
  Executor* executor = nullptr;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  bool streaming = false;
  bool reported = false;  // onResponse was posted
  bool tooLarge = false;
  std::string location;      // the Location header of the reply being read
  std::vector<std::pair<std::string, std::string>> fields;  // the header fields of the reply being read
  bool redirecting = false;  // the reply is a redirect to follow; its body is dropped
  std::string redirectTo;    // where that redirect leads
  int hops = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::string reply;
  std::function<void(HttpResult)> done;
  HttpStreamHandler handler;
  char error[CURL_ERROR_SIZE] = {0};
  // Body bytes handed to the executor and not yet taken; the worker that
  // resumes a paused stream is woken through `shared`.
  std::shared_ptr<std::atomic<int64_t>> queuedBytes = std::make_shared<std::atomic<int64_t>>(0);
  std::weak_ptr<Shared> shared;
  bool paused = false;  // worker thread only

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }

  static void wake(const std::weak_ptr<Shared>& shared);

  // Runs `work` on the request's executor unless the request was cancelled.
  void post(std::function<void()> work) {
    auto flag = cancelled;
    executor->post([flag, work = std::move(work)] {
      if (!flag->load()) work();
    });
  }

  long status() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  void reportResponse() {
    if (reported) return;
    reported = true;
    int code = static_cast<int>(status());
    auto callback = handler.onResponse;
    if (callback) post([callback, code] { callback(code); });
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t n = size * count;
    std::string_view line(data, n);
    if (line == "\r\n" || line == "\n") {
      // The end of one header block; 1xx blocks are followed by the real one.
      long code = t->status();
      t->redirecting = (code == 307 || code == 308) && !t->location.empty();
      t->redirectTo = t->redirecting ? t->location : std::string();
      if (t->streaming && code >= 200 && !t->redirecting) t->reportResponse();
      t->location.clear();
      return n;
    }
    // A status line begins each block (1xx, a redirect, the final reply).
    if (line.starts_with("HTTP/")) {
      t->fields.clear();
      return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    auto value = line.substr(colon + 1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
    auto name = line.substr(0, colon);
    if (equalsIgnoringCase(name, "location")) t->location = std::string(value);
    t->fields.emplace_back(std::string(name), std::string(value));
    return n;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t n = size * count;
    if (t->redirecting) return n;  // the body of a redirect is of no use
    if (t->streaming) {
      t->reportResponse();
      if (t->queuedBytes->load() >= maxQueuedBytes) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;  // libcurl keeps this piece and hands it over again on resume
      }
      auto callback = t->handler.onData;
      if (callback) {
        t->queuedBytes->fetch_add(static_cast<int64_t>(n));
        t->post([callback, chunk = std::string(data, n), queued = t->queuedBytes, shared = t->shared] {
          callback(chunk);
          const auto before = queued->fetch_sub(static_cast<int64_t>(chunk.size()));
          if (before >= maxQueuedBytes && before - static_cast<int64_t>(chunk.size()) < maxQueuedBytes) wake(shared);
        });
      }
      return n;
    }
    if (t->reply.size() + n > maxReplyBytes) {
      t->tooLarge = true;
      return 0;  // aborts the transfer
    }
    t->reply.append(data, n);
    return n;
  }

  // What is left of a time limit counted from the first request.
  long remaining(Duration limit) const {
    auto spent = std::chrono::steady_clock::now() - started;
    return std::max(1L, toMillis(limit - std::chrono::duration_cast<Duration>(spent)));
  }

  bool setUp() {
    easy = curl_easy_init();
    if (!easy) return false;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    if (!caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    long timeout = std::max(1L, toMillis(request.timeout));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeout);
    if (streaming) {
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, timeout / 1000));
      if (request.lifetime > Duration::zero()) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, remaining(request.lifetime));
    } else {
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, remaining(request.timeout));
    }
    headers = curl_slist_append(headers, "Expect:");
    for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (request.body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
      // Nothing is sent, so no form content type either.
      bool typed = false;
      for (const auto& h : request.headers) typed = typed || curl_strequal(h.first.c_str(), "Content-Type");
      if (!typed) {
        headers = curl_slist_append(headers, "Content-Type:");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
      }
    }
    if (request.method == "GET" && !request.body) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method != "POST") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    return true;
  }

  // Makes the transfer ready to ask the redirect's location; an error text
  // when it may not. The method, body and headers stay; credentials do not
  // travel to another origin.
  std::optional<std::string> prepareRedirect() {
    if (++hops > maxRedirects) return "too many redirects";
    bool sameOrigin = false;
    auto target = redirectTarget(request.url, redirectTo, sameOrigin);
    if (!target) return "a redirect to an address that is not allowed";
    if (request.sameOriginRedirects && !sameOrigin) return "a redirect off the site";
    request.url = *target;
    if (!sameOrigin) {
      std::erase_if(request.headers, [](const auto& header) {
        return equalsIgnoringCase(header.first, "Authorization") || equalsIgnoringCase(header.first, "Cookie");
      });
    }
    curl_easy_cleanup(easy);
    easy = nullptr;
    curl_slist_free_all(headers);
    headers = nullptr;
    redirecting = false;
    redirectTo.clear();
    location.clear();
    fields.clear();
    error[0] = 0;
    return std::nullopt;
  }

  std::string errorText(CURLcode code) const {
    std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (tooLarge) text = "the reply is too large";
    return withoutQueries(text);
  }

  // Posts the final result. The callbacks go along with it, never a copy:
  // they may hold the last owner of the client, which must be released on
  // the executor and not here on the worker, where its destruction would
  // leave the worker running on its own, past the end of the process.
  void finish(CURLcode code, std::optional<std::string> failure = std::nullopt) {
    if (streaming) {
      std::optional<HttpError> error;
      if (failure) error = HttpError{*failure, false};
      else if (code != CURLE_OK) error = HttpError{errorText(code), code == CURLE_OPERATION_TIMEDOUT};
      else reportResponse();
      post([handler = std::move(handler), error] {
        if (handler.onEnd) handler.onEnd(error);
      });
      return;
    }
    HttpResult result;
    if (failure) {
      result = HttpError{*failure, false};
    } else if (code == CURLE_OK) {
      result = HttpResponse{static_cast<int>(status()), std::move(reply), std::move(fields)};
    } else {
      result = HttpError{errorText(code), code == CURLE_OPERATION_TIMEDOUT};
    }
    post([callback = std::move(done), result = std::move(result)] {
      if (callback) callback(result);
    });
  }
};

struct HttpClientCurl::Shared {
  CURLM* multi = curl_multi_init();
  std::mutex mutex;
  std::vector<std::unique_ptr<Transfer>> incoming;
  bool stopping = false;

  ~Shared() {
    if (multi) curl_multi_cleanup(multi);
  }

  static void run(std::shared_ptr<Shared> shared) {
    CURLM* multi = shared->multi;
    std::map<CURL*, std::unique_ptr<Transfer>> active;
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> fresh;
      {
        std::lock_guard lock(shared->mutex);
        if (shared->stopping) break;
        fresh.swap(shared->incoming);
      }
      for (auto& t : fresh) {
        if (t->cancelled->load()) continue;
        if (!t->setUp() || curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
          t->finish(CURLE_FAILED_INIT);
          continue;
        }
        active.emplace(t->easy, std::move(t));
      }
      fresh.clear();
      // Cancelled transfers are dropped without a word; paused streams
      // whose receiver caught up go on.
      for (auto it = active.begin(); it != active.end();) {
        if (it->second->cancelled->load()) {
          curl_multi_remove_handle(multi, it->first);
          it = active.erase(it);
        } else {
          auto& t = *it->second;
          if (t.paused && t.queuedBytes->load() < Transfer::maxQueuedBytes) {
            t.paused = false;
            curl_easy_pause(t.easy, CURLPAUSE_CONT);
          }
          ++it;
        }
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active.find(msg->easy_handle);
        if (it == active.end()) continue;
        CURLcode code = msg->data.result;
        auto transfer = std::move(it->second);
        active.erase(it);
        curl_multi_remove_handle(multi, transfer->easy);
        if (code == CURLE_OK && transfer->redirecting) {
          if (auto refused = transfer->prepareRedirect()) {
            transfer->finish(code, refused);
          } else if (!transfer->setUp() || curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
            transfer->finish(CURLE_FAILED_INIT);
          } else {
            CURL* easy = transfer->easy;
            active.emplace(easy, std::move(transfer));
          }
          continue;
        }
        transfer->finish(code);
      }
      // Wakes up for network activity, a new request, or to look at cancellations.
      curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }
    for (auto& [easy, t] : active) curl_multi_remove_handle(multi, easy);
    active.clear();
    std::lock_guard lock(shared->mutex);
    shared->incoming.clear();
  }
};

void HttpClientCurl::Transfer::wake(const std::weak_ptr<Shared>& shared) {
  if (auto s = shared.lock()) curl_multi_wakeup(s->multi);
}

HttpClientCurl::HttpClientCurl(Options options) : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
  initCurlOnce();
  worker_ = std::thread([shared = shared_, ended = ended_]() mutable {
    Shared::run(std::move(shared));
    ended->store(true);
  });
}

HttpClientCurl::~HttpClientCurl() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  curl_multi_wakeup(shared_->multi);
  if (worker_.get_id() == std::this_thread::get_id()) {
    // The worker ends by itself once this call returns; the process joins it
    // at exit at the latest. Those that ended already are joined now.
    std::vector<Stragglers::Thread> ended;
    {
      std::lock_guard lock(stragglers().mutex);
      auto& threads = stragglers().threads;
      for (auto it = threads.begin(); it != threads.end();) {
        if (it->ended->load()) {
          ended.push_back(std::move(*it));
          it = threads.erase(it);
        } else {
          ++it;
        }
      }
      threads.push_back({std::move(worker_), ended_});
    }
    for (auto& t : ended) t.thread.join();
  } else if (worker_.joinable()) {
    worker_.join();
  }
}

TaskHandle HttpClientCurl::send(HttpRequest request, Executor& executor, std::function<void(HttpResult)> done) {
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  t->caFile = options_.caFile;
  t->executor = &executor;
  t->done = std::move(done);
  return submit(std::move(t));
}

TaskHandle HttpClientCurl::stream(HttpRequest request, Executor& executor, HttpStreamHandler handler) {
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  t->caFile = options_.caFile;
  t->executor = &executor;
  t->streaming = true;
  t->handler = std::move(handler);
  t->shared = shared_;
  return submit(std::move(t));
}

TaskHandle HttpClientCurl::submit(std::unique_ptr<Transfer> transfer) {
  TaskHandle handle(transfer->cancelled);
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return handle;
    shared_->incoming.push_back(std::move(transfer));
  }
  curl_multi_wakeup(shared_->multi);
  return handle;
}

std::shared_ptr<HttpClient> makeSystemHttpClient() { return std::make_shared<HttpClientCurl>(); }

}  // namespace tessaly
