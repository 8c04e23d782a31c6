// How pictures are named: a pattern such as "IMG_%n" or "%Y-%m-%d/shot_%n"
// that gives each picture its path inside the output directory, without the
// extension (always the camera's own, lowercased).
//   %n  the shot number, at least four digits     %f  the camera's own file name
//   %Y %m %d %H %M %S  the local time of the capture   %%  a literal %
//   %c  the host's camera name ("camera" for the default camera)
// A "/" makes folders inside the output directory.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace oculatra::host {

class FileNamePattern {
 public:
  static constexpr const char* kDefault = "IMG_%n";
  // The longest path a client's buffer holds, without its NUL.
  static constexpr std::size_t kLongestName = 259;
  // Room kept for the suffix of a taken name and the extension: "-1234"
  // and up to 15 bytes from the dot.
  static constexpr std::size_t kTailRoom = 20;
  // The longest shot number and camera file name a name is made with.
  static constexpr std::size_t kNumberDigits = 9;
  static constexpr std::size_t kCameraNameBytes = 127;
  static constexpr std::size_t kHostNameBytes = 32;

  // The pattern of `text`; nothing, with `why`, for one that is not usable.
  static std::optional<FileNamePattern> parse(const std::string& text, std::string& why);
  // The pattern of kDefault.
  static FileNamePattern standard();

  // The path of shot `number` taken at `local` by the camera that named it
  // `cameraName` (its name without folder and extension). Every part of the
  // path is a usable name: one left empty, "." or "..", is "_", and a camera
  // name's slashes and control bytes are "_" too.
  std::string expand(long number, const std::tm& local, const std::string& cameraName) const;

  // What %c stands for from now on: a camera name of the host (at most
  // kHostNameBytes of plain name bytes).
  void setHostName(const std::string& name) { hostName_ = name.substr(0, kHostNameBytes); }

  // The shot number in `name`, an entry of the output directory that this
  // pattern made (with any extension or "-N" suffix); 0 for every other
  // name, and always for a pattern with folders or without %n.
  long numberIn(const std::string& name) const;

  bool numbered() const { return numbered_; }
  bool hasFolders() const { return hasFolders_; }
  const std::string& text() const { return text_; }

 private:
  enum class Code { Literal, Number, Time, CameraName, HostName };
  struct Piece {
    Code code;
    std::string text;       // a literal's bytes; a time code's strftime conversion ("%Y")
    std::size_t width = 0;  // the digits of a time code
  };
  // A code after a %: what it stands for and the most bytes it makes.
  struct CodeSpec {
    char letter;
    Code code;
    std::size_t width;
  };

  void match(const std::string& name, std::size_t at, std::size_t piece, long number,
             long& best) const;

  std::string text_;
  std::vector<Piece> pieces_;
  bool numbered_ = false;
  bool hasFolders_ = false;
  std::string hostName_ = "camera";
};

}  // namespace oculatra::host
