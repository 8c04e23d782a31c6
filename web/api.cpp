/*
 * Answers HTTP requests for the page and its cameras. handle() asks the guard first, serves the
 * page's own files, then checks the token and looks the path up in kRoutes; a route without a pool
 * runs on the calling thread, the others reply later from their pool. Handlers find their camera
 * by the request's parameter and read the JSON body through helpers that write the error answer
 * themselves, so a handler just returns when one fails. Events and live view put a stream object
 * into the response, which holds one of a limited number of places and ends once the shared
 * stopping flag is set.
 */
#include "api.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "OculatraLib.h"
#include "camera_control.h"
#include "page_files.h"
#include "picture_store.h"

namespace oculatra::web {
namespace {

using nlohmann::json;

// Paths and names are bytes as the host gave them: not always UTF-8.
std::string dump(const json& value) {
  // The library's default is to throw on bytes that are not UTF-8, so one odd file name would cost
  // the whole answer; here such bytes become U+FFFD.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void sendJson(Response& res, int code, const json& body) {
  res.status = code;
  res.setContent(dump(body), "application/json");
}

// `status` is the camera's own number, which sendOutcome passes on; errors in the request itself
// leave the field out.
void sendError(Response& res, int code, const std::string& text,
               std::optional<std::int32_t> status = std::nullopt) {
  json body = {{"error", text}};
  if (status) body["status"] = *status;
  sendJson(res, code, body);
}

// A picture's name for the routes: its path inside the output directory
// ("IMG_0001.jpg", "2026-12-17/IMG_0002.jpg"), else its file name.
std::string nameIn(const std::string& dir, const std::string& path) {
  if (std::optional<std::string> inside = pathInside(dir, path)) return *inside;
  // For a picture outside `dir`, as when the directory was changed after it was saved:
  // "/old/IMG_0007.jpg" becomes "IMG_0007.jpg".
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A picture's name as the page shows it ("name", where bytes that are not
// UTF-8 show as U+FFFD) and as its routes take it ("ref", every byte as it
// is, percent-encoded): "/pictures/" + ref opens it whatever its name.
json nameJson(const std::string& name) {
  return {{"name", name}, {"ref", percentEncode(name, true)}};
}

json pictureJson(const Picture& picture, const std::string& dir) {
  json out = nameJson(nameIn(dir, picture.path));
  out["path"] = picture.path;
  out["time"] = picture.time;
  return out;
}

// One shape for /api/status and for the status event, so the page can read both alike;
// timeLapseStatus sends the "timeLapse" part alone. Without a picture "lastPicture" is null, not
// absent.
json statusJson(const Snapshot& s) {
  return {{"state", stateText(s.state)},
          {"outputDir", s.outputDir},
          {"lastPicture", s.lastPicture ? pictureJson(*s.lastPicture, s.outputDir) : json(nullptr)},
          {"timeLapse",
           {{"running", s.timeLapse.running},
            {"shot", s.timeLapse.shot},
            {"shots", s.timeLapse.shots},
            {"nextIn", s.timeLapse.nextIn},
            {"error", s.timeLapse.error}}},
          {"version", s.version}};
}

// `dir`: the output directory the outcome's picture was saved in.
void sendOutcome(Response& res, const Outcome& outcome, const std::string& dir = {}) {
  // Tested before the plain failure below: a refusal is a 409 whatever its status, and a busy
  // camera is a conflict the client can retry, not a 502.
  if (outcome.refused || outcome.status == STATUS_CAMERA_BUSY) {
    return sendError(res, 409, outcome.text, outcome.status);
  }
  if (outcome.status != STATUS_OK) return sendError(res, 502, outcome.text, outcome.status);
  json body = {{"status", 0}};
  if (outcome.picture) body["picture"] = pictureJson(*outcome.picture, dir);
  sendJson(res, 200, body);
}

// The request's JSON object (an empty body is an empty object); sends 400
// and returns nothing when it is not one.
std::optional<json> bodyOf(const Request& req, Response& res) {
  if (req.body.empty()) return json::object();
  // With exceptions turned off, a syntax error comes back as a discarded value. Bodies such as [1]
  // or 5 parse well but are not objects, hence the second test.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    sendError(res, 400, "the body must be a JSON object");
    return std::nullopt;
  }
  return body;
}

// A field that must be a 32-bit integer, when it is there. False (400 sent)
// when it is something else.
bool intField(const json& body, const char* key, std::optional<std::int32_t>& out, Response& res) {
  const auto found = body.find(key);
  // Absent leaves `out` empty and counts as success. A key that is there with the value null is
  // not absent and gets the 400.
  if (found == body.end()) return true;
  // The parser stores non-negative integers as unsigned, so each kind is compared in its own type:
  // 18446744073709551615 read as signed would turn into -1 and pass. 3000000000 fails the upper
  // bound, and 2.0 is refused because it is not stored as an integer.
  const bool fits =
      found->is_number_integer() &&
      (found->is_number_unsigned()
           ? found->get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()
           : found->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                 found->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max());
  if (!fits) {
    sendError(res, 400, std::string("'") + key + "' must be a 32-bit integer");
    return false;
  }
  out = static_cast<std::int32_t>(found->get<std::int64_t>());
  return true;
}

// Same contract as intField: absent is success with `out` empty, a wrong type is false with the
// 400 sent. An empty string counts as given.
bool stringField(const json& body, const char* key, std::optional<std::string>& out,
                 Response& res) {
  const auto found = body.find(key);
  if (found == body.end()) return true;
  if (!found->is_string()) {
    sendError(res, 400, std::string("'") + key + "' must be a string");
    return false;
  }
  out = found->get<std::string>();
  return true;
}

// A body whose one field `key` is a text that must be there.
bool requiredText(const Request& req, Response& res, const char* key,
                  std::optional<std::string>& out) {
  std::optional<json> body = bodyOf(req, res);
  // Both helpers have already written their 400 when they fail; only the missing field is left to
  // answer below.
  if (!body || !stringField(*body, key, out, res)) return false;
  if (!out) sendError(res, 400, std::string("give '") + key + "'");
  return out.has_value();
}

// A picture's bytes, sent from its open descriptor: never copied whole
// into memory.
void sendFile(Response& res, OpenPicture file, const char* contentType) {
  // no-cache lets a browser keep the picture but makes it ask again before use, which matters for
  // webcam.jpg, whose content changes under one name.
  res.setHeader("Cache-Control", "no-cache");
  res.contentType = contentType;
  res.fileSize = file.entry.size;
  // Shared, because a Response can be copied while the descriptor has to stay with one owner
  // object.
  res.file = std::make_shared<const posix::UniqueFd>(std::move(file.fd));
}

// One of a bounded number of long-running streams, given back when it ends.
class StreamSlot {
 public:
  static std::unique_ptr<StreamSlot> take(std::atomic<int>& taken, int most) {
    // Counts first and looks afterwards, so two threads arriving together cannot both get the last
    // place. With `most` 2 and 2 taken, fetch_add returns 2, the count is put back and the caller
    // gets null.
    if (taken.fetch_add(1) >= most) {
      taken.fetch_sub(1);
      return nullptr;
    }
    return std::unique_ptr<StreamSlot>(new StreamSlot(taken));
  }
  ~StreamSlot() { taken_.fetch_sub(1); }
  // A copy would give the same place back twice.
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;

