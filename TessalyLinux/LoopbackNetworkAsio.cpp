#include "TessalyLinux/LoopbackNetworkAsio.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tessaly {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct Socket;
struct Acceptor;

// The Asio context and what the handles share with it. Handles keep it
// alive, so a socket never outlives its context; once the network goes,
// nothing more is posted to the context (its thread has drained it).
struct Core {
  asio::io_context io;
  std::mutex mutex;
  bool running = true;
  std::vector<std::weak_ptr<Socket>> sockets;
  std::vector<std::weak_ptr<Acceptor>> acceptors;

  template <class F>
  void post(F&& work) {
    std::lock_guard lock(mutex);
    if (running) asio::post(io, std::forward<F>(work));
  }
};

// What a listener or connection shares between the Asio thread, which
// posts, and its executor, which reports. `cancelled` is set on the
// executor, and every report checks it there, so nothing follows cancel().
struct Reports {
  std::shared_ptr<Executor> executor;
  std::atomic<bool> cancelled{false};
};

void report(const std::shared_ptr<Reports>& reports, std::function<void()> work) {
  reports->executor->post([reports, work = std::move(work)] {
    if (!reports->cancelled.load()) work();
  });
}

// One accepted socket, touched on the Asio thread only.
struct Socket {
  explicit Socket(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::string buffer;

  void close() {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
};

struct Acceptor {
  explicit Acceptor(asio::io_context& io) : acceptor(io) {}
  tcp::acceptor acceptor;

  void close() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
};

class ConnectionAsio final : public LoopbackConnection {
 public:
  ConnectionAsio(std::shared_ptr<Core> core, std::shared_ptr<Socket> socket, std::shared_ptr<Reports> reports)
      : core_(std::move(core)), socket_(std::move(socket)), reports_(std::move(reports)) {}
  ~ConnectionAsio() override { cancel(); }

  void receive(size_t maxBytes, std::function<void(std::string bytes, bool ended)> done) override {
    core_->post([socket = socket_, reports = reports_, maxBytes, done = std::move(done)]() mutable {
      socket->buffer.resize(std::max<size_t>(maxBytes, 1));
      socket->socket.async_read_some(
          asio::buffer(socket->buffer),
          [socket, reports, done = std::move(done)](const boost::system::error_code& ec, size_t n) mutable {
            report(reports, [done = std::move(done), bytes = socket->buffer.substr(0, n), ended = bool(ec)]() mutable {
              done(std::move(bytes), ended);
            });
          });
    });
  }

  void sendAndClose(std::string bytes) override {
    core_->post([socket = socket_, data = std::make_shared<std::string>(std::move(bytes))] {
      asio::async_write(socket->socket, asio::buffer(*data), [socket, data](const boost::system::error_code&, size_t) {
        boost::system::error_code ignored;
        socket->socket.shutdown(tcp::socket::shutdown_send, ignored);
        socket->close();
      });
    });
  }

  void cancel() override {
    if (reports_->cancelled.exchange(true)) return;
    core_->post([socket = socket_] { socket->close(); });
  }

 private:
  std::shared_ptr<Core> core_;  // first: outlives the socket
  std::shared_ptr<Socket> socket_;
  std::shared_ptr<Reports> reports_;
};

class ListenerAsio final : public LoopbackListener {
 public:
  ListenerAsio(std::shared_ptr<Core> core, std::shared_ptr<Acceptor> acceptor, std::shared_ptr<Reports> reports)
      : core_(std::move(core)), acceptor_(std::move(acceptor)), reports_(std::move(reports)) {}
  ~ListenerAsio() override { cancel(); }

  void cancel() override {
    if (reports_->cancelled.exchange(true)) return;
    core_->post([acceptor = acceptor_] { acceptor->close(); });
  }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<Acceptor> acceptor_;
  std::shared_ptr<Reports> reports_;
};

void acceptNext(const std::shared_ptr<Core>& core, std::shared_ptr<Acceptor> acceptor,
                std::shared_ptr<Reports> reports, std::shared_ptr<LoopbackListenerHandler> handler) {
  if (!acceptor->acceptor.is_open() || reports->cancelled.load()) return;
  std::weak_ptr<Core> weakCore = core;
  acceptor->acceptor.async_accept([weakCore, acceptor, reports, handler](const boost::system::error_code& ec,
                                                                         tcp::socket socket) {
    auto core = weakCore.lock();
    if (!core || ec == asio::error::operation_aborted || !acceptor->acceptor.is_open()) return;
    if (ec) {
      report(reports, [handler, text = ec.message()] {
        if (handler->onFailed) handler->onFailed(text);
      });
      return;
    }
    auto accepted = std::make_shared<Socket>(std::move(socket));
    {
      std::lock_guard lock(core->mutex);
      std::erase_if(core->sockets, [](const auto& s) { return s.expired(); });
      core->sockets.push_back(accepted);
    }
    auto connectionReports = std::make_shared<Reports>();
    connectionReports->executor = reports->executor;
    auto connection = std::make_shared<ConnectionAsio>(core, accepted, connectionReports);
    report(reports, [handler, connection]() mutable {
      if (handler->onConnection) handler->onConnection(std::move(connection));
    });
    acceptNext(core, acceptor, reports, handler);
  });
}

}  // namespace

struct LoopbackNetworkAsio::Impl {
  std::shared_ptr<Core> core = std::make_shared<Core>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{core->io.get_executor()};
  std::thread thread;
};

LoopbackNetworkAsio::LoopbackNetworkAsio() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([core = impl_->core.get()] { core->io.run(); });
}

