#include "camera_worker.h"

#include <gphoto2/gphoto2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <string>
#include <vector>

#include "choices.h"
#include "comment_text.h"
#include "downloads.h"
#include "log.h"
#include "posix_ipc.h"
#include "worker_protocol.h"

namespace oculatra::gphoto2 {
namespace {

using Clock = std::chrono::steady_clock;

// After a setting: the events it caused, for at most this long.
constexpr std::chrono::milliseconds kSettingEvents{300};
// After a capture, the files it adds: waited for while events keep coming,
// until the camera has been quiet this long, for at most kCaptureEvents.
constexpr std::chrono::milliseconds kCaptureQuiet{250};
constexpr std::chrono::milliseconds kCaptureEvents{3000};
// Files of earlier releases fetched again with one release, at most.
constexpr std::size_t kEarlierPerRelease = 8;
// Idle, asked for news: the events already there, each awaited this long.
constexpr std::chrono::milliseconds kIdleEvents{200};
constexpr std::chrono::milliseconds kIdleQuiet{10};

// A line for the host's log, as the worker protocol carries it.
std::string logLine(host::Severity severity, const std::string& text) {
  return static_cast<char>('0' + static_cast<int>(severity)) + text + "\n";
}

// exiv2 reports through one process-wide handler: its lines wait here for the
// next answer, which carries them into the host's log.
std::string exiv2Messages;

void onExiv2Message(int, const char* message) {
  std::string line = message != nullptr ? message : "";
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty() && exiv2Messages.size() < 4096) {
    exiv2Messages += logLine(host::Severity::Warning, "exiv2: " + line);
  }
}

// Errors that mean the camera is gone: unplugged, switched off, its port
// vanished or failed.
bool isLost(int result) {
  return result == GP_ERROR_IO || result == GP_ERROR_MODEL_NOT_FOUND ||
         (result <= GP_ERROR_IO_SUPPORTED_SERIAL && result >= GP_ERROR_IO_LOCK &&
          result != GP_ERROR_IO_USB_CLAIM);
}

struct Download {
  host::PictureFile file;
  FileOrigin origin;
};

// The comment into the picture's metadata, as photographers' tools read it.
// XMP and a Unicode UserComment are UTF-8 text; the description and the JPEG
// comment keep the bytes as they came. A picture whose format exiv2 cannot
// write keeps its bytes as they were.
void addComment(host::PictureFile& picture, const std::string& comment) {
  if (comment.empty()) return;
  try {
    auto image = Exiv2::ImageFactory::open(picture.bytes.data(), picture.bytes.size());
    image->readMetadata();
    const std::string text = commentAsUtf8(comment);
    image->exifData()["Exif.Image.ImageDescription"] = comment;
    image->exifData()["Exif.Photo.UserComment"] =
        (isAscii(comment) ? "charset=Ascii " : "charset=Unicode ") + text;
    image->xmpData()["Xmp.dc.description"] = text;
    if (isJpeg(picture.extension)) image->setComment(comment);
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    io.seek(0, Exiv2::BasicIo::beg);
    Exiv2::DataBuf data = io.read(static_cast<long>(io.size()));
    picture.bytes.assign(data.pData_, data.pData_ + data.size_);
  } catch (const std::exception& error) {
    onExiv2Message(0, (std::string("comment not written: ") + error.what()).c_str());
  }
}

// "/store_00010001/DCIM/100CANON/IMG_0001.JPG" from libgphoto2's folder and name.
std::string joinPath(const CameraFilePath& path) {
  std::string folder = path.folder;
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder + path.name;
}

bool splitPath(const std::string& whole, std::string& folder, std::string& name) {
  const std::size_t slash = whole.rfind('/');
  if (slash == std::string::npos || slash + 1 == whole.size()) return false;
  folder = slash == 0 ? "/" : whole.substr(0, slash);
  name = whole.substr(slash + 1);
  return true;
}

class Worker {
 public:
  Worker(int socketFd, CameraSelection selection)
      : socket_(socketFd), selection_(std::move(selection)), context_(gp_context_new()) {
    Exiv2::LogMsg::setHandler(onExiv2Message);
  }

