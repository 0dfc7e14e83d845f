// The `torvi` executable's desktop mode driven by WebKitWebDriver: the module loads, the
// window shows the page of the asset origin, commands answer, and navigation stays on the
// origin. A failing run leaves a screenshot in the build tree's test-artifacts directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "torvi/testing/temp_directory.h"
#include "torvi/testing/webdriver.h"

namespace end_to_end_test {
namespace {

using torvi::testing::WebDriver;

class DesktopEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "automation exists only in test builds";
        auto started = WebDriver::start({{"HOME", home_.string()}}, home_ / "webdriver.log");
        ASSERT_TRUE(started) << started.error();
        driver_.emplace(std::move(*started));
        auto session = driver_->open_session(TORVI_EXECUTABLE, {"--automation"});
        ASSERT_TRUE(session) << session.error() << "\n" << log();
    }

    void TearDown() override {
        if (HasFailure() && driver_) {
            const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
            const auto directory = std::filesystem::path(TORVI_BINARY_DIR) / "test-artifacts";
            std::filesystem::create_directories(directory);
            const auto file = directory / (std::string(info->name()) + ".png");
            if (driver_->save_screenshot(file)) std::cerr << "screenshot: " << file << "\n";
        }
        driver_.reset();
    }

    std::string log() const {
        std::ifstream in(home_ / "webdriver.log");
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // The outcome of a command called from the page, as {"value": …} or {"error": …}.
    nlohmann::json invoke(const std::string& call) {
        auto outcome = driver_->execute_async(
            "const done = arguments[arguments.length - 1];" + call +
            ".then((value) => done({ value }), (error) => done({ error }));");
        EXPECT_TRUE(outcome) << outcome.error();
        return outcome ? *outcome : nlohmann::json();
    }

    // Declared before the driver, so that the window has ended when the folder is removed.
    torvi::testing::TempDirectory scratch_;
    std::filesystem::path home_ = scratch_.path();
    std::optional<WebDriver> driver_;
};

TEST_F(DesktopEndToEnd, TheWindowShowsTheAssetOriginAndAnswersCommands) {
    auto ready = driver_->execute_async(R"(
        const done = arguments[arguments.length - 1];
        const check = () => document.readyState === "complete" && window.__TORVI__
            ? done(true) : setTimeout(check, 20);
        check();)");
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ(driver_->title(), "Torvi");
    EXPECT_EQ(driver_->current_url(), "torvi-app://localhost/index.html");

    EXPECT_EQ(invoke(R"(window.__TORVI__.invoke("frontend_ready", {}))"), nlohmann::json({{"value", nullptr}}));
    EXPECT_EQ(invoke(R"(window.__TORVI__.invoke("no_such_command", {}))"),
              nlohmann::json({{"error", "Command no_such_command not found"}}));
    EXPECT_EQ(invoke(R"(window.__TORVI__.invoke("plugin:window|set_title", { title: "x" }))"),
              nlohmann::json({{"error", "Command plugin:window|set_title not allowed by ACL"}}));

    // Refused before anything is sent; the page stays where it was. The driver waits for a
    // load that never comes, up to the session's page-load limit, and then reports it.
    (void)driver_->navigate("http://127.0.0.1:65531/");
    EXPECT_EQ(driver_->current_url(), "torvi-app://localhost/index.html");
    EXPECT_EQ(driver_->title(), "Torvi");

    struct stat data {};
    ASSERT_EQ(stat((home_ / ".local/share/dev.torvi.desktop").c_str(), &data), 0);
    EXPECT_EQ(data.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace end_to_end_test
