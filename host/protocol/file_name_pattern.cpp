/*
 * Turns a pattern text into a list of pieces once and then uses that list in both directions:
 * expand builds a picture's path from it, and numberIn reads a shot number back out of an existing
 * name. Parsing refuses a pattern whose literals and code widths add up to too long a path, so
 * both directions work with the same byte limits. Because one name can fit a pattern in several
 * ways, reading back tries them all and keeps the highest number.
 */
#include "file_name_pattern.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <iterator>

namespace oculatra::host {
namespace {

// The cast matters where char is signed: a byte above 0x7F would reach std::isdigit as a negative
// value, which is undefined behaviour.
bool isDigit(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// Each part of `path` checked as a folder or file name.
bool partsAreNames(const std::string& path, std::string& why) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // On the last part slash is npos, and the huge count makes substr run to the end. "a/b" gives
    // "a", then "b".
    const std::string part = path.substr(start, slash - start);
    // parse has already refused an empty text and a leading '/', so an empty part here comes from
    // a final '/' or from two in a row.
    if (part.empty()) {
      why = slash == std::string::npos ? "it ends with '/', which leaves the file without a name"
                                       : "it has an empty folder name ('//')";
      return false;
    }
    if (part == "." || part == "..") {
      why = "'" + part + "' is not a folder name here: pictures stay inside the output directory";
      return false;
    }
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

std::optional<FileNamePattern> FileNamePattern::parse(const std::string& text, std::string& why) {
  // A width is the most bytes a code adds to the length check below; for a time code it is also
  // the exact number of digits match looks for.
  static constexpr CodeSpec kCodes[] = {{'n', Code::Number, kNumberDigits},
                                        {'f', Code::CameraName, kCameraNameBytes},
                                        {'c', Code::HostName, kHostNameBytes},
                                        {'Y', Code::Time, 4},
                                        {'m', Code::Time, 2},
                                        {'d', Code::Time, 2},
                                        {'H', Code::Time, 2},
                                        {'M', Code::Time, 2},
                                        {'S', Code::Time, 2}};
  if (text.empty()) {
    why = "the pattern is empty";
    return std::nullopt;
  }
  if (text.front() == '/') {
    why = "it begins with '/': names are made inside the output directory";
    return std::nullopt;
  }
  if (!partsAreNames(text, why)) return std::nullopt;
  FileNamePattern pattern;
  pattern.text_ = text;
  std::size_t longest = 0;
  // Neighbouring plain characters share one piece, and %% joins them: "a%%b" becomes the single
  // literal "a%b".
  const auto literal = [&](char c) {
    if (pattern.pieces_.empty() || pattern.pieces_.back().code != Code::Literal) {
      pattern.pieces_.push_back({Code::Literal, {}});
    }
    pattern.pieces_.back().text += c;
    ++longest;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      literal(text[i]);
      pattern.hasFolders_ = pattern.hasFolders_ || text[i] == '/';
      continue;
    }
    // Tested before the index moves on, so that reading the letter stays inside the text.
    if (i + 1 == text.size()) {
      why = "it ends with a lone '%' (a literal % is written %%)";
      return std::nullopt;
    }
    const char letter = text[++i];
    if (letter == '%') {
      literal('%');
      continue;
    }
    const CodeSpec* spec = std::find_if(std::begin(kCodes), std::end(kCodes),
                                        [&](const CodeSpec& c) { return c.letter == letter; });
    if (spec == std::end(kCodes)) {
      why = std::string("unknown code '%") + letter +
            "' (known: %n %Y %m %d %H %M %S %f %c, and %% for a literal %)";
      return std::nullopt;
    }
    const Code code = spec->code;
    pattern.pieces_.push_back({code, std::string("%") + letter, spec->width});
    pattern.numbered_ = pattern.numbered_ || code == Code::Number;
    longest += spec->width;
  }
  // "IMG_%n" counts 4 + 9 = 13 bytes, 33 with the tail room. The most that passes is 239 before
  // the extension.
  if (longest + kTailRoom > kLongestName) {
    why = "its names can be " + std::to_string(longest) +
          " bytes long before the extension, and with it a picture's name must fit in " +
          std::to_string(kLongestName) + " bytes (" + std::to_string(kLongestName - kTailRoom) +
          " before the extension)";
    return std::nullopt;
  }
  return pattern;
}

FileNamePattern FileNamePattern::standard() {
  std::string why;
  // kDefault must stay a pattern that parse accepts, as the result is dereferenced unchecked.
  return *parse(kDefault, why);
}

std::string FileNamePattern::expand(long number, const std::tm& local,
                                    const std::string& cameraName) const {
  std::string out;
  for (const Piece& piece : pieces_) {
    char text[24];
    switch (piece.code) {
      case Code::Literal:
        out += piece.text;
        break;
      case Code::Number:
        // Pads but does not cut: 7 becomes "0007", 12345 stays "12345".
        std::snprintf(text, sizeof text, "%04ld", number);
        out += text;
        break;
      case Code::Time:
        // When strftime returns 0 the buffer's contents are unspecified, so it is emptied before
        // use.
        if (std::strftime(text, sizeof text, piece.text.c_str(), &local) == 0) text[0] = '\0';
        out += text;
        break;
      case Code::HostName:
        out += hostName_;
        break;
      case Code::CameraName:
        for (std::size_t i = 0; i < cameraName.size() && i < kCameraNameBytes; ++i) {
          const unsigned char c = static_cast<unsigned char>(cameraName[i]);
          // A slash in the camera's name would otherwise make a folder. Bytes from 0x80 up pass
          // unchanged.
          out += c == '/' || c < 0x20 || c == 0x7F ? '_' : static_cast<char>(c);
        }
        break;
    }
  }
  // A camera name of "", "." or ".." would leave a part that names no file.
  std::string path;
  // Runs on the finished path, since only then are the codes' values known: "%f/%n" with an empty
  // camera name and shot 7 gives "/0007", which becomes "_/0007".
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = out.find('/', start);
    const std::string part = out.substr(start, slash - start);
    path += part.empty() || part == "." || part == ".." ? "_" : part;
    if (slash == std::string::npos) return path;
    path += '/';
    start = slash + 1;
  }
}

long FileNamePattern::numberIn(const std::string& name) const {
  if (!numbered_ || hasFolders_) return 0;
  long best = 0;
  match(name, 0, 0, 0, best);
  return best;
}

// Every way that pieces from `piece` on match `name` from `at`, followed by
// its end, an extension or a suffix: `best` becomes the highest number of
// them (a camera name may hold what looks like a number).
void FileNamePattern::match(const std::string& name, std::size_t at, std::size_t piece, long number,
                            long& best) const {
  if (piece == pieces_.size()) {
    if (at == name.size() || name[at] == '.' || name[at] == '-') best = std::max(best, number);
    return;
  }
  const Piece& p = pieces_[piece];
  const auto digitsAt = [&](std::size_t count) {
    if (at + count > name.size()) return false;
    for (std::size_t i = at; i < at + count; ++i) {
      if (!isDigit(name[i])) return false;
    }
    return true;
  };
  switch (p.code) {
    case Code::Literal:
    case Code::HostName: {
      const std::string& text = p.code == Code::Literal ? p.text : hostName_;
      // Each step moves at only past characters that matched, so it never exceeds the name's size
      // and compare cannot throw.
      if (name.compare(at, text.size(), text) == 0) {
        match(name, at + text.size(), piece + 1, number, best);
      }
      return;
    }
    case Code::Number:
      // Every digit count is tried: in "IMG_0012.jpg" counts 1 to 3 stop before another digit and
      // fail, and 4 gives 12. Nine digits fit even a 32-bit long.
      for (std::size_t count = 1; count <= kNumberDigits && digitsAt(count); ++count) {
        match(name, at + count, piece + 1, std::stol(name.substr(at, count)), best);
      }
      return;
    case Code::Time:
      // Only the presence of digits is checked, not their range: "99" passes for a month.
      if (digitsAt(p.width)) match(name, at + p.width, piece + 1, number, best);
      return;
    case Code::CameraName:
      // The camera's name has no fixed length, so each one from 0 up is tried. For "%f%n" and
      // "A12.jpg" the splits give 12 and 2, and 12 wins.
      for (std::size_t end = at; end <= name.size() && end - at <= kCameraNameBytes; ++end) {
        match(name, end, piece + 1, number, best);
      }
      return;
  }
}

}  // namespace oculatra::host
