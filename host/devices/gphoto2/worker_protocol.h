// What the host and its camera worker say to each other (wire.h carries it).
// The host sends one request at a time; the worker answers it with parts, as
// they happen, and ends it with End:
//
//   Open     -> Log* End(model, serial)
//   SetZoom, SetShutter, SetAperture (step) -> Log* End
//   Capture (fd unless kept on the card) -> Announced(release) Downloading? Fetched
//            Announced* Log* End      the picture at once, its companions after
//   Fetch (path, fd) -> Downloading? Fetched End   the file written into the
//                                  host's fd; Downloading first gives its size
//   Delete (paths, identities) -> Deleted* End  one Deleted for each path;
//                                  one whose identity does not match is refused
//   Events           -> Announced* Log* End
//   Preview (fd)     -> Log* End(size)   one live-view frame written into the
//                                        host's fd from its start; Refused:
//                                        the camera has no live view
//   EndPreview       -> Log* End         the camera's live view ended
//   List (folder)    -> Folder* OnCard* End   the folder's folders, then its
//                                  files with their size and time on the card
//
// The worker keeps no list of its own: every file the camera announces is
// told to the host, whose ledger decides what to fetch and what to delete.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "log.h"
#include "wire.h"

namespace oculatra::gphoto2 {

enum class Kind : std::uint32_t {
  Open = 1,
  SetZoom,
  SetShutter,
  SetAperture,
  Capture,
  Fetch,
  Delete,
  Events,
  Preview,
  EndPreview,
  List,
  // The worker's parts of an answer.
  Log = 100,
  Announced,
  Fetched,
  Deleted,
  End,
  Downloading,  // a download starts: the file's size on the card
  Folder,       // List: a folder in the folder listed
  OnCard,       // List: a file in it
};

// Files one List tells, at most: a DCF folder holds 9,999.
inline constexpr std::size_t kMaxListed = 20000;

// Paths in one Delete, at most.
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

struct Request {
  Kind kind = Kind::Open;
  std::int32_t step = -1;  // SetZoom, SetShutter, SetAperture
  // Open: the settings to apply once the camera is open (-1: none), and the
  // model found before, looked for again (empty: any).
  std::int32_t zoom = -1, shutter = -1, aperture = -1;
  std::string model;
  bool keepOnCard = false;  // Capture: the picture stays on the card only
  std::string comment;      // Capture, Fetch: for the picture's metadata
  // Fetch: the one file; Delete: up to kMaxDeletes; List: the folder
  std::vector<std::string> paths;
  // Delete: each path's file as it was saved, in order (missing or not
  // known: deleted without a check).
  std::vector<CardIdentity> identities;
  posix::UniqueFd file;  // Capture, Fetch, Preview: where the file's bytes go
};

// Lost: the camera went away (unplugged, switched off, an I/O error); the
// worker has closed it, and the next Open looks for it again.
enum class Answer : std::uint32_t { Done = 0, Refused, NotConnected, Busy, Failed, Lost };

// Which capture a file the camera announced belongs to.
enum class FileOrigin : std::uint32_t { Release = 0, Body };

struct Part {
  Kind kind = Kind::End;
  Answer answer = Answer::Done;                    // End; Fetched and Deleted: Done or why not
  host::Severity severity = host::Severity::Info;  // Log
  // Log: the line; Announced, Fetched, Deleted, Folder, OnCard: the camera's
  // path ("/store_00010001/DCIM/100CANON/IMG_0001.JPG").
  std::string text;
  FileOrigin origin = FileOrigin::Release;  // Announced
  // Fetched, End of Preview: the bytes written; Downloading: the bytes to come.
  std::uint64_t size = 0;
  CardIdentity identity;      // Fetched, OnCard: the file as the card has it
  std::int64_t time = 0;      // OnCard: the file's time on the card (Unix seconds; 0: not known)
  std::string note;           // End, Fetched, Deleted: for the log
  std::string model, serial;  // End of Open
};

// Every field is written, whatever the kind: one layout, one parser.
Message encode(Request request);
Message encode(const Part& part);
// Nothing when the message is not a request (or not a part) of this protocol.
std::optional<Request> decodeRequest(Message message);
std::optional<Part> decodePart(Message message);

}  // namespace oculatra::gphoto2
