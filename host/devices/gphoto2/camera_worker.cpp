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
#include "downloads.h"
#include "posix_ipc.h"
#include "worker_protocol.h"

namespace oculatra::gphoto2 {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kEventBudget{300};

using Picture = DownloadedFile;

// The comment into the picture's metadata, as photographers' tools read it.
// A picture whose format exiv2 cannot write keeps its bytes as they were.
void addComment(Picture& picture, const std::string& comment) {
  if (comment.empty()) return;
  try {
    auto image = Exiv2::ImageFactory::open(picture.bytes.data(), picture.bytes.size());
    image->readMetadata();
    image->exifData()["Exif.Image.ImageDescription"] = comment;
    image->exifData()["Exif.Photo.UserComment"] = "charset=Ascii " + comment;
    image->xmpData()["Xmp.dc.description"] = comment;
    if (isJpeg(picture.extension)) image->setComment(comment);
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    io.seek(0, Exiv2::BasicIo::beg);
    Exiv2::DataBuf data = io.read(static_cast<long>(io.size()));
    picture.bytes.assign(data.pData_, data.pData_ + data.size_);
  } catch (const std::exception&) {
    // Left as the camera gave it.
  }
}

class Worker {
 public:
  Worker(int socketFd, CameraSelection selection)
      : socket_(socketFd), selection_(std::move(selection)), context_(gp_context_new()) {}

  [[noreturn]] void run() {
    for (;;) {
      WorkerRequest request{};
      if (!posix::receiveAll(socket_, &request, sizeof request)) _exit(0);
      request.comment[sizeof request.comment - 1] = '\0';
      WorkerAnswer answer{};
      answer.op = request.op;
      Picture picture, raw;
      answer.answer = serve(request, answer, picture, raw);
      answer.pictureSize = static_cast<std::uint32_t>(picture.bytes.size());
      answer.rawSize = static_cast<std::uint32_t>(raw.bytes.size());
      std::snprintf(answer.extension, sizeof answer.extension, "%s", picture.extension.c_str());
      std::snprintf(answer.rawExtension, sizeof answer.rawExtension, "%s", raw.extension.c_str());
      if (!posix::sendAll(socket_, &answer, sizeof answer) ||
          !posix::sendAll(socket_, picture.bytes.data(), picture.bytes.size()) ||
          !posix::sendAll(socket_, raw.bytes.data(), raw.bytes.size())) {
        _exit(0);
      }
    }
  }

 private:
  Answer serve(const WorkerRequest& request, WorkerAnswer& answer, Picture& picture, Picture& raw) {
    if (request.op == Op::Open) return open(request, answer);
    if (camera_ == nullptr) return Answer::NotConnected;
    switch (request.op) {
      case Op::SetZoom:
        return setZoom(request.argument);
      case Op::SetShutter:
        return setRadio({"shutterspeed", "shutterspeed2"}, shutterSteps, request.argument);
      case Op::SetAperture:
        return setRadio({"f-number", "aperture"}, apertureSteps, request.argument);
      case Op::Capture:
        return capture(request.argument != 0, request.comment, answer, picture, raw);
      default:
        return Answer::Failed;
    }
  }

  Answer failure(int result) {
    if (result == GP_ERROR_CAMERA_BUSY) return Answer::Busy;
    if (result == GP_ERROR_IO_USB_CLAIM || result == GP_ERROR_MODEL_NOT_FOUND ||
        result == GP_ERROR_IO_USB_FIND || result == GP_ERROR_IO) {
      return Answer::NotConnected;
    }
    return Answer::Failed;
  }

  Answer open(const WorkerRequest& request, WorkerAnswer& answer) {
    if (camera_ == nullptr) {
      Camera* camera = nullptr;
      gp_camera_new(&camera);
      int result = select(camera);
      if (result >= GP_OK) result = gp_camera_init(camera, context_);
      if (result < GP_OK) {
        std::snprintf(answer.note, sizeof answer.note, "%s%s", gp_result_as_string(result),
                      result == GP_ERROR_IO_USB_CLAIM
                          ? " (a desktop camera mounter such as gvfs may hold the camera:"
                            " unmount it or stop that service)"
                          : "");
        gp_camera_free(camera);
        return Answer::NotConnected;
      }
      camera_ = camera;
      CameraAbilities abilities;
      gp_camera_get_abilities(camera_, &abilities);
      GPPortInfo info;
      char* path = nullptr;
      if (gp_camera_get_port_info(camera_, &info) >= GP_OK) gp_port_info_get_path(info, &path);
      std::snprintf(answer.note, sizeof answer.note, "camera '%s' on %s", abilities.model,
                    path != nullptr ? path : "?");
    }
    // The settings the host remembers, after a worker was replaced.
    if (request.zoom >= 0) setZoom(request.zoom);
    if (request.shutter >= 0)
      setRadio({"shutterspeed", "shutterspeed2"}, shutterSteps, request.shutter);
    if (request.aperture >= 0) setRadio({"f-number", "aperture"}, apertureSteps, request.aperture);
    return Answer::Done;
  }

