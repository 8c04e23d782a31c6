#include "thumbnails.h"

#include <turbojpeg.h>
#include <unistd.h>

#include <memory>
#include <vector>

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

bool readWhole(int fd, std::vector<unsigned char>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, off_t(done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> scaledJpeg(const unsigned char* data, std::size_t size, int maxWidth) {
  TjHandle decoder(tjInitDecompress());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (decoder.handle == nullptr ||
      tjDecompressHeader3(decoder.handle, data, static_cast<unsigned long>(size), &width, &height,
                          &subsampling, &colorspace) != 0 ||
      width <= 0 || height <= 0) {
    return std::nullopt;
  }
  // The largest of the decoder's own scales that fits, else its smallest.
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  tjscalingfactor chosen{1, 1};
  int chosenWidth = 0;
  for (int i = 0; i < count; ++i) {
    const int w = TJSCALED(width, factors[i]);
    if ((w <= maxWidth && w > chosenWidth) || (chosenWidth == 0 && i == count - 1)) {
      chosen = factors[i];
      chosenWidth = w;
    }
  }
  const int outWidth = TJSCALED(width, chosen);
  const int outHeight = TJSCALED(height, chosen);
  std::vector<unsigned char> pixels(static_cast<std::size_t>(outWidth) * outHeight * 3);
  if (tjDecompress2(decoder.handle, data, static_cast<unsigned long>(size), pixels.data(), outWidth,
                    0, outHeight, TJPF_RGB, TJFLAG_FASTDCT) != 0) {
    return std::nullopt;
  }
  TjHandle encoder(tjInitCompress());
  unsigned char* jpeg = nullptr;
  unsigned long jpegSize = 0;
  if (encoder.handle == nullptr ||
      tjCompress2(encoder.handle, pixels.data(), outWidth, 0, outHeight, TJPF_RGB, &jpeg, &jpegSize,
                  TJSAMP_420, 80, TJFLAG_FASTDCT) != 0) {
    tjFree(jpeg);
    return std::nullopt;
  }
  std::string out(reinterpret_cast<const char*>(jpeg), jpegSize);
  tjFree(jpeg);
  return out;
}

std::optional<std::string> Thumbnails::of(OpenPicture& picture) {
  const PictureEntry& e = picture.entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = cache_.find(e.name);
    if (found != cache_.end() && found->second.size == e.size && found->second.mtime == e.mtime &&
        found->second.mtimeNs == e.mtimeNs) {
      ages_.splice(ages_.begin(), ages_, found->second.age);
      return found->second.jpeg;
    }
  }
  if (e.size == 0 || e.size > kMaxPictureBytes) return std::nullopt;
  std::vector<unsigned char> bytes(e.size);
  if (!readWhole(picture.fd.get(), bytes)) return std::nullopt;
  std::optional<std::string> thumbnail = scaledJpeg(bytes.data(), bytes.size(), kMaxWidth);
  if (!thumbnail) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = cache_.find(e.name);
  if (found != cache_.end()) {
    ages_.erase(found->second.age);
    cache_.erase(found);
  }
  ages_.push_front(e.name);
  cache_.emplace(e.name, Entry{e.size, e.mtime, e.mtimeNs, *thumbnail, ages_.begin()});
  while (cache_.size() > capacity_) {
    cache_.erase(ages_.back());
    ages_.pop_back();
  }
  return thumbnail;
}

}  // namespace oculatra::web