  [[noreturn]] void run() {
    for (;;) {
      WorkerRequest request{};
      if (!posix::receiveAll(socket_, &request, sizeof request)) {
        // The host is done with us, or gone: the camera gets its controls back.
        closeCamera();
        _exit(0);
      }
      request.comment[sizeof request.comment - 1] = '\0';
      request.cameraPath[sizeof request.cameraPath - 1] = '\0';
      request.model[sizeof request.model - 1] = '\0';
      WorkerAnswer answer{};
      answer.op = request.op;
      std::vector<Download> files;
      note_.clear();
      answer.answer = serve(request, answer, files);
      answer.fileCount = static_cast<std::uint32_t>(files.size());
      std::snprintf(answer.note, sizeof answer.note, "%s", note_.c_str());
      log_ += exiv2Messages;
      exiv2Messages.clear();
      std::snprintf(answer.log, sizeof answer.log, "%s", log_.c_str());
      log_.clear();
      bool sent = posix::sendAll(socket_, &answer, sizeof answer);
      for (const Download& download : files) {
        FileHeader header{};
        header.size = static_cast<std::uint32_t>(download.file.bytes.size());
        header.origin = download.origin;
        std::snprintf(header.cameraPath, sizeof header.cameraPath, "%s",
                      download.file.cameraPath.c_str());
        sent = sent && posix::sendAll(socket_, &header, sizeof header) &&
               posix::sendAll(socket_, download.file.bytes.data(), download.file.bytes.size());
      }
      if (!sent) {
        closeCamera();
        _exit(0);
      }
    }
  }

 private:
  Answer serve(const WorkerRequest& request, WorkerAnswer& answer, std::vector<Download>& files) {
    if (request.op == Op::Open) return open(request, answer);
    if (camera_ == nullptr) return Answer::NotConnected;
    switch (request.op) {
      case Op::SetZoom:
        return setZoom(request.argument);
      case Op::SetShutter:
        return setShutter(request.argument);
      case Op::SetAperture:
        return setAperture(request.argument);
      case Op::Capture:
        return capture(request.argument != 0, request.comment, files);
      case Op::Delete:
        return remove(request.cameraPath);
      case Op::Events:
        return bodyShots(request.argument != 0, request.comment, files);
      default:
        return Answer::Failed;
    }
  }

  // A failed call's answer, its reason the answer's note; a camera that is
  // gone is closed here.
  Answer failure(int result, const std::string& what) {
    note_ = what + ": " + gp_result_as_string(result);
    if (isLost(result)) {
      log_ += logLine(host::Severity::Warning, "camera lost (" + note_ + ")");
      closeCamera();
      return Answer::Lost;
    }
    return result == GP_ERROR_CAMERA_BUSY ? Answer::Busy : Answer::Failed;
  }

  void closeCamera() {
    targetSet_ = false;
    if (camera_ == nullptr) return;
    gp_camera_exit(camera_, context_);
    gp_camera_unref(camera_);
    camera_ = nullptr;
  }

  // The camera drivers' list, loaded once for the worker's life.
  CameraAbilitiesList* abilities() {
    if (abilities_ == nullptr) {
      gp_abilities_list_new(&abilities_);
      if (gp_abilities_list_load(abilities_, context_) < GP_OK) {
        gp_abilities_list_free(abilities_);
        abilities_ = nullptr;
      }
    }
    return abilities_;
  }

  struct PortList {
    GPPortInfoList* list = nullptr;
    PortList() {
      gp_port_info_list_new(&list);
      if (gp_port_info_list_load(list) < GP_OK) {
        gp_port_info_list_free(list);
        list = nullptr;
      }
    }
    ~PortList() {
      if (list != nullptr) gp_port_info_list_free(list);
    }
    // A port that is there now: an exact entry, not a pattern that any path matches.
    bool has(const std::string& path) const {
      const int count = list != nullptr ? gp_port_info_list_count(list) : 0;
      for (int i = 0; i < count; ++i) {
        GPPortInfo info;
        char *name = nullptr, *infoPath = nullptr;
        if (gp_port_info_list_get_info(list, i, &info) < GP_OK) continue;
        gp_port_info_get_name(info, &name);
        gp_port_info_get_path(info, &infoPath);
        if (name != nullptr && name[0] != '\0' && infoPath != nullptr && path == infoPath) {
          return true;
        }
      }
      return false;
    }
  };

  struct CameraListOwner {
    CameraList* list = nullptr;
    CameraListOwner() { gp_list_new(&list); }
    ~CameraListOwner() { gp_list_free(list); }
  };

