#include "TessalyCore/Features/SessionFeatures.h"

#include <atomic>
#include <fstream>

#include "TessalyCore/Features/FileFrame.h"
#include "TessalyCore/Features/FileNames.h"
#include "TessalyCore/Features/FileReading.h"
#include "TessalyCore/Protocol/ChatMessage.h"
#include "TessalyCore/Protocol/ClipMessage.h"
#include "TessalyCore/Protocol/FileEvent.h"
#include "TessalyCore/Protocol/FileListing.h"
#include "TessalyCore/Protocol/FileOpResult.h"
#include "TessalyCore/Protocol/PrinterList.h"
#include "TessalyCore/Support/AppFolders.h"
#include "TessalyCore/Support/HomeTrash.h"
#include "TessalyCore/Support/PrivateFolder.h"
#include "TessalyCore/Support/UnicodeText.h"
#include "TessalyCore/Peer/ViewerPeer.h"

namespace tessaly {

namespace fs = std::filesystem;

// One download on the downloads queue: a chunk per work item.
struct SessionFeatures::Download : std::enable_shared_from_this<Download> {
  int64_t tid = 0;
  fs::path path;
  std::shared_ptr<ViewerPeer> peer;
  std::shared_ptr<SessionFeatures> owner;
  std::shared_ptr<Executor> queue;
  std::atomic<bool> cancelled{false};
  std::ifstream file;
  SHA256Streaming hasher;
  std::string chunk;  // read, waiting for room on the channel
  bool opened = false;

  void start() {
    queue->post([self = shared_from_this()] { self->step(); });
  }

  void step() {
    if (!opened) {
      opened = true;
      file.open(path, std::ios::binary);
      if (!file.is_open()) {
        if (!cancelled) {
          peer->sendJSON(FileEvent{"file-error", tid, std::nullopt, std::nullopt, std::nullopt, "unreadable"});
        }
        return done();
      }
    }
    if (chunk.empty()) {
      if (cancelled) return done();
      chunk.resize(FileReading::chunkSize);
      file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      const std::streamsize n = file.gcount();
      if (n <= 0) {
        // The end of the file (or a read error, which ends it the same way).
        chunk.clear();
        peer->sendFile(FileFrame::make(tid, FileFrame::Kind::end, hasher.finish()));
        return done();
      }
      chunk.resize(static_cast<size_t>(n));
    }
    if (cancelled) return done();
    if (peer->fileBufferedAmount() > downloadQueueLimit) {
      queue->postAfter(backPressureWait, [self = shared_from_this()] { self->step(); });
      return;
    }
    hasher.update(chunk);
    peer->sendFile(FileFrame::make(tid, FileFrame::Kind::data, chunk));
    chunk.clear();
    queue->post([self = shared_from_this()] { self->step(); });
  }