 private:
  // Private, so that a slot comes only from take(), after the place has been counted.
  explicit StreamSlot(std::atomic<int>& taken) : taken_(taken) {}
  std::atomic<int>& taken_;
};

// The state as server-sent events: a status event at every change, and a
// picture event for each new picture.
class EventStream : public ResponseStream {
 public:
  EventStream(CameraService& camera, std::unique_ptr<StreamSlot> slot,
              const std::atomic<bool>& stopping)
      : camera_(camera), slot_(std::move(slot)), stopping_(stopping) {}
  ~EventStream() override {
    // The flag and not the id tells whether start() ran; a stream destroyed before that has
    // nothing to take back.
    if (listening_) camera_.unlisten(listener_);
  }

  void start(std::function<void()> wake) override {
    listener_ = camera_.listen(std::move(wake));
    listening_ = true;
  }

  bool next(std::string& out) override {
    using Clock = std::chrono::steady_clock;
    if (stopping_) return false;
    const Snapshot s = camera_.snapshot();
    // The version decides, not the wake-up: a call without a change leaves `out` alone, and
    // several changes between two calls go out as one status event with the latest state.
    if (s.version != version_) {
      version_ = s.version;
      // A blank line ends an event, and a line break inside the data would split it. dump() writes
      // the JSON on one line and escapes breaks within strings.
      out = "event: status\ndata: " + dump(statusJson(s)) + "\n\n";
      // picture_ starts empty, so a new connection is also told of the last picture already there.
      // Later status changes that keep the same picture send no second picture event.
      if (s.lastPicture && s.lastPicture->path != picture_) {
        picture_ = s.lastPicture->path;
        out += "event: picture\ndata: " + dump(pictureJson(*s.lastPicture, s.outputDir)) + "\n\n";
      }
    } else if (Clock::now() - lastWrite_ > std::chrono::seconds(15)) {
      // A line that starts with a colon is a comment in an event stream: clients ignore it, but it
      // keeps bytes moving.
      out = ": still here\n\n";  // through proxies that close quiet streams
    }
    // Events restart the quiet time too, so the comment line comes only after more than 15 s
    // without one.
    if (!out.empty()) lastWrite_ = Clock::now();
    return true;
  }