  // Which model on which port to open: the exact port first when it is
  // there; else the model wherever autodetection finds it, or on the generic
  // USB port when it finds none of that model; else the first camera found.
  bool choose(const std::string& model, std::string& chosenModel, std::string& chosenPort,
              const PortList& ports, std::string& why) {
    CameraListOwner detected;
    if (abilities() != nullptr && ports.list != nullptr) {
      gp_abilities_list_detect(abilities_, ports.list, detected.list, context_);
    }
    const int count = gp_list_count(detected.list);
    const auto entry = [&](int i, std::string& m, std::string& p) {
      const char *name = nullptr, *value = nullptr;
      gp_list_get_name(detected.list, i, &name);
      gp_list_get_value(detected.list, i, &value);
      m = name != nullptr ? name : "";
      p = value != nullptr ? value : "";
    };
    if (!selection_.port.empty() && ports.has(selection_.port)) {
      chosenPort = selection_.port;
      chosenModel = model;
      for (int i = 0; i < count && chosenModel.empty(); ++i) {
        std::string m, p;
        entry(i, m, p);
        if (p == chosenPort) chosenModel = m;
      }
      if (chosenModel.empty()) why = "no camera detected on " + chosenPort;
      return !chosenModel.empty();
    }
    for (int i = 0; i < count; ++i) {
      std::string m, p;
      entry(i, m, p);
      if (model.empty() || m == model) {
        chosenModel = m;
        chosenPort = p;
        return true;
      }
    }
    if (model.empty()) {
      why = selection_.port.empty() ? "no camera detected" : selection_.port + " is not there";
      return false;
    }
    chosenModel = model;
    chosenPort = "usb:";
    return true;
  }

  Answer open(const WorkerRequest& request, WorkerAnswer& answer) {
    closeCamera();
    const std::string model = !selection_.model.empty() ? selection_.model : request.model;
    PortList ports;
    std::string chosenModel, chosenPort;
    if (!choose(model, chosenModel, chosenPort, ports, note_)) return Answer::NotConnected;
    Camera* camera = nullptr;
    gp_camera_new(&camera);
    int result = abilities() != nullptr && ports.list != nullptr ? GP_OK : GP_ERROR_LIBRARY;
    if (result >= GP_OK) {
      const int index = gp_abilities_list_lookup_model(abilities_, chosenModel.c_str());
      CameraAbilities cameraAbilities;
      result = index < GP_OK ? index
                             : gp_abilities_list_get_abilities(abilities_, index, &cameraAbilities);
      if (result >= GP_OK) result = gp_camera_set_abilities(camera, cameraAbilities);
    }
    if (result >= GP_OK) {
      const int index = gp_port_info_list_lookup_path(ports.list, chosenPort.c_str());
      GPPortInfo info;
      result = index < GP_OK ? index : gp_port_info_list_get_info(ports.list, index, &info);
      if (result >= GP_OK) result = gp_camera_set_port_info(camera, info);
    }
    if (result >= GP_OK) result = gp_camera_init(camera, context_);
    if (result < GP_OK) {
      note_ = gp_result_as_string(result);
      if (result == GP_ERROR_IO_USB_CLAIM) {
        note_ +=
            " (a desktop camera mounter such as gvfs may hold the camera: unmount it or"
            " stop that service)";
      }
      gp_camera_unref(camera);
      return Answer::NotConnected;
    }
    camera_ = camera;
    // The settings the host remembers: a new worker, or the camera back again.
    Answer applied = Answer::Done;
    if (request.zoom >= 0) applied = setZoom(request.zoom);
    if (applied != Answer::Lost && request.shutter >= 0) applied = setShutter(request.shutter);
    if (applied != Answer::Lost && request.aperture >= 0) applied = setAperture(request.aperture);
    if (applied == Answer::Lost) return Answer::NotConnected;
    if (request.zoom >= 0 || request.shutter >= 0 || request.aperture >= 0) {
      log_ += logLine(host::Severity::Info,
                      "settings applied again: zoom step " + std::to_string(request.zoom) +
                          ", shutter step " + std::to_string(request.shutter) + ", aperture step " +
                          std::to_string(request.aperture));
    }
    note_ = "camera '" + chosenModel + "' on " + chosenPort;
    std::snprintf(answer.model, sizeof answer.model, "%s", chosenModel.c_str());
    return Answer::Done;
  }

