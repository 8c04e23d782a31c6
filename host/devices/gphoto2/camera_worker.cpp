#include "camera_worker.h"

#include <fcntl.h>
#include <gphoto2/gphoto2.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "camera_settings.h"
#include "choices.h"
#include "comment_text.h"
#include "file_kinds.h"
#include "log.h"
#include "posix_ipc.h"
#include "shot_ledger.h"
#include "usb_serial.h"
#include "worker_protocol.h"

namespace oculatra::gphoto2 {
namespace {

using Clock = std::chrono::steady_clock;

// After a setting: the events it caused, for at most this long.
constexpr std::chrono::milliseconds kSettingEvents{300};
// After a capture, the files it adds: waited for while files keep coming,
// until none has come for kCaptureQuiet, for at most kCaptureEvents.
constexpr std::chrono::milliseconds kCaptureQuiet{250};
constexpr std::chrono::milliseconds kCaptureEvents{3000};
// Deletes done with each capture at the least, however long they take: a
// body shooting RAW+JPEG without a pause adds two files a shot.
constexpr std::size_t kDeletesPerCapture = 2;
// Idle, asked for news: the events already there, each awaited this long.
constexpr std::chrono::milliseconds kIdleEvents{200};
constexpr std::chrono::milliseconds kIdleQuiet{10};
// A bulb exposure's picture comes once the shutter has closed: within this.
constexpr std::chrono::milliseconds kBulbPictureWithin{10000};

// exiv2 reports through one process-wide handler: its lines wait here for
// the end of the request, which carries them into the host's log.
std::vector<std::string> exiv2Messages;

void onExiv2Message(int, const char* message) {
  std::string line = message != nullptr ? message : "";
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty() && exiv2Messages.size() < 16) exiv2Messages.push_back("exiv2: " + line);
}

// Errors that mean the camera is gone: unplugged, switched off, its port
// vanished or failed.
bool isLost(int result) {
  return result == GP_ERROR_IO || result == GP_ERROR_MODEL_NOT_FOUND ||
         (result <= GP_ERROR_IO_SUPPORTED_SERIAL && result >= GP_ERROR_IO_LOCK &&
          result != GP_ERROR_IO_USB_CLAIM);
}

// The file will never come off the camera: it is not there any more (deleted
// there, or the card changed), or the driver refuses its kind.
bool neverFetched(int result) {
  return result == GP_ERROR_FILE_NOT_FOUND || result == GP_ERROR_DIRECTORY_NOT_FOUND ||
         result == GP_ERROR_BAD_PARAMETERS || result == GP_ERROR_NOT_SUPPORTED;
}

// The comment into the picture's metadata, as photographers' tools read it.
// XMP and a Unicode UserComment are UTF-8 text; the description and the JPEG
// comment keep the bytes as they came. A picture whose format exiv2 cannot
// write keeps its bytes as they were.
void addComment(std::vector<unsigned char>& bytes, const std::string& extension,
                const std::string& comment) {
  try {
    auto image = Exiv2::ImageFactory::open(bytes.data(), bytes.size());
    image->readMetadata();
    const std::string text = commentAsUtf8(comment);
    image->exifData()["Exif.Image.ImageDescription"] = comment;
    image->exifData()["Exif.Photo.UserComment"] =
        (isAscii(comment) ? "charset=Ascii " : "charset=Unicode ") + text;
    image->xmpData()["Xmp.dc.description"] = text;
    if (isJpegExtension(extension)) image->setComment(comment);
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    io.seek(0, Exiv2::BasicIo::beg);
    Exiv2::DataBuf data = io.read(static_cast<long>(io.size()));
    bytes.assign(data.pData_, data.pData_ + data.size_);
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

// A CameraFile, unreferenced when the call is done.
struct FileOwner {
  CameraFile* file = nullptr;
  ~FileOwner() {
    if (file != nullptr) gp_file_unref(file);
  }
};

struct CameraListOwner {
  CameraList* list = nullptr;
  CameraListOwner() { gp_list_new(&list); }
  ~CameraListOwner() { gp_list_free(list); }
};

// A camera autodetection found: its model as libgphoto2 names it, its port.
struct Detected {
  std::string model, port;
};

std::vector<Detected> detectCameras(CameraAbilitiesList* abilities, GPPortInfoList* ports,
                                    GPContext* context) {
  CameraListOwner found;
  if (abilities != nullptr && ports != nullptr) {
    gp_abilities_list_detect(abilities, ports, found.list, context);
  }
  std::vector<Detected> cameras;
  for (int i = 0, n = gp_list_count(found.list); i < n; ++i) {
    const char *name = nullptr, *value = nullptr;
    gp_list_get_name(found.list, i, &name);
    gp_list_get_value(found.list, i, &value);
    cameras.push_back({name != nullptr ? name : "", value != nullptr ? value : ""});
  }
  return cameras;
}

// How a request, or a step of one, ended: its answer and what the End's
// note says (why it failed; for an opened camera, which one).
struct Outcome {
  Answer answer = Answer::Done;
  std::string note;
  Outcome() = default;
  // An answer alone is an outcome: `return Answer::Done;`.
  Outcome(Answer result, std::string why = {}) : answer(result), note(std::move(why)) {}
  bool operator==(Answer other) const { return answer == other; }
  bool operator!=(Answer other) const { return answer != other; }
};

class Worker {
 public:
  Worker(int socketFd, CameraSelection selection)
      : socket_(socketFd), selection_(std::move(selection)), context_(gp_context_new()) {
    Exiv2::LogMsg::setHandler(onExiv2Message);
  }

  [[noreturn]] void run() {
    for (;;) {
      Message message;
      std::optional<Request> request;
      if (receiveMessage(socket_, message, true) == Received::Message) {
        request = decodeRequest(std::move(message));
      }
      if (!request) {
        // The host is done with us, or gone: the camera gets its controls back.
        closeCamera();
        _exit(0);
      }
      const Outcome outcome = serve(*request);
      for (const std::string& line : exiv2Messages) log(host::Severity::Warning, line);
      exiv2Messages.clear();
      send(tell::End{outcome.answer, outcome.note});
    }
  }

 private:
  Outcome serve(Request& request) {
    if (const auto* open = std::get_if<ask::Open>(&request)) return this->open(*open);
    if (camera_ == nullptr) return Answer::NotConnected;
    return std::visit([this](auto& asked) { return serve(asked); }, request);
  }

  Outcome serve(const ask::Open&) { return Answer::Failed; }  // served above
  Outcome serve(const ask::Set& set) { return setControl(set.control, set.step); }
  Outcome serve(const ask::Capture& asked) { return capture(asked); }
  Outcome serve(const ask::Fetch& asked) {
    return fetched(asked.path, asked.file.get(), asked.comment);
  }
  Outcome serve(const ask::Delete& asked) {
    return remove(asked.files, Clock::time_point::max(), 0);
  }
  Outcome serve(const ask::Events&) { return collectEvents(kIdleEvents, kIdleQuiet, {}); }
  Outcome serve(const ask::Preview& asked) { return preview(asked.file.get()); }
  Outcome serve(const ask::EndPreview&) { return endPreview(); }
  Outcome serve(const ask::List& asked) { return list(asked.folder); }
  Outcome serve(const ask::Describe&) { return describe(); }
  Outcome serve(const ask::Configure& asked) { return configure(asked.name, asked.value); }

  // A part of the answer, written whole; a host that is gone ends us.
  void send(const Part& part) {
    if (sendMessage(socket_, encode(part), true)) return;
    if (!encode(part).valid()) {  // a text over its bound: said, not cut
      const std::string why = "the camera worker left out a message with a text of over " +
                              std::to_string(kMaxText) + " bytes";
      const Part refused = std::holds_alternative<tell::End>(part)
                               ? Part(tell::End{Answer::Failed, why})
                               : Part(tell::Log{host::Severity::Error, why});
      if (sendMessage(socket_, encode(refused), true)) return;
    }
    closeCamera();
    _exit(0);
  }

  void log(host::Severity severity, const std::string& line) { send(tell::Log{severity, line}); }

  void announce(const std::string& cameraPath, FileOrigin origin) {
    send(tell::Announced{cameraPath, origin});
  }

  // The file's size on the card; unknown where the camera does not say.
  CardIdentity identityOf(const std::string& cameraPath, int* result = nullptr) {
    CardIdentity identity;
    std::string folder, name;
    CameraFileInfo info{};
    const int got =
        splitPath(cameraPath, folder, name)
            ? gp_camera_file_get_info(camera_, folder.c_str(), name.c_str(), &info, context_)
            : GP_ERROR_BAD_PARAMETERS;
    if (result != nullptr) *result = got;
    if (got < GP_OK) return identity;
    if (info.file.fields & GP_FILE_INFO_SIZE) identity.size = info.file.size;
    return identity;
  }

  // A failed call's answer, its reason the answer's note; a camera that is
  // gone is closed here.
  Outcome failure(int result, const std::string& what) {
    const std::string note = what + ": " + gp_result_as_string(result);
    if (isLost(result)) {
      log(host::Severity::Warning, "camera lost (" + note + ")");
      closeCamera();
      return {Answer::Lost, note};
    }
    if (neverFetched(result)) return {Answer::Refused, note};
    return {result == GP_ERROR_CAMERA_BUSY ? Answer::Busy : Answer::Failed, note};
  }

  // One frame of the camera's live view (the camera starts it at the first),
  // from libgphoto2's buffer straight into the host's file.
  Outcome preview(int fd) {
    if (fd < 0) return Answer::Failed;
    FileOwner frame;
    gp_file_new(&frame.file);
    const int result = gp_camera_capture_preview(camera_, frame.file, context_);
    if (result == GP_ERROR_NOT_SUPPORTED) {
      return {Answer::Refused, "this camera has no live view"};
    }
    if (result < GP_OK) return failure(result, "a live-view frame");
    previewing_ = true;
    const char* data = nullptr;
    unsigned long size = 0;
    gp_file_get_data_and_size(frame.file, &data, &size);
    if (!posix::pwriteAll(fd, data, size)) {
      return {Answer::Failed,
              std::string("a live-view frame could not be passed on: ") + std::strerror(errno)};
    }
    send(tell::Frame{size});
    return Answer::Done;
  }

  // Ends the camera's live view, as its own switch for it does: it costs
  // the camera's battery and heats its sensor.
  Outcome endPreview() {
    if (!previewing_) return Answer::Done;
    previewing_ = false;
    CameraWidget* widget = nullptr;
    if (gp_camera_get_single_config(camera_, "viewfinder", &widget, context_) < GP_OK) {
      return Answer::Done;  // nothing to switch off: it ends by itself
    }
    int off = 0;
    const int result = gp_widget_set_value(widget, &off) < GP_OK
                           ? GP_ERROR
                           : gp_camera_set_single_config(camera_, "viewfinder", widget, context_);
    gp_widget_free(widget);
    return result < GP_OK ? failure(result, "ending the live view") : Answer::Done;
  }

  void closeCamera() {
    previewing_ = false;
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

  // Which model on which port to open: the exact port first when it is
  // there; else the model wherever autodetection finds it, or on the generic
  // USB port when it finds none of that model; else the first camera found.
  // Bound to a serial number, only a camera that has it, or one whose serial
  // cannot be known before it is opened.
  bool choose(const std::string& model, std::string& chosenModel, std::string& chosenPort,
              const PortList& ports, std::string& why) {
    const std::vector<Detected> detected = detectCameras(abilities(), ports.list, context_);
    if (!selection_.serial.empty())
      return chooseBySerial(model, detected, chosenModel, chosenPort, why);
    if (!selection_.port.empty() && ports.has(selection_.port)) {
      chosenPort = selection_.port;
      chosenModel = model;
      for (const Detected& camera : detected) {
        if (chosenModel.empty() && camera.port == chosenPort) chosenModel = camera.model;
      }
      if (chosenModel.empty()) why = "no camera detected on " + chosenPort;
      return !chosenModel.empty();
    }
    for (const Detected& camera : detected) {
      if (model.empty() || camera.model == model) {
        chosenModel = camera.model;
        chosenPort = camera.port;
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

  // The camera with the serial number asked for: one whose port the kernel
  // names it on first, else the first one whose serial is known only once it
  // is open (and not known already to be another's).
  bool chooseBySerial(const std::string& model, const std::vector<Detected>& detected,
                      std::string& chosenModel, std::string& chosenPort, std::string& why) {
    const Detected* unknown = nullptr;
    for (const Detected& camera : detected) {
      if (!model.empty() && camera.model != model) continue;
      std::string serial = usbSerialOf(camera.port);
      if (serial.empty()) {
        const auto learned = serialsOpened_.find(camera.port);
        if (learned != serialsOpened_.end()) serial = learned->second;
      }
      if (serial == selection_.serial) {
        chosenModel = camera.model;
        chosenPort = camera.port;
        return true;
      }
      if (serial.empty() && unknown == nullptr) unknown = &camera;
    }
    if (unknown == nullptr) {
      why = "no camera with serial number " + selection_.serial + " detected";
      return false;
    }
    chosenModel = unknown->model;
    chosenPort = unknown->port;
    return true;
  }

  Outcome open(const ask::Open& request) {
    closeCamera();
    const std::string model = !selection_.model.empty() ? selection_.model : request.model;
    PortList ports;
    std::string chosenModel, chosenPort;
    if (std::string why; !choose(model, chosenModel, chosenPort, ports, why)) {
      return {Answer::NotConnected, why};
    }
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
      std::string why = gp_result_as_string(result);
      if (result == GP_ERROR_IO_USB_CLAIM) {
        why +=
            " (a desktop camera mounter such as gvfs may hold the camera: unmount it or"
            " stop that service)";
      }
      gp_camera_unref(camera);
      return {Answer::NotConnected, why};
    }
    camera_ = camera;
    // The settings the host remembers: a new worker, or the camera back again.
    Outcome applied = Answer::Done;
    if (request.zoom >= 0) applied = setZoom(request.zoom);
    if (applied != Answer::Lost && request.shutter >= 0) applied = setShutter(request.shutter);
    if (applied != Answer::Lost && request.aperture >= 0) applied = setAperture(request.aperture);
    if (applied == Answer::Lost) return Answer::NotConnected;
    if (request.zoom >= 0 || request.shutter >= 0 || request.aperture >= 0) {
      log(host::Severity::Info, "settings applied again: zoom step " +
                                    std::to_string(request.zoom) + ", shutter step " +
                                    std::to_string(request.shutter) + ", aperture step " +
                                    std::to_string(request.aperture));
    }
    std::string serial;
    if (const Outcome target = prepare(serial); target == Answer::Lost) {
      return Answer::NotConnected;
    }
    if (!selection_.serial.empty()) {
      serialsOpened_[chosenPort] = serial;
      if (serial != selection_.serial) {
        closeCamera();
        const std::string found =
            serial.empty() ? "no serial number it says" : "serial number " + serial;
        log(host::Severity::Warning, "camera '" + chosenModel + "' on " + chosenPort + " has " +
                                         found + ", not " + selection_.serial + ": closed again");
        return {Answer::NotConnected,
                "no camera with serial number " + selection_.serial + " detected"};
      }
    }
    send(tell::Opened{chosenModel, serial});
    return {Answer::Done, "camera '" + chosenModel + "' on " + chosenPort};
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
  Outcome find(Config& config, std::initializer_list<const char*> names, CameraWidget*& widget) {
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

  Outcome apply(Config& config) {
    const int result = gp_camera_set_config(camera_, config.root, context_);
    if (result < GP_OK) return failure(result, "setting");
    return collectEvents(kSettingEvents, std::chrono::milliseconds(10), {});
  }

  Outcome setRadio(std::initializer_list<const char*> names,
                   std::vector<std::string> (*order)(const std::vector<std::string>&),
                   std::int32_t step) {
    Config config;
    CameraWidget* widget = nullptr;
    if (const Outcome read = find(config, names, widget); read != Answer::Done) return read;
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

  // Which of a camera's settings the block's step numbers reach, and how:
  // the first of each group the camera has, as setControl() finds it.
  struct Seeds {
    std::string shutter, aperture, zoom;
  };
  Seeds seedsOf(Config& config) {
    const auto nameOf = [&](std::initializer_list<const char*> names) {
      CameraWidget* widget = nullptr;
      const char* name = nullptr;
      find(config, names, widget);
      return widget != nullptr && gp_widget_get_name(widget, &name) >= GP_OK && name != nullptr
                 ? std::string(name)
                 : std::string();
    };
    return {nameOf({"shutterspeed", "shutterspeed2"}), nameOf({"f-number", "aperture"}),
            nameOf({"zoom"})};
  }

  static std::vector<std::string> choicesOf(CameraWidget* widget) {
    std::vector<std::string> choices;
    for (int i = 0, n = gp_widget_count_choices(widget); i < n && choices.size() < kMaxChoices;
         ++i) {
      const char* choice = nullptr;
      if (gp_widget_get_choice(widget, i, &choice) >= GP_OK && choice != nullptr) {
        choices.emplace_back(choice);
      }
    }
    return choices;
  }

  // One setting as the camera has it; none for what is no setting (a
  // section, a button that acts).
  static std::optional<host::CameraSetting> settingOf(CameraWidget* widget, const Seeds& seeds) {
    using Kind = host::CameraSetting::Kind;
    CameraWidgetType type;
    const char *name = nullptr, *label = nullptr;
    if (gp_widget_get_type(widget, &type) < GP_OK || gp_widget_get_name(widget, &name) < GP_OK ||
        name == nullptr) {
      return std::nullopt;
    }
    host::CameraSetting setting;
    setting.name = name;
    gp_widget_get_label(widget, &label);
    setting.label = label != nullptr && *label != '\0' ? label : name;
    int readOnly = 0;
    gp_widget_get_readonly(widget, &readOnly);
    setting.readOnly = readOnly != 0;
    switch (type) {
      case GP_WIDGET_RADIO:
      case GP_WIDGET_MENU: {
        setting.kind = Kind::Choice;
        setting.choices = choicesOf(widget);
        const char* value = nullptr;
        if (gp_widget_get_value(widget, &value) >= GP_OK && value != nullptr) setting.value = value;
        break;
      }
      case GP_WIDGET_TEXT: {
        setting.kind = Kind::Text;
        const char* value = nullptr;
        if (gp_widget_get_value(widget, &value) >= GP_OK && value != nullptr) setting.value = value;
        break;
      }
      case GP_WIDGET_RANGE: {
        setting.kind = Kind::Range;
        float low = 0, high = 0, increment = 0, value = 0;
        gp_widget_get_range(widget, &low, &high, &increment);
        gp_widget_get_value(widget, &value);
        setting.low = low;
        setting.high = high;
        setting.increment = increment;
        setting.value = host::rangeText(value);
        break;
      }
      case GP_WIDGET_TOGGLE:
      case GP_WIDGET_DATE: {
        setting.kind = type == GP_WIDGET_TOGGLE ? Kind::Toggle : Kind::Text;
        int value = 0;
        gp_widget_get_value(widget, &value);
        setting.value = std::to_string(value);
        break;
      }
      default:
        return std::nullopt;
    }
    // The block's step numbers, where they reach this setting.
    const bool shutter = setting.name == seeds.shutter, aperture = setting.name == seeds.aperture;
    if ((shutter || aperture) && setting.kind == Kind::Choice) {
      const std::vector<std::string> steps =
          shutter ? shutterSteps(setting.choices) : apertureSteps(setting.choices);
      setting.steps = host::CameraSetting::Steps::ByChoice;
      for (const std::string& choice : setting.choices) {
        const auto at = std::find(steps.begin(), steps.end(), choice);
        setting.choiceSteps.push_back(
            at == steps.end() ? -1 : static_cast<std::int32_t>(at - steps.begin()));
      }
    } else if (setting.name == seeds.zoom && setting.kind == Kind::Range) {
      setting.steps = host::CameraSetting::Steps::ByRange;
    } else if (setting.name == seeds.zoom && setting.kind == Kind::Choice) {
      setting.steps = host::CameraSetting::Steps::ByChoice;
      for (std::size_t i = 0; i < setting.choices.size(); ++i) {
        setting.choiceSteps.push_back(static_cast<std::int32_t>(i));
      }
    }
    return setting;
  }

  // Every setting under `widget`, in the camera's order.
  void tellSettings(CameraWidget* widget, const Seeds& seeds, std::set<std::string>& told,
                    tell::Described& described) {
    CameraWidgetType type;
    if (gp_widget_get_type(widget, &type) < GP_OK) return;
    if (type == GP_WIDGET_WINDOW || type == GP_WIDGET_SECTION) {
      for (int i = 0, n = gp_widget_count_children(widget); i < n; ++i) {
        CameraWidget* child = nullptr;
        if (gp_widget_get_child(widget, i, &child) >= GP_OK && child != nullptr) {
          tellSettings(child, seeds, told, described);
        }
      }
      return;
    }
    std::optional<host::CameraSetting> setting = settingOf(widget, seeds);
    // "bulb" opens the shutter: an exposure program's, never a setting.
    if (setting && setting->name == "bulb") described.bulb = true;
    // "opcode" is no setting but a way to send the camera any command at
    // all: never offered. A raw property listed twice is told once.
    if (!setting || told.size() >= kMaxChoices || setting->name == "opcode" ||
        setting->name == "bulb" || !told.insert(setting->name).second) {
      return;
    }
    if (setting->name == "lensname") described.lens = setting->value;
    if (setting->name == "batterylevel") described.battery = setting->value;
    send(tell::Setting{std::move(*setting)});
  }

  Outcome describe() {
    Config config;
    CameraWidget* widget = nullptr;
    if (const Outcome read = find(config, {"serialnumber"}, widget); read != Answer::Done) {
      return read;
    }
    const Seeds seeds = seedsOf(config);
    std::set<std::string> told;
    tell::Described described;
    tellSettings(config.root, seeds, told, described);
    CameraStorageInformation* storages = nullptr;
    int count = 0;
    if (gp_camera_get_storageinfo(camera_, &storages, &count, context_) >= GP_OK) {
      for (int i = 0; i < count; ++i) {
        const CameraStorageInformation& info = storages[i];
        host::CameraStorage storage;
        storage.name = (info.fields & GP_STORAGEINFO_DESCRIPTION) && info.description[0] != '\0'
                           ? info.description
                           : info.basedir;
        if (info.fields & GP_STORAGEINFO_FREESPACEKBYTES) {
          storage.freeBytes = static_cast<std::uint64_t>(info.freekbytes) * 1024;
        }
        if (info.fields & GP_STORAGEINFO_FREESPACEIMAGES) {
          storage.shotsLeft = static_cast<std::int64_t>(info.freeimages);
        }
        send(tell::Storage{std::move(storage)});
      }
      std::free(storages);
    }
    send(described);
    return Answer::Done;
  }

  Outcome configure(const std::string& name, const std::string& value) {
    Config config;
    CameraWidget* widget = nullptr;
    if (const Outcome read = find(config, {name.c_str()}, widget); read != Answer::Done) {
      return read;
    }
    if (widget == nullptr || name == "opcode" || name == "bulb") {
      return {Answer::Refused, "no setting named " + name};
    }
    int readOnly = 0;
    gp_widget_get_readonly(widget, &readOnly);
    if (readOnly != 0) return {Answer::Refused, name + " is read-only"};
    CameraWidgetType type;
    gp_widget_get_type(widget, &type);
    int result = GP_ERROR_NOT_SUPPORTED;
    if (type == GP_WIDGET_RADIO || type == GP_WIDGET_MENU || type == GP_WIDGET_TEXT) {
      result = gp_widget_set_value(widget, value.c_str());
    } else if (type == GP_WIDGET_RANGE) {
      const float number = std::strtof(value.c_str(), nullptr);
      result = gp_widget_set_value(widget, &number);
    } else if (type == GP_WIDGET_TOGGLE || type == GP_WIDGET_DATE) {
      const int number = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
      result = gp_widget_set_value(widget, &number);
    }
    if (result < GP_OK) {
      return {Answer::Refused,
              "the camera took no such value: " + std::string(gp_result_as_string(result))};
    }
    return apply(config);
  }

  Outcome setControl(Control control, std::int32_t step) {
    switch (control) {
      case Control::Zoom:
        return setZoom(step);
      case Control::Shutter:
        return setShutter(step);
      case Control::Aperture:
        return setAperture(step);
    }
    return Answer::Refused;
  }

  Outcome setShutter(std::int32_t step) {
    return setRadio({"shutterspeed", "shutterspeed2"}, shutterSteps, step);
  }

  Outcome setAperture(std::int32_t step) {
    return setRadio({"f-number", "aperture"}, apertureSteps, step);
  }

  Outcome setZoom(std::int32_t step) {
    Config config;
    CameraWidget* widget = nullptr;
    if (const Outcome read = find(config, {"zoom"}, widget); read != Answer::Done) return read;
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

  // Once per opened camera, in one reading of its configuration (which is
  // slow on many bodies): its serial number, and captures to its card, so
  // that a picture survives its worker and the host until it is saved.
  Outcome prepare(std::string& serial) {
    Config config;
    CameraWidget* widget = nullptr;
    if (const Outcome read = find(config, {"serialnumber"}, widget); read != Answer::Done) {
      return read == Answer::Lost ? read : Outcome(Answer::Done);
    }
    const char* value = nullptr;
    if (widget != nullptr && gp_widget_get_value(widget, &value) >= GP_OK && value != nullptr) {
      serial = value;
    }
    find(config, {"capturetarget"}, widget);
    if (widget == nullptr)
      return Answer::Done;  // the camera keeps its captures where it keeps them
    for (int i = 0, n = gp_widget_count_choices(widget); i < n; ++i) {
      const char* choice = nullptr;
      if (gp_widget_get_choice(widget, i, &choice) < GP_OK || choice == nullptr) continue;
      std::string lower(choice);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.find("card") == std::string::npos) continue;
      const char* current = nullptr;
      if (gp_widget_get_value(widget, &current) >= GP_OK && current != nullptr &&
          std::strcmp(current, choice) == 0) {
        return Answer::Done;
      }
      if (gp_widget_set_value(widget, choice) >= GP_OK) {
        const int result = gp_camera_set_config(camera_, config.root, context_);
        if (result >= GP_OK) return Answer::Done;
        if (isLost(result)) return failure(result, "setting the capture target");
      }
      break;
    }
    log(host::Severity::Warning,
        "captures stay in the camera's memory until they are downloaded (it has no card, or"
        " refused to capture to it): a picture not downloaded when its worker ends is lost");
    return Answer::Done;
  }

  // The camera's events, waited for until no file has come for `quiet`, for
  // at most `budget`, or, with `jpeg`, until the release's JPEG is there.
  // Every file it announces is told to the host: those named as
  // `releaseStem` belong to the release that runs, the others were taken on
  // the body.
  Outcome collectEvents(std::chrono::milliseconds budget, std::chrono::milliseconds quiet,
                        const std::string& releaseStem, std::string* jpeg = nullptr) {
    const auto until = Clock::now() + budget;
    // Only a file extends the wait: a camera that reports its properties
    // all the time must not hold a release up.
    auto quietUntil = std::min(until, Clock::now() + quiet);
    bool changed = false;  // told once a wait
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
        const std::string path = joinPath(*static_cast<const CameraFilePath*>(data));
        const bool release = !releaseStem.empty() && shotStemOf(path) == releaseStem;
        announce(path, release ? FileOrigin::Release : FileOrigin::Body);
        quietUntil = std::min(until, Clock::now() + quiet);
        if (jpeg != nullptr && release && isJpegExtension(extensionOf(path))) {
          *jpeg = path;
          std::free(data);
          break;
        }
      }
      // A property the camera says changed (the battery, a dial): its
      // description is read again.
      if (type == GP_EVENT_UNKNOWN && data != nullptr && !changed &&
          std::strncmp(static_cast<const char*>(data), "PTP Property", 12) == 0) {
        changed = true;
        send(tell::Changed{});
      }
      std::free(data);
      if (type == GP_EVENT_TIMEOUT) break;
    }
    return Answer::Done;
  }

  // The one way a file comes off the camera: into the worker's memory (a
  // disposable process), the comment into its metadata, then into the
  // host's file `fd`.
  Outcome download(const std::string& cameraPath, int fd, const std::string& comment) {
    std::string folder, name;
    if (!splitPath(cameraPath, folder, name)) return failure(GP_ERROR_BAD_PARAMETERS, cameraPath);
    // Its size first: the host gives a big file the time it needs, and a
    // small one no more.
    if (const CardIdentity card = identityOf(cameraPath); card.known()) {
      send(tell::Downloading{card.size});
    }
    FileOwner data;
    int result = gp_file_new(&data.file);
    if (result >= GP_OK) {
      result = gp_camera_file_get(camera_, folder.c_str(), name.c_str(), GP_FILE_TYPE_NORMAL,
                                  data.file, context_);
    }
    const char* bytes = nullptr;
    unsigned long length = 0;
    if (result >= GP_OK) result = gp_file_get_data_and_size(data.file, &bytes, &length);
    if (result >= GP_OK && bytes == nullptr) result = GP_ERROR_CORRUPTED_DATA;
    if (result < GP_OK) return failure(result, "download of " + cameraPath);
    std::vector<unsigned char> picture;
    if (!comment.empty()) {
      picture.assign(bytes, bytes + length);
      addComment(picture, extensionOf(name), comment);
      bytes = reinterpret_cast<const char*>(picture.data());
      length = picture.size();
    }
    // Synced here, so that the host's own sync before it names the file
    // finds nothing left to write and never holds up its answers.
    if (ftruncate(fd, 0) != 0 || !posix::pwriteAll(fd, bytes, length) || fsync(fd) != 0) {
      return {Answer::Failed, "download of " + cameraPath + ": " + std::strerror(errno)};
    }
    return Answer::Done;
  }

  // Fetched, with the download's outcome; the request ends Lost when the
  // camera went with it.
  Outcome fetched(const std::string& cameraPath, int fd, const std::string& comment) {
    const Outcome got = fd < 0 ? Outcome(Answer::Failed, "no file to download into")
                               : download(cameraPath, fd, comment);
    tell::Fetched part{cameraPath, got.answer, {}, got.note};
    if (got == Answer::Done) part.identity = identityOf(cameraPath);
    send(part);
    return got == Answer::Lost ? got : Outcome(Answer::Done);
  }

  Outcome capture(const ask::Capture& request) {
    // A capture in live view takes other paths on some bodies (into the
    // camera's memory); ended first, it is the capture of every other time,
    // and the next frame starts the live view again.
    if (Outcome ended = previewing_ ? endPreview() : Answer::Done; ended == Answer::Lost) {
      return ended;
    }
    // The events already there first: a capture takes the camera's events
    // for its own, and would swallow a file the body announced before it.
    if (Outcome news = collectEvents(kIdleEvents, kIdleQuiet, {}); news == Answer::Lost) {
      return news;
    }
    std::string picture;
    std::vector<std::pair<std::string, std::string>> setBack;
    if (request.bulbMs > 0) {
      if (Outcome held = holdBulb(std::chrono::milliseconds(request.bulbMs), picture, setBack);
          held != Answer::Done) {
        return held;
      }
    } else {
      CameraFilePath path{};
      const int result = gp_camera_capture(camera_, GP_CAPTURE_IMAGE, &path, context_);
      if (result < GP_OK) return failure(result, "capture");
      picture = joinPath(path);
    }
    Outcome taken = fetchCaptured(request, picture);
    // What the bulb changed on the way (the shutter speed, the program) as it was.
    for (const auto& [name, value] : setBack) {
      if (taken == Answer::Lost) break;
      if (Outcome back = configure(name, value); back != Answer::Done) {
        log(host::Severity::Warning, "after the bulb exposure, " + name +
                                         " could not be set back to " + value + ": " + back.note);
        if (back == Answer::Lost) taken = back;
      }
    }
    return taken;
  }

  // The shutter held open through the camera's bulb control for
  // `exposure`: `picture` the file the camera announces once it has closed,
  // `setBack` the settings the bulb changed on the way, as they were.
  Outcome holdBulb(std::chrono::milliseconds exposure, std::string& picture,
                   std::vector<std::pair<std::string, std::string>>& setBack) {
    Config config;
    CameraWidget* bulb = nullptr;
    if (Outcome read = find(config, {"bulb"}, bulb); read != Answer::Done) return read;
    if (bulb == nullptr) return {Answer::Refused, "This camera has no bulb"};
    for (const char* name : {"shutterspeed", "expprogram"}) {
      CameraWidget* widget = nullptr;
      const char* value = nullptr;
      if (gp_widget_get_child_by_name(config.root, name, &widget) >= GP_OK &&
          gp_widget_get_value(widget, &value) >= GP_OK && value != nullptr && *value != '\0') {
        setBack.emplace_back(name, value);
      }
    }
    int open = 1;
    gp_widget_set_value(bulb, &open);
    int result = gp_camera_set_single_config(camera_, "bulb", bulb, context_);
    if (result < GP_OK) return failure(result, "opening the shutter");
    // Closed at the time asked from the moment it opened, however long the
    // opening took.
    std::this_thread::sleep_until(Clock::now() + exposure);
    int closed = 0;
    gp_widget_set_value(bulb, &closed);
    result = gp_camera_set_single_config(camera_, "bulb", bulb, context_);
    if (result < GP_OK) return failure(result, "closing the shutter");
    const auto until = Clock::now() + kBulbPictureWithin;
    while (picture.empty() && Clock::now() < until) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      CameraEventType type;
      void* data = nullptr;
      result = gp_camera_wait_for_event(camera_, static_cast<int>(std::max<long long>(left, 1)),
                                        &type, &data, context_);
      if (result >= GP_OK && type == GP_EVENT_FILE_ADDED && data != nullptr) {
        picture = joinPath(*static_cast<const CameraFilePath*>(data));
      }
      std::free(data);
      if (result < GP_OK) return failure(result, "waiting for the bulb exposure's picture");
    }
    if (picture.empty()) return {Answer::Failed, "the bulb exposure brought no picture"};
    return Answer::Done;
  }

  // The picture of a capture, and its companions after it.
  Outcome fetchCaptured(const ask::Capture& request, std::string picture) {
    const std::string stem = shotStemOf(picture);
    announce(picture, FileOrigin::Release);
    if (request.keepOnCard) return collectEvents(kCaptureEvents, kCaptureQuiet, stem);
    // The JPEG is the picture. A camera that names the RAW announces its
    // JPEG in a moment: the events tell.
    if (!isJpegExtension(extensionOf(picture))) {
      std::string jpeg;
      if (Outcome news = collectEvents(kCaptureQuiet, kCaptureQuiet, stem, &jpeg);
          news == Answer::Lost) {
        return news;
      }
      if (jpeg.empty()) jpeg = jpegBeside(picture);
      if (!jpeg.empty()) picture = jpeg;
    }
    if (Outcome got = fetched(picture, request.file.get(), request.comment); got == Answer::Lost) {
      return got;
    }
    // RAW+JPEG: the other file is announced on its own, maybe a moment
    // later. Files saved before are deleted in that wait: a camera that
    // shoots without a pause gets its card back all the same.
    if (Outcome removed = remove(request.deletes, Clock::now() + kCaptureQuiet, kDeletesPerCapture);
        removed == Answer::Lost) {
      return removed;
    }
    return collectEvents(kCaptureEvents, kCaptureQuiet, stem);
  }

  // One folder of the card: its folders, then its files with their size and
  // time there, for the host to tell what it has not heard of.
  Outcome list(const std::string& folder) {
    const auto inFolder = [&folder](const char* name) {
      return (folder == "/" ? "/" : folder + "/") + name;
    };
    CameraListOwner folders, files;
    int result = gp_camera_folder_list_folders(camera_, folder.c_str(), folders.list, context_);
    if (result < GP_OK) return failure(result, "listing the folders of " + folder);
    for (int i = 0, n = gp_list_count(folders.list); i < n; ++i) {
      const char* name = nullptr;
      if (gp_list_get_name(folders.list, i, &name) < GP_OK || name == nullptr) continue;
      send(tell::Folder{inFolder(name)});
    }
    result = gp_camera_folder_list_files(camera_, folder.c_str(), files.list, context_);
    if (result < GP_OK) return failure(result, "listing the files of " + folder);
    const int count = gp_list_count(files.list);
    for (int i = 0; i < count && static_cast<std::size_t>(i) < kMaxListed; ++i) {
      const char* name = nullptr;
      if (gp_list_get_name(files.list, i, &name) < GP_OK || name == nullptr) continue;
      tell::OnCard part{inFolder(name), {}, 0};
      CameraFileInfo info{};
      if (gp_camera_file_get_info(camera_, folder.c_str(), name, &info, context_) >= GP_OK) {
        if (info.file.fields & GP_FILE_INFO_SIZE) part.identity.size = info.file.size;
        if (info.file.fields & GP_FILE_INFO_MTIME) part.time = info.file.mtime;
      }
      send(part);
    }
    if (static_cast<std::size_t>(count) > kMaxListed) {
      log(host::Severity::Warning, folder + " holds " + std::to_string(count) +
                                       " files: only the first " + std::to_string(kMaxListed) +
                                       " are looked at");
    }
    return Answer::Done;
  }

  // The JPEG of the RAW's shot in the RAW's folder, announced; empty when
  // there is none. A capture that reports its last file has taken the
  // events of the others for its own.
  std::string jpegBeside(const std::string& raw) {
    std::string folder, name;
    CameraListOwner files;
    if (!splitPath(raw, folder, name) ||
        gp_camera_folder_list_files(camera_, folder.c_str(), files.list, context_) < GP_OK) {
      return {};
    }
    for (int i = 0, n = gp_list_count(files.list); i < n; ++i) {
      const char* other = nullptr;
      if (gp_list_get_name(files.list, i, &other) < GP_OK || other == nullptr) continue;
      const std::string path = (folder == "/" ? "/" : folder + "/") + other;
      if (isJpegExtension(extensionOf(path)) && shotStemOf(path) == shotStemOf(raw)) {
        announce(path, FileOrigin::Release);
        return path;
      }
    }
    return {};
  }

  // The host has these files safe on disk: deleted until `until` (but at
  // least `atLeast` of them), or until the host asks for something else (a
  // release); the rest wait. A file whose identity is known is deleted only
  // when the card still has that file under its name.
  Outcome remove(const std::vector<CardFile>& files, Clock::time_point until, std::size_t atLeast) {
    bool yielded = false;
    std::size_t done = 0;
    for (const CardFile& file : files) {
      const std::string& cameraPath = file.path;
      const CardIdentity& saved = file.identity;
      std::string folder, name;
      Outcome outcome;
      // The host asks for something else (a release): the rest waits.
      yielded = yielded || hostWaits() || (done >= atLeast && Clock::now() >= until);
      ++done;
      if (yielded) {
        outcome = Answer::Busy;
      } else if (!splitPath(cameraPath, folder, name)) {
        outcome = {Answer::Refused, cameraPath + " is no file's path"};
      } else if (int looked = GP_OK; saved.known() && !(identityOf(cameraPath, &looked) == saved)) {
        if (looked == GP_ERROR_FILE_NOT_FOUND || looked == GP_ERROR_DIRECTORY_NOT_FOUND) {
          outcome = Answer::Done;  // gone already: the card has its room back
        } else if (looked < GP_OK) {
          outcome = failure(looked, "looking at " + cameraPath);
        } else {
          outcome = {Answer::Refused,
                     "the card holds another file under its name than the one saved"};
        }
      } else {
        const int result = gp_camera_file_delete(camera_, folder.c_str(), name.c_str(), context_);
        if (result < GP_OK) outcome = failure(result, "deleting " + cameraPath);
      }
      send(tell::Deleted{cameraPath, outcome.answer,
                         outcome.answer == Answer::Done ? "" : outcome.note});
      if (outcome == Answer::Lost) return outcome;
    }
    return Answer::Done;
  }

  bool hostWaits() const {
    pollfd fd{socket_, POLLIN, 0};
    return poll(&fd, 1, 0) > 0;
  }

  int socket_;
  CameraSelection selection_;
  GPContext* context_;
  Camera* camera_ = nullptr;
  bool previewing_ = false;  // the camera's live view runs
  CameraAbilitiesList* abilities_ = nullptr;
  // Serial numbers of cameras opened on a port whose serial the kernel does
  // not say: one found to be another's is not opened again.
  std::map<std::string, std::string> serialsOpened_;
};

}  // namespace

void runCameraWorker(int socketFd, const CameraSelection& selection) {
  Worker(socketFd, selection).run();
}

int listCameras(std::FILE* out) {
  GPContext* context = gp_context_new();
  CameraAbilitiesList* abilities = nullptr;
  GPPortInfoList* ports = nullptr;
  gp_abilities_list_new(&abilities);
  gp_port_info_list_new(&ports);
  const bool loaded =
      gp_abilities_list_load(abilities, context) >= GP_OK && gp_port_info_list_load(ports) >= GP_OK;
  std::vector<Detected> cameras;
  if (loaded) cameras = detectCameras(abilities, ports, context);
  gp_port_info_list_free(ports);
  gp_abilities_list_free(abilities);
  gp_context_unref(context);
  if (!loaded) return 1;
  for (const Detected& camera : cameras) {
    std::fprintf(out, "%s\t%s\t%s\n", camera.model.c_str(), camera.port.c_str(),
                 usbSerialOf(camera.port).c_str());
  }
  return 0;
}

}  // namespace oculatra::gphoto2
