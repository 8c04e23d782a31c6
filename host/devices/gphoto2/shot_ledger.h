// Every file the camera announces, from its announcement until the host has
// saved and synced it and the camera has deleted its copy: the one place that
// decides what is still owed, what to fetch next and when a delete may be
// sent. Files are grouped into shots by their name without the extension
// (RAW beside JPEG, in any folder of the camera, however late the second one
// comes, however often a file is fetched again); a shot has one number.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "camera_device.h"
#include "worker_protocol.h"

namespace oculatra::gphoto2 {

class ShotLedger {
 public:
  using Clock = std::chrono::steady_clock;

  // Moved, never copied: its index points into its own list.
  ShotLedger() = default;
  ShotLedger(ShotLedger&&) = default;
  ShotLedger& operator=(ShotLedger&&) = default;
  ShotLedger(const ShotLedger&) = delete;
  ShotLedger& operator=(const ShotLedger&) = delete;
  // Handed: downloaded and handed to the host, which is saving it.
  // Deleted: the camera said so; remembered until a listing of the card no
  // longer finds it, since a camera may say so and keep it (libgphoto2
  // reports every PTP delete as done). Kept: saved, and still on the card
  // after its delete (write-protected): it stays there, known, so that a
  // listing never takes it for a new file.
  enum class State { Owed, Fetching, Handed, Saved, Deleting, Deleted, Kept };

  struct File {
    std::string cameraPath;
    CardIdentity identity;  // as the card had it when it was downloaded
    std::string comment;    // its shot's: the comment set when the shot was announced
    long shotId = 0;        // its shot in the ledger (not the number it is saved under)
    FileOrigin origin = FileOrigin::Release;
    State state = State::Owed;
    int failures = 0;             // fetches or saves in a row that failed
    Clock::time_point retryAt{};  // an owed file is not fetched before
    bool listed = false;          // seen by the listing under way
    int stillThere = 0;           // listings that found it after its delete was done
  };

  // A file of the same name but for its extension belongs to that name's
  // newest shot that lacks its kind, however late it comes, while the ledger
  // keeps the shot: as long as a file of it is here, and while it is one of
  // the newest kKeptShots.
  static constexpr std::size_t kKeptShots = 1000;
  // After a failed fetch or save: the first pause, doubling to the last.
  static constexpr std::chrono::seconds kFirstRetry{5};
  static constexpr std::chrono::seconds kLastRetry{300};

  // A file the camera announced. A path announced again is a new file: the
  // camera reused the name, so the file it had under it before is gone. A
  // file that joins a shot takes the shot's origin.
  void announce(const std::string& cameraPath, FileOrigin origin, const std::string& comment,
                Clock::time_point now);
  const File* find(const std::string& cameraPath) const;

  // The oldest owed file that is due; nothing when none is.
  std::optional<File> nextFetch(Clock::time_point now) const;
  // When the next owed file is due; max() when none is owed.
  Clock::time_point nextFetchAt() const;
  // Owed files that are waiting after a failure are due now (a release came:
  // what could not be saved is tried again with it).
  void retryNow(Clock::time_point now);
  void fetching(const std::string& cameraPath);
  // Downloaded, as `identity` on the card, and handed to the host.
  void handedOver(const std::string& cameraPath, CardIdentity identity = {});
  // `gone`: the camera has no such file any more, and it is forgotten;
  // else it stays owed and is tried again after a pause.
  void fetchFailed(const std::string& cameraPath, bool gone, Clock::time_point now);

  // Where the file's shot was saved; null while it has no file saved.
  const host::ShotPlace* placeFor(const std::string& cameraPath) const;
  // The host has written and synced the file, its shot now in `saved`;
  // none: it could not be saved and stays owed.
  void saveEnded(const std::string& cameraPath, const std::optional<host::ShotPlace>& saved,
                 Clock::time_point now);

  // A shot is whole once the request that announced its files has ended and
  // this long has passed since the last of them: a body shooting RAW+JPEG
  // announces its second file a moment after the first, maybe in the next
  // check.
  static constexpr std::chrono::seconds kShotSettle{2};
  // The worker's request ended: the shots announced so far are in as far
  // as the camera said (a capture's or a check's events are all in).
  // `lookedFrom`: when the request began to read the camera's events (min()
  // for one that reads none). A shot is settled once a request that began
  // kShotSettle after its last file has read them: a companion announced
  // within that time is in it, however late the worker got to it.
  void requestEnded(Clock::time_point lookedFrom = Clock::time_point::max());
  // Shots whole and all of whose files are saved, and not told before; each
  // is told once, and again when a file joins it later.
  std::vector<host::ShotPlace> takeSavedShots(Clock::time_point now);
  // When the next shot whose files are all saved is whole; max() when none waits.
  Clock::time_point nextWholeAt() const;

