#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "TestSupport/FakePeerConnection.h"
#include "TestSupport/TempFolder.h"
#include "TessalyCore/Features/FileFrame.h"
#include "TessalyCore/Features/SessionFeatures.h"
#include "TessalyCore/Support/SHA256Streaming.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TessalyCore/WebRTC/PeerSession.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::string sha(std::string_view bytes) {
  SHA256Streaming h;
  h.update(bytes);
  return h.finish();
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

ControlMessage command(const Json& j) {
  auto m = ControlMessage::decode(j.dump());
  EXPECT_TRUE(m) << j.dump();
  return m.value_or(ControlMessage{});
}

// One viewer's peer with its "control" and "file" channels open.
struct Viewer {
  std::shared_ptr<PeerSession> peer;
  std::shared_ptr<FakePeerRecord> record;
  size_t controlSeen = 0, fileSeen = 0;

  // The control messages sent since the last call.
  std::vector<Json> replies() {
    std::vector<Json> out;
    auto sent = record->channel("control")->sent();
    for (; controlSeen < sent.size(); ++controlSeen) out.push_back(Json::parse(sent[controlSeen].bytes));
    return out;
  }
  // The "file" frames sent since the last call.
  std::vector<FileFrame::Parsed> frames() {
    std::vector<FileFrame::Parsed> out;
    auto sent = record->channel("file")->sent();
    for (; fileSeen < sent.size(); ++fileSeen) out.push_back(*FileFrame::parse(sent[fileSeen].bytes));
    return out;
  }
  void setQueued(uint64_t bytes) { record->channel("file")->setBufferedAmount(bytes); }
};

class SessionFeaturesTest : public testing::Test {
 protected:
  SessionFeaturesTest() {
    fs::create_directories(home / "Documents");
    setup.home = home;
    setup.receiveFolder = home / "Downloads" / "Pellora";
    setup.printDirectory = t / "run" / "TessalyPrint";
    setup.moveToTrash = [this](const fs::path& p) {
      trashed.push_back(p);
      fs::remove(p);
      return true;
    };
    setup.printing.printers = [] { return SessionFeatures::Printing::Printers{{"Office", "Lab"}, "Lab"}; };
    setup.printing.printable = [](const std::string& name) {
      auto dot = name.rfind('.');
      std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
      for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return ext == "pdf" || ext == "txt";
    };
    setup.printing.print = [this](const fs::path& file, const std::optional<std::string>& printer,
                                  int64_t copies) -> Expected<std::string, std::string> {
      printed.push_back({file, printer, copies, read(file)});
      if (printer == std::string("Nowhere")) return unexpected(std::string("no-such-printer"));
      return printer.value_or("Lab");
    };
    setup.clipboard.start = [this](std::function<void(const std::string&)> onLocal) {
      steps.push_back("clipboard start");
      localClip = std::move(onLocal);
    };
    setup.clipboard.stop = [this] {
      steps.push_back("clipboard stop");
      localClip = nullptr;
    };
    setup.clipboard.setFromRemote = [this](const std::string& text) { steps.push_back("clipboard set " + text); };
  }

  std::shared_ptr<SessionFeatures> makeFeatures() {
    auto f = SessionFeatures::make(dispatcher, setup);
    f->setOnChat([this](const std::string& text) { steps.push_back("chat " + text); });
    f->setOnFileReceived([this](const fs::path& p) { received.push_back(p); });
    return f;
  }

  Viewer connect() {
    Viewer v;
    v.peer = PeerSession::create(dispatcher, factory, {}, dispatcher.main(), {});
    v.record = factory.record;
    v.record->channel("control")->setState(DataChannelState::open);
    v.record->channel("file")->setState(DataChannelState::open);
    dispatcher.runUntilIdle();
    return v;
  }

  // An upload of `bytes` as tid 7; the replies to it.
  std::vector<Json> upload(SessionFeatures& f, Viewer& v, const Json& start, const std::string& bytes) {
    Json s = start;
    s["t"] = "file-start";
    s["tid"] = 7;
    s["size"] = bytes.size();
    f.handle(command(s));
    f.handleFileData(FileFrame::make(7, FileFrame::Kind::data, bytes));
    f.handleFileData(FileFrame::make(7, FileFrame::Kind::end, sha(bytes)));
    dispatcher.runUntilIdle();
    return v.replies();
  }

