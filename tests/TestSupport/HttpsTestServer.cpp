#include "TestSupport/HttpsTestServer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <variant>
#include <stdexcept>
#include <thread>

namespace tessaly::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string pem(auto write, auto* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, object);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// A P-256 key and a self-signed certificate for 127.0.0.1 and localhost.
std::pair<std::string, std::string> makeCertificate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) throw std::runtime_error("key generation failed");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  auto certPem = pem([](BIO* b, X509* c) { PEM_write_bio_X509(b, c); }, cert);
  auto keyPem = pem([](BIO* b, EVP_PKEY* k) { PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); }, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return {certPem, keyPem};
}

}  // namespace

std::optional<std::string> HttpsTestServer::Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) return v;
  }
  return std::nullopt;
}

struct HttpsTestServer::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::string dir;
  std::string caFile;
  unsigned short port = 0;
  bool plain = false;

  mutable std::mutex mutex;
  Reply current = Reply::json(200, "{}");
  std::map<std::string, Reply> routes;
  std::vector<Request> seen;
  std::list<std::shared_ptr<void>> parked;  // silent connections, kept open

  template <class Stream>
  struct Connection : std::enable_shared_from_this<Connection<Stream>> {
    Connection(Impl& server, Stream stream) : server(server), stream(std::move(stream)) {}
    Impl& server;
    Stream stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::response<http::string_body> response;
    std::string raw;
    std::vector<std::string> pieces;
    size_t nextPiece = 0;

    void start() {
      auto self = this->shared_from_this();
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        read();
      } else {
        stream.async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
          if (!ec) self->read();
        });
      }
    }
    void read() {
      http::async_read(stream, buffer, request, [self = this->shared_from_this()](beast::error_code ec, size_t) {
        if (!ec) self->answer();
      });
    }
    void close() { beast::get_lowest_layer(stream).close(); }
    void answer() {
      Reply reply;
      {
        std::lock_guard lock(server.mutex);
        Request r{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
        for (const auto& field : request) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        auto routed = server.routes.find(r.target);
        reply = routed != server.routes.end() ? routed->second : server.current;
        server.seen.push_back(std::move(r));
        if (reply.mode == Reply::Mode::silence) server.parked.push_back(this->shared_from_this());
      }
      if (reply.mode == Reply::Mode::silence) return;
      if (reply.mode == Reply::Mode::notHttp) {
        raw = "this is not an HTTP answer\r\n\r\n";
        asio::async_write(stream, asio::buffer(raw), [self = this->shared_from_this()](beast::error_code, size_t) {
          self->close();
        });
        return;
      }
      if (reply.pieceBytes > 0) {
        pieces.push_back("HTTP/1.1 " + std::to_string(reply.status) +
                         " Reply\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
                         "Connection: close\r\n\r\n");
        for (size_t at = 0; at < reply.body.size(); at += reply.pieceBytes) {
          auto chunk = reply.body.substr(at, reply.pieceBytes);
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
          pieces.push_back(size + chunk + "\r\n");
        }
        pieces.push_back("0\r\n\r\n");
        writePiece();
        return;
      }
      response.version(11);
      response.result(static_cast<unsigned>(reply.status));
      response.set(http::field::content_type, "application/json");
      if (!reply.location.empty()) response.set(http::field::location, reply.location);
      response.body() = reply.body;
      response.keep_alive(false);
      response.prepare_payload();
      http::async_write(stream, response, [self = this->shared_from_this()](beast::error_code, size_t) {
        self->close();
      });
    }
    void writePiece() {
      if (nextPiece == pieces.size()) {
        close();
        return;
      }
      asio::async_write(stream, asio::buffer(pieces[nextPiece]),
                        [self = this->shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->close();
                          ++self->nextPiece;
                          self->writePiece();
                        });
    }
  };

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      if (plain) {
        std::make_shared<Connection<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)))->start();
      } else {
        std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(
            *this, beast::ssl_stream<beast::tcp_stream>(std::move(socket), tls))
            ->start();
      }
      accept();
    });
  }
};

HttpsTestServer::HttpsTestServer() : impl_(std::make_unique<Impl>()) { start(); }

HttpsTestServer::HttpsTestServer(Plain) : impl_(std::make_unique<Impl>()) {
  impl_->plain = true;
  start();
}

void HttpsTestServer::start() {
  auto [cert, key] = makeCertificate();
  char pattern[] = "/tmp/tessaly-https.XXXXXX";
  impl_->dir = mkdtemp(pattern);
  impl_->caFile = impl_->dir + "/server.pem";
  std::ofstream(impl_->caFile) << cert;
  impl_->tls.use_certificate_chain(asio::buffer(cert));
  impl_->tls.use_private_key(asio::buffer(key), asio::ssl::context::pem);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpsTestServer::~HttpsTestServer() {
  impl_->io.stop();
  impl_->thread.join();
  std::filesystem::remove_all(impl_->dir);
}

std::string HttpsTestServer::url() const {
  return std::string(impl_->plain ? "http" : "https") + "://127.0.0.1:" + std::to_string(impl_->port);
}
const std::string& HttpsTestServer::caFile() const { return impl_->caFile; }

unsigned short HttpsTestServer::unusedPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

void HttpsTestServer::reply(Reply r) {
  std::lock_guard lock(impl_->mutex);
  impl_->current = std::move(r);
}

void HttpsTestServer::route(const std::string& target, Reply r) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[target] = std::move(r);
}

std::vector<HttpsTestServer::Request> HttpsTestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

}  // namespace tessaly::test
