// A real camera through libgphoto2. The camera lives in a worker process, so
// that no libgphoto2 call can block the host: the device sends the worker one
// request at a time and takes its answer in parts as they come, and a worker
// that misses its deadline is ended and replaced, with the settings applied
// again. Every file the camera announces, or its card holds unheard of, goes
// into the device's ShotLedger, which decides what to fetch and when a delete
// may be sent, and is kept on disk as it changes. Each request sent is an
// InFlight until its end; chooseNext() picks the next from what is due. A
// camera that goes away is looked for again when a USB device is plugged in,
// and by a slow rescan (ReconnectPolicy).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "camera_device.h"
#include "card_listing.h"
#include "frame_pacer.h"
#include "hotplug.h"
#include "log.h"
#include "reconnect_policy.h"
#include "shot_ledger.h"
#include "state_file.h"
#include "worker_process.h"
#include "worker_protocol.h"

namespace oculatra::gphoto2 {

struct DeviceOptions {
  bool keepOnCard = false;
  // Live-view frames a second, at most: the camera's own rate may be lower.
  int liveViewFps = 30;
  std::chrono::milliseconds captureTimeout{60000};
  // A release that waits for the worker is given up once it has waited this
  // long: the library waits 60 s at most for its picture, and the capture
  // needs some of them; one the caller has given up on is never taken.
  std::chrono::milliseconds releaseStartLimit{50000};
  std::chrono::milliseconds settingTimeout{5000};
  // Opening a camera that is there takes well under a second; a worker that
  // takes longer is replaced and the camera opened again.
  std::chrono::milliseconds openTimeout{10000};
  // A download of a size not known, or one file's delete, with no sign of
  // life for this long counts as hung.
  std::chrono::milliseconds transferTimeout{120000};
  // A download whose size the camera gave may take this long, and its size
  // at the slowest rate a camera's link has (a 300 MB file: 5 min 20 s; a
  // 5 MB one: 25 s).
  std::chrono::milliseconds downloadGrace{20000};
  std::uint64_t slowestTransfer = 1 << 20;  // bytes a second
  // Without a camera: how often to look for one when no USB device arrives.
  // Each look costs some milliseconds of CPU.
  std::chrono::milliseconds rescanInterval{10000};
  // After a USB device arrives, a few quicker looks while it settles.
  std::chrono::milliseconds arrivalRetry{1000};
  // With a camera, idle: how often to ask it for pictures taken on its body,
  // and how long such a check may take.
  std::chrono::milliseconds eventInterval{1000};
  std::chrono::milliseconds eventTimeout{30000};
  // A stopping host gives its worker this long to close the camera.
  std::chrono::milliseconds closeTimeout{2000};
  // How often the camera's description (its battery, card, settings) is read
  // again when nothing changed it; reading every setting is slow on many bodies.
  std::chrono::milliseconds describeInterval{30000};
  // A worker that dies while opening the camera is started again after a
  // pause that doubles from the first to the last, until a camera opens.
  std::chrono::milliseconds firstRestartPause{1000};
  std::chrono::milliseconds lastRestartPause{60000};
  // Saved files waiting for their delete beyond which each release deletes
  // some too (a body shooting without a pause would fill its card); below it
  // deletes wait for the worker to be idle, so that they never slow a release.
  std::size_t deleteBacklog = 32;
  // Idle deletes start this long after the last capture ended: a release
  // that follows at once finds the worker free.
  std::chrono::milliseconds deleteQuiet{2000};
  // Killed workers stuck in the kernel, at most; beyond that no new one starts.
  std::size_t maxStuckWorkers = 3;
  // Where the files still owed are kept, one file per camera (empty: nowhere).
  std::string stateDir;
};

// What the worker is doing: the request it works on.
enum class Task {
  Idle,
  Opening,
  Setting,
  Capturing,
  Fetching,
  Deleting,
  Checking,
  Previewing,
  EndingPreview,
  Listing,
  Describing
};

// What the device knows, with the worker free, to choose its next request.
struct IdleState {
  bool connected = false;
  bool openDue = false;         // not connected: the next look for a camera is due
  bool releaseWaiting = false;  // a release waits for the worker
  bool fetchDue = false;        // an owed file is due
  bool fetchFirst = false;      // a capture just ended: one owed file goes before the next
  bool endPreviewDue = false;   // nobody watches: the camera's live view is to end
  bool listing = false;         // folders of the card are left to list
  bool frameDue = false;        // live view is watched and its next frame is due
  bool frameJustRan = false;    // the last request was a frame: other due work goes first
  bool deletesDue = false;      // saved files may be deleted now
  bool checkDue = false;        // it is time to ask the camera for news
  bool describeDue = false;     // the camera's description is to be read again
};

enum class Next { Nothing, Open, Capture, EndPreview, Fetch, List, Frame, Delete, Describe, Check };

// The next request, in order: opening the camera, a waiting release (after
// one owed file when a capture just ended), ending the live view, owed
// files, the card's listing, a frame (unless one just ran), deletes, the
// camera's description, a check for news, a frame.
Next chooseNext(const IdleState& state);

class Gphoto2Device final : public host::CameraDevice {
 public:
  // `worker` runs in the worker process and speaks the worker protocol
  // (runCameraWorker; tests give scripted ones). `hotplug` may be null.
  Gphoto2Device(DeviceOptions options, WorkerProcess::Main worker, host::Log& log,
                std::unique_ptr<Hotplug> hotplug = nullptr);
  ~Gphoto2Device() override;
  Gphoto2Device(const Gphoto2Device&) = delete;
  Gphoto2Device& operator=(const Gphoto2Device&) = delete;

