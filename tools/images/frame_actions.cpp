// frame-decode and frame-encode.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "probe.h"
#include "torvi/json/record.h"
#include "torvi_tasks/attachments/image_frame.h"

namespace torvi::images_probe {

using torvi_tasks::attachments::ImageComment;
using torvi_tasks::attachments::ImageFrame;
using torvi_tasks::attachments::max_frame_bytes;
using torvi_tasks::attachments::max_image_bytes;

// Converts between a frame and its parts, a comment record and a list of images. Decoding takes
// the frame from standard input and prints the comment with the length of each image, not the
// image bytes. Encoding collects the parts from files, writes the frame to the output file and
// prints its length and digest. In both, wrong usage or unreadable input goes to usage, while a
// refused frame or comment is printed as a JSON failure.
int frame_decode(int argc, char**) {
    if (argc != 0) return usage("frame-decode takes no arguments");
    const auto input = read_stdin(max_frame_bytes);
    if (!input) return usage("cannot read standard input");
    const auto frame = ImageFrame::decode(*input);
    if (!frame) return print_failure("code", frame.error());
    json::StringSink line;
    line.append(std::string_view(R"({"ok":true,"comment":)"));
    json::write_value(line, json::to_value(frame->comment));
    line.append(std::string_view(R"(,"image_lengths":[)"));
    for (std::size_t i = 0; i < frame->image_bytes.size(); ++i) {
        if (i) line.append(',');
        json::write_integer(line, static_cast<std::uint64_t>(frame->image_bytes[i].size()));
    }
    line.append(std::string_view("]}"));
    std::cout << line.text() << '\n';
    return exit_ok;
}

int frame_encode(int argc, char** argv) {
    // At least three words are required, which makes argv[0] to argv[2] valid below. Images start
    // at index 3, and having none is allowed.
    if (argc < 3 || std::string_view(argv[0]) != "--out")
        return usage("frame-encode needs --out FILE COMMENT.json");
    const std::string out = argv[1];
    const auto comment_text = read_file(argv[2], max_frame_bytes);
    if (!comment_text) return usage("cannot read the comment file");
    const auto comment = json::read_text<ImageComment>(*comment_text);
    if (!comment) return print_failure("read_error", comment.error().message());
    ImageFrame frame{*comment, {}};
    for (int i = 3; i < argc; ++i) {
        // One byte past the largest image is enough for the length test.
        auto bytes = read_file(argv[i], max_image_bytes);
        if (!bytes) return usage("cannot read an image file");
        frame.image_bytes.push_back(std::move(*bytes));
    }
    // Encoding comes before the file is opened, because opening truncates: a refused frame leaves
    // an existing file as it was.
    const auto bytes = frame.encode();
    if (!bytes) return print_failure("code", bytes.error());
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    file.close();
    // The stream keeps its error state, so this one test after closing catches a failed open,
    // write or flush. The partial file is then removed.
    if (!file) {
        std::cerr << "torvi-images: cannot write " << out << "\n";
        std::remove(out.c_str());
        return exit_failed;
    }
    return print_bytes(*bytes);
}

}  // namespace torvi::images_probe
