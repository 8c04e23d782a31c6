// What a camera does for the host: its state, the three settings by step
// number, a capture that runs on its own, and the pictures taken on the
// camera body. The simulated camera and the camera reached through
// libgphoto2 are the two devices.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "new_files.h"

namespace oculatra::host {

enum class DeviceState { NotConnected, Ready, Busy };

class OutputDirectory;

// Where a shot was saved, as its first saved file set it: its number, its
// output directory (held open) and its name there without the extension.
// The shot's later files (a RAW) go beside it, whatever the output
// directory is by then.
struct ShotPlace {
  long number = 0;
  // Null when it can no longer be reached (kept across a restart, and gone).
  std::shared_ptr<const OutputDirectory> directory;
  std::string directoryPath;  // as it was set
  std::string stem;           // "IMG_0001", "2026-12-17/IMG_0001"
};

// One file as the camera gave it.
struct PictureFile {
  std::vector<unsigned char> bytes;  // comment added
  // Or, where bytes is empty: a file holding them (a download file), from
  // its start; the host names it when it saves it.
  std::shared_ptr<HeldFile> contents;
  std::string extension;  // ".jpg", ".cr2", ... (empty when the camera gave none)
  // Where the camera keeps it, until saveEnded(); empty when it keeps no copy.
  std::string cameraPath;
  // The camera's own name for it, "DSC_0042.JPG"; empty when it gives none.
  std::string cameraName;
  // None: a new shot, saved under the next number in the output directory;
  // else where its shot's other files were saved before (RAW beside JPEG).
  std::optional<ShotPlace> shot;
  bool takenOnBody = false;  // taken on the camera body, not released by a client
};

struct CapturedPicture {
  enum class Outcome { Downloaded, KeptOnCard, Failed };
  Outcome outcome = Outcome::Failed;
  PictureFile picture;  // the reported picture; its companions come as files later
  std::string note;     // why it failed, for the log
};

// One frame of the camera's live view: a small JPEG to frame the shot by.
struct LiveFrame {
  std::shared_ptr<const std::vector<unsigned char>> jpeg;
  std::int64_t madeAtUs = 0;  // when it was made, microseconds since the epoch
};

// One of the camera's settings, in the camera's own words.
struct CameraSetting {
  enum class Kind { Choice, Range, Toggle, Text };
  std::string name;   // the camera's name for it ("shutterspeed", "iso")
  std::string label;  // as people read it ("Shutter Speed")
  Kind kind = Kind::Text;
  std::vector<std::string> choices;         // Choice
  double low = 0, high = 0, increment = 0;  // Range
  std::string value;                        // the current one, as text
  bool readOnly = false;
  // The step numbers of the block's commands, for the settings they reach:
  // choice i is steps[i] (Choice), or low + step * increment (Range).
  enum class Steps { None, ByChoice, ByRange };
  Steps steps = Steps::None;
  std::vector<std::int32_t> choiceSteps;  // ByChoice: one per choice, -1 for none
};

struct CameraStorage {
  std::string name;  // "SD card", "/store_00010001"
  std::optional<std::uint64_t> freeBytes;
  std::optional<std::int64_t> shotsLeft;  // the camera's own estimate
};

// What the camera says of itself, as the device knows it now.
struct CameraDescription {
  std::string model, serial, lens;
  std::optional<int> batteryPercent;
  std::string battery;  // the camera's own text ("75%", "Full"); empty: unknown
  std::vector<CameraStorage> storages;
  std::vector<CameraSetting> settings;
  bool bulb = false;  // it takes bulb exposures (CameraDevice::startBulb)
};

// How a setting by name went: empty `refusal` when the camera took it.
struct SettingResult {
  std::string refusal;
  explicit operator bool() const { return refusal.empty(); }
};

// What service() brings.
struct DeviceNews {
  std::optional<CapturedPicture> capture;  // the release's, once its picture is there
  // Every other file to save, oldest first: a release's companions (RAW
  // beside JPEG), files taken on the camera body, files owed from before.
  std::vector<PictureFile> files;
  // Shots all of whose files are now saved (each told once; a file that
  // joins one later makes it told again).
  std::vector<ShotPlace> shotsSaved;
  // The newest live-view frame since the last service(), while live view is on.
  std::optional<LiveFrame> frame;
  // Why live view stopped or cannot start (no live view on this camera, the
  // camera gone), for those who watch; empty while nothing changed.
  std::string liveViewProblem;
};

// Where a device downloads: new unnamed files beside the pictures, so that a
// file's bytes never pass through the host's memory and it is named only
// when it is complete.
class DownloadFiles {
 public:
  // Invalid, with `why`, when none can be made.
  virtual HeldFile newDownloadFile(std::string& why) = 0;

 protected:
  ~DownloadFiles() = default;
};

class CameraDevice {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~CameraDevice() = default;

  // From what the device knows now; never waits for the camera.
  virtual DeviceState state() = 0;
  // The camera connected now, as it names itself; both empty while none is.
  struct Identity {
    std::string model, serial;
  };
  virtual Identity identity() const { return {}; }
  // Each returns whether the camera took the step; it may wait a bounded
  // time for the camera, never longer.
  virtual bool setZoom(std::int32_t step) = 0;
  virtual bool setShutter(std::int32_t step) = 0;
  virtual bool setAperture(std::int32_t step) = 0;
  // The camera in its own words, from what the device knows; never waits.
  // None while no camera is connected. `descriptionVersion` grows with every
  // change of it, the body's own changes too.
  virtual std::optional<CameraDescription> describe() const { return std::nullopt; }
  virtual std::uint64_t descriptionVersion() const { return 0; }
  // Any writable setting by its name and one of its choices (or a value in
  // its range); waits a bounded time for the camera, as the steps do.
  virtual SettingResult setSetting(const std::string& name, const std::string& value) {
    (void)value;
    return {"no setting named " + name};
  }
  // The comment for every picture from now on, released or taken on the body.
  virtual void setComment(const std::string& comment) = 0;
  // Starts a capture and returns at once; false when none could start.
  virtual bool startCapture() = 0;
  // Starts a capture with the shutter held open for `exposure` through the
  // body's bulb control and returns at once; its picture comes in service()
  // as a capture's does. Empty when it started, else why not.
  virtual std::string startBulb(std::chrono::milliseconds exposure) {
    (void)exposure;
    return "This camera has no bulb";
  }
  // Starts or ends the camera's live view; frames then come in service(),
  // paused while a capture or a setting runs. False when this camera has
  // no live view at all.
  virtual bool setLiveView(bool on) { return !on; }
  // The file is written and synced on disk, in its shot's place (for a new
  // shot, the place it now has): only now may the camera delete its copy.
  // None: it could not be saved, and stays on the camera. Never waits.
  virtual void saveEnded(const PictureFile& file, const std::optional<ShotPlace>& saved) {
    (void)file;
    (void)saved;
  }
  // Called once, before anything else, by the core that saves the files.
  virtual void useDownloadFiles(DownloadFiles& files) { (void)files; }

  // For the front end's loop: descriptors that become readable when the
  // device has news, and when it wants to be asked again.
  virtual std::vector<int> eventFds() const { return {}; }
  virtual Clock::time_point wakeAt() const { return Clock::time_point::max(); }
  // Lets the device do what is due.
  virtual DeviceNews service(Clock::time_point now) = 0;
};

}  // namespace oculatra::host
