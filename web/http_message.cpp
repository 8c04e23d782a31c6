/*
 * Decodes and encodes URL escapes and looks fields up by name. parseQuery cuts a query into pairs
 * and has percentDecode decode each half; the lookups then scan such a list from the front, so the
 * first of equal names wins.
 */
#include "http_message.h"

#include <strings.h>

#include <cctype>

namespace oculatra::web {
namespace {

const std::string* find(const Fields& fields, const std::string& name, bool anyCase) {
  for (const auto& [key, value] : fields) {
    if (anyCase ? strcasecmp(key.c_str(), name.c_str()) == 0 : key == name) return &value;
  }
  return nullptr;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Request::header(const std::string& name) const {
  const std::string* value = find(headers, name, true);
  return value ? *value : std::string();
}

bool Request::hasHeader(const std::string& name) const {
  return find(headers, name, true) != nullptr;
}

// A parameter that is absent and one given as "a=" both come back empty; hasParam tells them
// apart.
std::string Request::param(const std::string& name) const {
  const std::string* value = find(query, name, false);
  return value ? *value : std::string();
}

bool Request::hasParam(const std::string& name) const {
  return find(query, name, false) != nullptr;
}

bool percentDecode(const std::string& text, bool query, std::string& out) {
  // Cleared before `text` is read, so the two must not be the same string.
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+' && query) {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else {
      // Both digits must lie within the text: "%2F" gives 2 * 16 + 15 = 47, a slash, while "%2" at
      // the end fails.
      const int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
      const int low = high >= 0 ? hexValue(text[i + 2]) : -1;
      if (low < 0) return false;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return true;
}

std::string percentEncode(const std::string& text, bool keepSlash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // A plain char may be negative, which isalnum and the index into kHex cannot take.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~' ||
        (c == '/' && keepSlash)) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

bool parseQuery(const std::string& text, Fields& out) {
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('&', at), text.size());
    const std::string pair = text.substr(at, end - at);
    if (!pair.empty()) {
      const std::size_t equals = pair.find('=');
      std::string name, value;
      // Decoded only after the split, so an escaped '&' or '=' stays data. Without '=', the whole
      // pair is the name and the value is empty. On failure, earlier pairs remain in `out`.
      if (!percentDecode(pair.substr(0, equals), true, name) ||
          !percentDecode(equals == std::string::npos ? "" : pair.substr(equals + 1), true, value)) {
        return false;
      }
      out.emplace_back(std::move(name), std::move(value));
    }
    at = end + 1;
  }
  return true;
}

}  // namespace oculatra::web
