// JPEGs made in the test: TurboJPEG's compressor for the ordinary kinds, the
// libjpeg API for CMYK and for exact scan counts, and an Exif APP1 spliced in
// after SOI.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace jpeg_maker {

struct Rgb {
    std::uint8_t r, g, b;
};

// subsampling is a TJSAMP_* value; grey images use TJSAMP_GRAY.
std::string compress(int width, int height, const std::function<Rgb(int x, int y)>& pixel,
                     int subsampling, bool progressive = false, int quality = 95);

// A CMYK (Adobe, untransformed) JPEG, or YCCK with `ycck`.
std::string cmyk(int width, int height, bool ycck);

// An 8 × 8 grey progressive JPEG of exactly `scans` scans (74 to 704).
std::string with_scans(int scans);

// The JPEG with an APP1 "Exif\0\0" + tiff segment right after SOI.
std::string with_exif(const std::string& jpeg, const std::string& tiff);

}  // namespace jpeg_maker
