#include "TestSupport/RelayTestServer.h"

#include <unistd.h>

#include <utility>  // before Asio, whose coroutine header needs std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <type_traits>

#include "TessalyCore/Protocol/SignalMessage.h"
#include "TessalyCore/Security/RelayAuth.h"
#include "TessalyCore/Support/Crypto.h"
#include "TestSupport/TestCertificate.h"

namespace tessaly::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

class Peer {
 public:
  virtual ~Peer() = default;
  virtual void send(std::string data, bool binary) = 0;
  virtual void drop() = 0;
};

}  // namespace

struct RelayTestServer::Impl {
  Options options;
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::string dir;
  std::string caFile;
  unsigned short port = 0;


  mutable std::mutex mutex;
  size_t accepted = 0;
  size_t opened = 0;
  size_t ready = 0;
  size_t pings = 0;
  int refuse = 0;
  bool ignorePings = false;
  std::vector<std::vector<std::string>> frames;
  std::vector<std::string> nonces;
  std::vector<int> ends;

  // The open connections, kept open even while they read nothing. Only on
  // the server's thread; declared last, so they go before the io context.
  std::vector<std::shared_ptr<Peer>> peers;

  template <class Next>
  struct Connection final : Peer, std::enable_shared_from_this<Connection<Next>> {
    template <class... Args>
    Connection(Impl& server, Args&&... args) : server(server), ws(std::forward<Args>(args)...) {}

    Impl& server;
    // Without permessage-deflate, which no client of the relay asks for.
    websocket::stream<Next, false> ws;
    beast::flat_buffer buffer;
    std::deque<std::pair<std::string, bool>> queue;
    bool writing = false;
    bool stopReading = false;
    size_t index = 0;
    std::string deviceId;
    std::string nonce;
    enum class Stage { hello, auth, ready } stage = Stage::hello;

    void start() {
      if constexpr (std::is_same_v<Next, beast::ssl_stream<beast::tcp_stream>>) {
        ws.next_layer().async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
          if (!ec) self->accept();
        });
      } else {
        accept();
      }
    }
    void accept() {
      ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) {
          std::lock_guard lock(server.mutex);
          ++server.pings;
        }
      });
      ws.async_accept([self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return;
        {
          std::lock_guard lock(self->server.mutex);
          self->index = self->server.frames.size();
          self->server.frames.emplace_back();
          ++self->server.opened;
        }
        self->server.peers.push_back(self);
        self->read();
      });
    }
    void read() {
      if (stopReading) return;
      ws.async_read(buffer, [self = this->shared_from_this()](beast::error_code ec, size_t) {
        if (ec) {
          std::lock_guard lock(self->server.mutex);
          self->server.ends.push_back(ec == websocket::error::closed ? int(self->ws.reason().code) : -1);
          return;
        }
        if (self->ws.got_text()) self->handle(beast::buffers_to_string(self->buffer.data()));
        self->buffer.consume(self->buffer.size());
        self->read();
      });
    }
    void handle(const std::string& text) {
      {
        std::lock_guard lock(server.mutex);
        server.frames[index].push_back(text);
      }
      auto message = json::decode<SignalMessage>(text);
      if (!message) return;
      if (stage == Stage::hello && message->t == "host-hello") {
        deviceId = message->deviceId.value_or("");
        if (server.options.secret) {
          nonce = Base64URL::encode(Crypto::randomBytes(16));
          {
            std::lock_guard lock(server.mutex);
            server.nonces.push_back(nonce);
          }
          SignalMessage challenge("host-challenge");
          challenge.nonce = nonce;
          stage = Stage::auth;
          send(*json::encode(challenge), false);
        } else {
          letIn();
        }
      } else if (stage == Stage::auth && message->t == "host-auth") {
        if (message->proof && *message->proof == RelayAuth::hostProof(*server.options.secret, deviceId, nonce)) {
          letIn();
        } else {
          ws.async_close(websocket::close_code::policy_error, [self = this->shared_from_this()](beast::error_code) {});
        }
      }
    }
    void letIn() {
      stage = Stage::ready;
      {
        std::lock_guard lock(server.mutex);
        ++server.ready;
        stopReading = server.ignorePings;
      }
      send(R"({"t":"host-ready"})", false);
    }
    void send(std::string data, bool binary) override {
      queue.emplace_back(std::move(data), binary);
      writeNext();
    }
    void writeNext() {
      if (writing || queue.empty()) return;
      writing = true;
      ws.binary(queue.front().second);
      ws.async_write(asio::buffer(queue.front().first), [self = this->shared_from_this()](beast::error_code ec, size_t) {
        self->writing = false;
        if (ec) return;
        self->queue.pop_front();
        self->writeNext();
      });
    }
    void drop() override {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws).close();
    }
  };

  void accept() {
    acceptor.async_accept([self = this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      bool refused = false;
      {
        std::lock_guard lock(self->mutex);
        ++self->accepted;
        if (self->refuse > 0) {
          --self->refuse;
          refused = true;
        }
      }
      if (refused) {
        beast::error_code ignored;
        socket.close(ignored);
      } else if (self->options.secure) {
        std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(*self, std::move(socket), self->tls)->start();
      } else {
        std::make_shared<Connection<beast::tcp_stream>>(*self, std::move(socket))->start();
      }
      self->accept();
    });
  }

  template <class Work>
  void onThread(Work work) {
    asio::post(io, [self = this, work = std::move(work)]() mutable { work(*self); });
  }

  void forEachPeer(const std::function<void(Peer&)>& f) {
    for (auto& peer : peers) f(*peer);
  }
};

