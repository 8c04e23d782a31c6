/*
 * Moves camera files through a state machine: announce() or listed() makes a file Owed, then it
 * goes through Fetching, Handed, Saved and Deleting to Deleted or Kept, with failures sending it
 * back a step. Files sit in a list indexed by path and point by id to a shot, which holds the
 * place where its files are saved. Changes that must outlive the host append a line to journal_,
 * and fromText() rebuilds the ledger by replaying such lines. Nothing here locks or reads the
 * clock: callers pass the time in and must serialize their calls.
 */
#include "shot_ledger.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "file_kinds.h"
#include "new_files.h"

namespace oculatra::gphoto2 {

std::string shotStemOf(const std::string& cameraPath) {
  const std::size_t slash = cameraPath.rfind('/');
  std::string name = slash == std::string::npos ? cameraPath : cameraPath.substr(slash + 1);
  name.resize(name.size() - extensionOf(name).size());
  // The cast keeps a byte above 127 from reaching tolower() as a negative int, which would be
  // undefined.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// The index holds list iterators, which stay valid while other files are added or erased. The
// pointer returned is good until forget() runs for that path.
ShotLedger::File* ShotLedger::findFile(const std::string& cameraPath) {
  const auto found = byPath_.find(cameraPath);
  return found == byPath_.end() ? nullptr : &*found->second;
}

// Shares the one lookup with findFile(), which changes nothing itself, so casting the const away
// is harmless here.
const ShotLedger::File* ShotLedger::find(const std::string& cameraPath) const {
  return const_cast<ShotLedger*>(this)->findFile(cameraPath);
}

// Ids rise by one at the back and leave only from the front, so an id is also an index: with 5 at
// the front, id 7 is shots_[2]. Removing a shot from the middle would break this. Null for a shot
// already pruned.
const ShotLedger::Shot* ShotLedger::shot(long id) const {
  if (shots_.empty() || id < shots_.front().id || id > shots_.back().id) return nullptr;
  return &shots_[static_cast<std::size_t>(id - shots_.front().id)];
}

long ShotLedger::shotFor(const std::string& cameraPath, FileOrigin origin,
                         const std::string& comment, Clock::time_point now) {
  const std::string stem = shotStemOf(cameraPath);
  const std::string extension = extensionOf(cameraPath);
  // The newest shot of that name, when it lacks this kind of file.
  for (auto s = shots_.rbegin(); s != shots_.rend(); ++s) {
    // Newest first, so that a name the camera has used again joins its latest shot and not one
    // from an earlier round of numbering.
    if (s->stem != stem) continue;
    const bool hasKind =
        std::find(s->extensions.begin(), s->extensions.end(), extension) != s->extensions.end();
    // The search ends here rather than trying older shots: a second JPEG of the same name means a
    // new exposure, and a new shot is made below.
    if (hasKind) break;
    s->extensions.push_back(extension);
    // The shot is open again: takeSavedShots() holds it back until the new file is saved and a
    // request has ended, then tells it once more.
    s->told = false;
    s->in = false;
    s->settled = false;
    s->lastFile = now;
    return s->id;
  }
  Shot shot{++lastShot_, stem, {extension}, std::nullopt, origin, comment, now};
  // Set apart from the braces above, whose last value fills `announced`; `lastFile` comes after
  // three flags that keep their defaults.
  shot.lastFile = now;
  shots_.push_back(std::move(shot));
  return lastShot_;
}

// The path is used once more after the file is erased, so a caller must pass a string of its own,
// not the file's cameraPath. The count of deleted files is kept in step here, since this is where
// files leave the list.
void ShotLedger::forget(const std::string& cameraPath) {
  const auto found = byPath_.find(cameraPath);
  if (found == byPath_.end()) return;
  if (found->second->state == State::Deleted) --deleted_;
  files_.erase(found->second);
  byPath_.erase(found);
  journal_ += "gone " + cameraPath + "\n";
}

// Deleted and Kept files do not hold their shot, so such a file may outlive it and shot() then
// gives null for its id. Pruning stops at the first shot still in use, even if later ones could
// go, which keeps the ids without gaps.
void ShotLedger::prune() {
  // The oldest shots beyond the kept ones go once no file of theirs is left
  // on the camera to save or delete.
  while (
      shots_.size() > kKeptShots && std::none_of(files_.begin(), files_.end(), [&](const File& f) {
        return f.shotId == shots_.front().id && f.state != State::Deleted && f.state != State::Kept;
      })) {
    shots_.pop_front();
  }
}

void ShotLedger::announce(const std::string& cameraPath, FileOrigin origin,
                          const std::string& comment, Clock::time_point now) {
  // Before prune(), so that the old file under this name no longer holds its shot in the ledger.
  forget(cameraPath);
  prune();
  File file;
  file.cameraPath = cameraPath;
  file.shotId = shotFor(cameraPath, origin, comment, now);
  file.origin = shot(file.shotId)->origin;
  file.comment = shot(file.shotId)->comment;
  journal_ += record(file);
  files_.push_back(std::move(file));
  byPath_.emplace(cameraPath, std::prev(files_.end()));
}

// Goes in announcement order, but a file waiting out its pause does not block those behind it. The
// state is left alone: the same file comes back on each call until fetching() marks it.
std::optional<ShotLedger::File> ShotLedger::nextFetch(Clock::time_point now) const {
  for (const File& file : files_) {
    if (file.state == State::Owed && file.retryAt <= now) return file;
  }
  return std::nullopt;
}

ShotLedger::Clock::time_point ShotLedger::nextFetchAt() const {
  Clock::time_point next = Clock::time_point::max();
  for (const File& file : files_) {
    if (file.state == State::Owed) next = std::min(next, file.retryAt);
  }
  return next;
}

// The earlier of the two times is taken, so a file already due is not put off. The failure count
// stays, so another failure still lengthens the pause.
void ShotLedger::retryNow(Clock::time_point now) {
  for (File& file : files_) {
    if (file.state == State::Owed) file.retryAt = std::min(file.retryAt, now);
  }
}

void ShotLedger::fetching(const std::string& cameraPath) {
  if (File* file = findFile(cameraPath)) file->state = State::Fetching;
}

// The identity kept here is what the delete is later checked against, and what listed() compares
// to notice a reused name.
void ShotLedger::handedOver(const std::string& cameraPath, CardIdentity identity) {
  File* file = findFile(cameraPath);
  if (file == nullptr) return;
  file->state = State::Handed;
  file->identity = identity;
}

// The files go back without a failure counted or a pause set, so an interrupted fetch is due again
// at once. No journal line is needed, as a file being fetched is written as owed and one being
// deleted as saved.
void ShotLedger::workerEnded() {
  requestEnded();
  for (File& file : files_) {
    if (file.state == State::Fetching) file.state = State::Owed;
    if (file.state == State::Deleting) file.state = State::Saved;
  }
}

void ShotLedger::deletesEnded(const std::vector<CardFile>& asked) {
  for (const CardFile& card : asked) {
    File* file = findFile(card.path);
    // Files that got an answer have left Deleting by now, so the check leaves their outcome as it
    // is.
    if (file != nullptr && file->state == State::Deleting) file->state = State::Saved;
  }
}

std::size_t ShotLedger::deletable() const {
  return static_cast<std::size_t>(std::count_if(
      files_.begin(), files_.end(), [](const File& f) { return f.state == State::Saved; }));
}

namespace {

// With failures counted from 1, the pauses are 5, 10, 20, 40, 80 and 160 seconds; the seventh
// would be 320 and is cut to 300. The loop stops once the limit is reached, so a long run of
// failures cannot overflow the doubling.
ShotLedger::Clock::time_point pauseAfter(int failures, ShotLedger::Clock::time_point now) {
  std::chrono::seconds pause = ShotLedger::kFirstRetry;
  for (int i = 1; i < failures && pause < ShotLedger::kLastRetry; ++i) pause *= 2;
  return now + std::min(pause, std::chrono::seconds(ShotLedger::kLastRetry));
}

}  // namespace

void ShotLedger::fetchFailed(const std::string& cameraPath, bool gone, Clock::time_point now) {
  File* file = findFile(cameraPath);
  if (file == nullptr) return;
  if (gone) {
    // This destroys the file that `file` points to, hence the return right after.
    forget(cameraPath);
    return;
  }
  file->state = State::Owed;
  file->retryAt = pauseAfter(++file->failures, now);
}

// Null in three cases: the path is unknown, its shot was pruned, or no file of the shot has been
// saved yet. The pointer leads into the shot, so it lasts no longer than the shot does.
const host::ShotPlace* ShotLedger::placeFor(const std::string& cameraPath) const {
  const File* file = find(cameraPath);
  const Shot* s = file != nullptr ? shot(file->shotId) : nullptr;
  return s != nullptr && s->place ? &*s->place : nullptr;
}

void ShotLedger::saveEnded(const std::string& cameraPath,
                           const std::optional<host::ShotPlace>& saved, Clock::time_point now) {
  File* file = findFile(cameraPath);
  if (file == nullptr) return;
  if (!saved) {
    // A failed save sends the file back to be fetched from the camera again, with the same growing
    // pause as a failed fetch.
    file->state = State::Owed;
    file->retryAt = pauseAfter(++file->failures, now);
    return;
  }
  file->state = State::Saved;
  file->failures = 0;
  for (Shot& s : shots_) {
    // The first save fixes the shot's place; later saves find it set and leave it, which keeps the
    // shot under one number.
    if (s.id != file->shotId || s.place) continue;
    s.place = saved;
    // Its other files now have a place to go, on disk too.
    for (const File& other : files_) {
      if (other.shotId == s.id && &other != file) journal_ += record(other);
    }
  }
  // Written after the place is set, since record() looks it up through the shot; earlier, the line
  // of a shot's first saved file would carry number 0.
  journal_ += record(*file);
}

void ShotLedger::requestEnded(Clock::time_point lookedFrom) {
  for (Shot& s : shots_) {
    s.in = true;
    // The two extreme values are tested before the subtraction, which could overflow with them.
    // Otherwise, for a last file at 10 s, a request that began reading at 12 s settles the shot
    // and one that began at 11.5 s does not. A settled shot stays so until another file joins it.
    if (lookedFrom == Clock::time_point::max() ||
        (lookedFrom != Clock::time_point::min() && lookedFrom - s.lastFile >= kShotSettle)) {
      s.settled = true;
    }
  }
}

// Gathered once for a whole pass over the shots, instead of scanning the files for each shot. A
// file that was forgotten no longer holds its shot back.
std::unordered_set<long> ShotLedger::shotsWaitingForSaves() const {
  std::unordered_set<long> waiting;
  for (const File& f : files_) {
    if (f.state == State::Owed || f.state == State::Fetching || f.state == State::Handed) {
      waiting.insert(f.shotId);
    }
  }
  return waiting;
}

std::vector<host::ShotPlace> ShotLedger::takeSavedShots(Clock::time_point now) {
  std::vector<host::ShotPlace> places;
  if (shots_.empty()) return places;
  const std::unordered_set<long> waiting = shotsWaitingForSaves();
  for (Shot& s : shots_) {
    // A single file still owed after failures keeps the whole shot untold. nextWholeAt() tests the
    // same conditions apart from the time, and the two must change together, or the host would
    // wake for nothing or sleep past a shot.
    if (s.told || !s.in || !s.settled || !s.place || now - s.lastFile < kShotSettle ||
        waiting.count(s.id) != 0) {
      continue;
    }
    s.told = true;
    places.push_back(*s.place);
  }
  return places;
}

ShotLedger::Clock::time_point ShotLedger::nextWholeAt() const {
  Clock::time_point next = Clock::time_point::max();
  if (shots_.empty()) return next;
  const std::unordered_set<long> waiting = shotsWaitingForSaves();
  for (const Shot& s : shots_) {
    // One not settled yet becomes whole when a request that read the
    // camera's events ends, which wakes the host anyway.
    if (!s.told && s.in && s.settled && s.place && waiting.count(s.id) == 0) {
      next = std::min(next, s.lastFile + kShotSettle);
    }
  }
  return next;
}

std::vector<CardFile> ShotLedger::takeDeletes(std::size_t max) {
  std::vector<CardFile> deletes;
  for (File& file : files_) {
    if (deletes.size() == max) break;
    if (file.state != State::Saved) continue;
    // Marked at once, so that a second call before the answers come does not hand out the same
    // file again.
    file.state = State::Deleting;
    deletes.push_back({file.cameraPath, file.identity});
  }
  return deletes;
}

void ShotLedger::deleteEnded(const std::string& cameraPath, Deleted result) {
  File* file = findFile(cameraPath);
  // An answer that comes twice, or after deletesEnded() took the file back, is ignored; it would
  // otherwise be counted in deleted_ again.
  if (file == nullptr || file->state != State::Deleting) return;
  switch (result) {
    case Deleted::Yes:
      file->state = State::Deleted;
      ++deleted_;
      journal_ += record(*file);
      // Comes last because trimming may erase files, so `file` must not be used after it.
      trimDeleted();
      return;
    case Deleted::Gone:
      return forget(cameraPath);
    case Deleted::Again:
      // No journal line: the file's last one already says saved.
      file->state = State::Saved;
      return;
    case Deleted::Never:
      file->state = State::Kept;
      journal_ += record(*file);
      return;
  }
}

ShotLedger::Listed ShotLedger::listed(const std::string& cameraPath, CardIdentity identity,
                                      std::int64_t time, const std::string& comment,
                                      Clock::time_point now) {
  if (File* file = findFile(cameraPath)) {
    // Set before any return, so that cardListed() does not take a file just seen for one gone from
    // the card.
    file->listed = true;
    const bool onCard = file->state == State::Saved || file->state == State::Deleting ||
                        file->state == State::Deleted || file->state == State::Kept;
    // An identity unknown on either side counts as a match, so a reused name is assumed only when
    // both are known and differ.
    const bool same = !identity.known() || !file->identity.known() || file->identity == identity;
    // A file not yet saved is Known whatever its identity, as nothing of it has been compared with
    // a saved copy.
    if (!onCard || same) {
      if (file->state != State::Deleted) return Listed::Known;
      --deleted_;
      // With kDeleteTries at 3, the first and second listings that still find the file owe its
      // delete again, and the third makes it Kept.
      const bool again = ++file->stillThere < kDeleteTries;
      file->state = again ? State::Saved : State::Kept;
      journal_ += record(*file);
      return again ? Listed::DeleteAgain : Listed::StillThere;
    }
    forget(cameraPath);  // the card reused the name: the file under it is another
  }
  // With a mark of time 100 holding /a, a file of time 101 is new, and so is /b at 100; /a at 100
  // and anything at 99 are not. A path just forgotten above goes through the same test.
  const bool newer =
      mark_ && (time > mark_->time ||
                (time == mark_->time && std::find(mark_->paths.begin(), mark_->paths.end(),
                                                  cameraPath) == mark_->paths.end()));
  if (!newer) return Listed::Known;
  announce(cameraPath, FileOrigin::Body, comment, now);
  return Listed::New;
}

void ShotLedger::trimDeleted() {
  for (auto file = files_.begin(); deleted_ > kKeptDeleted && file != files_.end();) {
    // Copied, and the iterator moved on, before forget() erases the element both belong to.
    // forget() also lowers deleted_, which is what ends the loop once enough have gone.
    const std::string path = file->cameraPath;
    const bool old = file->state == State::Deleted;
    ++file;
    if (old) forget(path);
  }
}

std::size_t ShotLedger::size() const {
  return static_cast<std::size_t>(std::count_if(files_.begin(), files_.end(), [](const File& f) {
    return f.state != State::Deleted && f.state != State::Kept;
  }));
}

void ShotLedger::cardListed(const CardMark& newest, bool whole) {
  // Collected first and forgotten afterwards, since forget() erases from the list being walked.
  std::vector<std::string> gone;
  for (File& file : files_) {
    const bool left = file.state == State::Kept || file.state == State::Deleted;
    // Only a whole listing proves a file absent; after a partial one, it may lie in a folder that
    // was not read.
    if (whole && left && !file.listed) gone.push_back(file.cameraPath);
    file.listed = false;
  }
  for (const std::string& path : gone) forget(path);
  // With the mark at 100, a partial listing that saw 200 but missed a folder with a file of 150
  // would, by moving the mark, make that file count as old for good.
  if (mark_ && !whole) return;
  if (!mark_ || newest.time > mark_->time) {
    mark_ = newest;
  } else if (newest.time == mark_->time) {
    // Same newest time: the paths are merged, so files of that second seen by either listing are
    // not taken for new.
    for (const std::string& path : newest.paths) {
      if (std::find(mark_->paths.begin(), mark_->paths.end(), path) == mark_->paths.end()) {
        mark_->paths.push_back(path);
      }
    }
  } else {
    return;
  }
  journal_ += markRecord();
}

namespace {

// A comment in a line of its own: hex, since it may hold any byte.
std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "x";
  for (const char c : bytes) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

bool unhex(const std::string& text, std::string& bytes) {
  // One x and two digits a byte make the length odd; a lone x is the empty string.
  if (text.empty() || text[0] != 'x' || text.size() % 2 != 1) return false;
  const auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  bytes.clear();
  for (std::size_t i = 1; i < text.size(); i += 2) {
    const int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes += static_cast<char>(high * 16 + low);
  }
  return true;
}

}  // namespace

// One line a file: "file STATE NUMBER ORIGIN xCOMMENT xDIRECTORY xSTEM SIZE
// PATH", STATE "owed", "saved" (its delete owed), "deleted" (until a listing no longer finds
// it) or "kept" (left on the card), with its shot's place (0 and empty while it has none) and its
// size on the card; or "gone PATH". The path last, as it may hold spaces. Lines that hosts wrote
// before, "owed NUMBER ORIGIN xCOMMENT PATH", are read too.
namespace {

// A file's state as its line names it: what outlives the host. A file being
// fetched or saved is owed again after a restart, one being deleted is saved.
struct StateName {
  ShotLedger::State state;
  const char* name;
};
constexpr StateName kStateNames[] = {{ShotLedger::State::Owed, "owed"},
                                     {ShotLedger::State::Saved, "saved"},
                                     {ShotLedger::State::Deleted, "deleted"},
                                     {ShotLedger::State::Kept, "kept"}};

const char* nameOf(ShotLedger::State state) {
  // Fetching and Handed are not in the table and fall through to "owed" below.
  if (state == ShotLedger::State::Deleting) state = ShotLedger::State::Saved;
  for (const StateName& known : kStateNames) {
    if (known.state == state) return known.name;
  }
  return "owed";
}

bool stateNamed(const std::string& name, ShotLedger::State& state) {
  for (const StateName& known : kStateNames) {
    if (name == known.name) {
      state = known.state;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string ShotLedger::record(const File& file) const {
  const host::ShotPlace* place = placeFor(file.cameraPath);
  return std::string("file ") + nameOf(file.state) + " " +
         std::to_string(place != nullptr ? place->number : 0) + " " +
         std::to_string(static_cast<int>(file.origin)) + " " + hex(file.comment) + " " +
         hex(place != nullptr ? place->directoryPath : "") + " " +
         hex(place != nullptr ? place->stem : "") + " " + std::to_string(file.identity.size) + " " +
         file.cameraPath + "\n";
}

// The mark: "mark TIME", then "mark TIME PATH" for each of its paths.
std::string ShotLedger::markRecord() const {
  // The line without a path comes first because readMark() starts afresh on it, dropping the paths
  // of any mark before.
  if (!mark_) return {};
  std::string out = "mark " + std::to_string(mark_->time) + "\n";
  for (const std::string& path : mark_->paths) {
    out += "mark " + std::to_string(mark_->time) + " " + path + "\n";
  }
  return out;
}

std::string ShotLedger::takeJournal() {
  return std::exchange(journal_, {});
}

std::string ShotLedger::text() const {
  std::string out = markRecord();
  for (const File& file : files_) out += record(file);
  return out;
}

namespace {

// One file's line, read back.
struct Record {
  ShotLedger::State state = ShotLedger::State::Owed;
  long number = 0;
  int origin = 0;
  std::string comment, directory, stem;
  CardIdentity identity;
};

// False means the line is skipped, and an earlier line for the same path still counts. A "gone"
// line succeeds with no record, which is how it cancels those before it.
bool readRecord(const std::string& line, std::string& path, std::optional<Record>& record) {
  std::istringstream fields(line);
  std::string kind;
  fields >> kind;
  if (kind == "gone") {
    std::getline(fields >> std::ws, path);
    record.reset();
    return !path.empty();
  }
  Record r;
  // These defaults serve the short "owed" form, which lacks the fields: the lone x decodes to an
  // empty directory and stem.
  std::string state = "owed", hexComment, hexDirectory = "x", hexStem = "x";
  if (kind == "file") {
    if (!(fields >> state >> r.number >> r.origin >> hexComment >> hexDirectory >> hexStem >>
          r.identity.size) ||
        !stateNamed(state, r.state)) {
      return false;
    }
  } else if (kind != "owed" || !(fields >> r.number >> r.origin >> hexComment)) {
    return false;
  }
  std::getline(fields >> std::ws, path);
  // The origin is checked here because fromText() casts it to FileOrigin unexamined.
  if (r.number < 0 || (r.origin != 0 && r.origin != 1) || !unhex(hexComment, r.comment) ||
      !unhex(hexDirectory, r.directory) || !unhex(hexStem, r.stem) || path.empty() ||
      path.front() != '/') {
    return false;
  }
  record = std::move(r);
  return true;
}

// "mark TIME" starts a mark; "mark TIME PATH" adds a path to the mark of that time.
void readMark(const std::string& line, std::optional<ShotLedger::CardMark>& mark) {
  // Skips "mark ", which the caller has already matched.
  std::istringstream fields(line.substr(5));
  std::int64_t time = 0;
  if (!(fields >> time)) return;
  std::string path;
  std::getline(fields >> std::ws, path);
  // A line without a path starts over even at the same time. "mark 100", "mark 100 /a", "mark 100
  // /b" leave time 100 with both paths.
  if (!mark || mark->time != time || path.empty()) mark = ShotLedger::CardMark{time, {}};
  if (!path.empty() && path.front() == '/') mark->paths.push_back(path);
}

}  // namespace

ShotLedger ShotLedger::fromText(const std::string& text, Clock::time_point now) {
  // The last line of each file wins; files in the order first seen.
  std::vector<std::string> order;
  std::unordered_map<std::string, std::optional<Record>> latest;
  std::optional<CardMark> mark;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("mark ", 0) == 0) {
      readMark(line, mark);
      continue;
    }
    std::string path;
    std::optional<Record> record;
    if (!readRecord(line, path, record)) continue;
    const auto [at, inserted] = latest.insert_or_assign(path, std::move(record));
    if (inserted) order.push_back(path);
  }
  ShotLedger ledger;
  for (const std::string& path : order) {
    const std::optional<Record>& r = latest[path];
    // Its last line was "gone".
    if (!r) continue;
    ledger.announce(path, static_cast<FileOrigin>(r->origin), r->comment, now);
    // announce() has just appended the file, so it is the last; it starts out Owed, and its saved
    // state is put over that.
    File& file = ledger.files_.back();
    file.identity = r->identity;
    file.state = r->state;
    // The state was set directly, so the count must be raised by hand; forget() lowers it for each
    // deleted file.
    if (file.state == State::Deleted) ++ledger.deleted_;
    if (r->number == 0 || r->directory.empty()) continue;
    for (Shot& s : ledger.shots_) {
      // The first of a shot's files to name a place sets it, so the directory is opened once for
      // the shot.
      if (s.id != file.shotId || s.place) continue;
      std::string why;
      std::optional<host::OutputDirectory> opened = host::OutputDirectory::open(r->directory, why);
      s.place = host::ShotPlace{
          r->number,
          opened ? std::make_shared<const host::OutputDirectory>(std::move(*opened)) : nullptr,
          r->directory, r->stem};
    }
  }
  ledger.mark_ = std::move(mark);
  // No request will end for files announced before the restart, so their shots are marked in and
  // settled here.
  ledger.requestEnded();
  // The replay journaled each file as newly owed. Appended to the journal on disk, those lines
  // would come last and win, and saved files would be fetched again.
  ledger.journal_.clear();
  return ledger;
}

}  // namespace oculatra::gphoto2
