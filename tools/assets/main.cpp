// torvi-assets: the embedded interface as the desktop module serves it.
//   torvi-assets list         one JSON line per key: {"key", "stored", "bytes"}
//   torvi-assets cat KEY      the decompressed content on standard output
//   torvi-assets get TARGET   the asset origin's answer as one JSON object
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "torvi/crypto/base64.h"
#include "torvi/crypto/sha256.h"
#include "torvi/context/asset_answer.h"

namespace {

using torvi::context::ApplicationContext;

int usage() {
    std::fputs("usage: torvi-assets list | cat KEY | get TARGET\n", stderr);
    return 2;
}

// Keys and targets may hold any bytes; JSON text must stay valid UTF-8.
constexpr auto replace = nlohmann::json::error_handler_t::replace;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view command = argv[1];
    const ApplicationContext& context = ApplicationContext::embedded();

    if (command == "list" && argc == 2) {
        for (const auto& stored : context.stored_assets()) {
            nlohmann::ordered_json line{{"key", stored.key},
                                        {"stored", stored.brotli.size()},
                                        {"bytes", stored.content_length}};
            std::cout << line.dump(-1, ' ', false, replace) << "\n";
        }
        return 0;
    }
    if (command == "cat" && argc == 3) {
        const auto content = context.asset(argv[2]);
        if (!content) {
            std::fprintf(stderr, "torvi-assets: no asset \"%s\" could be read\n", argv[2]);
            return 1;
        }
        std::fwrite(content->data(), 1, content->size(), stdout);
        return 0;
    }
    if (command == "get" && argc == 3) {
        const auto answer = torvi::context::answer_asset(context, argv[2]);
        nlohmann::ordered_json headers = nlohmann::ordered_json::array();
        for (const auto& [name, value] : answer.headers) headers.push_back({name, value});
        nlohmann::ordered_json out{{"status", answer.status},
                                   {"headers", headers},
                                   {"bytes", answer.body.size()},
                                   {"sha256", torvi::crypto::sha256_hex(answer.body)},
                                   {"body_base64", torvi::crypto::base64_encode(answer.body)}};
        std::cout << out.dump(-1, ' ', false, replace) << "\n";
        return 0;
    }
    return usage();
}
