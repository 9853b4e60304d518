#include "TessalyLinux/WebSocketClientBeast.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <utility>  // before Asio, whose coroutine header needs std::exchange

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <optional>
#include <thread>
#include <variant>

#include "TessalyCore/Support/Url.h"

namespace tessaly {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// What a connection tells its owner, and whether the owner still listens.
// Shared by the Asio thread (which posts) and the executor (which reports).
struct Reports {
  Reports(Executor& executor, WebSocketHandler handler) : executor(executor), handler(std::move(handler)) {}
  Executor& executor;
  const WebSocketHandler handler;
  std::atomic<bool> closed{false};  // set on the executor: report nothing more

  void post(const std::shared_ptr<Reports>& self, std::function<void(const WebSocketHandler&)> report) {
    executor.post([self, report = std::move(report)] {
      if (self->closed.load()) return;
      report(self->handler);
    });
  }
};

struct Target {
  bool secure = false;
  std::string host;      // for the name lookup, SNI and the certificate check (no brackets)
  std::string port;
  std::string hostField; // the Host header: as written, with the port
  std::string resource;  // path and query
};

std::optional<Target> targetOf(const std::string& text) {
  auto url = Url::parse(text);
  if (!url || !url->hasAuthority || url->host.empty() || url->userInfo) return std::nullopt;
  std::string scheme;
  for (char c : url->scheme) scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (scheme != "ws" && scheme != "wss") return std::nullopt;
  Target t;
  t.secure = scheme == "wss";
  t.host = url->host;
  if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = url->port && !url->port->empty() ? *url->port : (t.secure ? "443" : "80");
  t.hostField = url->host + ":" + t.port;
  t.resource = url->path.empty() ? "/" : url->path;
  if (url->query) t.resource += "?" + *url->query;
  return t;
}

struct Outgoing {
  bool ping = false;
  std::string text;
};

class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  virtual void start() = 0;
  virtual void enqueue(Outgoing item) = 0;
  virtual void shutdown(uint16_t code) = 0;
};

// One connection, on the Asio thread only. `Next` is the layer under the
// WebSocket: a TCP stream, or a TLS stream over one.
template <class Next>
class Session final : public SessionBase {
 public:
  template <class... NextArgs>
  Session(asio::io_context& io, Target target, Duration timeout, std::shared_ptr<Reports> reports, NextArgs&&... args)
      : resolver_(io),
        ws_(std::forward<NextArgs>(args)...),
        target_(std::move(target)),
        timeout_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout)),
        reports_(std::move(reports)) {}

  void start() override {
    resolver_.async_resolve(target_.host, target_.port,
                            [self = self()](beast::error_code ec, tcp::resolver::results_type results) {
                              self->resolved(ec, std::move(results));
                            });
  }

  void enqueue(Outgoing item) override {
    if (done_) return;
    queue_.push_back(std::move(item));
    writeNext();
  }

  void shutdown(uint16_t code) override {
    if (done_) return;
    done_ = true;
    queue_.clear();
    resolver_.cancel();
    if (open_ && !writing_) {
      closeFrame(code);
    } else if (open_) {
      closeAfterWrite_ = code;
    } else {
      beast::get_lowest_layer(ws_).close();
    }
  }

 private:
  std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  void resolved(beast::error_code ec, tcp::resolver::results_type results) {
    if (ec) return fail(ec);
    if (done_) return;
    beast::get_lowest_layer(ws_).expires_after(timeout_);
    beast::get_lowest_layer(ws_).async_connect(
        results, [self = self()](beast::error_code ec, const tcp::endpoint&) { self->connected(ec); });
  }

  void connected(beast::error_code ec) {
    if (ec) return fail(ec);
    if (done_) return;
    if constexpr (std::is_same_v<Next, beast::ssl_stream<beast::tcp_stream>>) {
      SSL* ssl = ws_.next_layer().native_handle();
      beast::error_code notAnAddress;
      asio::ip::make_address(target_.host, notAnAddress);
      if (notAnAddress) {
        // A DNS name: SNI, and the certificate must name the host.
        SSL_set_tlsext_host_name(ssl, target_.host.c_str());
        X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(ssl), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ssl, target_.host.c_str()) != 1) return fail(asio::error::invalid_argument);
      } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target_.host.c_str()) != 1) {
        return fail(asio::error::invalid_argument);
      }
      beast::get_lowest_layer(ws_).expires_after(timeout_);
      ws_.next_layer().async_handshake(asio::ssl::stream_base::client,
                                       [self = self()](beast::error_code ec) { self->secured(ec); });
    } else {
      secured({});
    }
  }

  void secured(beast::error_code ec) {
    if (ec) return fail(ec);
    if (done_) return;
    beast::get_lowest_layer(ws_).expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
    timeouts.handshake_timeout = timeout_;
    ws_.set_option(timeouts);
    ws_.read_message_max(WebSocketClient::maxMessageBytes);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && !done_) reports_->post(reports_, [](const WebSocketHandler& h) {
        if (h.onPong) h.onPong();
      });
    });
    ws_.async_handshake(target_.hostField, target_.resource,
                        [self = self()](beast::error_code ec) { self->opened(ec); });
  }

  void opened(beast::error_code ec) {
    if (ec) return fail(ec);
    if (done_) return;
    open_ = true;
    reports_->post(reports_, [](const WebSocketHandler& h) {
      if (h.onOpen) h.onOpen();
    });
    read();
    writeNext();
  }

  void read() {
    ws_.async_read(buffer_, [self = self()](beast::error_code ec, size_t) { self->received(ec); });
  }

  void received(beast::error_code ec) {
    if (ec) return fail(ec);
    if (done_) return;
    if (ws_.got_text()) {
      reports_->post(reports_, [text = beast::buffers_to_string(buffer_.data())](const WebSocketHandler& h) {
        if (h.onText) h.onText(text);
      });
    } else {
      reports_->post(reports_, [](const WebSocketHandler& h) {
        if (h.onBinary) h.onBinary();
      });
    }
    buffer_.consume(buffer_.size());
    read();
  }

  void writeNext() {
    if (!open_ || writing_ || queue_.empty()) return;
    writing_ = true;
    auto done = [self = self()](beast::error_code ec, size_t = 0) { self->written(ec); };
    if (queue_.front().ping) {
      ws_.async_ping({}, done);
    } else {
      ws_.text(true);
      ws_.async_write(asio::buffer(queue_.front().text), done);
    }
  }

  void written(beast::error_code ec) {
    writing_ = false;
    if (closeAfterWrite_) {
      auto code = *closeAfterWrite_;
      closeAfterWrite_.reset();
      return closeFrame(code);
    }
    if (ec) return fail(ec);
    if (done_) return;
    queue_.pop_front();
    writeNext();
  }

  void closeFrame(uint16_t code) {
    ws_.async_close(websocket::close_reason(code), [self = self()](beast::error_code) {
      beast::get_lowest_layer(self->ws_).close();
    });
  }

  void fail(beast::error_code ec) {
    if (done_) return;
    done_ = true;
    queue_.clear();
    beast::get_lowest_layer(ws_).close();
    reports_->post(reports_, [reports = reports_, message = ec.message()](const WebSocketHandler& h) {
      reports->closed.store(true);
      if (h.onClosed) h.onClosed(message);
    });
  }

  tcp::resolver resolver_;
  // Without permessage-deflate, which the relay never offers: its code is
  // neither compiled nor linked.
  websocket::stream<Next, false> ws_;
  Target target_;
  std::chrono::steady_clock::duration timeout_;
  std::shared_ptr<Reports> reports_;
  beast::flat_buffer buffer_;
  std::deque<Outgoing> queue_;
  bool open_ = false;
  bool writing_ = false;
  bool done_ = false;  // failed or shut down: nothing more is reported
  std::optional<uint16_t> closeAfterWrite_;
};

