#include "TessalyCore/Support/Url.h"

#include "TessalyCore/Support/UnicodeText.h"

#include <cctype>

namespace tessaly {

namespace {

bool isUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool isSubDelim(unsigned char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

bool isHex(unsigned char c) { return std::isxdigit(c) != 0; }

// Checks that every character is unreserved, a sub-delimiter, one of `extra`,
// or a well-formed percent escape.
bool validPart(std::string_view part, std::string_view extra) {
  for (size_t i = 0; i < part.size(); ++i) {
    auto c = static_cast<unsigned char>(part[i]);
    if (c == '%') {
      if (i + 2 >= part.size()) return false;
      if (!isHex(static_cast<unsigned char>(part[i + 1])) || !isHex(static_cast<unsigned char>(part[i + 2])))
        return false;
      i += 2;
      continue;
    }
    if (isUnreserved(c) || isSubDelim(c) || extra.find(static_cast<char>(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

bool validHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    for (char ch : host.substr(1, host.size() - 2)) {
      auto c = static_cast<unsigned char>(ch);
      if (!(std::isxdigit(c) || c == ':' || c == '.')) return false;
    }
    return true;
  }
  return validPart(host, "");
}

const char* kHex = "0123456789ABCDEF";

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view input) {
  std::string out;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      auto next = input.find('/', input.front() == '/' ? 1 : 0);
      auto segment = input.substr(0, next);
      out += segment;
      input.remove_prefix(segment.size());
    }
  }
  return out;
}

// Whether a reference starts with a scheme: letters, digits, "+", "-", "."
// after a letter, then ":" before any "/", "?" or "#".
bool hasScheme(std::string_view reference) {
  auto colon = reference.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (reference.find_first_of("/?#") < colon) return false;
  if (!std::isalpha(static_cast<unsigned char>(reference[0]))) return false;
  for (char ch : reference.substr(0, colon)) {
    auto c = static_cast<unsigned char>(ch);
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  Url url;
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char ch : scheme) {
    auto c = static_cast<unsigned char>(ch);
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  url.scheme = std::string(scheme);
  auto rest = text.substr(colon + 1);

  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    auto fragment = rest.substr(hash + 1);
    if (!validPart(fragment, ":@/?")) return std::nullopt;
    url.fragment = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  auto question = rest.find('?');
  if (question != std::string_view::npos) {
    auto query = rest.substr(question + 1);
    if (!validPart(query, ":@/?")) return std::nullopt;
    url.query = std::string(query);
    rest = rest.substr(0, question);
  }
  if (rest.substr(0, 2) == "//") {
    url.hasAuthority = true;
    rest = rest.substr(2);
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      auto user = authority.substr(0, at);
      if (!validPart(user, ":")) return std::nullopt;
      url.userInfo = std::string(user);
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    auto portColon = authority.rfind(':');
    if (portColon != std::string_view::npos && authority.find(']', portColon) == std::string_view::npos) {
      auto port = authority.substr(portColon + 1);
      for (char ch : port)
        if (!std::isdigit(static_cast<unsigned char>(ch))) return std::nullopt;
      url.port = std::string(port);
      host = authority.substr(0, portColon);
    }
    if (!validHost(host)) return std::nullopt;
    url.host = std::string(host);
  }
  if (!validPart(rest, ":@/")) return std::nullopt;
  url.path = std::string(rest);
  return url;
}

std::string Url::text() const {
  std::string out = scheme + ":";
  if (hasAuthority) {
    out += "//";
    if (userInfo) out += *userInfo + "@";
    out += host;
    if (port) out += ":" + *port;
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> Url::resolve(std::string_view reference) const {
  if (hasScheme(reference)) {
    auto url = parse(reference);
    if (url) url->path = removeDotSegments(url->path);
    return url;
  }
  std::optional<std::string> fragment;
  if (auto hash = reference.find('#'); hash != std::string_view::npos) {
    fragment = std::string(reference.substr(hash + 1));
    reference = reference.substr(0, hash);
  }
  std::optional<std::string> refQuery;
  if (auto question = reference.find('?'); question != std::string_view::npos) {
    refQuery = std::string(reference.substr(question + 1));
    reference = reference.substr(0, question);
  }
  std::string text = scheme + ":";
  std::string targetPath;
  std::optional<std::string> targetQuery = refQuery;
  if (reference.starts_with("//")) {
    auto slash = reference.find('/', 2);
    text += std::string(reference.substr(0, slash));
    targetPath = removeDotSegments(slash == std::string_view::npos ? std::string_view{} : reference.substr(slash));
  } else {
    if (hasAuthority) {
      text += "//";
      if (userInfo) text += *userInfo + "@";
      text += host;
      if (port) text += ":" + *port;
    }
    if (reference.empty()) {
      targetPath = path;
      if (!refQuery) targetQuery = query;
    } else if (reference.front() == '/') {
      targetPath = removeDotSegments(reference);
    } else {
      std::string merged;
      if (hasAuthority && path.empty()) {
        merged = "/" + std::string(reference);
      } else {
        auto slash = path.rfind('/');
        merged = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + std::string(reference);
      }
      targetPath = removeDotSegments(merged);
    }
  }
  text += targetPath;
  if (targetQuery) text += "?" + *targetQuery;
  if (fragment) text += "#" + *fragment;
  return parse(text);
}

void Url::setQueryItems(const std::vector<std::pair<std::string, std::string>>& items) {
  if (items.empty()) {
    query.reset();
    return;
  }
  std::string q;
  for (const auto& [name, value] : items) {
    if (!q.empty()) q += '&';
    q += percentEncode(name) + "=" + percentEncode(value);
  }
  query = std::move(q);
}

std::optional<std::string> Url::percentDecode(std::string_view text, bool plusIsSpace) {
  const auto hexValue = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plusIsSpace) {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += char(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  if (!UnicodeText::isValidUTF8(out)) return std::nullopt;
  return out;
}

std::string Url::percentEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Url::encodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tessaly
