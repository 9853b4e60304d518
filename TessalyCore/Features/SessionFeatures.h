#pragma once
// The one feature dispatcher of a host: carries out the signed-in viewer's
// commands on the computer's clipboard, files, printers and chat, streams
// files to the viewer, and answers every such command on the viewer's
// "control" channel. It makes no access decision: the control router hands
// it only what the viewer may use. The same instance serves every session
// of the host.
//
// It delegates the work: clipboard text to the clipboard hooks, uploads to
// FileReceiver, browsing and file operations to FileBrowser, printers and
// printing to the print hooks. It owns the dispatch, the one running
// download with its pacing, the link between a print upload and its job,
// and every reply.
//
// Threads: everything here runs on the main queue. The printer list and
// print jobs run on the global queue and post their answers back, which go
// only to the viewer who asked while it is still the viewer. A download
// runs on its own serial queue, one chunk per work item; while more than
// downloadQueueLimit bytes wait on the "file" channel it looks again after
// backPressureWait (a delayed work item, never a sleeping thread). It holds
// the peer and the features until it ends, touches only its file, its hash
// and that peer, and clears `download` on the main queue.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TessalyCore/Features/FileBrowser.h"
#include "TessalyCore/Features/FileReceiver.h"
#include "TessalyCore/Protocol/ControlMessage.h"
#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/Support/Expected.h"

namespace tessaly {

class ViewerPeer;

class SessionFeatures : public std::enable_shared_from_this<SessionFeatures> {
 public:
  static constexpr uint64_t downloadQueueLimit = 1000000;
  static constexpr Duration backPressureWait = std::chrono::milliseconds(5);

  // The kinds of control message that belong here.
  static const std::set<std::string>& types();

  // An accepted print upload waiting for its end frame.
  struct PendingPrint {
    int64_t tid = 0;
    std::optional<std::string> printer;
    int64_t copies = 1;
  };

  // The computer's clipboard. Any of them may be left empty (no clipboard).
  struct Clipboard {
    // Starts watching; each new local text goes to the callback.
    std::function<void(std::function<void(const std::string&)> onLocalChange)> start;
    std::function<void()> stop;
    // A viewer's text; the clipboard applies its own limits.
    std::function<void(const std::string&)> setFromRemote;
  };

  // Printers and printing; each blocks its thread (run on the global queue).
  struct Printing {
    struct Printers {
      std::vector<std::string> names;
      std::optional<std::string> defaultName;
    };
    std::function<Printers()> printers;
    // Whether a file of this name can be printed; empty: nothing can.
    std::function<bool(const std::string& fileName)> printable;
    // Prints the file: the printer used, or the failure's code.
    std::function<Expected<std::string, std::string>(const std::filesystem::path& file,
                                                     const std::optional<std::string>& printer, int64_t copies)>
        print;
  };

  struct Setup {
    // The folder a viewer may browse.
    std::filesystem::path home;
    // Uploads without a path go here (made when the first arrives).
    std::filesystem::path receiveFolder;
    // Print uploads go here; it must be a private folder of this user.
    std::filesystem::path printDirectory;
    // Moves an item to the Trash; whether it did.
    std::function<bool(const std::filesystem::path&)> moveToTrash;
    Clipboard clipboard;
    Printing printing;
  };

  // The setup of the user's own session: home, ~/Downloads/<product>, the
  // private runtime folder "TessalyPrint", the home Trash.
  static Setup userSetup();

  static std::shared_ptr<SessionFeatures> make(Dispatcher& dispatcher, Setup setup);
  SessionFeatures(Dispatcher& dispatcher, Setup setup);
  ~SessionFeatures();

  // Each accepted chat text of the viewer.
  void setOnChat(std::function<void(const std::string&)> callback) { onChat_ = std::move(callback); }
  // The final location of each verified upload that was not a print job.
  void setOnFileReceived(std::function<void(const std::filesystem::path&)> callback) {
    onFileReceived_ = std::move(callback);
  }

  // A viewer is signed in; with `clipboard`, its clipboard exchange starts.
  void begin(const std::shared_ptr<ViewerPeer>& peer, bool clipboard);
  // One command of a kind in types().
  void handle(const ControlMessage& message);
  // One frame of the "file" channel.
  void handleFileData(const std::string& bytes);
  // The session ended: clipboard stopped, upload aborted, pending print
  // dropped, download cancelled, peer forgotten.
  void end();
  // A chat line from the person at the computer: sent when 1 to 4000 UTF-8
  // bytes and a viewer is there.
  void sendChat(const std::string& text);

  // ---- state, for the owner and tests ----
  std::shared_ptr<ViewerPeer> peer() const { return peer_.lock(); }
  bool downloadRunning() const { return download_ != nullptr; }
  const std::optional<PendingPrint>& pendingPrint() const { return pendingPrint_; }
  int64_t nextDownload() const { return nextDownload_; }
  const FileBrowser& browser() const { return browser_; }
  const std::filesystem::path& printDirectory() const { return setup_.printDirectory; }

 private:
  struct Download;

  template <class T>
  void reply(const T& message);
  void fileError(int64_t tid, const std::string& code);
  void startUpload(const ControlMessage& message);
  void endFrame(int64_t tid, const std::string& payload);
  void print(std::filesystem::path file, PendingPrint pending);
  void listPrinters();
  void listFiles(const std::string& path);
  void startDownload(const std::string& path);
  void fileOperation(const ControlMessage& message);
  void cancelDownload();

  Dispatcher& dispatcher_;
  Setup setup_;
  FileReceiver receiver_;
  FileBrowser browser_;
  std::shared_ptr<Executor> downloads_;
  std::function<void(const std::string&)> onChat_;
  std::function<void(const std::filesystem::path&)> onFileReceived_;
  std::optional<PendingPrint> pendingPrint_;
  std::weak_ptr<ViewerPeer> peer_;
  std::shared_ptr<Download> download_;
  int64_t nextDownload_ = 1;
};

}  // namespace tessaly
