// chunks and decode.
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "probe.h"
#include "torvi/json/write.h"
#include "torvi_media/decode.h"
#include "torvi_media/limits.h"
#include "torvi_media/png_chunks.h"

namespace torvi::images_probe {

// Runs the PNG chunk walk or a full image decode on standard input and prints the outcome as a
// JSON line. Each action checks its options before reading any input, then hands the bytes to the
// media library and passes on the code of a failure. Decoding can also store the raw samples in a
// file, which happens before the success line is printed.
int chunks(int argc, char** argv) {
    bool strict = false;
    for (int i = 0; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--strict")
            strict = true;
        else
            return usage("chunks takes only --strict");
    }
    // The walk takes any input; a cap keeps the probe's own memory bounded.
    const auto input = read_stdin(64u << 20);
    if (!input) return usage("cannot read standard input");
    const auto walked = torvi_media::png_chunks(*input, strict);
    if (!walked) return print_failure("code", walked.error().code());
    std::cout << R"({"ok":true})" << '\n';
    return exit_ok;
}

int decode(int argc, char** argv) {
    bool png_only = false;
    std::optional<std::string> raw;
    for (int i = 0; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--png-only") {
            png_only = true;
        } else if (word == "--raw" && i + 1 < argc) {
            // The increment consumes the file name so that the loop does not take it for an
            // option. A trailing --raw without a name fails the test above and ends in usage.
            raw = argv[++i];
        } else {
            return usage("decode takes --png-only and --raw FILE");
        }
    }
    // One byte past the limit is enough for the size test.
    const auto input = read_stdin(torvi_media::max_input_bytes);
    if (!input) return usage("cannot read standard input");
    const auto image = torvi_media::decode(*input, png_only);
    if (!image) return print_failure("code", image.error().code());
    // Reached only for an image that decoded, so a failed decode never creates or truncates the
    // raw file.
    if (raw) {
        std::ofstream file(*raw, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(image->samples.data()),
                   static_cast<std::streamsize>(image->samples.size()));
        file.close();
        // Tested after close, when buffered bytes have been flushed; an open or write that failed
        // earlier still shows here. The command then ends without a JSON line.
        if (!file) {
            std::cerr << "torvi-images: cannot write " << *raw << "\n";
            return exit_failed;
        }
    }
    json::StringSink line;
    line.append(std::string_view(R"({"ok":true,"width":)"));
    // Brace initialisation permits only a widening conversion, so the width cannot be cut
    // silently.
    json::write_integer(line, std::uint64_t{image->width});
    line.append(std::string_view(R"(,"height":)"));
    json::write_integer(line, std::uint64_t{image->height});
    line.append(std::string_view(R"(,"layout":)"));
    json::write_string(line, torvi_media::layout_name(image->layout));
    line.append('}');
    std::cout << line.text() << '\n';
    return exit_ok;
}

}  // namespace torvi::images_probe