  struct Printed {
    fs::path file;
    std::optional<std::string> printer;
    int64_t copies;
    std::string content;
  };

  VirtualDispatcher dispatcher;
  FakePeerConnectionFactory factory;
  TempFolder t;
  const fs::path home = t / "home";
  SessionFeatures::Setup setup;
  std::vector<std::string> steps;
  std::vector<fs::path> received, trashed;
  std::vector<Printed> printed;
  std::function<void(const std::string&)> localClip;
};

}  // namespace

TEST_F(SessionFeaturesTest, CommandsThatLackWhatTheyNeedAreDroppedWithoutAReply) {
  auto f = makeFeatures();
  Viewer v = connect();
  f->begin(v.peer, false);
  const Json dropped[] = {
      {{"t", "file-start"}, {"tid", 1}, {"name", "a.txt"}},  // no size
      {{"t", "file-start"}, {"tid", 1}, {"size", 1}},
      {{"t", "file-start"}, {"name", "a.txt"}, {"size", 1}},
      {{"t", "file-op"}, {"path", "Documents"}},
      {{"t", "file-op"}, {"op", "mkdir"}},
      {{"t", "file-op"}, {"op", "move"}, {"path", "Documents"}},
      {{"t", "chat"}, {"text", std::string(4001, 'x')}},
      {{"t", "chat"}, {"text", ""}},
      {{"t", "chat"}},
      {{"t", "clip"}},
      {{"t", "file-abort"}, {"tid", 3}},
  };
  for (const auto& m : dropped) f->handle(command(m));
  f->handleFileData(std::string("\x00\x00\x00\x01", 4));
  f->handleFileData(std::string("\x00\x00\x00\x01\x02", 5));
  dispatcher.runUntilIdle();
  EXPECT_TRUE(v.replies().empty());
  EXPECT_TRUE(steps.empty());

  f->handle(command({{"t", "chat"}, {"text", std::string(4000, 'x')}}));
  f->handle(command({{"t", "clip"}, {"text", "copied"}}));
  EXPECT_EQ(steps, (std::vector<std::string>{"chat " + std::string(4000, 'x'), "clipboard set copied"}));
  EXPECT_TRUE(v.replies().empty()) << "chat has no echo";
}