  host::DeviceState state() override;
  Identity identity() const override;
  bool setZoom(std::int32_t step) override;
  bool setShutter(std::int32_t step) override;
  bool setAperture(std::int32_t step) override;
  // As the camera last described itself: read after it opened, after each
  // setting and capture, and every describeInterval.
  std::optional<host::CameraDescription> describe() const override;
  std::uint64_t descriptionVersion() const override { return descriptionVersion_; }
  // The block's three by step (remembered for a worker that replaces this
  // one); the rest through the camera's configuration, by name.
  host::SettingResult setSetting(const std::string& name, const std::string& value) override;
  void setComment(const std::string& comment) override { comment_ = comment; }
  // While the worker does something else, the release waits for it, then starts.
  bool startCapture() override;
  // A capture with the shutter held through the body's bulb control; only
  // on a body whose description has one.
  std::string startBulb(std::chrono::milliseconds exposure) override;
  void saveEnded(const host::PictureFile& file,
                 const std::optional<host::ShotPlace>& saved) override;
  void useDownloadFiles(host::DownloadFiles& files) override { downloads_ = &files; }
  // Frames are asked for one at a time, paced, whenever nothing else is due.
  bool setLiveView(bool on) override;
  // The worker's socket (a part of an answer has come, or the worker died)
  // and the hotplug news.
  std::vector<int> eventFds() const override;
  Clock::time_point wakeAt() const override;
  host::DeviceNews service(Clock::time_point now) override;

  pid_t workerPid() const { return worker_.pid(); }
  const ShotLedger& ledger() const { return ledger_; }

 private:
  // When the worker's work wants the device asked again.
  Clock::time_point workWakeAt() const;
  // A request sent to the worker, from its sending until its End: what it
  // asked for and where its answer goes.
  struct InFlight {
    Task task;
    Clock::time_point deadline;
    std::vector<CardFile> deletes;  // the files it was asked to delete
    posix::UniqueFd file;           // a capture's or a fetch's: where the picture goes
    std::string path;               // a fetch's file, until it is answered
    bool reported = false;          // a capture's picture was handed over
    tell::Opened opened;            // an Open's camera, once it is open
    std::uint64_t frameSize = 0;    // a Preview's frame, once it is written
    Clock::duration extra{};        // beyond its task's time: a bulb's exposure
    Clock::time_point began{};      // when the worker began it
  };

