// The simulated host's command handling against arbitrary block contents.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "host_core.h"
#include "log.h"
#include "sim_device.h"

namespace {

// The lines are dropped: only the handling is under test.
struct NoLog final : oculatra::host::Log {
  void write(oculatra::host::Severity, const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace oculatra;
  if (size == 0) return 0;
  sim::SimCameraOptions options;
  options.state = static_cast<sim::CameraState>(data[0] % 3);
  options.saveDelayMs = 0;
  options.cardOnly = true;  // never writes files
  sim::SimDevice device(options, [] { return std::string("00:00:00"); });
  std::string why;
  static const std::string temp = "/tmp";
  std::optional<host::OutputDirectory> dir = host::OutputDirectory::open(temp, why);
  if (!dir) __builtin_trap();
  NoLog log;
  host::HostCore core(device, std::move(*dir), log);

  CommandBlock block;
  std::memset(&block, 0, sizeof block);
  // Each chunk of the input overwrites the start of the block, then is handled.
  for (std::size_t offset = 1; offset < size;) {
    const std::size_t chunk = std::min<std::size_t>(size - offset, sizeof block);
    std::memcpy(&block, data + offset, chunk);
    offset += chunk;
    const std::int32_t reply = core.handle(block);
    if (reply != block.reply) __builtin_trap();
    if (block.command == CMD_GET_OUTPUT_PATH && reply == REPLY_DONE &&
        strnlen(block.text, kTextSize) == kTextSize) {
      __builtin_trap();  // the host always leaves a NUL inside the field
    }
    if (chunk > 0 && (data[offset - 1] & 1)) {
      core.service(block, host::HostCore::Clock::now() + host::kMinCaptureTime);
    }
  }
  return 0;
}
