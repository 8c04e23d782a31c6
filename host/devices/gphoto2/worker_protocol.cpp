/*
 * Turns requests and parts into wire messages and back. Each kind lists its fields once, in a
 * function that runs with either a Writer or a Reader, so both directions share one order.
 * Encoding derives the kind number from the variant's index and visits the value; decoding finds
 * the alternative for that number, fills it and insists that the body is used up. A Writer reports
 * no failure itself: an oversized field leaves the message invalid, and sending it then fails.
 */
#include "worker_protocol.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

namespace oculatra::gphoto2 {
namespace {

// A message's kind on the wire: its place in Request, from 1, or in Part,
// from 100.
constexpr std::uint32_t kFirstRequest = 1;
// The gap tells the directions apart: a request's number lies below 100 and is refused as a part.
// The variant's third alternative, index 2, travels as 102.
constexpr std::uint32_t kFirstPart = 100;

// The largest value of each enumeration on the wire.
constexpr std::uint32_t lastOf(Answer) {
  // The argument only picks the overload; its value is not used. An enumerator added after this
  // one is refused by the Reader until the bound here moves too.
  return static_cast<std::uint32_t>(Answer::Lost);
}
constexpr std::uint32_t lastOf(FileOrigin) {
  return static_cast<std::uint32_t>(FileOrigin::Body);
}
constexpr std::uint32_t lastOf(host::CameraSetting::Kind) {
  return static_cast<std::uint32_t>(host::CameraSetting::Kind::Text);
}
constexpr std::uint32_t lastOf(host::CameraSetting::Steps) {
  return static_cast<std::uint32_t>(host::CameraSetting::Steps::ByRange);
}
constexpr std::uint32_t lastOf(Control) {
  return static_cast<std::uint32_t>(Control::Aperture);
}

// Writes fields in order; the descriptor goes beside the message.
struct Writer {
  Message& message;
  bool operator()(const std::string& value) { return message.text(value), true; }
  bool operator()(std::uint64_t value) { return message.u64(value), true; }
  // Negative values go through the unsigned type and come back the same: -1 travels as
  // 18446744073709551615.
  bool operator()(std::int64_t value) { return (*this)(static_cast<std::uint64_t>(value)); }
  bool operator()(std::int32_t value) {
    return message.u32(static_cast<std::uint32_t>(value)), true;
  }
  bool operator()(bool value) { return message.u32(value ? 1 : 0), true; }
  bool operator()(host::Severity value) {
    return message.u32(static_cast<std::uint32_t>(value)), true;
  }
  template <typename Enum, typename = std::enable_if_t<std::is_enum_v<Enum>>>
  bool operator()(Enum value) {
    return message.u32(static_cast<std::uint32_t>(value)), true;
  }
  bool operator()(CardIdentity value) { return (*this)(value.size); }
  bool operator()(const CardFile& value) { return (*this)(value.path) && (*this)(value.identity); }
  // A number of a setting's range, as the text that reads back the same.
  bool operator()(double value) {
    char text[40];
    // Seventeen significant digits are enough to restore a double exactly: 0.1 is written as
    // 0.10000000000000001.
    std::snprintf(text, sizeof text, "%.17g", value);
    // The explicit std::string is needed: a bare char array would convert to bool in preference,
    // and a 1 would be sent in place of the text.
    return (*this)(std::string(text));
  }
  template <typename Item>
  bool operator()(const std::vector<Item>& items) {
    // The count goes first so that the Reader knows where the list ends. The strings "a" and "bc"
    // take 4 + 5 + 6 = 15 bytes.
    message.u32(static_cast<std::uint32_t>(items.size()));
    for (const Item& item : items) (*this)(item);
    return true;
  }
  template <typename Item>
  bool operator()(const std::optional<Item>& item) {
    (*this)(item.has_value());
    // An empty optional is its flag alone, with no placeholder for the value.
    return !item || (*this)(*item);
  }
  // The descriptor is moved out of the value being written and takes no room in the body. A
  // message has one place for it, so a kind can carry one such field at most.
  bool operator()(posix::UniqueFd& fd) { return message.fd = std::move(fd), true; }
};

// Reads them back, false at the first that is missing or out of range.
struct Reader {
  Message& message;
  bool operator()(std::string& value) { return message.read(value); }
  bool operator()(std::uint64_t& value) { return message.read(value); }
  bool operator()(std::int64_t& value) {
    std::uint64_t raw = 0;
    if (!message.read(raw)) return false;
    value = static_cast<std::int64_t>(raw);
    return true;
  }
  bool operator()(std::int32_t& value) {
    std::uint32_t raw = 0;
    if (!message.read(raw)) return false;
    value = static_cast<std::int32_t>(raw);
    return true;
  }
  bool operator()(bool& value) {
    std::uint32_t raw = 0;
    // Only 0 and 1 are taken, the two values the Writer produces.
    if (!message.read(raw) || raw > 1) return false;
    value = raw == 1;
    return true;
  }
  // Syslog's levels, as the log keeps them.
  bool operator()(host::Severity& value) {
    std::uint32_t raw = 0;
    if (!message.read(raw)) return false;
    // Unlike the other enumerations, no number is refused: 0 to 3 become Error, while 5, 6 and
    // anything above 7 become Info.
    value = raw <= 3   ? host::Severity::Error
            : raw == 4 ? host::Severity::Warning
            : raw == 7 ? host::Severity::Debug
                       : host::Severity::Info;
    return true;
  }
  template <typename Enum, typename = std::enable_if_t<std::is_enum_v<Enum>>>
  bool operator()(Enum& value) {
    std::uint32_t raw = 0;
    // The range is checked before the cast, so a value past the last enumerator never gets into
    // the enum.
    if (!message.read(raw) || raw > lastOf(Enum{})) return false;
    value = static_cast<Enum>(raw);
    return true;
  }
  bool operator()(CardIdentity& value) { return (*this)(value.size); }
  bool operator()(CardFile& value) { return (*this)(value.path) && (*this)(value.identity); }
  bool operator()(std::vector<CardFile>& files) {
    std::uint32_t count = 0;
    // Chosen over the general list below for card files, which have a bound of their own. The
    // count is checked before the resize, so a corrupt one cannot ask for a huge allocation.
    if (!message.read(count) || count > kMaxDeletes) return false;
    files.resize(count);
    for (CardFile& file : files) {
      if (!(*this)(file)) return false;
    }
    return true;
  }
  bool operator()(double& value) {
    std::string text;
    if (!message.read(text)) return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // The whole text must be a finite number: "12x" stops at the x, "inf" and "nan" are not
    // finite, and an empty text needs its own test because strtod then stops right at the
    // terminator.
    return !text.empty() && end != nullptr && *end == '\0' && std::isfinite(value);
  }
  template <typename Item>
  bool operator()(std::vector<Item>& items) {
    std::uint32_t count = 0;
    if (!message.read(count) || count > kMaxChoices) return false;
    items.resize(count);
    for (Item& item : items) {
      if (!(*this)(item)) return false;
    }
    return true;
  }
  template <typename Item>
  bool operator()(std::optional<Item>& item) {
    bool present = false;
    if (!(*this)(present)) return false;
    // An absent value clears whatever the target held before.
    if (!present) return item.reset(), true;
    item.emplace();
    return (*this)(*item);
  }
  // Succeeds even when no descriptor came; the field is then invalid, and the receiver has to
  // look.
  bool operator()(posix::UniqueFd& fd) { return fd = std::move(message.fd), true; }
};

// Each kind's fields, in their order on the wire; `io` is a Writer or a Reader.
template <typename Io, typename Setting>
bool settingFields(Io& io, Setting& s) {
  // The chain of && fixes the order on the wire and stops a Reader at the first bad field. A field
  // added here is written and read alike, but one that is left out is lost without an error.
  return io(s.name) && io(s.label) && io(s.kind) && io(s.choices) && io(s.low) && io(s.high) &&
         io(s.increment) && io(s.value) && io(s.readOnly) && io(s.steps) && io(s.choiceSteps);
}
template <typename Io, typename Storage>
bool storageFields(Io& io, Storage& s) {
  return io(s.name) && io(s.freeBytes) && io(s.shotsLeft);
}
template <typename Io>
bool fields(Io& io, ask::Open& open) {
  return io(open.zoom) && io(open.shutter) && io(open.aperture) && io(open.model);
}
template <typename Io>
bool fields(Io& io, ask::Set& set) {
  return io(set.control) && io(set.step);
}
template <typename Io>
bool fields(Io& io, ask::Capture& capture) {
  return io(capture.keepOnCard) && io(capture.bulbMs) && io(capture.comment) &&
         io(capture.deletes) && io(capture.file);
}
template <typename Io>
bool fields(Io& io, ask::Fetch& fetch) {
  return io(fetch.path) && io(fetch.comment) && io(fetch.file);
}
template <typename Io>
bool fields(Io& io, ask::Delete& remove) {
  return io(remove.files);
}
template <typename Io>
bool fields(Io&, ask::Events&) {
  // A kind without fields has an empty body; one that arrives with any bytes fails the end check.
  return true;
}
template <typename Io>
bool fields(Io& io, ask::Preview& preview) {
  return io(preview.file);
}
template <typename Io>
bool fields(Io&, ask::EndPreview&) {
  return true;
}
template <typename Io>
bool fields(Io& io, ask::List& list) {
  return io(list.folder);
}
template <typename Io>
bool fields(Io& io, tell::Log& log) {
  return io(log.severity) && io(log.line);
}
template <typename Io>
bool fields(Io& io, tell::Announced& announced) {
  return io(announced.path) && io(announced.origin);
}
template <typename Io>
bool fields(Io& io, tell::Downloading& downloading) {
  return io(downloading.size);
}
template <typename Io>
bool fields(Io& io, tell::Fetched& fetched) {
  return io(fetched.path) && io(fetched.answer) && io(fetched.identity) && io(fetched.note);
}
template <typename Io>
bool fields(Io& io, tell::Deleted& deleted) {
  return io(deleted.path) && io(deleted.answer) && io(deleted.note);
}
template <typename Io>
bool fields(Io& io, tell::Folder& folder) {
  return io(folder.path);
}
template <typename Io>
bool fields(Io& io, tell::OnCard& file) {
  return io(file.path) && io(file.identity) && io(file.time);
}
template <typename Io>
bool fields(Io& io, tell::Opened& opened) {
  return io(opened.model) && io(opened.serial);
}
template <typename Io>
bool fields(Io& io, tell::Frame& frame) {
  return io(frame.size);
}
template <typename Io>
bool fields(Io& io, tell::End& end) {
  return io(end.answer) && io(end.note);
}
template <typename Io>
bool fields(Io&, ask::Describe&) {
  return true;
}
template <typename Io>
bool fields(Io& io, ask::Configure& configure) {
  return io(configure.name) && io(configure.value);
}
template <typename Io>
bool fields(Io& io, tell::Setting& setting) {
  return settingFields(io, setting.setting);
}
template <typename Io>
bool fields(Io& io, tell::Storage& storage) {
  return storageFields(io, storage.storage);
}
template <typename Io>
bool fields(Io& io, tell::Described& described) {
  return io(described.lens) && io(described.battery) && io(described.bulb);
}
template <typename Io>
bool fields(Io&, tell::Changed&) {
  return true;
}

template <typename Variant>
Message write(Variant& value, std::uint32_t first) {
  // The number follows the alternative's place in the variant, so reordering the variant changes
  // the wire format.
  Message message(first + static_cast<std::uint32_t>(value.index()));
  Writer writer{message};
  std::visit([&writer](auto& kind) { fields(writer, kind); }, value);
  return message;
}

// The kind at `index` of the variant, read whole, nothing left over.
template <typename Variant, std::size_t I = 0>
std::optional<Variant> read(std::size_t index, Message& message) {
  // Turns a run-time index into a type by trying the alternatives in turn: for index 2 it passes 0
  // and 1, then reads the third. An index past the last one ends in nullopt.
  if constexpr (I < std::variant_size_v<Variant>) {
    if (index != I) return read<Variant, I + 1>(index, message);
    std::variant_alternative_t<I, Variant> value;
    Reader reader{message};
    // Leftover bytes refuse the message as firmly as missing ones, so a kind whose fields differ
    // between the two ends is caught here.
    if (!fields(reader, value) || !message.atEnd()) return std::nullopt;
    return Variant(std::move(value));
  } else {
    return std::nullopt;
  }
}

template <typename Variant>
std::optional<Variant> readKind(Message& message, std::uint32_t first) {
  // Tested before the subtraction, which is unsigned and would wrap: kind 0 is no request and
  // gives nullopt.
  if (message.kind() < first) return std::nullopt;
  return read<Variant>(message.kind() - first, message);
}

}  // namespace

// Taken by value because writing moves the descriptor out; the caller hands the request over.
Message encode(Request request) {
  return write(request, kFirstRequest);
}

Message encode(const Part& part) {
  // The copy is there because the field functions take non-const references, as a Reader needs.
  Part fields = part;  // a part has no descriptor to move
  return write(fields, kFirstPart);
}

// The message is consumed: reading moves its cursor and takes its descriptor, so it is decoded
// once.
std::optional<Request> decodeRequest(Message message) {
  return readKind<Request>(message, kFirstRequest);
}

std::optional<Part> decodePart(Message message) {
  return readKind<Part>(message, kFirstPart);
}

}  // namespace oculatra::gphoto2