TEST_F(SessionFeaturesTest, ListingsAndFileOperationsAnswerWithTheirCodes) {
  auto f = makeFeatures();
  Viewer v = connect();
  f->begin(v.peer, false);
  std::ofstream(home / "Documents" / "a.txt") << "a";

  struct Case {
    Json message;
    Json reply;
  };
  const Case cases[] = {
      {{{"t", "file-list"}, {"path", "Library"}}, {{"t", "file-error"}, {"tid", 0}, {"code", "no-such-folder"}}},
      {{{"t", "file-list"}, {"path", "Documents/.git"}}, {{"t", "file-error"}, {"tid", 0}, {"code", "no-such-folder"}}},
      {{{"t", "file-list"}, {"path", "Missing"}}, {{"t", "file-error"}, {"tid", 0}, {"code", "no-such-folder"}}},
      {{{"t", "file-op"}, {"op", "mkdir"}, {"path", "Documents"}, {"name", "New"}},
       {{"t", "file-op-result"}, {"op", "mkdir"}, {"path", "Documents"}, {"name", "New"}, {"ok", true}}},
      {{{"t", "file-op"}, {"op", "mkdir"}, {"path", ""}, {"name", "Library"}},
       {{"t", "file-op-result"}, {"op", "mkdir"}, {"path", ""}, {"ok", false}, {"code", "refused"}}},
      {{{"t", "file-op"}, {"op", "rename"}, {"path", "Documents/a.txt"}, {"name", "b.txt"}},
       {{"t", "file-op-result"}, {"op", "rename"}, {"path", "Documents/a.txt"}, {"name", "b.txt"}, {"ok", true}}},
      {{{"t", "file-op"}, {"op", "rename"}, {"path", "Documents/b.txt"}},
       {{"t", "file-op-result"}, {"op", "rename"}, {"path", "Documents/b.txt"}, {"ok", false}, {"code", "bad-name"}}},
      {{{"t", "file-op"}, {"op", "delete"}, {"path", "Documents/b.txt"}},
       {{"t", "file-op-result"}, {"op", "delete"}, {"path", "Documents/b.txt"}, {"ok", true}}},
      {{{"t", "file-op"}, {"op", "delete"}, {"path", "Documents/b.txt"}},
       {{"t", "file-op-result"}, {"op", "delete"}, {"path", "Documents/b.txt"}, {"ok", false}, {"code", "no-such-file"}}},
      {{{"t", "file-list"}, {"path", "/Documents"}},
       {{"t", "files"}, {"path", "/Documents"}, {"more", false}, {"entries", Json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.dump());
    f->handle(command(c.message));
    auto replies = v.replies();
    ASSERT_EQ(replies.size(), 1u);
    Json got = replies[0];
    // Entries are checked by name only.
    if (got.contains("entries")) {
      Json names = Json::array();
      for (auto& e : got["entries"]) names.push_back(e["name"]);
      EXPECT_EQ(names, Json::array({"New"}));
      got["entries"] = Json::array();
    }
    EXPECT_EQ(got, c.reply);
  }
  EXPECT_EQ(trashed, std::vector<fs::path>{fs::weakly_canonical(home / "Documents" / "b.txt")});
}

TEST_F(SessionFeaturesTest, UploadsAreAnnouncedStoredAndNamedFree) {
  auto f = makeFeatures();
  Viewer v = connect();
  f->begin(v.peer, false);
  std::ofstream(home / "Documents" / "a.txt") << "old";

  auto r = upload(*f, v, {{"name", "a.txt"}, {"path", "Documents"}}, "new");
  EXPECT_EQ(r, (std::vector<Json>{{{"t", "file-ready"}, {"tid", 7}}, {{"t", "file-ok"}, {"tid", 7}, {"name", "a (2).txt"}}}));
  EXPECT_EQ(read(home / "Documents" / "a (2).txt"), "new");
  EXPECT_EQ(read(home / "Documents" / "a.txt"), "old");

  r = upload(*f, v, {{"name", "photo.jpg"}}, "p");
  EXPECT_EQ(r.back(), (Json{{"t", "file-ok"}, {"tid", 7}, {"name", "photo.jpg"}}));
  EXPECT_EQ(received.back(), home / "Downloads" / "Pellora" / "photo.jpg");

  // Missing or hidden target folders.
  for (const char* path : {"Missing", "Library", ".ssh"}) {
    f->handle(command({{"t", "file-start"}, {"tid", 8}, {"name", "x"}, {"size", 1}, {"path", path}}));
    EXPECT_EQ(v.replies(), std::vector<Json>{Json({{"t", "file-error"}, {"tid", 8}, {"code", "no-such-folder"}})});
  }

  // One upload at a time; the second does not disturb the first.
  f->handle(command({{"t", "file-start"}, {"tid", 1}, {"name", "one.txt"}, {"size", 3}}));
  f->handle(command({{"t", "file-start"}, {"tid", 2}, {"name", "two.txt"}, {"size", 3}}));
  f->handleFileData(FileFrame::make(1, FileFrame::Kind::data, "abc"));
  f->handleFileData(FileFrame::make(9, FileFrame::Kind::data, "abc"));
  f->handleFileData(std::string("\x00\x00\x00\x01\x01\xff", 6));  // an end frame that is not UTF-8
  f->handleFileData(FileFrame::make(1, FileFrame::Kind::end, sha("abc")));
  EXPECT_EQ(v.replies(), (std::vector<Json>{{{"t", "file-ready"}, {"tid", 1}},
                                            {{"t", "file-error"}, {"tid", 2}, {"code", "busy"}},
                                            {{"t", "file-error"}, {"tid", 9}, {"code", "notStarted"}},
                                            {{"t", "file-ok"}, {"tid", 1}, {"name", "one.txt"}}}));

  // A damaged upload leaves nothing.
  f->handle(command({{"t", "file-start"}, {"tid", 3}, {"name", "bad.txt"}, {"size", 3}}));
  f->handleFileData(FileFrame::make(3, FileFrame::Kind::data, "abc"));
  f->handleFileData(FileFrame::make(3, FileFrame::Kind::end, sha("abd")));
  EXPECT_EQ(v.replies().back(), (Json{{"t", "file-error"}, {"tid", 3}, {"code", "damaged"}}));
  EXPECT_FALSE(fs::exists(home / "Downloads" / "Pellora" / "bad.txt"));

  // The session's end aborts the upload under way.
  f->handle(command({{"t", "file-start"}, {"tid", 4}, {"name", "half.txt"}, {"size", 10}}));
  f->handleFileData(FileFrame::make(4, FileFrame::Kind::data, "abc"));
  f->end();
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(home / "Downloads" / "Pellora")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"one.txt", "photo.jpg"}));
}

