#include "TessalyCore/Update/Updater.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>

#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Support/Base64URL.h"
#include "TessalyCore/Support/Crypto.h"
#include "TessalyCore/Support/SHA256Streaming.h"
#include "TessalyCore/Support/UnicodeText.h"
#include "TessalyCore/Support/Url.h"

namespace tessaly {

namespace {

constexpr size_t kPiece = 65536;
constexpr size_t kNotesLimit = 500;

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// A number and one to three further dot-separated numbers.
bool validVersion(std::string_view v) {
  int numbers = 0;
  size_t at = 0;
  while (true) {
    size_t start = at;
    while (at < v.size() && isAsciiDigit(v[at])) ++at;
    if (at == start) return false;
    ++numbers;
    if (at == v.size()) break;
    if (v[at] != '.') return false;
    ++at;
  }
  return numbers >= 2 && numbers <= 4;
}

bool validDigest(std::string_view d) {
  if (d.size() != 64) return false;
  for (char c : d)
    if (!isAsciiDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  return true;
}

// A version part: an optional sign, then digits only, within 64 bits; else 0.
int64_t partValue(std::string_view part) {
  bool negative = false;
  if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
    negative = part.front() == '-';
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  uint64_t value = 0;
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  for (char c : part) {
    if (!isAsciiDigit(c)) return 0;
    const uint64_t digit = uint64_t(c - '0');
    if (value > (limit - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  if (negative) return value == uint64_t(std::numeric_limits<int64_t>::max()) + 1 ? std::numeric_limits<int64_t>::min() : -int64_t(value);
  return int64_t(value);
}

std::vector<std::string_view> parts(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    out.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

std::string fileError(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// One download under way: the part file, the digest and the count, all on
// the caller's executor.
struct Download {
  Updater::Asset asset;
  std::string destination;
  std::string partPath;
  std::function<void(double)> progress;
  Updater::DownloadDone done;
  TaskHandle request;
  FILE* file = nullptr;
  std::string buffer;
  SHA256Streaming hasher;
  int64_t written = 0;
  bool finished = false;

  ~Download() {
    if (file) std::fclose(file);
  }

  void fail(Updater::Failure failure) {
    if (finished) return;
    finished = true;
    request.cancel();
    if (file) {
      std::fclose(file);
      file = nullptr;
    }
    if (!partPath.empty()) {
      std::error_code ignored;
      std::filesystem::remove(partPath, ignored);
    }
    done(unexpected(std::move(failure)));
  }

  // Writes the buffer: false when the download failed.
  bool flush(bool reportProgress) {
    const int64_t count = written + int64_t(buffer.size());
    if (count > asset.size) {
      fail(Updater::UpdateError::of(Updater::UpdateError::Kind::tooLarge));
      return false;
    }
    hasher.update(buffer);
    if (!buffer.empty() && std::fwrite(buffer.data(), 1, buffer.size(), file) != buffer.size()) {
      fail(Updater::FileError{fileError("could not write", partPath)});
      return false;
    }
    buffer.clear();
    written = count;
    if (reportProgress && progress) progress(double(written) / double(asset.size));
    return true;
  }

  void onResponse(int status) {
    if (finished) return;
    if (status < 200 || status > 299) {
      finished = true;
      request.cancel();
      done(unexpected(Updater::Failure(Updater::UpdateError::http(status))));
      return;
    }
    std::error_code ignored;
    std::filesystem::remove(partPath, ignored);
    file = std::fopen(partPath.c_str(), "wbx");
    if (!file) {
      auto failure = Updater::FileError{fileError("could not create", partPath)};
      partPath.clear();  // not ours: leave whatever is there
      fail(failure);
    }
  }

  void onData(std::string_view chunk) {
    while (!finished && !chunk.empty()) {
      const size_t take = std::min(chunk.size(), kPiece - buffer.size());
      buffer.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (buffer.size() == kPiece && !flush(true)) return;
    }
  }

  void onEnd(const std::optional<HttpError>& error) {
    if (finished) return;
    if (error) {
      fail(*error);
      return;
    }
    if (!file) {  // a body without a reply: nothing was opened
      fail(Updater::UpdateError::of(Updater::UpdateError::Kind::unreadableList));
      return;
    }
    if (!flush(false)) return;
    FILE* closing = file;
    file = nullptr;
    if (std::fclose(closing) != 0) {
      fail(Updater::FileError{fileError("could not close", partPath)});
      return;
    }
    if (written != asset.size) {
      fail(Updater::UpdateError::of(Updater::UpdateError::Kind::incomplete));
      return;
    }
    if (hasher.finish() != asset.sha256) {
      fail(Updater::UpdateError::of(Updater::UpdateError::Kind::checksum));
      return;
    }
    if (progress) progress(1.0);
    std::error_code ignored;
    std::filesystem::remove(destination, ignored);
    if (std::rename(partPath.c_str(), destination.c_str()) != 0) {
      fail(Updater::FileError{fileError("could not move the update to", destination)});
      return;
    }
    finished = true;
    done({});
  }
};

}  // namespace

std::string Updater::UpdateError::description() const {
  switch (kind) {
    case Kind::http: return "HTTP " + std::to_string(status);
    case Kind::notOnThisSite: return "the update is not on this site";
    case Kind::notSigned: return "the update is not signed by the owner";
    case Kind::incomplete: return "the update is incomplete";
    case Kind::tooLarge: return "the update is larger than announced";
    case Kind::checksum: return "the update does not match its checksum";
    case Kind::unreadableList: return "the update list could not be read";
  }
  return "the update failed";
}

std::string Updater::describe(const Failure& failure) {
  if (auto* e = std::get_if<UpdateError>(&failure)) return e->description();
  if (auto* e = std::get_if<HttpError>(&failure)) return e->message;
  return std::get<FileError>(failure).message;
}

std::string Updater::signedMessage(const std::string& platform, const std::string& arch, const std::string& version,
                                   const std::string& runtime, const std::string& sha256, int64_t size) {
  return "tessaly-update/1\n" + platform + "\n" + arch + "\n" + version + "\n" + runtime + "\n" + sha256 + "\n" +
         std::to_string(size);
}

bool Updater::verifySignature(const Asset& asset, const std::string& platform, const std::string& arch,
                              const std::string& publicKey) {
  auto key = Base64URL::decodeStandard(publicKey);
  if (!key) return false;
  auto signature = Base64URL::decodeStandard(asset.sig);
  if (!signature) return false;
  return Crypto::ed25519Verify(*key, signedMessage(platform, arch, asset.version, asset.runtime, asset.sha256, asset.size),
                               *signature);
}

std::optional<Updater::Asset> Updater::pickAsset(std::string_view list, const std::string& platform,
                                                 const std::string& arch, const std::string& publicKey) {
  json::Value root = json::Value::parse(list, nullptr, false);
  if (root.is_discarded() || !root.is_object() || root.empty()) return std::nullopt;
  auto schema = root.find("schema");
  if (schema == root.end() || !schema->is_number_integer() || *schema != 1) return std::nullopt;
  auto forPlatform = root.find(platform);
  if (forPlatform == root.end() || !forPlatform->is_object()) return std::nullopt;
  auto entry = forPlatform->find(arch);
  if (entry == forPlatform->end() || !entry->is_object()) return std::nullopt;

  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = entry->find(name);
    if (it == entry->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Asset asset;
  auto version = text("version");
  if (!version || !validVersion(*version)) return std::nullopt;
  auto url = text("url");
  if (!url) return std::nullopt;
  auto runtime = text("runtime");
  if (!runtime) return std::nullopt;
  auto sha = text("sha256");
  if (!sha || !validDigest(*sha)) return std::nullopt;
  auto size = entry->find("size");
  if (size == entry->end() || !size->is_number_integer()) return std::nullopt;
  const int64_t bytes = size->is_number_unsigned()
                            ? (size->get<uint64_t>() > uint64_t(maxBytes) ? maxBytes + 1 : int64_t(size->get<uint64_t>()))
                            : size->get<int64_t>();
  if (bytes < 1 || bytes > maxBytes) return std::nullopt;
  auto sig = text("sig");
  if (!sig) return std::nullopt;
  asset.version = *version;
  asset.url = *url;
  asset.runtime = *runtime;
  asset.sha256 = *sha;
  asset.size = bytes;
  asset.sig = *sig;
  auto notes = root.find("notes");
  if (notes != root.end() && notes->is_string()) {
    const auto& all = notes->get_ref<const std::string&>();
    asset.notes = UnicodeText::isValidUTF8(all) ? UnicodeText::prefix(all, kNotesLimit) : std::string();
  }
  if (!verifySignature(asset, platform, arch, publicKey)) return std::nullopt;
  return asset;
}

int64_t Updater::compare(std::string_view a, std::string_view b) {
  auto pa = parts(a);
  auto pb = parts(b);
  const size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    const int64_t x = i < pa.size() ? partValue(pa[i]) : 0;
    const int64_t y = i < pb.size() ? partValue(pb[i]) : 0;
    if (x == y) continue;
    // The difference, or a value of its sign where it would not fit.
    int64_t difference = 0;
    if (__builtin_sub_overflow(x, y, &difference)) return x > y ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return difference;
  }
  return 0;
}

Expected<std::string, Updater::UpdateError> Updater::resolve(std::string_view path, std::string_view base) {
  const auto notHere = unexpected(UpdateError::of(UpdateError::Kind::notOnThisSite));
  auto baseUrl = Url::parse(base);
  if (!baseUrl) return notHere;
  auto url = baseUrl->resolve(path);
  if (!url) return notHere;
  const bool sameHost = url->hasAuthority == baseUrl->hasAuthority && url->host == baseUrl->host;
  if (!sameHost || url->port != baseUrl->port) return notHere;
  if (url->scheme == "https") return url->text();
  if (url->scheme == "http" && (url->host == "127.0.0.1" || url->host == "localhost")) return url->text();
  return notHere;
}

TaskHandle Updater::check(const Target& target, const std::string& currentVersion, HttpClient& http, Executor& executor,
                          CheckDone done) {
  auto url = resolve("latest.json", target.base);
  if (!url) {
    executor.post([done = std::move(done), error = url.error()] { done(unexpected(Failure(error))); });
    return {};
  }
  HttpRequest request;
  request.url = *url;
  request.timeout = std::chrono::seconds(60);
  request.sameOriginRedirects = true;  // a redirect may not lead off the site
  request.headers = {{"Accept", "application/json"}};
  return http.send(std::move(request), executor, [target, currentVersion, done = std::move(done)](HttpResult result) {
    if (auto* error = std::get_if<HttpError>(&result)) {
      done(unexpected(Failure(*error)));
      return;
    }
    const auto& response = std::get<HttpResponse>(result);
    if (response.status < 200 || response.status > 299) {
      done(unexpected(Failure(UpdateError::http(response.status))));
      return;
    }
    auto asset = pickAsset(response.body, target.platform, target.arch, target.publicKey);
    if (!asset || compare(asset->version, currentVersion) <= 0) {
      done(std::optional<Asset>());
      return;
    }
    done(std::optional<Asset>(std::move(*asset)));
  });
}

TaskHandle Updater::download(const Asset& asset, const Target& target, const std::string& destination, HttpClient& http,
                             Executor& executor, std::function<void(double)> progress, DownloadDone done) {
  auto fail = [&](Failure failure) {
    executor.post([done = std::move(done), failure = std::move(failure)] { done(unexpected(failure)); });
    return TaskHandle{};
  };
  if (!verifySignature(asset, target.platform, target.arch, target.publicKey))
    return fail(UpdateError::of(UpdateError::Kind::notSigned));
  auto url = resolve(asset.url, target.base);
  if (!url) return fail(url.error());

  auto state = std::make_shared<Download>();
  state->asset = asset;
  state->destination = destination;
  state->partPath = destination + ".part";
  state->progress = std::move(progress);
  state->done = std::move(done);
  HttpRequest request;
  request.url = *url;
  request.timeout = std::chrono::seconds(60);
  request.sameOriginRedirects = true;
  HttpStreamHandler handler;
  handler.onResponse = [state](int status) { state->onResponse(status); };
  handler.onData = [state](std::string_view chunk) { state->onData(chunk); };
  handler.onEnd = [state](std::optional<HttpError> error) { state->onEnd(error); };
  state->request = http.stream(std::move(request), executor, std::move(handler));
  return state->request;
}

}  // namespace tessaly
