// normalize, thumbnail and validate.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "probe.h"
#include "torvi/json/record.h"
#include "torvi/json/write.h"
#include "torvi_media/decode.h"
#include "torvi_media/limits.h"
#include "torvi_media/normalize.h"
#include "torvi_media/served_image.h"
#include "torvi_media/thumbnail.h"
#include "torvi_tasks/attachments/image_records.h"

namespace torvi::images_probe {
namespace {

// [--out FILE] as the only words.
bool out_option(int argc, char** argv, std::optional<std::string>& out) {
    // No words at all is valid and leaves the path empty, which write_out takes as nothing to
    // write.
    if (argc == 0) return true;
    // Exactly two words are needed: --out without a name, or with anything after the name, returns
    // false and the caller prints the usage.
    if (argc == 2 && std::string_view(argv[0]) == "--out") {
        out = argv[1];
        return true;
    }
    return false;
}

// Returns true when no path was given, so callers can call it unconditionally and treat false as a
// real write failure.
bool write_out(const std::optional<std::string>& path, std::string_view bytes) {
    if (!path) return true;
    std::ofstream file(*path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    // One test after close covers opening, writing and flushing, since the stream keeps its error
    // state. On failure the partial file is removed.
    if (file) return true;
    std::cerr << "torvi-images: cannot write " << *path << "\n";
    std::remove(path->c_str());
    return false;
}

// Writes the members shared by normalize and thumbnail and closes the object. The caller must have
// opened it and written any comma before it: 10 bytes at 4 by 3 append
// "byte_length":10,"width":4,"height":3}.
void append_size(json::StringSink& line, std::uint64_t bytes, std::uint32_t width,
                 std::uint32_t height) {
    line.append(std::string_view(R"("byte_length":)"));
    json::write_integer(line, bytes);
    line.append(std::string_view(R"(,"width":)"));
    json::write_integer(line, std::uint64_t{width});
    line.append(std::string_view(R"(,"height":)"));
    json::write_integer(line, std::uint64_t{height});
    line.append('}');
}

}  // namespace

int normalize(int argc, char** argv) {
    std::optional<std::string> out;
    if (!out_option(argc, argv, out)) return usage("normalize takes only --out FILE");
    // One byte past the limit is enough for the size test.
    const auto input = read_stdin(torvi_media::max_input_bytes);
    if (!input) return usage("cannot read standard input");
    const auto image = torvi_media::normalize_image(*input);
    if (!image) return print_failure("code", image.error().code());
    // The file is written before the JSON line, so an ok line means that any requested file is
    // complete. A failed write leaves only the message on standard error.
    if (!write_out(out, image->png)) return exit_failed;
    json::StringSink line;
    line.append(std::string_view(R"({"ok":true,"sha256":)"));
    json::write_string(line, image->sha256);
    // This comma separates the digest from the members that append_size adds, as it writes none in
    // front of its first.
    line.append(',');
    append_size(line, image->png.size(), image->width, image->height);
    std::cout << line.text() << '\n';
    return exit_ok;
}

int thumbnail(int argc, char** argv) {
    std::optional<std::string> out;
    if (!out_option(argc, argv, out)) return usage("thumbnail takes only --out FILE");
    const auto input = read_stdin(torvi_media::max_input_bytes);
    if (!input) return usage("cannot read standard input");
    const auto png = torvi_media::thumbnail_png(*input);
    if (!png) return print_failure("code", png.error().code());
    // The size as the thumbnail itself gives it.
    const auto decoded = torvi_media::decode(*png, true);
    // A thumbnail that does not decode is reported in the same form as a refused source, and
    // before any file is written.
    if (!decoded) return print_failure("code", decoded.error().code());
    if (!write_out(out, *png)) return exit_failed;
    json::StringSink line;
    line.append(std::string_view(R"({"ok":true,)"));
    // The byte length is that of the encoded PNG, while the width and height come from decoding it
    // again.
    append_size(line, png->size(), decoded->width, decoded->height);
    std::cout << line.text() << '\n';
    return exit_ok;
}

int validate(int argc, char** argv) {
    if (argc != 1) return usage("validate takes METADATA.json");
    // The limit is 65536 bytes, and read_file returns at most one byte more than that.
    const auto text = read_file(argv[0], 1u << 16);
    if (!text) return usage("cannot read the metadata file");
    const auto metadata = json::read_text<torvi_tasks::attachments::ImageMetadata>(*text);
    // Metadata that does not read is reported under read_error and a failed image check under
    // code, so the two can be told apart. The metadata is parsed first, and a bad record ends the
    // command before standard input is read.
    if (!metadata) return print_failure("read_error", metadata.error().message());
    const auto input = read_stdin(torvi_media::max_input_bytes);
    if (!input) return usage("cannot read standard input");
    const auto checked = torvi_media::validate_normalized_image(*input, *metadata);
    if (!checked) return print_failure("code", checked.error());
    std::cout << R"({"ok":true})" << '\n';
    return exit_ok;
}

}  // namespace torvi::images_probe
