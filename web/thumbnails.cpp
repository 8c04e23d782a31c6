/*
 * Makes small JPEGs of pictures and remembers them. Thumbnails::of() answers from a cache, joins a
 * decode of the same name that is under way, or takes one of a limited number of decoding slots.
 * The work itself runs outside the lock: decode() reads the file, and scaledJpeg() checks its
 * claimed size, decodes it at a reduced scale, averages it down and encodes it again. Cache, ages,
 * running decodes and the slot count share mutex_, and changed_ wakes those who wait for a result
 * or a slot.
 */
#include "thumbnails.h"

#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "jpeg_frame.h"

namespace oculatra::web {
namespace {

constexpr std::uint64_t kMaxPictureBytes = 256u << 20;

struct TjHandle {
  tjhandle handle;
  explicit TjHandle(tjhandle h) : handle(h) {}
  ~TjHandle() {
    if (handle != nullptr) tjDestroy(handle);
  }
};

// Fills `bytes` to the size it already has. pread leaves the descriptor's own offset alone; a file
// that has become shorter ends in 0 and counts as failure.
bool readWhole(int fd, std::vector<unsigned char>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, off_t(done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Each output pixel the mean of the input pixels it covers (RGB).
std::vector<unsigned char> shrink(const std::vector<unsigned char>& in, int inWidth, int inHeight,
                                  int outWidth, int outHeight) {
  std::vector<unsigned char> out(static_cast<std::size_t>(outWidth) * outHeight * 3);
  for (int y = 0; y < outHeight; ++y) {
    // Boxes meet without gap or overlap: from 10 rows to 4 they are 0-1, 2-4, 5-6 and 7-9. The max
    // keeps a box at least one row high, so `count` below is not zero.
    const int y0 = y * inHeight / outHeight, y1 = std::max(y0 + 1, (y + 1) * inHeight / outHeight);
    for (int x = 0; x < outWidth; ++x) {
      const int x0 = x * inWidth / outWidth, x1 = std::max(x0 + 1, (x + 1) * inWidth / outWidth);
      unsigned sum[3] = {0, 0, 0};
      for (int yy = y0; yy < y1; ++yy) {
        const unsigned char* row = &in[(static_cast<std::size_t>(yy) * inWidth + x0) * 3];
        for (int xx = x0; xx < x1; ++xx, row += 3) {
          for (int c = 0; c < 3; ++c) sum[c] += row[c];
        }
      }
      const unsigned count = static_cast<unsigned>((y1 - y0) * (x1 - x0));
      unsigned char* pixel = &out[(static_cast<std::size_t>(y) * outWidth + x) * 3];
      for (int c = 0; c < 3; ++c) pixel[c] = static_cast<unsigned char>(sum[c] / count);
    }
  }
  return out;
}

// Rounded up, so that a cost one byte over a limit of 256 MiB reads as 257 MiB and not as the
// limit itself.
std::string mebibytes(std::uint64_t bytes) {
  return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB";
}

}  // namespace

Thumbnail scaledJpeg(const unsigned char* data, std::size_t size, int maxSide,
                     const DecodeLimits& limits) {
  TjHandle decoder(tjInitDecompress());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  const std::optional<JpegFrame> frame = readJpegFrame(data, size);
  if (decoder.handle == nullptr || !frame ||
      tjDecompressHeader3(decoder.handle, data, static_cast<unsigned long>(size), &width, &height,
                          &subsampling, &colorspace) != 0 ||
      width <= 0 || height <= 0) {
    // Neither a picture nor a reason: the data could not be read as a JPEG. The limits below
    // return a reason instead.
    return {};
  }
  // Judged from the header alone, before any memory is taken for pixels; the product is made in 64
  // bits so that it cannot overflow an int.
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > limits.pixels) {
    return {std::nullopt, "the picture claims " + std::to_string(width) + " x " +
                              std::to_string(height) + " pixels, more than " +
                              std::to_string(limits.pixels / 1'000'000) + " megapixels"};
  }
  // The smallest of the decoder's own scales that is still at least as large
  // as the thumbnail, else its largest: the rest is shrunk here.
  const int longest = std::max(width, height);
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  tjscalingfactor chosen{1, 1};
  int chosenSide = longest;
  for (int i = 0; i < count; ++i) {
    const int side = TJSCALED(longest, factors[i]);
    // For 4000 x 3000 and a maxSide of 320, the scale 1/8 gives 500, still enough. A picture of
    // 200 x 100 stays at 1/1, as no smaller side reaches 200, and scales that enlarge fail the
    // second test.
    if (side >= std::min(maxSide, longest) && side < chosenSide) {
      chosen = factors[i];
      chosenSide = side;
    }
  }
  const int decodedWidth = TJSCALED(width, chosen);
  const int decodedHeight = TJSCALED(height, chosen);
  // The cost depends on the chosen scale, so it is known only here, and it must be checked before
  // the buffer below is allocated.
  const std::uint64_t cost = decodeBytes(*frame, decodedWidth, decodedHeight);
  if (cost > limits.bytes) {
    return {std::nullopt, "decoding the picture would take " + mebibytes(cost) +
                              ", more than the " + mebibytes(limits.bytes) + " allowed"};
  }
  std::vector<unsigned char> pixels(static_cast<std::size_t>(decodedWidth) * decodedHeight * 3);
  // A progressive JPEG of thousands of scans costs minutes of CPU: refused.
  if (tjDecompress2(decoder.handle, data, static_cast<unsigned long>(size), pixels.data(),
                    decodedWidth, 0, decodedHeight, TJPF_RGB,
                    TJFLAG_FASTDCT | TJFLAG_LIMITSCANS) != 0) {
    return {};
  }
  int outWidth = decodedWidth, outHeight = decodedHeight;
  // Smaller pictures keep their size. 500 x 375 becomes 320 x 240 by the scale 0.64; the max keeps
  // a very narrow picture from rounding to a side of 0.
  if (std::max(decodedWidth, decodedHeight) > maxSide) {
    const double scale = static_cast<double>(maxSide) / std::max(decodedWidth, decodedHeight);
    outWidth = std::max(1, static_cast<int>(decodedWidth * scale + 0.5));
    outHeight = std::max(1, static_cast<int>(decodedHeight * scale + 0.5));
    pixels = shrink(pixels, decodedWidth, decodedHeight, outWidth, outHeight);
  }
  TjHandle encoder(tjInitCompress());
  // Left null so that the encoder allocates the buffer; it is the library's memory, hence copied
  // into the string and given back with tjFree.
  unsigned char* jpeg = nullptr;
  unsigned long jpegSize = 0;
  if (encoder.handle == nullptr ||
      tjCompress2(encoder.handle, pixels.data(), outWidth, 0, outHeight, TJPF_RGB, &jpeg, &jpegSize,
                  TJSAMP_420, 80, TJFLAG_FASTDCT) != 0) {
    tjFree(jpeg);
    return {};
  }
  Thumbnail out{std::string(reinterpret_cast<const char*>(jpeg), jpegSize), {}};
  tjFree(jpeg);
  return out;
}

Thumbnail Thumbnails::of(OpenPicture& picture) {
  const PictureEntry& e = picture.entry;
  std::shared_ptr<Decode> decode;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      const auto found = cache_.find(e.name);
      // The name alone does not do: a file replaced or rewritten under it differs in size, inode
      // or time, and its old entry is passed over.
      if (found != cache_.end() && found->second.size == e.size && found->second.inode == e.inode &&
          found->second.mtime == e.mtime && found->second.mtimeNs == e.mtimeNs) {
        // Moved to the front as the most recently used. Splicing keeps list iterators valid, so
        // the entry's `age` needs no update.
        ages_.splice(ages_.begin(), ages_, found->second.age);
        return found->second.result;
      }
      // The same file already being decoded: its result, when it comes.
      if (const auto running = underWay_.find(e.name); running != underWay_.end()) {
        // A copy of the pointer, because the decoding thread erases the entry from underWay_
        // before the waiters wake.
        const std::shared_ptr<Decode> other = running->second;
        changed_.wait(lock, [&] { return other->done; });
        return other->result;
      }
      if (decoding_ < kMaxDecodes) break;
      // After waking, the loop starts over: meanwhile another request may have cached this picture
      // or begun to decode it.
      changed_.wait(lock);
    }
    ++decoding_;
    decode = std::make_shared<Decode>();
    underWay_.emplace(e.name, decode);
  }
  Thumbnail thumbnail;
  try {
    thumbnail = this->decode(picture);
  } catch (const std::bad_alloc&) {
    thumbnail.refused = "there is not enough memory to decode the picture";
  }
  std::lock_guard<std::mutex> lock(mutex_);
  --decoding_;
  underWay_.erase(e.name);
  decode->result = thumbnail;
  decode->done = true;
  // All are woken, since waiters for this result and waiters for a free slot share one condition.
  changed_.notify_all();
  const auto found = cache_.find(e.name);
  if (found != cache_.end()) {
    // The old entry's place in ages_ goes with it; left there, the name would be listed twice and
    // evict the new entry too early.
    ages_.erase(found->second.age);
    cache_.erase(found);
  }
  ages_.push_front(e.name);
  // Failures and refusals are kept like pictures, so an undecodable file is not decoded again at
  // each request while it is unchanged and cached.
  cache_.emplace(e.name, Entry{e.size, e.inode, e.mtime, e.mtimeNs, thumbnail, ages_.begin()});
  while (cache_.size() > capacity_) {
    cache_.erase(ages_.back());
    ages_.pop_back();
  }
  return thumbnail;
}

Thumbnail Thumbnails::decode(OpenPicture& picture) {
  const PictureEntry& e = picture.entry;
  // Checked before the buffer is made, as its size comes straight from the file's.
  if (e.size == 0 || e.size > kMaxPictureBytes) return {};
  std::vector<unsigned char> bytes(e.size);
  if (!readWhole(picture.fd.get(), bytes)) return {};
  return scaledJpeg(bytes.data(), bytes.size(), kMaxSide, limits_);
}

}  // namespace oculatra::web