LoopbackNetworkAsio::~LoopbackNetworkAsio() {
  // Close every socket and acceptor on the Asio thread, let their handlers
  // run out (reporting nothing more), and post nothing after that.
  auto core = impl_->core;
  {
    std::lock_guard lock(core->mutex);
    asio::post(core->io, [core] {
      std::vector<std::shared_ptr<Socket>> sockets;
      std::vector<std::shared_ptr<Acceptor>> acceptors;
      {
        std::lock_guard lock(core->mutex);
        for (auto& s : core->sockets)
          if (auto socket = s.lock()) sockets.push_back(socket);
        for (auto& a : core->acceptors)
          if (auto acceptor = a.lock()) acceptors.push_back(acceptor);
      }
      for (auto& socket : sockets) socket->close();
      for (auto& acceptor : acceptors) acceptor->close();
    });
    core->running = false;
  }
  impl_->work.reset();
  impl_->thread.join();
}

std::shared_ptr<LoopbackListener> LoopbackNetworkAsio::listen(std::shared_ptr<Executor> executor,
                                                              LoopbackListenerHandler handler) {
  auto core = impl_->core;
  auto reports = std::make_shared<Reports>();
  reports->executor = std::move(executor);
  auto shared = std::make_shared<LoopbackListenerHandler>(std::move(handler));
  auto acceptor = std::make_shared<Acceptor>(core->io);
  auto listener = std::make_shared<ListenerAsio>(core, acceptor, reports);

  // Opened here, before the Asio thread sees it (the post below orders the two).
  boost::system::error_code ec;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  acceptor->acceptor.open(loopback.protocol(), ec);
  if (!ec) acceptor->acceptor.bind(loopback, ec);
  if (!ec) acceptor->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  uint16_t port = 0;
  if (!ec) port = acceptor->acceptor.local_endpoint(ec).port();
  if (ec) {
    acceptor->close();
    report(reports, [shared, text = ec.message()] {
      if (shared->onFailed) shared->onFailed(text);
    });
    return listener;
  }
  {
    std::lock_guard lock(core->mutex);
    std::erase_if(core->acceptors, [](const auto& a) { return a.expired(); });
    core->acceptors.push_back(acceptor);
  }
  report(reports, [shared, port] {
    if (shared->onReady) shared->onReady(port);
  });
  core->post([core, acceptor, reports, shared] { acceptNext(core, acceptor, reports, shared); });
  return listener;
}

std::shared_ptr<LoopbackNetwork> makeSystemLoopbackNetwork() { return std::make_shared<LoopbackNetworkAsio>(); }

}  // namespace tessaly