 private:
  CameraService& camera_;
  std::unique_ptr<StreamSlot> slot_;
  // Refers to the Api's flag, and the slot to the Api's counter: the stream must not outlive the
  // Api.
  const std::atomic<bool>& stopping_;
  std::uint64_t listener_ = 0;
  bool listening_ = false;
  // Starts at the maximum, so that a first snapshot with version 0 also differs and the client
  // gets the full state at once.
  std::uint64_t version_ = std::numeric_limits<std::uint64_t>::max();
  std::string picture_;
  std::chrono::steady_clock::time_point lastWrite_ = std::chrono::steady_clock::now();
};

// The live view as one JPEG after another (multipart/x-mixed-replace): the
// newest frame whenever the connection has taken the one before.
class LiveStream : public ResponseStream {
 public:
  // liveStream() names the same boundary in the content type; a client splits the parts by it, so
  // the two must agree.
  static constexpr const char* kBoundary = "frame";

  LiveStream(LiveFeed& feed, std::unique_ptr<StreamSlot> slot, const std::atomic<bool>& stopping)
      : feed_(feed), slot_(std::move(slot)), stopping_(stopping) {}
  ~LiveStream() override {
    if (watching_) feed_.unwatch(viewer_);
  }

  void start(std::function<void()> wake) override {
    viewer_ = feed_.watch(std::move(wake));
    watching_ = true;
  }

  bool next(std::string& out) override {
    if (stopping_) return false;
    const LiveView view = feed_.now();
    // True with nothing written means there is no newer frame yet. If frames 6 and 7 are made
    // while 5 is being sent, the next call finds 7, and 6 is skipped rather than queued.
    if (!view.frame || view.frame->number == sent_) return true;
    sent_ = view.frame->number;
    const std::string& jpeg = *view.frame->jpeg;
    out.clear();
    // The fixed text around the JPEG takes 70 bytes, and two 64-bit numbers add at most 20
    // characters each: 110 in all, within the 128.
    out.reserve(jpeg.size() + 128);  // one allocation for the part
    out += std::string("--") + kBoundary +
           "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) +
           "\r\nX-Made-At: " + std::to_string(view.frame->madeAtUs) + "\r\n\r\n";
    out += jpeg;
    out += "\r\n";
    return true;
  }

