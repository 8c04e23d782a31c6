#include "api.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "OculatraLib.h"
#include "page_files.h"
#include "picture_store.h"

namespace oculatra::web {
namespace {

using httplib::Request;
using httplib::Response;
using nlohmann::json;

// Paths and names are bytes as the host gave them: not always UTF-8.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void sendJson(Response& res, int code, const json& body) {
  res.status = code;
  res.set_content(dump(body), "application/json");
}

void sendError(Response& res, int code, const std::string& text,
               std::optional<std::int32_t> status = std::nullopt) {
  json body = {{"error", text}};
  if (status) body["status"] = *status;
  sendJson(res, code, body);
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

json pictureJson(const Picture& picture) {
  return {{"path", picture.path}, {"name", baseName(picture.path)}, {"time", picture.time}};
}

json statusJson(const Snapshot& s) {
  return {{"state", stateText(s.state)},
          {"outputDir", s.outputDir},
          {"lastPicture", s.lastPicture ? pictureJson(*s.lastPicture) : json(nullptr)},
          {"timeLapse",
           {{"running", s.timeLapse.running},
            {"shot", s.timeLapse.shot},
            {"shots", s.timeLapse.shots},
            {"nextIn", s.timeLapse.nextIn},
            {"error", s.timeLapse.error}}},
          {"version", s.version}};
}

void sendOutcome(Response& res, const Outcome& outcome) {
  if (outcome.refused || outcome.status == STATUS_CAMERA_BUSY) {
    return sendError(res, 409, outcome.text, outcome.status);
  }
  if (outcome.status != STATUS_OK) return sendError(res, 502, outcome.text, outcome.status);
  json body = {{"status", 0}};
  if (outcome.picture) body["picture"] = pictureJson(*outcome.picture);
  sendJson(res, 200, body);
}

// The request's JSON object (an empty body is an empty object); sends 400
// and returns nothing when it is not one.
std::optional<json> bodyOf(const Request& req, Response& res) {
  if (req.body.empty()) return json::object();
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
  if (found == body.end()) return true;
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
  if (!body || !stringField(*body, key, out, res)) return false;
  if (!out) sendError(res, 400, std::string("give '") + key + "'");
  return out.has_value();
}

// A picture's bytes from its open descriptor, in pieces: a 5 MB file is
// never copied whole into memory.
void streamFile(Response& res, std::shared_ptr<OpenPicture> file, const char* contentType) {
  res.set_header("Cache-Control", "no-cache");
  res.set_content_provider(static_cast<std::size_t>(file->entry.size), contentType,
                           [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             char buffer[1 << 16];
                             const ssize_t n =
                                 pread(file->fd.get(), buffer, std::min(length, sizeof buffer),
                                       static_cast<off_t>(offset));
                             return n > 0 && sink.write(buffer, static_cast<std::size_t>(n));
                           });
}

const char kPlaceholder[] =
    "<svg xmlns='http://www.w3.org/2000/svg' width='320' height='213' viewBox='0 0 320 213'>"
    "<rect width='320' height='213' fill='#2b2f36'/><text x='160' y='115' font-family='sans-serif'"
    " font-size='28' fill='#9aa4b2' text-anchor='middle'>RAW</text></svg>";

}  // namespace

Api::Api(const WebOptions& options, CameraService& camera, RequestGuard& guard)
    : options_(options), camera_(camera), guard_(guard) {}

void Api::mount(httplib::Server& server) {
  server.set_payload_max_length(kMaxBody);
  server.set_pre_routing_handler([this](const Request& req, Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Frame-Options", "DENY");
    if (const std::optional<Refusal> refusal = guard_.check(req)) {
      sendError(res, refusal->status, refusal->message);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Whatever the server refuses by itself (an unknown path, a body over the
  // limit) is answered in JSON too.
  server.set_error_handler([](const Request&, Response& res) {
    if (!res.body.empty()) return;
    const char* text = res.status == 404   ? "not found"
                       : res.status == 413 ? "the request body is larger than 64 KiB"
                       : res.status == 400 ? "bad request"
                                           : "the request cannot be served";
    sendError(res, res.status, text);
  });

  for (std::size_t i = 0; i < kPageFileCount; ++i) {
    const PageFile& file = kPageFiles[i];
    server.Get(file.path, [this, &file](const Request& req, Response& res) {
      const std::string cookie = guard_.cookieFor(req);
      if (!cookie.empty()) {  // the secret leaves the address bar at once
        res.set_header("Set-Cookie", cookie);
        res.set_redirect(req.path, 303);
        return;
      }
      res.set_header("Content-Security-Policy",
                     "default-src 'self'; img-src 'self'; frame-ancestors 'none'");
      res.set_header("Cache-Control", "no-cache");
      res.set_content(file.data, file.size, file.contentType);
    });
  }
  const auto route = [this](void (Api::*handler)(const Request&, Response&)) {
    return [this, handler](const Request& req, Response& res) { (this->*handler)(req, res); };
  };
  // A body is read here, to its limit: the server's own limit holds for a
  // body of announced length only, not for one sent in chunks.
  const auto post = [this, &server](const char* path,
                                    void (Api::*handler)(const Request&, Response&)) {
    server.Post(path, [this, handler](const Request& req, Response& res,
                                      const httplib::ContentReader& reader) {
      Request withBody = req;
      bool tooLarge = false;
      const bool read = reader([&](const char* data, std::size_t length) {
        tooLarge = withBody.body.size() + length > kMaxBody;
        if (!tooLarge) withBody.body.append(data, length);
        return !tooLarge;
      });
      if (!read) {
        res.set_header("Connection", "close");  // the rest of the body is not read
        return sendError(res, tooLarge || res.status == 413 ? 413 : 400,
                         tooLarge || res.status == 413 ? "the request body is larger than 64 KiB"
                                                       : "the request body could not be read");
      }
      (this->*handler)(withBody, res);
    });
  };
  server.Get("/api/status", route(&Api::status));
  post("/api/release", &Api::release);
  post("/api/settings", &Api::settings);
  post("/api/comment", &Api::comment);
  post("/api/output-dir", &Api::outputDir);
  server.Get("/api/pictures", route(&Api::pictures));
  server.Get(R"(/pictures/([^/]+))", route(&Api::picture));
  server.Get(R"(/thumbs/([^/]+))", route(&Api::thumbnail));
  post("/api/timelapse", &Api::timeLapse);
  server.Get("/api/timelapse", route(&Api::timeLapseStatus));
  server.Get("/api/events", route(&Api::events));
}

void Api::status(const Request&, Response& res) {
  sendJson(res, 200, statusJson(camera_.snapshot()));
}

void Api::release(const Request& req, Response& res) {
  std::optional<json> body = bodyOf(req, res);
  std::optional<std::string> comment;
  if (!body || !stringField(*body, "comment", comment, res)) return;
  sendOutcome(res, camera_.release(comment).get());
}

void Api::settings(const Request& req, Response& res) {
  std::optional<json> body = bodyOf(req, res);
  std::optional<std::int32_t> zoom, shutter, aperture;
  if (!body || !intField(*body, "zoom", zoom, res) || !intField(*body, "shutter", shutter, res) ||
      !intField(*body, "aperture", aperture, res)) {
    return;
  }
  if (!zoom && !shutter && !aperture) {
    return sendError(res, 400, "give 'zoom', 'shutter' or 'aperture'");
  }
  // In this order, as the tool applies its options; the first failure ends it.
  Outcome outcome;
  if (zoom) outcome = camera_.setZoom(*zoom).get();
  if (outcome.status == STATUS_OK && shutter) outcome = camera_.setShutter(*shutter).get();
  if (outcome.status == STATUS_OK && aperture) outcome = camera_.setAperture(*aperture).get();
  sendOutcome(res, outcome);
}

void Api::comment(const Request& req, Response& res) {
  std::optional<std::string> comment;
  if (requiredText(req, res, "comment", comment)) {
    sendOutcome(res, camera_.setComment(*comment).get());
  }
}

void Api::outputDir(const Request& req, Response& res) {
  std::optional<std::string> path;
  if (requiredText(req, res, "path", path)) sendOutcome(res, camera_.setOutputDir(*path).get());
}

void Api::pictures(const Request& req, Response& res) {
  long limit = options_.pictures;
  if (req.has_param("limit")) {
    const std::string text = req.get_param_value("limit");
    char* end = nullptr;
    limit = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || limit < 1 || limit > 500) {
      return sendError(res, 400, "'limit' must be a number from 1 to 500");
    }
  }
  const std::string dir = camera_.snapshot().outputDir;
  json list = json::array();
  for (const PictureEntry& entry : listPictures(dir, static_cast<std::size_t>(limit))) {
    list.push_back({{"name", entry.name}, {"size", entry.size}, {"time", entry.mtime}});
  }
  sendJson(res, 200, {{"outputDir", dir}, {"pictures", list}});
}

void Api::picture(const Request& req, Response& res) {
  const std::string name = req.matches[1];
  std::optional<OpenPicture> file = openPicture(camera_.snapshot().outputDir, name);
  if (!file || (!isListedPicture(name) && name != "webcam.jpg")) {
    return sendError(res, 404, "no such picture");
  }
  streamFile(res, std::make_shared<OpenPicture>(std::move(*file)), contentTypeOf(name));
}

void Api::thumbnail(const Request& req, Response& res) {
  const std::string name = req.matches[1];
  std::optional<OpenPicture> file = openPicture(camera_.snapshot().outputDir, name);
  if (!file || !isListedPicture(name)) return sendError(res, 404, "no such picture");
  res.set_header("Cache-Control", "no-cache");
  if (std::optional<std::string> jpeg = thumbnails_.of(*file)) {
    res.set_content(*jpeg, "image/jpeg");
  } else {
    res.set_content(kPlaceholder, "image/svg+xml");
  }
}

void Api::timeLapse(const Request& req, Response& res) {
  std::optional<json> body = bodyOf(req, res);
  std::optional<std::string> action;
  std::optional<std::int32_t> shots, interval;
  if (!body || !stringField(*body, "action", action, res) ||
      !intField(*body, "shots", shots, res) || !intField(*body, "interval", interval, res)) {
    return;
  }
  if (action && *action == "stop") {
    camera_.stopTimeLapse();
    return timeLapseStatus(req, res);
  }
  if (!action || *action != "start") return sendError(res, 400, "'action' is 'start' or 'stop'");
  if (!shots || *shots < 1 || *shots > 1000000) {
    return sendError(res, 400, "'shots' must be a number from 1 to 1000000");
  }
  if (!interval || *interval < 0 || *interval > 86400) {
    return sendError(res, 400, "'interval' must be seconds from 0 to 86400");
  }
  const auto keep = body->find("keepWebcam");
  if (keep != body->end() && !keep->is_boolean()) {
    return sendError(res, 400, "'keepWebcam' must be true or false");
  }
  const bool keepWebcam = keep != body->end() && keep->get<bool>();
  const Outcome outcome = camera_.startTimeLapse({*shots, *interval, keepWebcam});
  if (outcome.refused) return sendOutcome(res, outcome);
  timeLapseStatus(req, res);
}

void Api::timeLapseStatus(const Request&, Response& res) {
  sendJson(res, 200, statusJson(camera_.snapshot())["timeLapse"]);
}

void Api::events(const Request&, Response& res) {
  if (streams_.fetch_add(1) >= kMaxEventStreams) {
    streams_.fetch_sub(1);
    return sendError(res, 503, "too many event streams: ask /api/status instead");
  }
  struct Stream {
    std::uint64_t version = std::numeric_limits<std::uint64_t>::max();
    std::string picture;
    std::chrono::steady_clock::time_point lastWrite = std::chrono::steady_clock::now();
  };
  auto stream = std::make_shared<Stream>();
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, stream](std::size_t, httplib::DataSink& sink) {
        using Clock = std::chrono::steady_clock;
        // Woken within a second to see a stopping server.
        const Snapshot s =
            camera_.waitForChange(stream->version, Clock::now() + std::chrono::seconds(1));
        if (stopping_) return false;
        std::string out;
        if (s.version != stream->version) {
          stream->version = s.version;
          out = "event: status\ndata: " + dump(statusJson(s)) + "\n\n";
          if (s.lastPicture && s.lastPicture->path != stream->picture) {
            stream->picture = s.lastPicture->path;
            out += "event: picture\ndata: " + dump(pictureJson(*s.lastPicture)) + "\n\n";
          }
        } else if (Clock::now() - stream->lastWrite > std::chrono::seconds(15)) {
          out = ": still here\n\n";  // through proxies that close quiet streams
        }
        if (out.empty()) return true;
        stream->lastWrite = Clock::now();
        return sink.write(out.data(), out.size());
      },
      [this](bool) { streams_.fetch_sub(1); });
}

}  // namespace oculatra::web