  void startWorker(Clock::time_point now);
  void replaceWorker(const std::string& why, Clock::time_point now);
  // Ends a worker that died opening the camera; the next starts after a pause.
  void pauseWorker(const std::string& why, Clock::time_point now);
  bool send(Task task, Request request, Clock::time_point now,
            posix::UniqueFd file = posix::UniqueFd(), std::string path = {});
  // Takes what the worker has sent; false when it ended, hung or misbehaved,
  // and was replaced.
  bool receive(Clock::time_point now);
  // Each part of the answer to the request pending.
  void onPart(Part part, Clock::time_point now);
  void on(const tell::Log& log, Clock::time_point now);
  void on(const tell::Announced& announced, Clock::time_point now);
  void on(const tell::Downloading& downloading, Clock::time_point now);
  void on(const tell::Fetched& fetched, Clock::time_point now);
  void on(const tell::Deleted& deleted, Clock::time_point now);
  void on(const tell::Folder& folder, Clock::time_point now);
  void on(const tell::OnCard& file, Clock::time_point now);
  void on(const tell::Opened& opened, Clock::time_point now);
  void on(const tell::Frame& frame, Clock::time_point now);
  void on(const tell::End& end, Clock::time_point now);
  void on(const tell::Setting& setting, Clock::time_point now);
  void on(const tell::Storage& storage, Clock::time_point now);
  void on(const tell::Described& described, Clock::time_point now);
  void on(const tell::Changed& changed, Clock::time_point now);
  void onDescribeEnd(const tell::End& end, Clock::time_point now);
  void forgetDescription();
  void onEnd(const tell::End& end, const InFlight& ended, Clock::time_point now);
  void onListingEnd(const tell::End& end);
  // A downloaded file as the core saves it; the ledger knows it is the core's now.
  host::PictureFile handOver(const std::string& cameraPath, CardIdentity identity,
                             posix::UniqueFd contents);
  // The worker's answer, as the camera's state.
  void noteLoss(Answer answer);
  // Waits until `until` for the worker to end what it is doing; false when
  // it has not, or the camera is gone.
  bool settle(Clock::time_point until);
  // Whether a release or a setting may be sent now, behind what the worker
  // does: it stops deleting between two files when it sees the next request.
  bool yieldsToNext() const;
  bool setting(Control control, std::int32_t step, std::int32_t& remembered);
  // Sends `request` as a setting once the worker is free and waits for its
  // answer, settingTimeout at most; the refusal's reason when not Done.
  std::optional<std::string> awaitSetting(Request request);
  // Starts the request chooseNext() picks.
  void startNext(Clock::time_point now);
  IdleState idleState(Clock::time_point now) const;
  void sendFetch(const ShotLedger::File& owed, Clock::time_point now);
  void sendDeletes(Clock::time_point now);
  bool sendCapture(Clock::time_point now);
  // Live view is wanted and the camera has it: frames are asked for.
  bool framing() const;
  bool previewDue(Clock::time_point now) const;
  void sendPreview(Clock::time_point now);
  void onPreviewEnd(const tell::End& end, std::uint64_t frameSize, Clock::time_point now);
  void tellLiveViewProblem(const std::string& why);
  posix::UniqueFd newDownloadFile(std::string& why);
  void failCapture(const std::string& why);
  void lookSoon(Clock::time_point now);
  // The ledger of the camera just opened, from its file.
  void loadLedger(const std::string& model, const std::string& serial);
  // The ledger's changes onto its journal on disk, synced.
  void storeLedger();
  void compactLedger();
  void tellStored(bool stored, const std::string& why);

  DeviceOptions options_;
  WorkerProcess worker_;
  host::Log& log_;
  std::unique_ptr<Hotplug> hotplug_;
  host::DownloadFiles* downloads_ = nullptr;
  bool connected_ = false;
  std::optional<InFlight> pending_;  // sent, its End not yet come
  std::optional<InFlight> queued_;   // sent behind it: a release or a setting
  std::optional<Answer> settingAnswer_;
  std::string settingNote_;                             // why the last setting was refused
  std::optional<host::CameraDescription> description_;  // the camera's, as last read
  host::CameraDescription reading_;                     // a Describe's parts so far
  std::uint64_t descriptionVersion_ = 1;
  bool describeDue_ = false;
  // Reading the camera's settings ended a worker: not tried again, so that
  // the camera is still used for what it does.
  bool describeBroken_ = false;
  Clock::time_point nextDescribe_ = Clock::time_point::max();
  bool captureWaiting_ = false;         // a release waits for the worker to be free
  std::chrono::milliseconds bulb_{0};   // the waiting release's bulb exposure; 0: none
  Clock::time_point captureAskedAt_{};  // since then
  bool fetchBeforeCapture_ = false;     // a capture ended: one owed file before the next
  ReconnectPolicy reconnect_;
  Clock::time_point nextEvents_ = Clock::time_point::min();
  Clock::time_point lastCapture_{};  // when the last capture ended (the clock's epoch: never)
  bool stuckLogged_ = false;
  std::int32_t zoom_ = -1, shutter_ = -1, aperture_ = -1;  // as last set (-1: never)
  std::string comment_;
  std::string model_;     // the model opened before, looked for again
  std::string serial_;    // the camera's serial number, as it says
  std::string cameraId_;  // model and serial: whose ledger this is
  ShotLedger ledger_;
  CardListing listing_;                        // after a camera opened
  std::optional<host::StateJournal> journal_;  // the ledger's file, once a camera opened
  std::size_t journalLines_ = 0;               // in it since it was last written whole
  bool storeFailing_ = false;
  host::DeviceNews news_;  // for the next service()
  bool liveWanted_ = false;
  bool liveUnsupported_ = false;  // the camera said so: not asked again until another opens
  bool previewing_ = false;       // the camera's live view runs
  bool endPreviewDue_ = false;
  std::string liveProblemTold_;
  FramePacer frames_;
  posix::UniqueFd previewFile_;  // where the worker writes each frame
  std::string lastNote_;
};

}  // namespace oculatra::gphoto2
