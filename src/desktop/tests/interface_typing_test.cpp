// Typing as fast as a keyboard sends keys, in the real window on a display of its own: keys and
// clicks go through XTest into the server's queue, as a person's do. Forty characters typed
// into the task discussion composer with "Post comment" clicked at once: the comment posted
// followed by what the composer holds afterwards is exactly the text typed, whatever the click
// overtook; and the join form's three fields typed one after another, each clicked at once after
// the keys of the one before: each field holds exactly what was typed into it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface_fixture.h"
#include "torvi/testing/interface_journey.h"
#include "torvi/testing/x_input.h"

namespace interface_typing_test {
namespace {

using namespace std::chrono_literals;
using interface_fixture::InterfaceFixture;
using nlohmann::json;
using torvi::testing::FakeWorkspace;
using torvi::testing::InterfaceJourneyOptions;
using torvi::testing::PrivateDisplay;
using torvi::testing::XInput;

const std::string kTask = "5d4c3b2a-1908-4f7e-8d6c-5b4a39281706";
const std::string kArea = "document.querySelector('#panel-discussion textarea')";
const std::string kSend = "document.querySelector('#panel-discussion button[type=submit]')";

json seed() {
    const std::string ws(FakeWorkspace::kWorkspaceId);
    json feedback = json::array();
    for (int i = 0; i < 36; ++i)
        feedback.push_back({{"id", "f0000000-0000-4000-8000-0000000000" + std::to_string(10 + i)},
                            {"workspace_id", ws}, {"task_id", kTask}, {"version", 1},
                            {"body", "Earlier note " + std::to_string(i)}, {"author_user_id", std::string(FakeWorkspace::kUserId)},
                            {"created_at", "2026-01-05T10:00:00Z"}, {"created_sequence", i + 1},
                            {"anchor", {{"kind", "task"}, {"task_id", kTask}, {"task_version", 1}}},
                            {"review_status", "open"}});
    return {{"workspace", {{"workspace_name", "Typing team"}, {"role", "member"}, {"cursor", 10}}},
            {"tasks", json::array({{{"id", kTask}, {"workspace_id", ws}, {"version", 1},
                                    {"title", "Write the launch notes"}, {"status", "todo"},
                                    {"assignee_user_id", std::string(FakeWorkspace::kUserId)}}})},
            {"feedback", feedback}};
}

class InterfaceTyping : public InterfaceFixture {
  protected:
    // The display outlives every window of the suite: the fixture's window goes only in the
    // base's destructor, after this class's members.
    static void SetUpTestSuite() {
        auto started = PrivateDisplay::start();
        if (started) display_ = std::move(*started);
        else start_failure_ = started.error();
    }
    static void TearDownTestSuite() { display_.reset(); }

    void SetUp() override {
        InterfaceFixture::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(display_) << start_failure_;
        auto opened = XInput::open(display_->name());
        ASSERT_TRUE(opened) << opened.error();
        input = std::move(*opened);
        InterfaceJourneyOptions options;
        options.workspace = seed();
        options.environment["DISPLAY"] = display_->name();
        ASSERT_NO_FATAL_FAILURE(open_window(std::move(options)));
        auto sized = journey->size_viewport(1440, 900);
        ASSERT_TRUE(sized) << sized.error();
        ASSERT_NO_FATAL_FAILURE(find_page_on_screen());
    }

    // Where the page's top left corner lies on the screen, from the pointer moved over it.
    void find_page_on_screen() {
        run("window.__offset = null; addEventListener('mousemove', (e) => {"
            " window.__offset = [e.screenX - e.clientX, e.screenY - e.clientY]; });");
        for (int step = 0; step < 50; ++step) {
            input->move(300 + step % 2, 300);
            auto found = journey->wait_until("window.__offset", 200ms);
            if (found) {
                offset_x = (*found)[0].get<int>();
                offset_y = (*found)[1].get<int>();
                return;
            }
        }
        FAIL() << "the page saw no pointer move";
    }

