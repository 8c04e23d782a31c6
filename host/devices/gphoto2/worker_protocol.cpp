#include "worker_protocol.h"

namespace oculatra::gphoto2 {
namespace {

std::uint32_t asU32(std::int32_t value) {
  return static_cast<std::uint32_t>(value);
}

bool readI32(Message& message, std::int32_t& value) {
  std::uint32_t raw = 0;
  if (!message.read(raw)) return false;
  value = static_cast<std::int32_t>(raw);
  return true;
}

template <typename Enum>
bool readEnum(Message& message, Enum& value, Enum last) {
  std::uint32_t raw = 0;
  if (!message.read(raw) || raw > static_cast<std::uint32_t>(last)) return false;
  value = static_cast<Enum>(raw);
  return true;
}

bool isRequest(std::uint32_t kind) {
  return kind >= static_cast<std::uint32_t>(Kind::Open) &&
         kind <= static_cast<std::uint32_t>(Kind::List);
}

bool isPart(std::uint32_t kind) {
  return kind >= static_cast<std::uint32_t>(Kind::Log) &&
         kind <= static_cast<std::uint32_t>(Kind::OnCard);
}

}  // namespace

Message encode(Request request) {
  Message message(static_cast<std::uint32_t>(request.kind));
  message.u32(asU32(request.step))
      .u32(asU32(request.zoom))
      .u32(asU32(request.shutter))
      .u32(asU32(request.aperture))
      .text(request.model)
      .u32(request.keepOnCard ? 1 : 0)
      .text(request.comment)
      .u32(static_cast<std::uint32_t>(request.paths.size()));
  for (const std::string& path : request.paths) message.text(path);
  message.u32(static_cast<std::uint32_t>(request.identities.size()));
  for (const CardIdentity& identity : request.identities) message.u64(identity.size);
  message.fd = std::move(request.file);
  return message;
}

Message encode(const Part& part) {
  Message message(static_cast<std::uint32_t>(part.kind));
  message.u32(static_cast<std::uint32_t>(part.answer))
      .u32(static_cast<std::uint32_t>(part.severity))
      .text(part.text)
      .u32(static_cast<std::uint32_t>(part.origin))
      .u64(part.size)
      .u64(part.identity.size)
      .u64(static_cast<std::uint64_t>(part.time))
      .text(part.note)
      .text(part.model)
      .text(part.serial);
  return message;
}

std::optional<Request> decodeRequest(Message message) {
  if (!isRequest(message.kind())) return std::nullopt;
  Request request;
  request.kind = static_cast<Kind>(message.kind());
  std::uint32_t keep = 0, paths = 0;
  if (!readI32(message, request.step) || !readI32(message, request.zoom) ||
      !readI32(message, request.shutter) || !readI32(message, request.aperture) ||
      !message.read(request.model) || !message.read(keep) || !message.read(request.comment) ||
      !message.read(paths) || paths > kMaxDeletes) {
    return std::nullopt;
  }
  request.keepOnCard = keep != 0;
  request.paths.resize(paths);
  for (std::string& path : request.paths) {
    if (!message.read(path)) return std::nullopt;
  }
  std::uint32_t identities = 0;
  if (!message.read(identities) || identities > kMaxDeletes) return std::nullopt;
  request.identities.resize(identities);
  for (CardIdentity& identity : request.identities) {
    if (!message.read(identity.size)) return std::nullopt;
  }
  request.file = std::move(message.fd);
  return request;
}

std::optional<Part> decodePart(Message message) {
  if (!isPart(message.kind())) return std::nullopt;
  Part part;
  part.kind = static_cast<Kind>(message.kind());
  std::uint32_t severity = 0;
  std::uint64_t time = 0;
  if (!readEnum(message, part.answer, Answer::Lost) || !message.read(severity) ||
      !message.read(part.text) || !readEnum(message, part.origin, FileOrigin::Body) ||
      !message.read(part.size) || !message.read(part.identity.size) || !message.read(time) ||
      !message.read(part.note) || !message.read(part.model) || !message.read(part.serial)) {
    return std::nullopt;
  }
  part.time = static_cast<std::int64_t>(time);
  part.severity = severity <= 3   ? host::Severity::Error
                  : severity == 4 ? host::Severity::Warning
                  : severity == 7 ? host::Severity::Debug
                                  : host::Severity::Info;
  return part;
}

}  // namespace oculatra::gphoto2
