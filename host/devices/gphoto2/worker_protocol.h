// What the host and its camera worker say to each other (wire.h carries it).
// The host asks one request at a time; the worker tells its answer in parts,
// as they happen, and ends it with End:
//
//   Open     -> Log* Opened? End   Opened: the camera found, once it is open
//   Set (control, step) -> Log* End
//   Capture (fd unless kept on the card) -> Announced(release) Downloading? Fetched
//            Announced* Deleted* Log* End   the picture at once, its companions
//                                  after, and the deletes sent with it; with
//                                  a bulb time, the shutter held open that
//                                  long first (End Refused: the camera has no bulb)
//   Fetch (path, fd) -> Downloading? Fetched End   the file written into the
//                                  host's fd; Downloading first gives its size
//   Delete (files)   -> Deleted* End   one Deleted for each file; one whose
//                                  identity does not match is refused
//   Events           -> Announced* Changed? Log* End   Changed: a setting or
//                                  the battery changed on the camera
//   Preview (fd)     -> Log* Frame? End   one live-view frame written into the
//                                  host's fd from its start; End Refused: the
//                                  camera has no live view
//   EndPreview       -> Log* End         the camera's live view ended
//   List (folder)    -> Folder* OnCard* End   the folder's folders, then its
//                                  files with their size and time on the card
//   Describe         -> Setting* Storage* Described End   every setting of the
//                                  camera, its storages, then the rest
//   Configure (name, value) -> Log* End   End Refused: the camera took no such
//                                  value; the note says why
//
// The worker keeps no list of its own: every file the camera announces is
// told to the host, whose ledger decides what to fetch and what to delete.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "camera_device.h"
#include "log.h"
#include "wire.h"

namespace oculatra::gphoto2 {

// Files one List tells, at most: a DCF folder holds 9,999.
inline constexpr std::size_t kMaxListed = 20000;

// A setting's choices, and a description's settings, at most.
inline constexpr std::size_t kMaxChoices = 1024;

// Files in one Delete, at most.
inline constexpr std::size_t kMaxDeletes = 64;

// What tells a file on the card from another under the same name (the
// camera reuses names after IMG_9999, or on a new card): its size there.
// Its time is no help: for a file it has just heard of, libgphoto2 gives the
// time it heard of it, and the card's own time only later. Zero: not known.
struct CardIdentity {
  std::uint64_t size = 0;
  bool known() const { return size != 0; }
  bool operator==(const CardIdentity& other) const { return size == other.size; }
};

// A file to delete: its camera path ("/store_00010001/DCIM/100CANON/IMG_0001.JPG")
// and the file as it was saved (not known: deleted without a check).
struct CardFile {
  std::string path;
  CardIdentity identity;
};

// Lost: the camera went away (unplugged, switched off, an I/O error); the
// worker has closed it, and the next Open looks for it again.
enum class Answer : std::uint32_t { Done = 0, Refused, NotConnected, Busy, Failed, Lost };

// Which capture a file the camera announced belongs to.
enum class FileOrigin : std::uint32_t { Release = 0, Body };

enum class Control : std::uint32_t { Zoom = 0, Shutter, Aperture };

// What the host asks.
namespace ask {
// The settings to apply once the camera is open (-1: none), and the model
// found before, looked for again (empty: any).
struct Open {
  std::int32_t zoom = -1, shutter = -1, aperture = -1;
  std::string model;
};
struct Set {
  Control control = Control::Zoom;
  std::int32_t step = 0;
};
struct Capture {
  bool keepOnCard = false;        // the picture stays on the card only
  std::int32_t bulbMs = 0;        // the shutter held open this long (bulb); 0: a release
  std::string comment;            // for the picture's metadata
  std::vector<CardFile> deletes;  // done while the camera adds the picture's companions
  posix::UniqueFd file;           // where the picture's bytes go
};
struct Fetch {
  std::string path;
  std::string comment;
  posix::UniqueFd file;
};
struct Delete {
  std::vector<CardFile> files;  // kMaxDeletes at most
};
struct Events {};
struct Preview {
  posix::UniqueFd file;
};
struct EndPreview {};
struct List {
  std::string folder;
};
struct Describe {};
struct Configure {
  std::string name, value;
};
}  // namespace ask

using Request =
    std::variant<ask::Open, ask::Set, ask::Capture, ask::Fetch, ask::Delete, ask::Events,
                 ask::Preview, ask::EndPreview, ask::List, ask::Describe, ask::Configure>;

// What the worker tells; paths are the camera's.
namespace tell {
struct Log {
  host::Severity severity = host::Severity::Info;
  std::string line;
};
struct Announced {
  std::string path;
  FileOrigin origin = FileOrigin::Release;
};
struct Downloading {
  std::uint64_t size = 0;  // the bytes to come
};
struct Fetched {
  std::string path;
  Answer answer = Answer::Done;
  CardIdentity identity;  // the file as the card has it
  std::string note;       // why not, for the log
};
struct Deleted {
  std::string path;
  Answer answer = Answer::Done;
  std::string note;
};
struct Folder {
  std::string path;
};
struct OnCard {
  std::string path;
  CardIdentity identity;
  std::int64_t time = 0;  // on the card, Unix seconds; 0: not known
};
struct Opened {
  std::string model, serial;
};
struct Frame {
  std::uint64_t size = 0;  // the bytes written
};
struct End {
  Answer answer = Answer::Done;
  std::string note;  // why it failed; for an opened camera, which one
};
struct Setting {
  host::CameraSetting setting;
};
struct Storage {
  host::CameraStorage storage;
};
struct Described {
  std::string lens, battery;  // the camera's own words; empty: it says nothing
  bool bulb = false;          // it has a bulb control
};
struct Changed {};
}  // namespace tell

using Part = std::variant<tell::Log, tell::Announced, tell::Downloading, tell::Fetched,
                          tell::Deleted, tell::Folder, tell::OnCard, tell::Opened, tell::Frame,
                          tell::End, tell::Setting, tell::Storage, tell::Described, tell::Changed>;

// Each kind writes its own fields only.
Message encode(Request request);
Message encode(const Part& part);
// Nothing when the message is not a request (or not a part) of this protocol,
// or its fields are not exactly those of its kind.
std::optional<Request> decodeRequest(Message message);
std::optional<Part> decodePart(Message message);

}  // namespace oculatra::gphoto2
