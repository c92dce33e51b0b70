#include "x11/pasteboard_image.h"

#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <memory>

namespace drovane::platform::x11 {
namespace {

// Memory file for libtiff's client I/O.
struct MemFile {
  std::vector<uint8_t>* out = nullptr;  // writing
  std::span<const uint8_t> in;          // reading
  uint64_t pos = 0;

  uint64_t size() const { return out ? out->size() : in.size(); }
};

tmsize_t mem_read(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemFile*>(h);
  if (n < 0 || f->pos >= f->size()) return 0;
  uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(n), f->size() - f->pos);
  const uint8_t* src = f->out ? f->out->data() : f->in.data();
  std::memcpy(buf, src + f->pos, take);
  f->pos += take;
  return static_cast<tmsize_t>(take);
}

tmsize_t mem_write(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemFile*>(h);
  if (!f->out || n < 0) return -1;
  uint64_t end = f->pos + static_cast<uint64_t>(n);
  if (end > f->out->size()) f->out->resize(end);
  std::memcpy(f->out->data() + f->pos, buf, static_cast<size_t>(n));
  f->pos = end;
  return n;
}

toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemFile*>(h);
  int64_t base = whence == SEEK_SET   ? 0
                 : whence == SEEK_CUR ? static_cast<int64_t>(f->pos)
                                      : static_cast<int64_t>(f->size());
  int64_t to = base + static_cast<int64_t>(off);
  if (to < 0) return static_cast<toff_t>(-1);
  f->pos = static_cast<uint64_t>(to);
  return f->pos;
}

int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemFile*>(h)->size(); }
int mem_map(thandle_t, void**, toff_t*) { return 0; }
void mem_unmap(thandle_t, void*, toff_t) {}

// Foreign images are untrusted input: libtiff's messages go nowhere.
int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

std::unique_ptr<TIFF, TiffCloser> open_mem(MemFile& f, const char* mode) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(opts, quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, quiet, nullptr);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(kMaxDecodedImageBytes));
  TIFF* t = TIFFClientOpenExt("pasteboard", mode, &f, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map,
                              mem_unmap, opts);
  TIFFOpenOptionsFree(opts);
  return std::unique_ptr<TIFF, TiffCloser>(t);
}

bool pixel_bytes(uint32_t w, uint32_t h, uint64_t& out) {
  if (__builtin_mul_overflow(static_cast<uint64_t>(w), static_cast<uint64_t>(h), &out)) return false;
  if (__builtin_mul_overflow(out, uint64_t{4}, &out)) return false;
  return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> encode_tiff_rgba(const PasteboardImage& image) {
  uint64_t need = 0;
  if (image.width == 0 || image.height == 0 || !pixel_bytes(image.width, image.height, need) ||
      need != image.rgba.size())
    return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(image.rgba.size() + 512);
  MemFile f;
  f.out = &out;
  {
    auto tif = open_mem(f, "w");
    if (!tif) return std::nullopt;
    TIFF* t = tif.get();
    uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, image.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, image.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    const size_t row = static_cast<size_t>(image.width) * 4;
    std::vector<uint8_t> line(row);
    for (uint32_t y = 0; y < image.height; ++y) {
      // TIFFWriteScanline may scribble on its buffer; hand it a copy.
      std::memcpy(line.data(), image.rgba.data() + y * row, row);
      if (TIFFWriteScanline(t, line.data(), y, 0) < 0) return std::nullopt;
    }
    if (!TIFFWriteDirectory(t)) return std::nullopt;
  }
  return out;
}

std::optional<PasteboardImage> decode_tiff_rgba(std::span<const uint8_t> data) {
  MemFile f;
  f.in = data;
  auto tif = open_mem(f, "r");
  if (!tif) return std::nullopt;
  TIFF* t = tif.get();
  uint32_t w = 0, h = 0;
  if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h)) return std::nullopt;
  uint64_t need = 0;
  if (w == 0 || h == 0 || !pixel_bytes(w, h, need) || need > kMaxDecodedImageBytes) return std::nullopt;

  PasteboardImage img;
  img.width = w;
  img.height = h;
  img.rgba.resize(need);

  uint16_t bps = 0, spp = 0, photo = 0, planar = 0, orient = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &orient);
  bool have_photo = TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photo);
  uint16_t n_extra = 0;
  uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &n_extra, &extra);
  bool unassoc = spp == 4 && n_extra == 1 && extra && extra[0] != EXTRASAMPLE_ASSOCALPHA;

  // Plain 8-bit RGB(A) strips are read as they stand, so that unassociated
  // alpha stays exact (libtiff's RGBA reader premultiplies it).
  if (have_photo && photo == PHOTOMETRIC_RGB && bps == 8 && planar == PLANARCONFIG_CONTIG && (spp == 3 || unassoc) &&
      orient == ORIENTATION_TOPLEFT && !TIFFIsTiled(t) &&
      static_cast<uint64_t>(TIFFScanlineSize64(t)) == uint64_t{w} * spp) {
    std::vector<uint8_t> line(static_cast<size_t>(w) * spp);
    for (uint32_t y = 0; y < h; ++y) {
      if (TIFFReadScanline(t, line.data(), y, 0) < 0) return std::nullopt;
      uint8_t* dst = img.rgba.data() + static_cast<size_t>(y) * w * 4;
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* s = line.data() + static_cast<size_t>(x) * spp;
        dst[x * 4 + 0] = s[0];
        dst[x * 4 + 1] = s[1];
        dst[x * 4 + 2] = s[2];
        dst[x * 4 + 3] = spp == 4 ? s[3] : 255;
      }
    }
    return img;
  }

  char emsg[1024];
  if (!TIFFRGBAImageOK(t, emsg)) return std::nullopt;
  std::vector<uint32_t> raster(static_cast<size_t>(w) * h);
  if (!TIFFReadRGBAImageOriented(t, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) return std::nullopt;
  for (size_t i = 0; i < raster.size(); ++i) {
    uint32_t p = raster[i];
    img.rgba[i * 4 + 0] = static_cast<uint8_t>(TIFFGetR(p));
    img.rgba[i * 4 + 1] = static_cast<uint8_t>(TIFFGetG(p));
    img.rgba[i * 4 + 2] = static_cast<uint8_t>(TIFFGetB(p));
    img.rgba[i * 4 + 3] = static_cast<uint8_t>(TIFFGetA(p));
  }
  return img;
}

