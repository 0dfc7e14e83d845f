#pragma once
// The set-up every window journey shares: one `InterfaceJourney` per test on the `torvi` of this
// build, opened beside the fake workspace the test seeds, and the page's usual steps, each adding
// its failure to the test. A journey's own `SetUp` calls this one first and returns when
// `IsSkipped()`; a step that may fail fatally is wrapped in `ASSERT_NO_FATAL_FAILURE` where what
// follows needs it. A journey that failed once its driver ended under it runs once more
// (`rerun_journey`). Main thread only.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/testing/interface_journey.h"
#include "torvi/testing/journey_rerun.h"
#include "torvi/testing/webdriver.h"

namespace interface_fixture {

class InterfaceFixture : public ::testing::Test {
  protected:
    // By now the test's own members are gone; the window and its driver go before the journey
    // may run again in a fresh process.
    ~InterfaceFixture() override { close_window(); }

    // Quits the window; a test whose window runs on something of its own (a display) calls it
    // before that goes.
    void close_window() {
        if (!journey) return;
        const auto ended = journey->close();
        journey.reset();
        if (HasFailure() && ended.driver_fault && !ended.window_ended)
            torvi::testing::rerun_journey(*ended.driver_fault);
    }

    void SetUp() override {
        if (!TORVI_TEST_HOOKS) GTEST_SKIP() << "automation exists only in test builds";
    }

    // Opens the window and waits for the interface's root; a fatal failure when it does not open.
    void open_window(torvi::testing::InterfaceJourneyOptions options = {}) {
        auto opened = torvi::testing::InterfaceJourney::open(TORVI_EXECUTABLE, std::move(options));
        ASSERT_TRUE(opened) << opened.error();
        journey = std::move(*opened);
    }

    // Connects as the member (the seed's own by default) and waits for "Live sync".
    void connect(std::optional<std::string> member = std::nullopt) {
        auto connected = journey->connect_as(std::move(member));
        ASSERT_TRUE(connected) << connected.error();
    }

    void expect_page(const std::string& expression) { journey->expect_page(expression); }
    nlohmann::json page(const std::string& expression) { return journey->page_value(expression); }

    // Runs `body` in the page, which ends when the body has run.
    void run(const std::string& body) {
        auto done = journey->script(body + "\ndone(true);");
        ASSERT_TRUE(done) << done.error();
    }

    void keys_to_page(const torvi::testing::Actions& actions) {
        auto performed = journey->driver().perform(actions);
        ASSERT_TRUE(performed) << performed.error();
    }

    // Clicks the first element the selector matches, for real.
    void click(const std::string& selector) {
        auto element = journey->driver().find_element(selector);
        ASSERT_TRUE(element) << selector << ": " << element.error();
        auto clicked = journey->driver().click(*element);
        ASSERT_TRUE(clicked) << selector << ": " << clicked.error();
    }

    // Clicks, for real, the element the selector matches whose accessible name is `name`.
    void click_named(const std::string& selector, const std::string& name) {
        auto element = journey->named(selector, name);
        ASSERT_TRUE(element) << element.error();
        ASSERT_TRUE(journey->driver().click(*element)) << name;
    }

    // The bodies of the task comments the service received, in order.
    std::vector<std::string> posted_bodies() {
        std::vector<std::string> bodies;
        for (const auto& request : journey->service().requests())
            if (request.method == "POST" && request.target.ends_with("/feedback")) {
                const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
                if (body.is_object() && body.contains("body") && body["body"].is_string())
                    bodies.push_back(body["body"]);
            }
        return bodies;
    }

    std::unique_ptr<torvi::testing::InterfaceJourney> journey;
};

}  // namespace interface_fixture