  void done() {
    file.close();
    Executor& main = owner->dispatcher_.main();
    main.post([self = shared_from_this()] {
      if (self->owner->download_ == self) self->owner->download_.reset();
      // The peer and the features are let go here, on the main queue.
      self->peer.reset();
      self->owner.reset();
    });
  }
};

const std::set<std::string>& SessionFeatures::types() {
  static const std::set<std::string> kinds{"clip",     "chat",     "file-start", "file-abort",
                                           "file-list", "file-get", "file-op",    "printers"};
  return kinds;
}

SessionFeatures::Setup SessionFeatures::userSetup() {
  Setup setup;
  setup.home = AppFolders::home();
  setup.receiveFolder = setup.home / "Downloads" / AppFolders::productName;
  setup.printDirectory = PrivateFolder::runtime("TessalyPrint");
  setup.moveToTrash = [](const fs::path& item) { return HomeTrash::forUser().moveToTrash(item); };
  return setup;
}

std::shared_ptr<SessionFeatures> SessionFeatures::make(Dispatcher& dispatcher, Setup setup) {
  return std::make_shared<SessionFeatures>(dispatcher, std::move(setup));
}

SessionFeatures::SessionFeatures(Dispatcher& dispatcher, Setup setup)
    : dispatcher_(dispatcher),
      setup_(std::move(setup)),
      receiver_(setup_.receiveFolder),
      browser_(setup_.home),
      downloads_(dispatcher.makeSerial("tessaly.download")) {}

SessionFeatures::~SessionFeatures() = default;

template <class T>
void SessionFeatures::reply(const T& message) {
  if (auto p = peer_.lock()) p->sendJSON(message);
}

void SessionFeatures::fileError(int64_t tid, const std::string& code) {
  reply(FileEvent{"file-error", tid, std::nullopt, std::nullopt, std::nullopt, code});
}

void SessionFeatures::begin(const std::shared_ptr<ViewerPeer>& peer, bool clipboard) {
  peer_ = peer;
  if (clipboard && setup_.clipboard.start) {
    std::weak_ptr<SessionFeatures> weak = weak_from_this();
    setup_.clipboard.start([weak](const std::string& text) {
      auto self = weak.lock();
      if (self) self->reply(ClipMessage{"clip", text});
    });
  }
}

void SessionFeatures::end() {
  if (setup_.clipboard.stop) setup_.clipboard.stop();
  receiver_.abort();
  pendingPrint_.reset();
  cancelDownload();
  download_.reset();
  peer_.reset();
}

void SessionFeatures::sendChat(const std::string& text) {
  if (!ChatMessage::fits(text)) return;
  reply(ChatMessage{"chat", text});
}

void SessionFeatures::cancelDownload() {
  if (download_) download_->cancelled = true;
}

void SessionFeatures::handle(const ControlMessage& m) {
  using Kind = ControlMessage::Kind;
  switch (m.kind()) {
    case Kind::clip:
      if (m.text && setup_.clipboard.setFromRemote) setup_.clipboard.setFromRemote(*m.text);
      break;
    case Kind::chat:
      if (auto text = m.chatText(); text && ChatMessage::fits(*text) && onChat_) onChat_(*text);
      break;
    case Kind::fileStart: startUpload(m); break;
    case Kind::fileAbort:
      receiver_.abort();
      pendingPrint_.reset();
      cancelDownload();
      break;
    case Kind::printers: listPrinters(); break;
    case Kind::fileList: listFiles(m.filePath()); break;
    case Kind::fileGet: startDownload(m.filePath()); break;
    case Kind::fileOp: fileOperation(m); break;
    default: break;
  }
}

void SessionFeatures::startUpload(const ControlMessage& m) {
  if (!m.tid || !m.name || !m.size) return;
  const int64_t tid = *m.tid;
  const bool forPrint = m.purpose == "print";
  std::optional<fs::path> target;
  if (forPrint) {
    if (!setup_.printing.printable || !setup_.printing.print || !setup_.printing.printable(*m.name)) {
      return fileError(tid, "unsupported-type");
    }
    // Refused when another user took the name first or planted a link.
    if (!receiver_.isBusy() && !PrivateFolder::ensure(setup_.printDirectory)) return fileError(tid, "unwritable");
    target = setup_.printDirectory;
  } else if (m.path) {
    target = browser_.folder(*m.path);
    if (!target) return fileError(tid, "no-such-folder");
  }
  // Stored in home under a hidden top-level name, the upload could never be
  // reached again: it takes the next free name instead.
  const auto reserved = browser_.reservedNames(target.value_or(receiver_.directory()));
  if (auto begun = receiver_.begin(tid, *m.name, *m.size, target, reserved); !begun) {
    return fileError(tid, FileReceiver::code(begun.error()));
  }
  if (forPrint) {
    pendingPrint_ = PendingPrint{tid, m.text, m.copies()};
  } else {
    pendingPrint_.reset();
  }
  reply(FileEvent{"file-ready", tid});
}

void SessionFeatures::handleFileData(const std::string& bytes) {
  auto frame = FileFrame::parse(bytes);
  if (!frame) return;
  if (frame->kind == FileFrame::Kind::data) {
    if (auto appended = receiver_.append(frame->tid, frame->payload); !appended) {
      fileError(frame->tid, FileReceiver::code(appended.error()));
    }
    return;
  }
  if (!UnicodeText::isValidUTF8(frame->payload)) return;
  endFrame(frame->tid, frame->payload);
}

void SessionFeatures::endFrame(int64_t tid, const std::string& sha) {
  auto finished = receiver_.finish(tid, sha);
  if (!finished) return fileError(tid, FileReceiver::code(finished.error()));
  if (pendingPrint_ && pendingPrint_->tid == tid) {
    PendingPrint pending = *pendingPrint_;
    pendingPrint_.reset();
    return print(*finished, pending);
  }
  reply(FileEvent{"file-ok", tid, finished->filename().string()});
  if (onFileReceived_) onFileReceived_(*finished);
}

void SessionFeatures::print(fs::path file, PendingPrint pending) {
  std::weak_ptr<SessionFeatures> weak = weak_from_this();
  std::weak_ptr<ViewerPeer> asker = peer_;
  auto printFile = setup_.printing.print;
  Executor& main = dispatcher_.main();
  dispatcher_.global().post([weak, asker, printFile, file, pending, &main] {
    auto result = printFile(file, pending.printer, pending.copies);
    std::error_code ec;
    fs::remove(file, ec);
    main.post([weak, asker, pending, result = std::move(result)] {
      auto self = weak.lock();
      auto p = asker.lock();
      if (!self || !p || self->peer_.lock() != p) return;
      if (result) {
        p->sendJSON(FileEvent{"print-ok", pending.tid, *result});
      } else {
        p->sendJSON(FileEvent{"file-error", pending.tid, std::nullopt, std::nullopt, std::nullopt, result.error()});
      }
    });
  });
}

void SessionFeatures::listPrinters() {
  std::weak_ptr<SessionFeatures> weak = weak_from_this();
  std::weak_ptr<ViewerPeer> asker = peer_;
  auto printers = setup_.printing.printers;
  Executor& main = dispatcher_.main();
  dispatcher_.global().post([weak, asker, printers, &main] {
    Printing::Printers list = printers ? printers() : Printing::Printers{};
    main.post([weak, asker, list = std::move(list)] {
      auto self = weak.lock();
      auto p = asker.lock();
      if (!self || !p || self->peer_.lock() != p) return;
      p->sendJSON(PrinterList{"printers", list.names, list.defaultName});
    });
  });
}

void SessionFeatures::listFiles(const std::string& path) {
  auto listing = browser_.list(path);
  if (!listing) return fileError(0, "no-such-folder");
  reply(FileListing{"files", path, std::move(listing->entries), listing->more});
}

void SessionFeatures::startDownload(const std::string& path) {
  if (download_) return fileError(0, "busy");
  auto file = browser_.file(path);
  if (!file) return fileError(0, "no-such-file");
  const int64_t tid = nextDownload_++;
  const std::string name = FileNames::safe(file->path.filename().string());
  auto peer = peer_.lock();
  if (!peer) return;
  peer->sendJSON(FileEvent{"file-start", tid, name, file->size});
  auto d = std::make_shared<Download>();
  d->tid = tid;
  d->path = file->path;
  d->peer = peer;
  d->owner = shared_from_this();
  d->queue = downloads_;
  download_ = d;
  d->start();
}

void SessionFeatures::fileOperation(const ControlMessage& m) {
  if (!m.op || !m.path) return;
  const std::string& op = *m.op;
  const std::string name = m.name.value_or(std::string());
  FileOpResult result{"file-op-result", op, *m.path};
  auto lastComponent = [](const std::string& relative) {
    auto slash = relative.rfind('/');
    return slash == std::string::npos ? relative : relative.substr(slash + 1);
  };
  if (op == "mkdir" || op == "rename") {
    auto done = op == "mkdir" ? browser_.makeFolder(*m.path, name) : browser_.rename(*m.path, name);
    if (done) {
      result.ok = true;
      result.name = lastComponent(*done);
    } else {
      result.code = code(done.error());
    }
  } else if (op == "delete") {
    auto done = browser_.trash(*m.path, setup_.moveToTrash);
    result.ok = done.ok();
    if (!done) result.code = code(done.error());
  } else {
    return;
  }
  reply(result);
}

}  // namespace tessaly