std::optional<PasteboardImage> decode_png_rgba(std::span<const uint8_t> data) {
  if (data.empty()) return std::nullopt;
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) return std::nullopt;
  // Frees libpng's state on every way out; harmless after a finished read.
  std::unique_ptr<png_image, void (*)(png_image*)> guard(&png, png_image_free);
  uint64_t need = 0;
  if (png.width == 0 || png.height == 0 || !pixel_bytes(png.width, png.height, need) || need > kMaxDecodedImageBytes)
    return std::nullopt;
  // 8-bit RGBA, not premultiplied: what the clipboard carries (and what the
  // TIFF we serve holds). Grey, palette and 16-bit images are converted.
  png.format = PNG_FORMAT_RGBA;
  PasteboardImage img;
  img.width = png.width;
  img.height = png.height;
  img.rgba.resize(need);
  if (!png_image_finish_read(&png, nullptr, img.rgba.data(), 0, nullptr)) return std::nullopt;
  return img;
}

std::optional<PasteboardImage> decode_jpeg_rgba(std::span<const uint8_t> data) {
  if (data.empty() || data.size() > static_cast<size_t>(ULONG_MAX)) return std::nullopt;
  tjhandle h = tjInitDecompress();
  if (!h) return std::nullopt;
  std::unique_ptr<void, int (*)(tjhandle)> guard(h, tjDestroy);
  int w = 0, ht = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(h, data.data(), static_cast<unsigned long>(data.size()), &w, &ht, &sub, &cs) != 0)
    return std::nullopt;
  uint64_t need = 0;
  if (w <= 0 || ht <= 0 || !pixel_bytes(static_cast<uint32_t>(w), static_cast<uint32_t>(ht), need) ||
      need > kMaxDecodedImageBytes)
    return std::nullopt;
  PasteboardImage img;
  img.width = static_cast<uint32_t>(w);
  img.height = static_cast<uint32_t>(ht);
  img.rgba.resize(need);
  // A warning (say, stray bytes after the image) still leaves a whole picture.
  if (tjDecompress2(h, data.data(), static_cast<unsigned long>(data.size()), img.rgba.data(), w, w * 4, ht, TJPF_RGBA,
                    TJFLAG_ACCURATEDCT) != 0 &&
      tjGetErrorCode(h) != TJERR_WARNING)
    return std::nullopt;
  return img;
}

}  // namespace drovane::platform::x11
