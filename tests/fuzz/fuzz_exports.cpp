// The exports against arbitrary host answers: any reply at any step, any
// bytes in `text` with or without a NUL, any buffer and length. The section
// lies in guarded memory and buffers are exactly `length` bytes of heap, so
// the sanitizers see every stray read or write. Statuses must come from the
// documented set of the export.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "camera_operations.h"
#include "fake_platform.h"

namespace {

using namespace oculatra;
using oculatra::testing::FakePlatform;

bool oneOf(CameraStatus status, std::initializer_list<CameraStatus> allowed) {
  for (CameraStatus a : allowed) {
    if (status == a) return true;
  }
  return false;
}

// About half the draws fall in -1 to 7, so small reply codes come up often; the rest can be any
// 32-bit value.
std::int32_t anyReply(FuzzedDataProvider& fdp) {
  return fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<std::int32_t>(-1, 7)
                           : fdp.ConsumeIntegral<std::int32_t>();
}

void maybeWriteText(FuzzedDataProvider& fdp, CommandBlock& block) {
  if (!fdp.ConsumeBool()) return;
  // At most kTextSize bytes, so the copy stays inside `text`. No NUL is added, so a full-length
  // draw can leave the field unterminated.
  const std::vector<std::uint8_t> bytes =
      fdp.ConsumeBytes<std::uint8_t>(fdp.ConsumeIntegralInRange<std::size_t>(0, kTextSize));
  if (!bytes.empty()) std::memcpy(block.text, bytes.data(), bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The order of the draws gives each input byte its meaning, so a new or moved draw changes what
  // a saved input does.
  FuzzedDataProvider fdp(data, size);
  FakePlatform platform;
  // Setup failures are kept rare so that inputs often reach the exchange with the host. Draws give
  // 0 once the input has run out, so an empty input makes both steps fail.
  platform.createFails = fdp.ConsumeProbability<float>() < 0.05f;
  platform.mapFails = fdp.ConsumeProbability<float>() < 0.05f;
  if (fdp.ConsumeProbability<float>() < 0.05f) platform.messageIdToGive = 0;
  platform.host = [&fdp](CommandBlock& block, std::uint32_t) -> std::intptr_t {
    block.reply = anyReply(fdp);
    maybeWriteText(fdp, block);
    // Drawing 0 out of the nine values makes sendMessage return 0 after the block has already been
    // changed.
    return fdp.ConsumeIntegralInRange<int>(0, 8) == 0 ? 0 : 1;
  };
  // Runs after each sleep of the code under test, so the reply and the text can change between two
  // looks at the block.
  platform.onSleep = [&fdp](FakePlatform& p) {
    if (fdp.ConsumeBool()) p.block().reply = anyReply(fdp);
    maybeWriteText(fdp, p.block());
  };

  const int which = fdp.ConsumeIntegralInRange<int>(0, 6);
  // Covers negative, zero and one-byte lengths as well as lengths above 1000; no buffer is
  // allocated for a length of 0 or less.
  const std::int32_t length = fdp.ConsumeIntegralInRange<std::int32_t>(-2, 1100);
  const bool nullBuffer = fdp.ConsumeProbability<float>() < 0.05f;
  std::unique_ptr<char[]> buffer;
  if (length > 0 && !nullBuffer)
    buffer = std::make_unique<char[]>(static_cast<std::size_t>(length));
  // Up to 400 characters, enough to go past the 261-character path and the 256-character comment
  // that the end-to-end test expects to be refused.
  const std::string text = fdp.ConsumeRandomLengthString(400);

  CameraStatus status = -1;
  bool valid = false;
  switch (which) {
    case 0:
      status = pingCamera(platform);
      valid = oneOf(status, {STATUS_OK, STATUS_HOST_NOT_RUNNING, STATUS_CAMERA_NOT_CONNECTED,
                             STATUS_CAMERA_BUSY});
      break;
    case 1:
      status = releaseShutter(platform, fdp.ConsumeIntegralInRange<std::int32_t>(-2, 62),
                              buffer.get(), length);
      valid = oneOf(status, {STATUS_OK, STATUS_HOST_NOT_RUNNING, STATUS_CAMERA_NOT_CONNECTED,
                             STATUS_CAMERA_BUSY, STATUS_FAILED, STATUS_RELEASE_REFUSED});
      break;
    case 2:
      status = setZoomPosition(platform, fdp.ConsumeIntegral<std::int32_t>());
      valid = oneOf(status, {STATUS_OK, STATUS_HOST_NOT_RUNNING, STATUS_CAMERA_NOT_CONNECTED,
                             STATUS_CAMERA_BUSY, STATUS_FAILED});
      break;
    case 3:
      status = setShutterAperture(platform, fdp.ConsumeIntegral<std::int32_t>(),
                                  fdp.ConsumeIntegral<std::int32_t>());
      valid = oneOf(status, {STATUS_OK, STATUS_HOST_NOT_RUNNING, STATUS_CAMERA_NOT_CONNECTED,
                             STATUS_CAMERA_BUSY, STATUS_FAILED});
      break;
    case 4:
      status = setOutputPath(platform, nullBuffer ? nullptr : text.c_str());
      valid =
          oneOf(status, {STATUS_OK, STATUS_HOST_NOT_RUNNING, STATUS_CAMERA_BUSY, STATUS_BAD_PATH});
      break;
    case 5:
      status = getOutputPath(platform, buffer.get(), length);
      valid = oneOf(status, {STATUS_OK, STATUS_HOST_NOT_RUNNING, STATUS_FAILED});
      break;
    case 6:
      status = setComment(platform, nullBuffer ? nullptr : text.c_str());
      valid = oneOf(status, {STATUS_OK, STATUS_HOST_NOT_RUNNING, STATUS_CAMERA_BUSY, STATUS_FAILED,
                             STATUS_COMMENT_TOO_LONG});
      break;
  }
  if (!valid) {
    std::fprintf(stderr, "export %d returned %d\n", which, int(status));
    std::abort();
  }
  // Checked whatever the status: a failing call must also have released its handle and view, and
  // two views may not be open at once.
  if (platform.openHandles != 0 || platform.openViews != 0 || platform.mostViews > 1) {
    std::fprintf(stderr, "section left open or mapped twice\n");
    std::abort();
  }
  // A text result is NUL-terminated inside the buffer.
  if (status == STATUS_OK && buffer && (which == 1 || which == 5) && buffer[length - 1] != '\0') {
    // make_unique zeroes the buffer, so its last byte is NUL unless the export put something else
    // there.
    std::abort();
  }
  return 0;
}
