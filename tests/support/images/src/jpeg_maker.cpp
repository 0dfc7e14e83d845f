/*
 * Makes JPEG bytes in memory by two encoders and one splice. `compress` samples a callback into a
 * packed buffer for TurboJPEG, while `cmyk` and `with_scans` share `libjpeg_compress` and differ
 * in the parameters they set and the pixels they pass. `with_exif` works on finished bytes and
 * decodes nothing. Both encoders allocate their own output, which is copied into a string and then
 * released with the function that matches its allocator.
 */
#include "torvi/testing/jpeg_maker.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <jpeglib.h>
#include <turbojpeg.h>

namespace jpeg_maker {

std::string compress(int width, int height, const std::function<Rgb(int x, int y)>& pixel,
                     int subsampling, bool progressive, int quality) {
    const bool grey = subsampling == TJSAMP_GRAY;
    const int channels = grey ? 1 : 3;
    std::vector<unsigned char> pixels(std::size_t(width) * height * channels);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb p = pixel(x, y);
            unsigned char* at = pixels.data() + (std::size_t(y) * width + x) * channels;
            if (grey) {
                // Grey images take the red value alone; green and blue are ignored.
                at[0] = p.r;
            } else {
                at[0] = p.r, at[1] = p.g, at[2] = p.b;
            }
        }
    }
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // The pitch of 0 means rows without padding, and the null `out` makes TurboJPEG allocate the
    // buffer.
    const int status = tjCompress2(handle, pixels.data(), width, 0, height,
                                   grey ? TJPF_GRAY : TJPF_RGB, &out, &size, subsampling, quality,
                                   TJFLAG_ACCURATEDCT | (progressive ? TJFLAG_PROGRESSIVE : 0));
    tjDestroy(handle);
    if (status != 0) throw std::runtime_error("tjCompress2 failed");
    std::string jpeg(reinterpret_cast<char*>(out), size);
    tjFree(out);
    return jpeg;
}

namespace {

// Runs one libjpeg compression into memory; `setup` fills in the parameters
// after the defaults.
std::string libjpeg_compress(int width, int height, int components, J_COLOR_SPACE in,
                             const std::function<void(jpeg_compress_struct&)>& setup,
                             const std::vector<unsigned char>& pixels) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    // Set before jpeg_create_compress, which may already report errors through it.
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = components;
    cinfo.in_color_space = in;
    // The defaults depend on the input colour space, so that comes first; `setup` follows so that
    // its choices are not overwritten.
    jpeg_set_defaults(&cinfo);
    setup(cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    const auto stride = static_cast<std::size_t>(width) * components;
    while (cinfo.next_scanline < cinfo.image_height) {
        // libjpeg wants a non-const row but only reads it; each write advances `next_scanline`,
        // which ends the loop.
        JSAMPROW row = const_cast<unsigned char*>(pixels.data()) + cinfo.next_scanline * stride;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    // `out` and `size` are final only after this call.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::string jpeg(reinterpret_cast<char*>(out), size);
    std::free(out);
    return jpeg;
}

}  // namespace

std::string cmyk(int width, int height, bool ycck) {
    std::vector<unsigned char> pixels(std::size_t(width) * height * 4, 0x40);
    return libjpeg_compress(
        width, height, 4, JCS_CMYK,
        [&](jpeg_compress_struct& c) { jpeg_set_colorspace(&c, ycck ? JCS_YCCK : JCS_CMYK); },
        pixels);
}

std::string with_scans(int scans) {
    // libjpeg allows point transforms up to 10 for 8-bit samples.
    if (scans < 74 || scans > 11 + 63 * 11) throw std::invalid_argument("scan count");
    std::vector<jpeg_scan_info> script;
    // The DC coefficient: a first scan at point transform 10, then 10 refinements.
    script.push_back({1, {0}, 0, 0, 0, 10});
    // Each refinement adds one bit, from transform `al + 1` down to `al`, ending at full
    // precision.
    for (int al = 9; al >= 0; --al) script.push_back({1, {0}, 0, 0, al + 1, al});
    // Each AC coefficient its own band, the remaining scans spread over them.
    const int rest = scans - 11;
    for (int band = 1; band <= 63; ++band) {
        // The first `rest % 63` bands take one scan more. For 100 scans `rest` is 89, so bands 1
        // to 26 get two scans and the other 37 get one: 52 + 37 = 89. The accepted range keeps
        // `count` between 1 and 11, so the transform stays at 10 or less.
        const int count = rest / 63 + (band <= rest % 63 ? 1 : 0);
        script.push_back({1, {0}, band, band, 0, count - 1});
        for (int al = count - 2; al >= 0; --al) script.push_back({1, {0}, band, band, al + 1, al});
    }
    std::vector<unsigned char> pixels(64);
    for (int i = 0; i < 64; ++i) pixels[i] = static_cast<unsigned char>(i * 4);
    return libjpeg_compress(
        8, 8, 1, JCS_GRAYSCALE,
        [&](jpeg_compress_struct& c) {
            // libjpeg keeps only the pointer, so `script` must outlive the compression.
            c.scan_info = script.data();
            c.num_scans = static_cast<int>(script.size());
        },
        pixels);
}

std::string with_exif(const std::string& jpeg, const std::string& tiff) {
    // The explicit length keeps the two zero bytes, which would otherwise end the literal.
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    // The length field counts its own two bytes but not the marker: a 26-byte TIFF block gives 6 +
    // 26 + 2 = 34. Being 16 bits wide, it has room for a block of up to 65,527 bytes.
    const std::size_t length = payload.size() + 2;
    std::string segment = "\xFF\xE1";
    segment += static_cast<char>(length >> 8);
    segment += static_cast<char>(length & 0xff);
    // The first two bytes are taken to be SOI, so `jpeg` must start with it.
    return jpeg.substr(0, 2) + segment + payload + jpeg.substr(2);
}

}  // namespace jpeg_maker