  // The configuration tree, freed when the call is done.
  struct Config {
    CameraWidget* root = nullptr;
    ~Config() {
      if (root != nullptr) gp_widget_free(root);
    }
  };

  // The first of the named widgets (null when the camera has none of them);
  // anything but Done when the configuration could not be read.
  Answer find(Config& config, std::initializer_list<const char*> names, CameraWidget*& widget) {
    widget = nullptr;
    if (config.root == nullptr) {
      const int result = gp_camera_get_config(camera_, &config.root, context_);
      if (result < GP_OK) return failure(result, "reading the settings");
    }
    for (const char* name : names) {
      if (gp_widget_get_child_by_name(config.root, name, &widget) >= GP_OK) return Answer::Done;
    }
    widget = nullptr;
    return Answer::Done;
  }

  Answer apply(Config& config) {
    const int result = gp_camera_set_config(camera_, config.root, context_);
    if (result < GP_OK) return failure(result, "setting");
    return collectEvents(kSettingEvents, std::chrono::milliseconds(10), nullptr);
  }

  Answer setRadio(std::initializer_list<const char*> names,
                  std::vector<std::string> (*order)(const std::vector<std::string>&),
                  std::int32_t step) {
    Config config;
    CameraWidget* widget = nullptr;
    if (const Answer read = find(config, names, widget); read != Answer::Done) return read;
    if (widget == nullptr || step < 0) return Answer::Refused;
    std::vector<std::string> choices;
    for (int i = 0, n = gp_widget_count_choices(widget); i < n; ++i) {
      const char* choice = nullptr;
      if (gp_widget_get_choice(widget, i, &choice) >= GP_OK && choice != nullptr) {
        choices.emplace_back(choice);
      }
    }
    const std::vector<std::string> steps = order(choices);
    if (static_cast<std::size_t>(step) >= steps.size()) return Answer::Refused;
    if (gp_widget_set_value(widget, steps[static_cast<std::size_t>(step)].c_str()) < GP_OK) {
      return Answer::Refused;
    }
    return apply(config);
  }

  Answer setShutter(std::int32_t step) {
    return setRadio({"shutterspeed", "shutterspeed2"}, shutterSteps, step);
  }

  Answer setAperture(std::int32_t step) {
    return setRadio({"f-number", "aperture"}, apertureSteps, step);
  }

  Answer setZoom(std::int32_t step) {
    Config config;
    CameraWidget* widget = nullptr;
    if (const Answer read = find(config, {"zoom"}, widget); read != Answer::Done) return read;
    if (widget == nullptr || step < 0) return Answer::Refused;  // most cameras have no zoom
    CameraWidgetType type;
    gp_widget_get_type(widget, &type);
    if (type == GP_WIDGET_RANGE) {
      float minimum = 0, maximum = 0, increment = 0;
      gp_widget_get_range(widget, &minimum, &maximum, &increment);
      const float value = minimum + static_cast<float>(step) * (increment > 0 ? increment : 1);
      if (value > maximum || gp_widget_set_value(widget, &value) < GP_OK) return Answer::Refused;
    } else if (type == GP_WIDGET_RADIO || type == GP_WIDGET_MENU) {
      const char* choice = nullptr;
      if (step >= gp_widget_count_choices(widget) ||
          gp_widget_get_choice(widget, step, &choice) < GP_OK ||
          gp_widget_set_value(widget, choice) < GP_OK) {
        return Answer::Refused;
      }
    } else {
      return Answer::Refused;
    }
    return apply(config);
  }

  // Where captures go: the card, or the camera's memory for download.
  Answer setCaptureTarget(bool card) {
    Config config;
    CameraWidget* widget = nullptr;
    if (const Answer read = find(config, {"capturetarget"}, widget); read != Answer::Done)
      return read;
    if (widget == nullptr) return Answer::Done;
    const int count = gp_widget_count_choices(widget);
    for (int i = 0; i < count; ++i) {
      const char* choice = nullptr;
      if (gp_widget_get_choice(widget, i, &choice) < GP_OK || choice == nullptr) continue;
      std::string lower(choice);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if ((lower.find("card") != std::string::npos) == card) {
        gp_widget_set_value(widget, choice);
        const Answer applied = apply(config);
        return applied == Answer::Lost ? applied : Answer::Done;
      }
    }
    return Answer::Done;
  }