class Connection final : public WebSocketConnection {
 public:
  Connection(asio::io_context& io, std::shared_ptr<Reports> reports, std::shared_ptr<SessionBase> session)
      : io_(io), reports_(std::move(reports)), session_(std::move(session)) {}
  ~Connection() override { close(1001); }

  void sendText(std::string text) override {
    if (!session_ || reports_->closed.load()) return;
    asio::post(io_, [s = session_, text = std::move(text)]() mutable { s->enqueue(Outgoing{false, std::move(text)}); });
  }
  void ping() override {
    if (!session_ || reports_->closed.load()) return;
    asio::post(io_, [s = session_] { s->enqueue(Outgoing{true, {}}); });
  }
  void close(uint16_t code) override {
    if (reports_->closed.exchange(true) || !session_) return;
    asio::post(io_, [s = session_, code] { s->shutdown(code); });
  }

 private:
  asio::io_context& io_;
  std::shared_ptr<Reports> reports_;
  std::shared_ptr<SessionBase> session_;  // null: the address was refused
};

}  // namespace

struct WebSocketClientBeast::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}
  Options options;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

WebSocketClientBeast::WebSocketClientBeast() : WebSocketClientBeast(Options()) {}

WebSocketClientBeast::WebSocketClientBeast(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->tls.set_verify_mode(asio::ssl::verify_peer);
  impl_->tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  beast::error_code ec;
  if (impl_->options.caFile.empty()) {
    impl_->tls.set_default_verify_paths(ec);
  } else {
    impl_->tls.load_verify_file(impl_->options.caFile, ec);
  }
  // Without authorities nothing verifies, so every wss connection fails; ws still works.
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

WebSocketClientBeast::~WebSocketClientBeast() {
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.join();
}

std::shared_ptr<WebSocketConnection> WebSocketClientBeast::connect(const std::string& url, Executor& executor,
                                                                   WebSocketHandler handler) {
  auto reports = std::make_shared<Reports>(executor, std::move(handler));
  auto target = targetOf(url);
  if (!target) {
    reports->post(reports, [reports](const WebSocketHandler& h) {
      reports->closed.store(true);
      if (h.onClosed) h.onClosed("not a WebSocket address");
    });
    return std::make_shared<Connection>(impl_->io, reports, nullptr);
  }
  std::shared_ptr<SessionBase> session;
  auto timeout = impl_->options.handshakeTimeout;
  if (target->secure) {
    session = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(impl_->io, std::move(*target), timeout,
                                                                              reports, impl_->io, impl_->tls);
  } else {
    session = std::make_shared<Session<beast::tcp_stream>>(impl_->io, std::move(*target), timeout, reports, impl_->io);
  }
  asio::post(impl_->io, [session] { session->start(); });
  return std::make_shared<Connection>(impl_->io, reports, session);
}

std::shared_ptr<WebSocketClient> makeSystemWebSocketClient() { return std::make_shared<WebSocketClientBeast>(); }

}  // namespace tessaly