TEST_F(SessionFeaturesTest, WhatAViewerUploadsStaysWithinItsReach) {
  auto f = makeFeatures();
  Viewer v = connect();
  f->begin(v.peer, false);
  auto listed = [&](const std::string& path) {
    f->handle(command({{"t", "file-list"}, {"path", path}}));
    const auto replies = v.replies();
    std::vector<std::string> names;
    for (const auto& e : replies.at(0)["entries"]) names.push_back(e["name"]);
    return names;
  };

  // "Library" at the top level is a name the viewer can never reach: the
  // upload takes the next free one. Elsewhere it is a name like any other.
  auto r = upload(*f, v, {{"name", "Library"}, {"path", ""}}, "lib");
  EXPECT_EQ(r.back(), (Json{{"t", "file-ok"}, {"tid", 7}, {"name", "Library (2)"}}));
  EXPECT_EQ(received.back(), home / "Library (2)");
  EXPECT_EQ(listed(""), (std::vector<std::string>{"Documents", "Library (2)"}));
  r = upload(*f, v, {{"name", "Library"}, {"path", "Documents"}}, "doc");
  EXPECT_EQ(r.back(), (Json{{"t", "file-ok"}, {"tid", 7}, {"name", "Library"}}));

  // The folder is renamed while the upload runs: it lands there.
  f->handle(command({{"t", "file-start"}, {"tid", 3}, {"name", "a.txt"}, {"size", 3}, {"path", "Documents"}}));
  f->handleFileData(FileFrame::make(3, FileFrame::Kind::data, "abc"));
  fs::rename(home / "Documents", home / "Papers");
  f->handleFileData(FileFrame::make(3, FileFrame::Kind::end, sha("abc")));
  EXPECT_EQ(v.replies().back(), (Json{{"t", "file-ok"}, {"tid", 3}, {"name", "a.txt"}}));
  EXPECT_EQ(received.back(), fs::weakly_canonical(home / "Papers" / "a.txt"));
  EXPECT_EQ(listed("Papers"), (std::vector<std::string>{"a.txt", "Library"}));

  // Renamed again, then the session ends: nothing of the upload is left.
  f->handle(command({{"t", "file-start"}, {"tid", 4}, {"name", "half.txt"}, {"size", 10}, {"path", "Papers"}}));
  f->handleFileData(FileFrame::make(4, FileFrame::Kind::data, "abc"));
  fs::rename(home / "Papers", home / "Old papers");
  f->end();
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(home / "Old papers")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Library", "a.txt"}));
}