  // Notes a file the camera announced; each file once. Outside a release it
  // was taken on the camera body.
  void announce(const std::string& path, std::vector<std::string>* release) {
    const bool owed = std::find(owed_.begin(), owed_.end(), path) != owed_.end();
    if (!owed) owed_.push_back(path);
    std::vector<std::string>& into = release != nullptr ? *release : bodyShots_;
    if (std::find(into.begin(), into.end(), path) == into.end()) into.push_back(path);
  }

  // The camera's events: waited for while they come, until it has been
  // quiet for `quiet`, for at most `budget`. Every file it announces is
  // owed to the host; those of a running release are noted in `release`,
  // the others in bodyShots_.
  Answer collectEvents(std::chrono::milliseconds budget, std::chrono::milliseconds quiet,
                       std::vector<std::string>* release) {
    const auto until = Clock::now() + budget;
    // Only a file extends the wait: a camera that reports its properties
    // all the time must not hold a release up.
    auto quietUntil = std::min(until, Clock::now() + quiet);
    for (auto now = Clock::now(); now < quietUntil; now = Clock::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(quietUntil - now);
      CameraEventType type;
      void* data = nullptr;
      const int result = gp_camera_wait_for_event(
          camera_, static_cast<int>(std::max<long long>(left.count(), 1)), &type, &data, context_);
      if (result < GP_OK) {
        std::free(data);
        return isLost(result) ? failure(result, "events") : Answer::Done;
      }
      if (type == GP_EVENT_FILE_ADDED && data != nullptr) {
        announce(joinPath(*static_cast<const CameraFilePath*>(data)), release);
        quietUntil = std::min(until, Clock::now() + quiet);
      }
      std::free(data);
      if (type == GP_EVENT_TIMEOUT) break;
    }
    return Answer::Done;
  }

  // The file's bytes; GP_OK or the error.
  int download(const std::string& cameraPath, host::PictureFile& file) {
    std::string folder, name;
    if (!splitPath(cameraPath, folder, name)) return GP_ERROR_BAD_PARAMETERS;
    CameraFile* data = nullptr;
    gp_file_new(&data);
    const char* bytes = nullptr;
    unsigned long size = 0;
    int result = gp_camera_file_get(camera_, folder.c_str(), name.c_str(), GP_FILE_TYPE_NORMAL,
                                    data, context_);
    if (result >= GP_OK) result = gp_file_get_data_and_size(data, &bytes, &size);
    if (result >= GP_OK && bytes != nullptr) {
      file.bytes.assign(bytes, bytes + size);
      file.extension = extensionOf(name);
      file.cameraPath = cameraPath;
    } else if (result >= GP_OK) {
      result = GP_ERROR_CORRUPTED_DATA;
    }
    gp_file_unref(data);
    return result;
  }

  Answer capture(bool keepOnCard, const std::string& comment, std::vector<Download>& files) {
    // Once per opened camera: reading a camera's whole configuration is slow.
    if (!targetSet_) {
      if (const Answer target = setCaptureTarget(keepOnCard); target == Answer::Lost) return target;
      targetSet_ = true;
    }
    // Files of earlier releases that the host has not saved yet: fetched
    // again; body shots not handed over yet go as body shots.
    std::vector<std::string> earlier;
    for (const std::string& file : owed_) {
      const bool bodyShot =
          std::find(bodyShots_.begin(), bodyShots_.end(), file) != bodyShots_.end();
      if (!bodyShot && earlier.size() < kEarlierPerRelease) earlier.push_back(file);
    }
    CameraFilePath path{};
    const int result = gp_camera_capture(camera_, GP_CAPTURE_IMAGE, &path, context_);
    if (result < GP_OK) return failure(result, "capture");
    std::vector<std::string> release;
    announce(joinPath(path), &release);
    // RAW+JPEG: the second file is announced on its own, maybe a moment later.
    if (collectEvents(kCaptureEvents, kCaptureQuiet, &release) == Answer::Lost) {
      return Answer::Lost;
    }
    // The release's files share the captured file's name but for the
    // extension; any other file announced meanwhile was taken on the body.
    const std::string stem = stemOf(joinPath(path));
    for (auto file = release.begin(); file != release.end();) {
      if (stemOf(*file) == stem) {
        ++file;
      } else {
        bodyShots_.push_back(*file);
        file = release.erase(file);
      }
    }
    if (keepOnCard) {
      owed_.clear();  // the card is where they belong
      handOverBodyShots(true, comment, files);
      return Answer::Done;
    }
    for (const std::string& file : earlier) {
      if (std::find(release.begin(), release.end(), file) != release.end()) continue;
      Download got{{}, FileOrigin::Earlier};
      const int fetched = download(file, got.file);
      if (fetched >= GP_OK) {
        addComment(got.file, comment);
        files.push_back(std::move(got));
      } else if (isLost(fetched)) {
        return failure(fetched, "download of " + file);
      } else {
        // Gone from the camera (deleted there, or the card changed): nothing to fetch.
        log_ += logLine(host::Severity::Warning, file + " could not be downloaded (" +
                                                     gp_result_as_string(fetched) +
                                                     "): no longer looked for");
        forget(owed_, file);
      }
    }
    for (const std::string& file : release) {
      Download got{{}, FileOrigin::ThisRelease};
      const int fetched = download(file, got.file);
      if (fetched < GP_OK) {
        // It stays on the camera, and owed: the next release fetches it again.
        files.clear();
        return failure(fetched, "download of " + file);
      }
      addComment(got.file, comment);
      files.push_back(std::move(got));
    }
    // A camera lost now is found out by the next request: this answer
    // carries the release's files.
    handOverBodyShots(false, comment, files);
    return Answer::Done;
  }

