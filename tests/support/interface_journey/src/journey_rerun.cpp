/*
 * Gives a test whose driver died one second chance by replacing the whole process with a new run
 * of the same binary, filtered to that test. The environment variable carries the mark across
 * execv, while everything in memory, the failure just recorded included, is lost with the old
 * process image. So rerun_journey returns only when no second run starts, and the test then fails
 * by the failure added at the top.
 */
#include "torvi/testing/journey_rerun.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

namespace torvi::testing {

namespace {

// Names the test that runs again, so that its run knows it is the second.
constexpr const char* kRerunVariable = "TORVI_JOURNEY_RERUN";

std::string current_test() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return test ? std::string(test->test_suite_name()) + "." + test->name() : std::string();
}

// This process's own command line, word by word.
std::vector<std::string> command_line() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\0', at);
        // Without a closing NUL, substr cuts the oversized length down to the rest of the text.
        // For "a\0b\0" the words are "a" and "b": the last NUL moves the position to the end, so
        // no empty word follows.
        words.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return words;
}

}  // namespace

bool in_journey_rerun() {
    const char* rerun = std::getenv(kRerunVariable);
    return rerun != nullptr && current_test() == rerun;
}

void rerun_journey(const std::string& fault) {
    const std::string test = current_test();
    ADD_FAILURE() << "the driver ended under the journey while its window ran: " << fault;
    if (test.empty()) return;
    if (in_journey_rerun()) {
        std::cerr << "the journey had already run again after a driver's end: it fails\n";
        return;
    }
    // Replacing the process would throw away the results of the other tests.
    if (::testing::UnitTest::GetInstance()->test_to_run_count() != 1) {
        std::cerr << "the journey does not run again: this process runs other tests too\n";
        return;
    }
    std::vector<std::string> words;
    for (auto& word : command_line())
        if (!word.starts_with("--gtest_filter=")) words.push_back(std::move(word));
    if (words.empty()) return;
    words.push_back("--gtest_filter=" + test);
    // These pointers refer to the strings in words, which must not change from here on.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::setenv(kRerunVariable, test.c_str(), 1);
    std::cerr << "the journey runs once more with a fresh driver and window\n";
    // execv drops whatever still sits in this process's output buffers.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::execv("/proc/self/exe", argv.data());
    std::cerr << "the journey could not run again: " << std::strerror(errno) << "\n";
    ::unsetenv(kRerunVariable);
}

}  // namespace torvi::testing