    // The screen point at the middle of the element the expression names.
    std::pair<int, int> centre_of(const std::string& element) {
        const json box = page("(() => { const b = " + element + ".getBoundingClientRect();"
                              " return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)]; })()");
        return {offset_x + box[0].get<int>(), offset_y + box[1].get<int>()};
    }

    std::unique_ptr<XInput> input;
    int offset_x = 0;
    int offset_y = 0;
    static inline std::unique_ptr<PrivateDisplay> display_;
    static inline std::string start_failure_;
};

TEST_F(InterfaceTyping, FortyCharactersThenPostAtOnceLoseAndSplitNothing) {
    ASSERT_NO_FATAL_FAILURE(connect());
    expect_page("document.querySelectorAll('button.task-row').length === 1");
    run("document.querySelector('button.task-row').click();");
    expect_page("!!document.querySelector('#tab-discussion')");
    click("#tab-discussion");
    expect_page(kArea + " && !" + kArea + ".disabled");
    const std::string typed = "caption typed quickly then posted at 40!";
    ASSERT_EQ(typed.size(), 40u);

    const auto [area_x, area_y] = centre_of(kArea);
    input->click(area_x, area_y);
    expect_page("document.activeElement === " + kArea);
    // The first key enables "Post comment"; the other thirty-nine and the click go at once.
    ASSERT_TRUE(input->type(typed.substr(0, 1)));
    expect_page(kArea + ".value === 'c' && !" + kSend + ".disabled");
    const auto [send_x, send_y] = centre_of(kSend);
    ASSERT_TRUE(input->type(typed.substr(1)));
    input->click(send_x, send_y);
    input->sync();

    // Every key has landed once the posted text and the field's hold the forty characters and
    // no more: the field still holds what it sent until the post's reply has been applied.
    std::string joined;
    std::vector<std::string> bodies;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        bodies = posted_bodies();
        const json value = page(kArea + ".value");
        joined = (bodies.size() == 1 ? bodies[0] : std::string()) + (value.is_string() ? value.get<std::string>() : "");
        if (bodies.size() == 1 && joined.size() == typed.size() &&
            page(kSend + ".textContent").get<std::string>() == "Post comment")
            break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(bodies.size(), 1u) << "the comments posted";
    EXPECT_FALSE(bodies[0].empty());
    EXPECT_EQ(joined, typed) << "posted " << bodies[0];
}

TEST_F(InterfaceTyping, TheJoinFormsFieldsTypedWithClicksBetweenThemKeepTheirOwnText) {
    const std::string kField = "document.querySelector('.connection-form input[name=";
    expect_page(kField + "server]') && !" + kField + "server]').disabled");
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"server", "http://127.0.0.1:8443"}, {"code", "tvi_0123456789abcdef"}, {"device", "Work laptop 7"}};
    // Each field's place first: the clicks then follow the keys without waiting for the page.
    std::vector<std::pair<int, int>> places;
    for (const auto& [name, text] : fields) places.push_back(centre_of(kField + name + "]')"));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        input->click(places[i].first, places[i].second);
        if (i == 0) expect_page("document.activeElement === " + kField + "server]')");
        ASSERT_TRUE(input->type(fields[i].second));
    }
    input->sync();
    const std::string all = "[" + kField + "server]').value, " + kField + "code]').value, " + kField + "device]').value]";
    std::size_t typed = 0;
    for (const auto& [name, text] : fields) typed += text.size();
    // Every key has landed once the three hold as many characters as were typed.
    (void)journey->wait_until(all + ".join('').length >= " + std::to_string(typed), 20s);
    EXPECT_EQ(page(all), json::array({fields[0].second, fields[1].second, fields[2].second}));
    journey->at_window_sizes([&](const std::string& size) { journey->screenshot("join-form-" + size); });
}

}  // namespace
}  // namespace interface_typing_test