RelayTestServer::RelayTestServer() : RelayTestServer(Options()) {}

RelayTestServer::RelayTestServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.secure) {
    auto made = TestCertificate::make(impl_->options.certificateNames);
    char pattern[] = "/tmp/tessaly-relay.XXXXXX";
    impl_->dir = mkdtemp(pattern);
    impl_->caFile = impl_->dir + "/relay.pem";
    std::ofstream(impl_->caFile) << made.certificatePem;
    impl_->tls.use_certificate_chain(asio::buffer(made.certificatePem));
    impl_->tls.use_private_key(asio::buffer(made.keyPem), asio::ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

RelayTestServer::~RelayTestServer() {
  impl_->io.stop();
  impl_->thread.join();
  if (!impl_->dir.empty()) std::filesystem::remove_all(impl_->dir);
}

std::string RelayTestServer::url() const {
  return std::string(impl_->options.secure ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) + "/ws";
}
const std::string& RelayTestServer::caFile() const { return impl_->caFile; }

size_t RelayTestServer::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}
size_t RelayTestServer::opened() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->opened;
}
size_t RelayTestServer::readyHosts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ready;
}
size_t RelayTestServer::pings() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pings;
}
std::vector<std::string> RelayTestServer::frames(size_t index) const {
  std::lock_guard lock(impl_->mutex);
  return index < impl_->frames.size() ? impl_->frames[index] : std::vector<std::string>{};
}
std::vector<std::string> RelayTestServer::nonces() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->nonces;
}

std::vector<int> RelayTestServer::ends() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ends;
}

void RelayTestServer::refuseNext(int count) {
  std::lock_guard lock(impl_->mutex);
  impl_->refuse = count;
}
void RelayTestServer::ignorePings(bool ignore) {
  std::lock_guard lock(impl_->mutex);
  impl_->ignorePings = ignore;
}
void RelayTestServer::sendText(const std::string& text) {
  impl_->onThread([text](Impl& s) { s.forEachPeer([&](Peer& p) { p.send(text, false); }); });
}
void RelayTestServer::sendBinary(size_t size) {
  impl_->onThread([size](Impl& s) { s.forEachPeer([&](Peer& p) { p.send(std::string(size, '\x01'), true); }); });
}
void RelayTestServer::dropAll() {
  impl_->onThread([](Impl& s) {
    s.forEachPeer([](Peer& p) { p.drop(); });
    s.peers.clear();
  });
}

}  // namespace tessaly::test