  // Saved files whose camera copy may now be deleted, oldest first, at most
  // `max`, each with its identity for the worker to check; they are being
  // deleted from now on.
  std::vector<CardFile> takeDeletes(std::size_t max);
  // The delete's answer: deleted, gone (the card holds another file under
  // the name: the saved one is not there), to be asked again (the camera
  // was busy or went away), or refused for good (it stays on the card, kept).
  enum class Deleted { Yes, Gone, Again, Never };
  // Deleted files remembered for the next listing, at most (the oldest go).
  static constexpr std::size_t kKeptDeleted = 10000;
  void deleteEnded(const std::string& cameraPath, Deleted result);
  // A request with these deletes ended: those it did not answer are asked later.
  void deletesEnded(const std::vector<CardFile>& asked);
  std::size_t deletable() const;

  // The worker ended: what it was fetching is owed again, what it was
  // deleting is deleted later; what it handed over is the host's.
  void workerEnded();

  // The newest files the host has seen on the card: their time there, and
  // their paths (a file of the same second is new unless it is one of them).
  struct CardMark {
    std::int64_t time = 0;
    std::vector<std::string> paths;
  };
  // A file a listing of the card found. One the ledger does not hold is
  // owed, as taken on the body, when it is newer than the mark: no host
  // heard of it (taken while none ran, or while a worker was replaced);
  // older ones were on the card before. Without a mark (the first listing
  // of this camera) none is new. True when it is owed now. A saved file
  // whose size differs is gone: the card reused its name.
  // A file the camera said it had deleted is on the card still (a delete
  // that never reached it, or write-protected): DeleteAgain, its delete is
  // owed again; StillThere after kDeleteTries such deletes: kept from now on.
  enum class Listed { Known, New, DeleteAgain, StillThere };
  static constexpr int kDeleteTries = 3;
  Listed listed(const std::string& cameraPath, CardIdentity identity, std::int64_t time,
                const std::string& comment, Clock::time_point now);
  // A listing ended; `newest` what it saw newest. `whole`: it saw every
  // folder, and the mark moves on (a first listing sets it anyway), and a
  // kept file it did not see is gone from the card and forgotten.
  void cardListed(const CardMark& newest, bool whole);
  const std::optional<CardMark>& mark() const { return mark_; }

  // Files not yet saved, or saved but not yet deleted.
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Every file it holds, the deleted and kept ones too: the lines of its text.
  std::size_t records() const { return files_.size(); }

  // Kept on disk as a journal: one line for each change of a file that must
  // outlive the host (announced, saved, gone), appended as it happens, and
  // now and then the whole ledger instead. A file saved but not yet deleted
  // is kept with its identity on the card, so that a restarted host deletes
  // it only when the card still holds that file.
  // The lines of the changes since the last call.
  std::string takeJournal();
  // The whole ledger as lines of the same kind.
  std::string text() const;
  // The ledger that these lines, oldest first, leave (a shot's directory
  // opened again: null when it cannot be).
  static ShotLedger fromText(const std::string& text, Clock::time_point now);

 private:
  struct Shot {
    long id = 0;
    std::string stem;
    std::vector<std::string> extensions;
    std::optional<host::ShotPlace> place;     // where its first saved file went
    FileOrigin origin = FileOrigin::Release;  // its first file's: a late RAW is the release's too
    std::string comment;                      // its first file's
    Clock::time_point announced{};
    bool in = false;               // the request that announced its files has ended
    bool settled = false;          // events were read kShotSettle after its last file
    bool told = false;             // by takeSavedShots()
    Clock::time_point lastFile{};  // when its last file was announced
  };

  File* findFile(const std::string& cameraPath);
  // The shots with a file not yet saved.
  std::unordered_set<long> shotsWaitingForSaves() const;
  const Shot* shot(long id) const;
  long shotFor(const std::string& cameraPath, FileOrigin origin, const std::string& comment,
               Clock::time_point now);
  void forget(const std::string& cameraPath);
  // The oldest deleted files beyond kKeptDeleted go.
  void trimDeleted();
  void prune();
  // A journal line for the file as it is now.
  std::string record(const File& file) const;
  std::string markRecord() const;

  std::list<File> files_;  // in the order announced
  std::unordered_map<std::string, std::list<File>::iterator> byPath_;
  // Recent ones, and those with files in files_; their ids one after the
  // other, the oldest first.
  std::deque<Shot> shots_;
  long lastShot_ = 0;
  std::size_t deleted_ = 0;  // files in State::Deleted
  std::optional<CardMark> mark_;
  std::string journal_;  // the changes not yet taken
};

// The file's name without its folder and extension, in lower case: the
// files of one shot share it.
std::string shotStemOf(const std::string& cameraPath);

}  // namespace oculatra::gphoto2
