// The routes of OculatraWeb: the page, the JSON API, the pictures and their
// thumbnails, and the server-sent events.
#pragma once

#include <httplib.h>

#include <atomic>

#include "camera_service.h"
#include "options.h"
#include "request_guard.h"
#include "thumbnails.h"

namespace oculatra::web {

class Api {
 public:
  static constexpr std::size_t kMaxBody = 64 * 1024;
  static constexpr int kMaxEventStreams = 16;

  Api(const WebOptions& options, CameraService& camera, RequestGuard& guard);
  // Installs the routes and the limits on `server`.
  void mount(httplib::Server& server);
  // Ends the event streams, so that the server can stop.
  void stop() { stopping_ = true; }

 private:
  void status(const httplib::Request&, httplib::Response&);
  void release(const httplib::Request&, httplib::Response&);
  void settings(const httplib::Request&, httplib::Response&);
  void comment(const httplib::Request&, httplib::Response&);
  void outputDir(const httplib::Request&, httplib::Response&);
  void pictures(const httplib::Request&, httplib::Response&);
  void picture(const httplib::Request&, httplib::Response&);
  void thumbnail(const httplib::Request&, httplib::Response&);
  void timeLapse(const httplib::Request&, httplib::Response&);
  void timeLapseStatus(const httplib::Request&, httplib::Response&);
  void events(const httplib::Request&, httplib::Response&);

  const WebOptions& options_;
  CameraService& camera_;
  RequestGuard& guard_;
  Thumbnails thumbnails_;
  std::atomic<int> streams_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace oculatra::web