 private:
  LiveFeed& feed_;
  std::unique_ptr<StreamSlot> slot_;
  const std::atomic<bool>& stopping_;
  std::uint64_t viewer_ = 0;
  bool watching_ = false;
  // 0 stands for no frame sent yet, so frame numbers have to start above it.
  std::uint64_t sent_ = 0;
};

// The page's files hold no data of the camera's: they are served without
// the token, which the page then sends with each of its own requests.
void pageFile(const PageFile& file, const RequestGuard& guard, const Request& req, Response& res) {
  if (req.hasParam("token")) {
    // The page opens without any token, but one that is offered has to be right: a wrong one gets
    // the 403 here instead of a redirect that carries it on.
    if (!guard.offersToken(req)) return sendError(res, 403, "the token is wrong");
    // The secret moves from the query, which reaches servers and logs, to
    // the fragment, which the page takes into the tab's storage and clears.
    res.setHeader("Location", "/#token=" + percentEncode(req.param("token"), false));
    // The Location header holds the token, so this answer must not stay in a cache.
    res.setHeader("Cache-Control", "no-store");
    res.status = 303;
    return;
  }
  // Scripts and styles come from this server only; blob: also admits images the page builds from
  // bytes it has fetched itself. frame-ancestors keeps other sites from framing the page.
  res.setHeader("Content-Security-Policy",
                "default-src 'self'; img-src 'self' blob:; frame-ancestors 'none'");
  res.setHeader("Cache-Control", "no-cache");
  res.setContent(std::string(file.data, file.size), file.contentType);
}

// The name after a route's prefix: a path inside the output directory.
std::optional<std::string> nameAfter(const std::string& path, const std::string& prefix) {
  // "/pictures/2026-12-17/IMG_0002.jpg" with the prefix "/pictures/" gives
  // "2026-12-17/IMG_0002.jpg". A rest that is not a picture path gives nothing, so handle() treats
  // the route as not matching and answers 404.
  if (path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string name = path.substr(prefix.size());
  if (!isPicturePath(name)) return std::nullopt;
  return name;
}

// Sent by thumbnail() when a picture is neither refused nor yields a JPEG.
const char kPlaceholder[] =
    "<svg xmlns='http://www.w3.org/2000/svg' width='320' height='213' viewBox='0 0 320 213'>"
    "<rect width='320' height='213' fill='#2b2f36'/><text x='160' y='115' font-family='sans-serif'"
    " font-size='28' fill='#9aa4b2' text-anchor='middle'>RAW</text></svg>";

}  // namespace

// Searched from top to bottom. A path that ends in '/' is a prefix and the rest must be a picture
// path; other paths must match exactly. The last column is the pool: null means the handler runs
// on the thread that called handle(). Bulb and bracket have a pool of their own, because an
// exposure of up to an hour would otherwise hold a thread that releases and settings need.
const Api::RouteEntry Api::kRoutes[] = {
    {"GET", "/api/cameras", &Api::cameras, nullptr},
    {"GET", "/api/status", &Api::status, nullptr},
    {"POST", "/api/release", &Api::release, &Api::cameraJobs_},
    {"POST", "/api/settings", &Api::settings, &Api::cameraJobs_},
    {"GET", "/api/camera", &Api::describe, &Api::cameraJobs_},
    {"POST", "/api/camera/settings", &Api::setByName, &Api::cameraJobs_},
    {"POST", "/api/bulb", &Api::bulb, &Api::programJobs_},
    {"POST", "/api/bracket", &Api::bracket, &Api::programJobs_},
    {"POST", "/api/comment", &Api::comment, &Api::cameraJobs_},
    {"POST", "/api/output-dir", &Api::outputDir, &Api::cameraJobs_},
    {"GET", "/api/pictures", &Api::pictures, nullptr},
    {"GET", "/pictures/", &Api::picture, nullptr},
    {"GET", "/thumbs/", &Api::thumbnail, &Api::thumbnailJobs_},
    {"POST", "/api/timelapse", &Api::timeLapse, nullptr},
    {"GET", "/api/timelapse", &Api::timeLapseStatus, nullptr},
    {"GET", "/api/events", &Api::events, nullptr},
    {"GET", "/live.jpg", &Api::liveStill, &Api::liveJobs_},
    {"GET", "/live.mjpg", &Api::liveStream, &Api::liveJobs_},
};

// The pixel limit keeps its default; the memory limit goes from MiB to bytes. It is widened before
// the shift, as 4096 << 20 is 4,294,967,296, one more than 32 bits hold.
Api::Api(const WebOptions& options, CameraRoster& cameras, RequestGuard& guard)
    : options_(options),
      cameras_(cameras),
      guard_(guard),
      thumbnails_(DecodeLimits{DecodeLimits{}.pixels,
                               static_cast<std::uint64_t>(options.decodeLimitMiB) << 20}) {}

// Judges a connection by its two addresses alone, with no request needed. Nothing returned means
// it is admitted; otherwise the response is the refusal to send.
std::optional<Response> Api::admit(const Endpoint& remote, const Endpoint& local) const {
  const std::optional<Refusal> refusal = guard_.checkPeer(remote, local);
  if (!refusal) return std::nullopt;
  Response res;
  sendError(res, refusal->status, refusal->message);
  return res;
}

void Api::stop() {
  // Raised before the pools are stopped: streams end at their next call, and bulb and bracket,
  // which hand this flag to askCamera, can notice it instead of sitting out an exposure.
  stopping_ = true;
  cameraJobs_.stop();
  thumbnailJobs_.stop();
  liveJobs_.stop();
  programJobs_.stop();
}

void Api::handle(Request req, Reply reply) {
  Response res;
  // Set before the first check, so that refusals and errors carry these headers as well as
  // successes.
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setHeader("Referrer-Policy", "no-referrer");
  res.setHeader("X-Frame-Options", "DENY");
  if (const std::optional<Refusal> refusal = guard_.check(req)) {
    sendError(res, refusal->status, refusal->message);
    return reply(std::move(res));
  }
  // HEAD goes wherever GET goes, both for the page's files and for the routes.
  const bool get = req.method == "GET" || req.method == "HEAD";
  for (std::size_t i = 0; get && i < kPageFileCount; ++i) {
    if (req.path == kPageFiles[i].path) {
      pageFile(kPageFiles[i], guard_, req, res);
      return reply(std::move(res));
    }
  }
  // Comes after the page's files, which need no token, and before the routes, which all do.
  if (const std::optional<Refusal> refusal = guard_.checkToken(req)) {
    sendError(res, refusal->status, refusal->message);
    return reply(std::move(res));
  }
  for (const RouteEntry& route : kRoutes) {
    // The table holds only GET and POST, so the first letter is enough to recognise a GET route
    // for a HEAD request.
    const bool method = route.method == req.method || (get && route.method[0] == 'G');
    const std::string path = route.path;
    const bool matches =
        path.back() == '/' ? nameAfter(req.path, path).has_value() : req.path == path;
    if (!method || !matches) continue;
    // Without a pool the calling thread does the work and replies before handle() returns.
    if (!route.pool) {
      (this->*route.handler)(req, res);
      return reply(std::move(res));
    }
    const Route handler = route.handler;
    // The request moves into the job, while `res` and `reply` are copied: if the pool takes no
    // more work, the request may be gone but the 503 below can still be sent. The job keeps
    // `this`, so the Api has to live until its jobs are done.
    const bool queued =
        (this->*route.pool).post([this, handler, req = std::move(req), res, reply]() mutable {
          (this->*handler)(req, res);
          reply(std::move(res));
        });
    if (!queued) {
      sendError(res, 503, "the server is busy: try again");
      reply(std::move(res));
    }
    // The queued job replies later, from its own thread; falling through to the 404 would answer
    // twice.
    return;
  }
  // A known path asked with the wrong method ends here too, not in a 405.
  sendError(res, 404, "not found");
  reply(std::move(res));
}

// Null means the 404 is already in `res` and the caller must not write another answer. Without a
// "camera" parameter the roster is asked for the empty name.
CameraUnit* Api::cameraOf(const Request& req, Response& res) {
  const std::string name = req.hasParam("camera") ? req.param("camera") : std::string();
  CameraUnit* unit = cameras_.find(name);
  if (unit == nullptr) sendError(res, 404, "no camera named '" + name + "' runs here");
  return unit;
}

void Api::cameras(const Request&, Response& res) {
  json list = json::array();
  for (const RunningCamera& camera : cameras_.running()) {
    const Snapshot s = camera.unit->service.snapshot();
    // Asks for the newest entry of the output directory and not for the snapshot's last picture,
    // so the two can differ.
    std::vector<PictureEntry> newest = camera.unit->pictures.newest(s.outputDir, 1);
    json item = {{"name", camera.unit->name},
                 {"state", stateText(s.state)},
                 {"model", camera.identity ? json(camera.identity->model) : json(nullptr)},
                 {"serial", camera.identity ? json(camera.identity->serial) : json(nullptr)},
                 {"outputDir", s.outputDir},
                 {"newestPicture", json(nullptr)}};
    if (!newest.empty()) {
      // Replaces the null set above with an object; the time can only be added after that.
      item["newestPicture"] = nameJson(newest.front().name);
      item["newestPicture"]["time"] = newest.front().mtime;
    }
    list.push_back(std::move(item));
  }
  sendJson(res, 200, {{"cameras", list}});
}

void Api::status(const Request& req, Response& res) {
  if (CameraUnit* unit = cameraOf(req, res)) {
    sendJson(res, 200, statusJson(unit->service.snapshot()));
  }
}

void Api::release(const Request& req, Response& res) {
  CameraUnit* unit = cameraOf(req, res);
  if (unit == nullptr) return;
  std::optional<json> body = bodyOf(req, res);
  std::optional<std::string> comment;
  if (!body || !stringField(*body, "comment", comment, res)) return;
  // get() holds this thread until the camera has finished, which is why the route runs in a pool.
  const Outcome outcome = unit->service.release(comment).get();
  // The directory is read after the release. Should it have changed in between, nameIn falls back
  // to the bare file name.
  sendOutcome(res, outcome, unit->service.snapshot().outputDir);
}

void Api::settings(const Request& req, Response& res) {
  CameraUnit* unit = cameraOf(req, res);
  if (unit == nullptr) return;
  CameraService& camera = unit->service;
  std::optional<json> body = bodyOf(req, res);
  std::optional<std::int32_t> zoom, shutter, aperture;
  // All three fields are checked before the first is applied, so a malformed aperture does not
  // leave the zoom already moved. The chain stops at the first bad field, which keeps it to one
  // error answer.
  if (!body || !intField(*body, "zoom", zoom, res) || !intField(*body, "shutter", shutter, res) ||
      !intField(*body, "aperture", aperture, res)) {
    return;
  }
  if (!zoom && !shutter && !aperture) {
    return sendError(res, 400, "give 'zoom', 'shutter' or 'aperture'");
  }
  // In this order, as the tool applies its options; the first failure ends it.
  Outcome outcome;
  if (zoom) outcome = camera.setZoom(*zoom).get();
  // Without 'zoom' this tests the untouched Outcome, whose initial status therefore has to be
  // STATUS_OK. If the shutter fails after the zoom worked, the zoom stays as set and the shutter's
  // error is the answer.
  if (outcome.status == STATUS_OK && shutter) outcome = camera.setShutter(*shutter).get();
  if (outcome.status == STATUS_OK && aperture) outcome = camera.setAperture(*aperture).get();
  sendOutcome(res, outcome);
}

namespace {

// A setting waits 5 s for the camera at most; the rest is the channel's.
constexpr std::chrono::seconds kControlLimit{8};

// The channel's answer as the API gives it: 200 with the camera, else the
// host's reason (409 for what the camera refused, 503 for no host or camera).
void sendControl(Response& res, const ControlAnswer& got, int refusedCode) {
  if (!got.answer) return sendError(res, 503, got.problem);
  const json& answer = *got.answer;
  // An answer without "ok" counts as a refusal.
  if (answer.value("ok", false)) {
    return sendJson(res, 200, {{"camera", answer.value("camera", json(nullptr))}});
  }
  const std::string why = answer.value("error", std::string("the host refused"));
  // Compared as text, so it has to match the host's wording exactly; any other reason gets the
  // code the caller chose.
  sendError(res, why == "Camera is not connected" ? 503 : refusedCode, why);
}

// An exposure program's answer: its pictures once all are saved (200); a
// program refused before it began (409, 503 with no camera), or one that
// failed on the way, with the pictures it saved (500).
void sendProgram(Response& res, const ControlAnswer& got) {
  if (!got.answer) return sendError(res, 503, got.problem);
  const json& answer = *got.answer;
  json out = {{"pictures", answer.value("pictures", json::array())}};
  if (answer.contains("group")) out["group"] = answer["group"];
  if (answer.contains("warning")) out["warning"] = answer["warning"];
  if (answer.value("ok", false)) return sendJson(res, 200, out);
  const std::string why = answer.value("error", std::string("the host refused"));
  // The presence of the field and not its length tells the cases apart: without "pictures" the
  // program never began, while an empty list means it began and failed before saving one, which is
  // a 500.
  if (!answer.contains("pictures")) {
    return sendError(res, why == "Camera is not connected" ? 503 : 409, why);
  }
  out["error"] = why;
  sendJson(res, 500, out);
}

// Beyond the exposures themselves: each shot's download, and a margin.
constexpr std::chrono::seconds kProgramMargin{120};

}  // namespace

void Api::bulb(const Request& req, Response& res) {
  CameraUnit* unit = cameraOf(req, res);
  if (unit == nullptr) return;
  std::optional<json> body = bodyOf(req, res);
  if (!body) return;
  const auto seconds = body->find("seconds");
  if (seconds == body->end() || !seconds->is_number() || !(seconds->get<double>() > 0) ||
      seconds->get<double>() > 3600) {
    return sendError(res, 400, "give 'seconds', 1 to 3600");
  }
  // Within the limits checked above the conversion cannot overflow. 2.5 s become 2500 ms, and with
  // the margin the answer may take 122.5 s; the host still gets the seconds as they came.
  const auto exposure =
      std::chrono::milliseconds(static_cast<long long>(seconds->get<double>() * 1000.0));
  sendProgram(res, askCamera(unit->name, {{"request", "bulb"}, {"seconds", *seconds}},
                             exposure + kProgramMargin, &stopping_));
}

void Api::bracket(const Request& req, Response& res) {
  CameraUnit* unit = cameraOf(req, res);
  if (unit == nullptr) return;
  std::optional<json> body = bodyOf(req, res);
  if (!body) return;
  const auto count = body->find("count");
  const auto ev = body->find("ev");
  // Only the types are checked here; whether the camera takes the count and the step is for the
  // host to answer.
  if (count == body->end() || !count->is_number_integer() || ev == body->end() ||
      !ev->is_number()) {
    return sendError(res, 400, "give 'count' (3, 5, 7 or 9) and 'ev' (1/3 to 3 stops)");
  }
  // Each shot at up to the camera's longest speed (30 s on most bodies), saved.
  const long long shots = std::clamp<long long>(count->get<long long>(), 0, 9);
  sendProgram(res, askCamera(unit->name, {{"request", "bracket"}, {"count", *count}, {"ev", *ev}},
                             kProgramMargin + std::chrono::seconds(60) * shots, &stopping_));
}

void Api::describe(const Request& req, Response& res) {
  if (CameraUnit* unit = cameraOf(req, res)) {
    // Describing changes nothing, so a refusal is reported as unavailable (503) and not as a
    // conflict.
    sendControl(res, askCamera(unit->name, {{"request", "describe"}}, kControlLimit), 503);
  }
}

void Api::setByName(const Request& req, Response& res) {
  CameraUnit* unit = cameraOf(req, res);
  if (unit == nullptr) return;
  std::optional<json> body = bodyOf(req, res);
  if (!body) return;
  const auto name = body->find("name");
  const auto value = body->find("value");
  if (name == body->end() || !name->is_string() || value == body->end() ||
      !(value->is_string() || value->is_number())) {
    return sendError(res, 400, "give 'name' and 'value' (a string or a number)");
  }
  // The value is passed on as the string or number it came as. A refusal is a 409 here, since it
  // is the camera turning down this setting.
  sendControl(res,
              askCamera(unit->name, {{"request", "set"}, {"name", *name}, {"value", *value}},
                        kControlLimit),
              409);
}

void Api::comment(const Request& req, Response& res) {
  CameraUnit* unit = cameraOf(req, res);
  std::optional<std::string> comment;
  // The camera is tested first, so that a missing one keeps its 404 and the body's errors do not
  // overwrite it.
  if (unit != nullptr && requiredText(req, res, "comment", comment)) {
    sendOutcome(res, unit->service.setComment(*comment).get());
  }
}

void Api::outputDir(const Request& req, Response& res) {
  CameraUnit* unit = cameraOf(req, res);
  std::optional<std::string> path;
  if (unit != nullptr && requiredText(req, res, "path", path)) {
    // The path goes to the service as given; if it cannot be used, that comes back in the outcome
    // as a 409 or 502.
    sendOutcome(res, unit->service.setOutputDir(*path).get());
  }
}

void Api::pictures(const Request& req, Response& res) {
  CameraUnit* unit = cameraOf(req, res);
  if (unit == nullptr) return;
  long limit = options_.pictures;
  if (req.hasParam("limit")) {
    const std::string text = req.param("limit");
    char* end = nullptr;
    // "12x" leaves `end` at the x and is refused. A number too large for long comes back as the
    // type's limit, which the range test then catches.
    limit = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || limit < 1 || limit > 500) {
      return sendError(res, 400, "'limit' must be a number from 1 to 500");
    }
  }
  // Read once, so that the list and the "outputDir" in the answer belong to the same directory
  // even if it is changed meanwhile.
  const std::string dir = unit->service.snapshot().outputDir;
  json list = json::array();
  for (const PictureEntry& entry : unit->pictures.newest(dir, static_cast<std::size_t>(limit))) {
    json item = nameJson(entry.name);
    item["size"] = entry.size;
    item["time"] = entry.mtime;
    list.push_back(std::move(item));
  }
  sendJson(res, 200, {{"outputDir", dir}, {"pictures", list}});
}

void Api::picture(const Request& req, Response& res) {
  CameraUnit* unit = cameraOf(req, res);
  if (unit == nullptr) return;
  // Dereferenced without a test because handle() picks this route only when nameAfter gives a name
  // for the same prefix; the two prefixes must stay equal.
  const std::string name = *nameAfter(req.path, "/pictures/");
  std::optional<OpenPicture> file = openPicture(unit->service.snapshot().outputDir, name);
  // webcam.jpg is let through by name, whether or not it counts as a listed picture. A file that
  // exists but is not offered gets the same 404 as one that does not exist.
  if (!file || (!isListedPicture(name) && name != "webcam.jpg")) {
    return sendError(res, 404, "no such picture");
  }
  sendFile(res, std::move(*file), contentTypeOf(name));
}

void Api::thumbnail(const Request& req, Response& res) {
  CameraUnit* unit = cameraOf(req, res);
  if (unit == nullptr) return;
  const std::string name = *nameAfter(req.path, "/thumbs/");
  std::optional<OpenPicture> file = openPicture(unit->service.snapshot().outputDir, name);
  if (!file || !isListedPicture(name)) return sendError(res, 404, "no such picture");
  res.setHeader("Cache-Control", "no-cache");
  Thumbnail thumbnail = thumbnails_.of(*file);
  // Three results are possible: a refusal with its reason (422), a JPEG, or neither, which shows
  // the placeholder with a 200 so that the page has an image to draw.
  if (!thumbnail.refused.empty()) return sendError(res, 422, thumbnail.refused);
  if (thumbnail.jpeg) {
    res.setContent(std::move(*thumbnail.jpeg), "image/jpeg");
  } else {
    res.setContent(kPlaceholder, "image/svg+xml");
  }
}

void Api::timeLapse(const Request& req, Response& res) {
  CameraUnit* unit = cameraOf(req, res);
  if (unit == nullptr) return;
  CameraService& camera = unit->service;
  std::optional<json> body = bodyOf(req, res);
  std::optional<std::string> action;
  std::optional<std::int32_t> shots, interval;
  if (!body || !stringField(*body, "action", action, res) ||
      !intField(*body, "shots", shots, res) || !intField(*body, "interval", interval, res)) {
    return;
  }
  // Handled before the range checks, so stopping needs neither 'shots' nor 'interval'; if they are
  // sent with a wrong type, the 400 has already gone out.
  if (action && *action == "stop") {
    camera.stopTimeLapse();
    return timeLapseStatus(req, res);
  }
  if (!action || *action != "start") return sendError(res, 400, "'action' is 'start' or 'stop'");
  if (!shots || *shots < 1 || *shots > 1000000) {
    return sendError(res, 400, "'shots' must be a number from 1 to 1000000");
  }
  if (!interval || *interval < 0 || *interval > 86400) {
    return sendError(res, 400, "'interval' must be seconds from 0 to 86400");
  }
  // A flag that is absent means false, but one of another type is refused rather than converted,
  // so "false" as a string is not taken for true.
  const auto keep = body->find("keepWebcam");
  if (keep != body->end() && !keep->is_boolean()) {
    return sendError(res, 400, "'keepWebcam' must be true or false");
  }
  const bool keepWebcam = keep != body->end() && keep->get<bool>();
  const Outcome outcome = camera.startTimeLapse({*shots, *interval, keepWebcam});
  // Only a refusal to start is an error here; otherwise the answer is the time-lapse status as it
  // stands right after the start.
  if (outcome.refused) return sendOutcome(res, outcome);
  timeLapseStatus(req, res);
}

void Api::timeLapseStatus(const Request& req, Response& res) {
  if (CameraUnit* unit = cameraOf(req, res)) {
    sendJson(res, 200, statusJson(unit->service.snapshot())["timeLapse"]);
  }
}

void Api::events(const Request& req, Response& res) {
  CameraUnit* unit = cameraOf(req, res);
  if (unit == nullptr) return;
  std::unique_ptr<StreamSlot> slot = StreamSlot::take(streams_, kMaxEventStreams);
  if (!slot) return sendError(res, 503, "too many event streams: ask /api/status instead");
  res.setHeader("Cache-Control", "no-cache");
  res.contentType = "text/event-stream";
  // The slot moves into the stream, so its place is given back when the stream is destroyed and
  // not when this handler returns.
  res.stream = std::make_shared<EventStream>(unit->service, std::move(slot), stopping_);
}

std::optional<LiveFrameView> Api::liveFrame(LiveFeed& live, Response& res) {
  // Registers as a viewer for the length of the wait. The callback is empty because this thread
  // blocks in waitFor and needs no waking.
  const std::uint64_t viewer = live.watch({});
  // A camera starting its live view takes a moment for the first frame.
  const LiveView view = live.waitFor(0, LiveFeed::Clock::now() + std::chrono::seconds(3));
  // Done before the result is looked at, so that success and failure both leave no viewer behind.
  live.unwatch(viewer);
  if (!view.frame) {
    sendError(res, 503, view.problem.empty() ? "No live view frame came" : view.problem);
  }
  return view.frame;
}

void Api::liveStill(const Request& req, Response& res) {
  CameraUnit* unit = cameraOf(req, res);
  if (unit == nullptr) return;
  // May hold the thread for the 3 s of the wait, hence the pool on this route. Without a frame the
  // 503 is already in `res`.
  if (std::optional<LiveFrameView> frame = liveFrame(unit->live, res)) {
    res.setHeader("Cache-Control", "no-store");
    res.setContent(*frame->jpeg, "image/jpeg");
  }
}

void Api::liveStream(const Request& req, Response& res) {
  CameraUnit* unit = cameraOf(req, res);
  if (unit == nullptr) return;
  std::unique_ptr<StreamSlot> slot = StreamSlot::take(liveStreams_, kMaxLiveStreams);
  if (!slot) return sendError(res, 503, "too many live views: ask /live.jpg instead");
  // Waits for one frame before committing to a stream, so a camera that gives no live view gets a
  // plain 503 and not an endless empty answer. The early return gives the slot back; the frame
  // itself is dropped, as the stream fetches the newest one.
  if (!liveFrame(unit->live, res)) return;
  res.setHeader("Cache-Control", "no-store");
  res.contentType = std::string("multipart/x-mixed-replace; boundary=") + LiveStream::kBoundary;
  res.stream = std::make_shared<LiveStream>(unit->live, std::move(slot), stopping_);
}

}  // namespace oculatra::web
