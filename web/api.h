// The routes of OculatraWeb: the page, the JSON API, the pictures and their
// thumbnails, and the server-sent events. What may block (a camera call, a
// thumbnail's decode) runs on a pool of its own; the rest is answered at
// once, on the server's thread.
#pragma once

#include <atomic>
#include <optional>

#include "camera_roster.h"
#include "camera_service.h"
#include "http_message.h"
#include "job_pool.h"
#include "live_feed.h"
#include "options.h"
#include "picture_index.h"
#include "request_guard.h"
#include "thumbnails.h"

namespace oculatra::web {

class Api {
 public:
  static constexpr std::size_t kMaxBody = 64 * 1024;
  static constexpr int kMaxEventStreams = 16;
  static constexpr int kMaxLiveStreams = 16;

  Api(const WebOptions& options, CameraRoster& cameras, RequestGuard& guard);

  // Serves one request through `reply`, now or from a pool.
  void handle(Request request, Reply reply);
  // For each connection before its first request: the refusal that every
  // request on it gets, if any.
  std::optional<Response> admit(const Endpoint& remote, const Endpoint& local) const;
  // Ends the event streams and waits for the calls under way.
  void stop();

 private:
  using Route = void (Api::*)(const Request&, Response&);
  struct RouteEntry {
    const char* method;
    const char* path;  // ending in '/': followed by a plain name
    Route handler;
    JobPool Api::*pool;  // null: answered at once
  };
  static const RouteEntry kRoutes[];

  // The camera a request names (?camera=NAME; none: the default camera);
  // null, with 404 sent, for a name that is no camera's.
  CameraUnit* cameraOf(const Request& req, Response& res);
  void cameras(const Request&, Response&);
  void status(const Request&, Response&);
  void release(const Request&, Response&);
  void settings(const Request&, Response&);
  // The camera in its own words, and any setting by name, through its
  // host's camera channel.
  void describe(const Request&, Response&);
  void setByName(const Request&, Response&);
  void bulb(const Request&, Response&);
  void bracket(const Request&, Response&);
  void comment(const Request&, Response&);
  void outputDir(const Request&, Response&);
  void pictures(const Request&, Response&);
  void picture(const Request&, Response&);
  void thumbnail(const Request&, Response&);
  void timeLapse(const Request&, Response&);
  void timeLapseStatus(const Request&, Response&);
  void events(const Request&, Response&);
  void liveStill(const Request&, Response&);
  void liveStream(const Request&, Response&);
  // The newest frame, waited for a moment; nothing (503 sent) when none comes.
  std::optional<LiveFrameView> liveFrame(LiveFeed& live, Response& res);

  const WebOptions& options_;
  CameraRoster& cameras_;
  RequestGuard& guard_;
  Thumbnails thumbnails_;
  std::atomic<int> streams_{0}, liveStreams_{0};
  std::atomic<bool> stopping_{false};
  // A release holds its thread for up to 60 s; the others queue behind
  // the library's one call at a time or are refused while it runs.
  JobPool cameraJobs_{4, 64};
  JobPool thumbnailJobs_{Thumbnails::kMaxDecodes, 256};
  JobPool liveJobs_{4, 64};  // each waits up to a few seconds for the first frame
  // A bulb exposure or a bracket holds its thread until its pictures are
  // saved (up to an hour): apart from the releases and settings.
  JobPool programJobs_{4, 16};
};

}  // namespace oculatra::web