  static void forget(std::vector<std::string>& files, const std::string& file) {
    files.erase(std::remove(files.begin(), files.end(), file), files.end());
  }

  // The shots taken on the camera body since the last look: downloaded with
  // the comment; those kept on the card are only named.
  Answer bodyShots(bool keepOnCard, const std::string& comment, std::vector<Download>& files) {
    if (const Answer events = collectEvents(kIdleEvents, kIdleQuiet, nullptr);
        events != Answer::Done || bodyShots_.empty()) {
      return events;
    }
    // RAW+JPEG: the second file is announced on its own, maybe a moment later.
    if (collectEvents(kCaptureEvents, kCaptureQuiet, nullptr) == Answer::Lost) return Answer::Lost;
    return handOverBodyShots(keepOnCard, comment, files);
  }

  // The body shots announced so far, downloaded into `files`; those kept
  // on the card are only named.
  Answer handOverBodyShots(bool keepOnCard, const std::string& comment,
                           std::vector<Download>& files) {
    std::vector<std::string> shots;
    shots.swap(bodyShots_);
    for (const std::string& file : shots) {
      if (keepOnCard) {
        log_ += logLine(host::Severity::Info, file + " taken on the camera: kept on the card");
        forget(owed_, file);
        continue;
      }
      Download got{{}, FileOrigin::BodyShot};
      const int fetched = download(file, got.file);
      if (fetched < GP_OK) {
        if (isLost(fetched)) return failure(fetched, "download of " + file);
        // Still owed: the next release fetches it again.
        log_ += logLine(host::Severity::Warning, file + " taken on the camera could not be" +
                                                     " downloaded yet (" +
                                                     gp_result_as_string(fetched) + ")");
        continue;
      }
      addComment(got.file, comment);
      files.push_back(std::move(got));
    }
    return Answer::Done;
  }

  // The host has the file safe on disk.
  Answer remove(const std::string& cameraPath) {
    forget(owed_, cameraPath);
    std::string folder, name;
    if (!splitPath(cameraPath, folder, name)) return Answer::Refused;
    const int result = gp_camera_file_delete(camera_, folder.c_str(), name.c_str(), context_);
    if (result < GP_OK) return failure(result, "deleting " + cameraPath);
    return Answer::Done;
  }

  int socket_;
  CameraSelection selection_;
  GPContext* context_;
  Camera* camera_ = nullptr;
  bool targetSet_ = false;  // the capture target, set on the open camera
  CameraAbilitiesList* abilities_ = nullptr;
  // Files the camera took that the host has not yet saved, oldest first.
  std::vector<std::string> owed_;
  // Those of them taken on the camera body, not yet handed over.
  std::vector<std::string> bodyShots_;
  std::string note_;  // the next answer's note
  std::string log_;   // lines for the next answer
};

}  // namespace

void runCameraWorker(int socketFd, const CameraSelection& selection) {
  Worker(socketFd, selection).run();
}

}  // namespace oculatra::gphoto2