  int select(Camera* camera) {
    if (selection_.model.empty() && selection_.port.empty()) return GP_OK;  // autodetect
    CameraAbilitiesList* abilitiesList = nullptr;
    GPPortInfoList* portList = nullptr;
    gp_abilities_list_new(&abilitiesList);
    gp_port_info_list_new(&portList);
    int result = gp_abilities_list_load(abilitiesList, context_);
    if (result >= GP_OK) result = gp_port_info_list_load(portList);
    if (result >= GP_OK && !selection_.model.empty()) {
      const int index = gp_abilities_list_lookup_model(abilitiesList, selection_.model.c_str());
      CameraAbilities abilities;
      result =
          index < GP_OK ? index : gp_abilities_list_get_abilities(abilitiesList, index, &abilities);
      if (result >= GP_OK) result = gp_camera_set_abilities(camera, abilities);
    }
    if (result >= GP_OK && !selection_.port.empty()) {
      const int index = gp_port_info_list_lookup_path(portList, selection_.port.c_str());
      GPPortInfo info;
      result = index < GP_OK ? index : gp_port_info_list_get_info(portList, index, &info);
      if (result >= GP_OK) result = gp_camera_set_port_info(camera, info);
    }
    gp_port_info_list_free(portList);
    gp_abilities_list_free(abilitiesList);
    return result;
  }

  // The configuration tree, freed when the call is done.
  struct Config {
    CameraWidget* root = nullptr;
    ~Config() {
      if (root != nullptr) gp_widget_free(root);
    }
  };

  CameraWidget* find(Config& config, std::initializer_list<const char*> names) {
    if (config.root == nullptr && gp_camera_get_config(camera_, &config.root, context_) < GP_OK) {
      return nullptr;
    }
    for (const char* name : names) {
      CameraWidget* widget = nullptr;
      if (gp_widget_get_child_by_name(config.root, name, &widget) >= GP_OK) return widget;
    }
    return nullptr;
  }

  Answer apply(Config& config) {
    const int result = gp_camera_set_config(camera_, config.root, context_);
    drainEvents();
    return result >= GP_OK ? Answer::Done : failure(result);
  }

  Answer setRadio(std::initializer_list<const char*> names,
                  std::vector<std::string> (*order)(const std::vector<std::string>&),
                  std::int32_t step) {
    Config config;
    CameraWidget* widget = find(config, names);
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

  Answer setZoom(std::int32_t step) {
    Config config;
    CameraWidget* widget = find(config, {"zoom"});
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
  void setCaptureTarget(bool card) {
    Config config;
    CameraWidget* widget = find(config, {"capturetarget"});
    if (widget == nullptr) return;
    const int count = gp_widget_count_choices(widget);
    for (int i = 0; i < count; ++i) {
      const char* choice = nullptr;
      if (gp_widget_get_choice(widget, i, &choice) < GP_OK || choice == nullptr) continue;
      std::string lower(choice);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if ((lower.find("card") != std::string::npos) == card) {
        gp_widget_set_value(widget, choice);
        apply(config);
        return;
      }
    }
  }

  // The camera's events, for a bounded time; files it adds meanwhile are noted.
  void drainEvents(std::vector<CameraFilePath>* added = nullptr) {
    const auto until = Clock::now() + kEventBudget;
    while (Clock::now() < until) {
      CameraEventType type;
      void* data = nullptr;
      if (gp_camera_wait_for_event(camera_, 10, &type, &data, context_) < GP_OK) break;
      if (type == GP_EVENT_FILE_ADDED && added != nullptr && data != nullptr) {
        const auto* path = static_cast<const CameraFilePath*>(data);
        const bool known = std::any_of(added->begin(), added->end(), [path](const auto& file) {
          return std::strcmp(file.folder, path->folder) == 0 &&
                 std::strcmp(file.name, path->name) == 0;
        });
        if (!known) added->push_back(*path);
      }
      std::free(data);
      if (type == GP_EVENT_TIMEOUT || type == GP_EVENT_CAPTURE_COMPLETE) break;
    }
  }

  bool download(const CameraFilePath& path, Picture& picture) {
    CameraFile* file = nullptr;
    gp_file_new(&file);
    const char* data = nullptr;
    unsigned long size = 0;
    bool ok = gp_camera_file_get(camera_, path.folder, path.name, GP_FILE_TYPE_NORMAL, file,
                                 context_) >= GP_OK &&
              gp_file_get_data_and_size(file, &data, &size) >= GP_OK && data != nullptr;
    if (ok) {
      picture.bytes.assign(data, data + size);
      picture.extension = extensionOf(path.name);
      gp_camera_file_delete(camera_, path.folder, path.name, context_);
    }
    gp_file_free(file);
    return ok;
  }

  Answer capture(bool keepOnCard, const std::string& comment, WorkerAnswer& answer,
                 Picture& picture, Picture& raw) {
    setCaptureTarget(keepOnCard);
    CameraFilePath path{};
    const int result = gp_camera_capture(camera_, GP_CAPTURE_IMAGE, &path, context_);
    if (result < GP_OK) {
      std::snprintf(answer.note, sizeof answer.note, "capture: %s", gp_result_as_string(result));
      return failure(result);
    }
    std::vector<CameraFilePath> files = {path};
    drainEvents(&files);  // RAW+JPEG: the second file is announced as added
    if (keepOnCard) return Answer::Done;
    for (const CameraFilePath& file : files) {
      Picture got;
      if (!download(file, got)) {
        std::snprintf(answer.note, sizeof answer.note, "download of %s failed", file.name);
        return Answer::Failed;
      }
      keepDownloaded(picture, raw, std::move(got));
    }
    addComment(picture, comment);
    addComment(raw, comment);
    return Answer::Done;
  }

  int socket_;
  CameraSelection selection_;
  GPContext* context_;
  Camera* camera_ = nullptr;
};

}  // namespace

void runCameraWorker(int socketFd, const CameraSelection& selection) {
  Worker(socketFd, selection).run();
}

}  // namespace oculatra::gphoto2
