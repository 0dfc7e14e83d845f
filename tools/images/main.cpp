// torvi-images ACTION ...: the image probe. Every action prints one JSON line
// and exits 0 on success, 1 on a failure and 2 on wrong usage.
//   frame-decode < FRAME
//       {"ok":true,"comment":VALUE,"image_lengths":[N,...]} (VALUE the
//       comment's value form) or {"ok":false,"code":"..."}
//   frame-encode --out FILE COMMENT.json [IMAGE...]
//       writes the frame and prints {"ok":true,"byte_length":N,"sha256":"..."},
//       or prints the code and writes nothing; a comment that does not read
//       prints {"ok":false,"read_error":"..."}
//   chunks [--strict] < IMAGE
//       the PNG chunk walk: {"ok":true} or {"ok":false,"code":"..."}
//   decode [--png-only] [--raw FILE] < IMAGE
//       {"ok":true,"width":W,"height":H,"layout":L} or the code; --raw writes
//       the samples row by row from the top, 16-bit samples big-endian
//   read-file PATH [ROOT...]
//       reads an explicitly named file inside one of the roots:
//       {"ok":true,"byte_length":N,"sha256":"..."} or the code
//   normalize [--out FILE] < IMAGE
//       {"ok":true,"sha256":"...","byte_length":N,"width":W,"height":H} or
//       the code; --out writes the normalised PNG
//   thumbnail [--out FILE] < PNG
//       {"ok":true,"byte_length":N,"width":W,"height":H} (the size read from
//       the thumbnail) or the code; --out writes the thumbnail
//   validate METADATA.json < IMAGE
//       the served-image check against the metadata's JSON text:
//       {"ok":true} or the code
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string_view>

#include "probe.h"
#include "torvi/crypto/sha256.h"
#include "torvi/json/write.h"

namespace torvi::images_probe {

std::optional<std::string> read_stdin(std::size_t limit) {
    std::string input;
    char buffer[65536];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, stdin)) {
        input.append(buffer, got);
        if (input.size() > limit) {
            input.resize(limit + 1);
            return input;
        }
    }
    if (std::ferror(stdin)) return std::nullopt;
    return input;
}

std::optional<std::string> read_file(const std::string& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(limit + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

int print_failure(std::string_view key, std::string_view text) {
    json::StringSink line;
    line.append(std::string_view(R"({"ok":false,)"));
    json::write_string(line, key);
    line.append(':');
    json::write_string(line, text);
    line.append('}');
    std::cout << line.text() << '\n';
    return exit_failed;
}

int print_bytes(std::string_view bytes) {
    json::StringSink line;
    line.append(std::string_view(R"({"ok":true,"byte_length":)"));
    json::write_integer(line, static_cast<std::uint64_t>(bytes.size()));
    line.append(std::string_view(R"(,"sha256":)"));
    json::write_string(line, crypto::sha256_hex(bytes));
    line.append('}');
    std::cout << line.text() << '\n';
    return exit_ok;
}

int usage(std::string_view message) {
    std::cerr << "torvi-images: " << message << "\n"
              << "usage: torvi-images frame-decode < FRAME\n"
                 "       torvi-images frame-encode --out FILE COMMENT.json [IMAGE...]\n"
                 "       torvi-images chunks [--strict] < IMAGE\n"
                 "       torvi-images decode [--png-only] [--raw FILE] < IMAGE\n"
                 "       torvi-images read-file PATH [ROOT...]\n"
                 "       torvi-images normalize [--out FILE] < IMAGE\n"
                 "       torvi-images thumbnail [--out FILE] < PNG\n"
                 "       torvi-images validate METADATA.json < IMAGE\n";
    return exit_usage;
}

}  // namespace torvi::images_probe

int main(int argc, char** argv) {
    using namespace torvi::images_probe;
    if (argc < 2) return usage("no action");
    const std::string_view action = argv[1];
    if (action == "frame-decode") return frame_decode(argc - 2, argv + 2);
    if (action == "frame-encode") return frame_encode(argc - 2, argv + 2);
    if (action == "chunks") return chunks(argc - 2, argv + 2);
    if (action == "decode") return decode(argc - 2, argv + 2);
    if (action == "read-file") return read_file_action(argc - 2, argv + 2);
    if (action == "normalize") return normalize(argc - 2, argv + 2);
    if (action == "thumbnail") return thumbnail(argc - 2, argv + 2);
    if (action == "validate") return validate(argc - 2, argv + 2);
    return usage("unknown action");
}