TEST_F(SessionFeaturesTest, PrintUploadsGoToThePrinterAndAreDeletedEitherWay) {
  auto f = makeFeatures();
  Viewer v = connect();
  f->begin(v.peer, false);

  auto r = upload(*f, v, {{"name", "notes.docx"}, {"purpose", "print"}}, "d");
  EXPECT_EQ(r.front(), (Json{{"t", "file-error"}, {"tid", 7}, {"code", "unsupported-type"}}));

  // The extension in capitals prints; a path is ignored.
  r = upload(*f, v, {{"name", "report.PDF"}, {"purpose", "print"}, {"path", "Documents"}, {"text", "Office"}, {"n", 3}},
             "%PDF");
  EXPECT_EQ(r, (std::vector<Json>{{{"t", "file-ready"}, {"tid", 7}}, {{"t", "print-ok"}, {"tid", 7}, {"name", "Office"}}}));
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0].file, setup.printDirectory / "report.PDF");
  EXPECT_EQ(printed[0].printer, std::string("Office"));
  EXPECT_EQ(printed[0].copies, 3);
  EXPECT_EQ(printed[0].content, "%PDF");
  EXPECT_FALSE(fs::exists(printed[0].file));
  EXPECT_EQ(test::permissionBits(setup.printDirectory), 0700u);
  EXPECT_TRUE(received.empty());

  // A failed job: the code, and the file goes too.
  r = upload(*f, v, {{"name", "a.txt"}, {"purpose", "print"}, {"text", "Nowhere"}}, "t");
  EXPECT_EQ(r.back(), (Json{{"t", "file-error"}, {"tid", 7}, {"code", "no-such-printer"}}));
  EXPECT_FALSE(fs::exists(printed.back().file));

  // The viewer goes before the job is done: its answer is dropped, also for
  // the next viewer.
  f->handle(command({{"t", "file-start"}, {"tid", 5}, {"name", "b.txt"}, {"size", 1}, {"purpose", "print"}}));
  f->handleFileData(FileFrame::make(5, FileFrame::Kind::data, "b"));
  f->handleFileData(FileFrame::make(5, FileFrame::Kind::end, sha("b")));
  f->end();
  Viewer next = connect();
  f->begin(next.peer, false);
  dispatcher.runUntilIdle();
  EXPECT_EQ(printed.size(), 3u);
  EXPECT_FALSE(fs::exists(printed.back().file));
  EXPECT_EQ(v.replies(), std::vector<Json>{Json({{"t", "file-ready"}, {"tid", 5}})});
  EXPECT_TRUE(next.replies().empty());

  // A print directory planted as a link by someone else is not used.
  fs::remove_all(setup.printDirectory);
  fs::create_directory(t / "elsewhere");
  fs::create_symlink(t / "elsewhere", setup.printDirectory);
  r = upload(*f, next, {{"name", "c.txt"}, {"purpose", "print"}}, "c");
  EXPECT_EQ(r.front(), (Json{{"t", "file-error"}, {"tid", 7}, {"code", "unwritable"}}));
  EXPECT_TRUE(fs::is_empty(t / "elsewhere"));
}

TEST_F(SessionFeaturesTest, PrinterListsGoOnlyToTheViewerWhoAsked) {
  auto f = makeFeatures();
  Viewer v = connect();
  f->begin(v.peer, false);
  f->handle(command({{"t", "printers"}}));
  dispatcher.runUntilIdle();
  EXPECT_EQ(v.replies(),
            std::vector<Json>{Json({{"t", "printers"}, {"names", {"Office", "Lab"}}, {"defaultName", "Lab"}})});
  f->handle(command({{"t", "printers"}}));
  f->end();
  dispatcher.runUntilIdle();
  EXPECT_TRUE(v.replies().empty());
}

TEST_F(SessionFeaturesTest, DownloadsWaitWhileTheChannelIsFullAndEndWithTheHash) {
  auto f = makeFeatures();
  Viewer v = connect();
  f->begin(v.peer, false);
  std::string content;
  for (int i = 0; i < 40000; ++i) content += static_cast<char>('a' + i % 26);
  std::ofstream(home / "Documents" / "big.txt") << content;

  v.setQueued(SessionFeatures::downloadQueueLimit + 1);
  f->handle(command({{"t", "file-get"}, {"path", "Documents/big.txt"}}));
  EXPECT_EQ(v.replies(), std::vector<Json>{Json({{"t", "file-start"}, {"tid", 1}, {"name", "big.txt"}, {"size", 40000}})});
  dispatcher.runUntilIdle();
  dispatcher.advance(50ms);
  EXPECT_TRUE(v.frames().empty()) << "no frame while more than 1000000 bytes are queued";
  EXPECT_TRUE(f->downloadRunning());

  f->handle(command({{"t", "file-get"}, {"path", "Documents/big.txt"}}));
  EXPECT_EQ(v.replies(), std::vector<Json>{Json({{"t", "file-error"}, {"tid", 0}, {"code", "busy"}})});

  v.setQueued(SessionFeatures::downloadQueueLimit);
  dispatcher.advance(SessionFeatures::backPressureWait);
  auto frames = v.frames();
  ASSERT_EQ(frames.size(), 4u);
  std::string got;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].tid, 1);
    EXPECT_EQ(frames[i].kind, FileFrame::Kind::data);
    got += frames[i].payload;
  }
  EXPECT_EQ(frames[0].payload.size(), 16384u);
  EXPECT_EQ(got, content);
  EXPECT_EQ(frames[3].kind, FileFrame::Kind::end);
  EXPECT_EQ(frames[3].payload, sha(content));
  EXPECT_FALSE(f->downloadRunning());

  // An empty file: "file-start" with size 0 and one end frame.
  std::ofstream(home / "empty").close();
  f->handle(command({{"t", "file-get"}, {"path", "empty"}}));
  dispatcher.runUntilIdle();
  EXPECT_EQ(v.replies(), std::vector<Json>{Json({{"t", "file-start"}, {"tid", 2}, {"name", "empty"}, {"size", 0}})});
  EXPECT_EQ(v.frames(), (std::vector<FileFrame::Parsed>{{2, FileFrame::Kind::end, sha("")}}));

  // What cannot be downloaded.
  for (const char* path : {"", "Documents", "Missing", "Library/x"}) {
    f->handle(command({{"t", "file-get"}, {"path", path}}));
    EXPECT_EQ(v.replies(), std::vector<Json>{Json({{"t", "file-error"}, {"tid", 0}, {"code", "no-such-file"}})}) << path;
  }
}

TEST_F(SessionFeaturesTest, ACancelledDownloadSendsNothingMoreAndIdsKeepCountingAcrossSessions) {
  auto f = makeFeatures();
  std::ofstream(home / "f.txt") << std::string(50000, 'f');

  Viewer first = connect();
  f->begin(first.peer, false);
  first.setQueued(SessionFeatures::downloadQueueLimit + 1);
  f->handle(command({{"t", "file-get"}, {"path", "f.txt"}}));
  dispatcher.runUntilIdle();
  f->handle(command({{"t", "file-abort"}}));
  // Busy until the cancelled task has finished.
  f->handle(command({{"t", "file-get"}, {"path", "f.txt"}}));
  first.setQueued(0);
  dispatcher.advance(100ms);
  EXPECT_TRUE(first.frames().empty()) << "a cancel sends no end frame";
  EXPECT_EQ(first.replies(), (std::vector<Json>{{{"t", "file-start"}, {"tid", 1}, {"name", "f.txt"}, {"size", 50000}},
                                                {{"t", "file-error"}, {"tid", 0}, {"code", "busy"}}}));
  EXPECT_FALSE(f->downloadRunning());

  f->handle(command({{"t", "file-get"}, {"path", "f.txt"}}));
  first.setQueued(SessionFeatures::downloadQueueLimit + 1);
  dispatcher.runUntilIdle();
  f->end();
  first.setQueued(0);
  dispatcher.advance(100ms);
  EXPECT_EQ(first.replies().at(0)["tid"], 2);
  EXPECT_TRUE(first.frames().empty());

  Viewer second = connect();
  f->begin(second.peer, false);
  f->handle(command({{"t", "file-get"}, {"path", "f.txt"}}));
  dispatcher.runUntilIdle();
  EXPECT_EQ(second.replies().at(0)["tid"], 3);
  EXPECT_EQ(second.frames().back().payload, sha(std::string(50000, 'f')));
}

TEST_F(SessionFeaturesTest, ClipboardAndChatFollowTheSession) {
  auto f = makeFeatures();
  Viewer guest = connect();
  f->begin(guest.peer, false);
  f->sendChat("hello");
  f->sendChat(std::string(4001, 'x'));
  f->sendChat("");
  EXPECT_EQ(guest.replies(), std::vector<Json>{Json({{"t", "chat"}, {"text", "hello"}})});
  EXPECT_TRUE(steps.empty()) << "no clipboard for a guest";
  f->end();
  f->sendChat("nobody there");

  Viewer owner = connect();
  f->begin(owner.peer, true);
  ASSERT_TRUE(localClip);
  localClip("copied here");
  EXPECT_EQ(owner.replies(), std::vector<Json>{Json({{"t", "clip"}, {"text", "copied here"}})});
  f->end();
  EXPECT_EQ(steps, (std::vector<std::string>{"clipboard stop", "clipboard start", "clipboard stop"}));
  EXPECT_TRUE(guest.replies().empty());
}
