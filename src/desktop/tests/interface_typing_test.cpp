// Typing as fast as a keyboard sends keys, in the real window on a display of its own: keys and
// clicks go through XTest into the server's queue, as a person's do. Forty characters typed
// into the task discussion composer with "Post comment" clicked at once: the comment posted
// followed by what the composer holds afterwards is exactly the text typed, whatever the click
// overtook; and the join form's three fields typed one after another, each clicked at once after
// the keys of the one before: each field holds exactly what was typed into it. And the same
// with capitals and lone Shift, Control and Escape presses (keys WebKit hands back to the window
// when the page leaves them unhandled) in the New task dialog, an image's caption and its comment,
// and the join form, each form's button clicked at once: every field the service stores is
// exactly what was typed into it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <fstream>

#include "interface_fixture.h"
#include "torvi/testing/interface_journey.h"
#include "torvi/testing/png_builder.h"
#include "torvi/testing/temp_directory.h"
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
    return {{"workspace", {{"workspace_name", "Typing team"}, {"role", "member"}, {"cursor", 10},
                           {"task_planning_version", 1}}},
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

    // Sends the pieces a key at a time, as a person types, so that the page takes each key
    // before the next comes: "<Name>" presses and releases the key of that X key name alone,
    // anything else is typed. Returns the text typed.
    std::string send_keys(const std::vector<std::string>& pieces) {
        std::string typed;
        for (const auto& piece : pieces) {
            if (piece.size() > 2 && piece.front() == '<' && piece.back() == '>') {
                EXPECT_TRUE(input->tap(piece.substr(1, piece.size() - 2))) << piece;
                std::this_thread::sleep_for(15ms);
                continue;
            }
            for (const char c : piece) {
                EXPECT_TRUE(input->type(std::string(1, c))) << c;
                std::this_thread::sleep_for(15ms);
            }
            typed += piece;
        }
        return typed;
    }

    // The first value `find` gives that is not null, asking again until `wait` has passed.
    template <typename Find>
    static json first_found(Find find, std::chrono::seconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        json found = find();
        while (found.is_null() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            found = find();
        }
        return found;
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

// What WebKit hands back unhandled: capitals' Shift, and Shift, Control and Escape alone.
const std::vector<std::string> kTitleKeys = {"T010 r1 New ", "<Shift_L>", "Task Title", "<Control_L>",
                                             ", with CAPS", "<Shift_R>", " and 7#"};
const std::vector<std::string> kBriefKeys = {"Brief ", "<Control_L>", "text: ", "<Shift_L>", "The Outline, Q3."};

TEST_F(InterfaceTyping, TheNewTaskDialogKeepsEachFieldsTextWhateverTheKeys) {
    ASSERT_NO_FATAL_FAILURE(connect());
    expect_page("document.querySelectorAll('button.task-row').length === 1");
    run("document.querySelector('button[aria-label=\"New task\"]').click();");
    const std::string title = "document.querySelector('dialog[open] .new-task-title')";
    const std::string brief = "document.querySelector('dialog[open] textarea')";
    const std::string create = "document.querySelector('dialog[open] button[type=submit]')";
    expect_page(title + " && document.activeElement === " + title + " && document.getAnimations().length === 0");
    const auto [brief_x, brief_y] = centre_of(brief);
    const auto [create_x, create_y] = centre_of(create);
    input->click(centre_of(title).first, centre_of(title).second);
    const std::string typed_title = send_keys(kTitleKeys);
    input->click(brief_x, brief_y);
    const std::string typed_brief = send_keys(kBriefKeys);
    input->click(create_x, create_y);
    input->sync();

    const json created = first_found([&] {
        const json state = journey->workspace().state();
        for (const json& task : state["tasks"])
            if (task.value("title", "") != "Write the launch notes") return task;
        return json();
    }, 20s);
    ASSERT_FALSE(created.is_null()) << "no task created; the title field holds " << page(title + "?.value").dump();
    EXPECT_EQ(created["title"], typed_title);
    EXPECT_EQ(created["description"], typed_brief);
}

const std::string kComposerText = "document.querySelector('#panel-discussion textarea.composer-text')";
const std::string kPostComment = "document.querySelector('#panel-discussion button[aria-label=\"Post comment\"]')";

TEST_F(InterfaceTyping, AnImagesCaptionAndItsCommentKeepTheirOwnTextWhateverTheKeys) {
    torvi::testing::TempDirectory scratch;
    const auto image = scratch.path() / "chart.png";
    std::ofstream(image, std::ios::binary) << png_builder::png(12, 8, 8, 2, std::vector<std::uint16_t>(12 * 8 * 3, 90));
    ASSERT_NO_FATAL_FAILURE(connect());
    expect_page("document.querySelectorAll('button.task-row').length === 1");
    run("document.querySelector('button.task-row').click();");
    expect_page("!!document.querySelector('#tab-discussion')");
    click("#tab-discussion");
    expect_page(kComposerText + " && !" + kComposerText + ".disabled");
    const std::string attach = "#panel-discussion button[aria-label=\"Attach images\"]:not([disabled])";
    expect_page("!!document.querySelector('" + attach + "')");
    journey->answer_picker({{"paths", {image.string()}}});
    click(attach);
    const std::string caption = "document.querySelector('#panel-discussion .image-caption:not([disabled])')";
    expect_page("!!" + caption);
    run(kPostComment + ".scrollIntoView({ block: 'end' });");
    expect_page("document.getAnimations().length === 0");
    const auto [caption_x, caption_y] = centre_of(caption);
    const auto [area_x, area_y] = centre_of(kComposerText);
    const auto [send_x, send_y] = centre_of(kPostComment);

    input->click(caption_x, caption_y);
    expect_page("document.activeElement === " + caption);
    const std::string typed_caption =
        send_keys({"Before ", "<Escape>", "The Fix", "<Shift_L>", ", CHART ", "<Control_L>", "2"});
    input->click(area_x, area_y);
    const std::string typed_body =
        send_keys({"The Colours ", "<Escape>", "after ", "<Shift_L>", "The Fix", "<Control_L>", " ARE right."});
    input->click(send_x, send_y);
    input->sync();

    const json posted = first_found([&] {
        const json state = journey->workspace().state();
        for (const json& row : state["feedback"])
            if (row.contains("attachments") && !row["attachments"].empty()) return row;
        return json();
    }, 30s);
    ASSERT_FALSE(posted.is_null()) << "no image comment; caption " << page(caption + "?.value").dump()
                                   << ", comment " << page(kComposerText + ".value").dump();
    EXPECT_EQ(posted["body"], typed_body);
    ASSERT_EQ(posted["attachments"].size(), 1u) << posted.dump();
    EXPECT_EQ(posted["attachments"][0]["caption"], typed_caption);
}

TEST_F(InterfaceTyping, TheJoinFormJoinsWithWhatWasTypedWhateverTheKeys) {
    const std::string field = "document.querySelector('.connection-form input[name=";
    expect_page(field + "server]') && !" + field + "server]').disabled");
    const std::string code = journey->workspace().enrollment().add_invitations(1).at(0);
    const std::string server = journey->service().origin();
    const std::string join = "[...document.querySelectorAll('.connection-form button')]"
                             ".find((b) => b.textContent === 'Join workspace')";
    expect_page("!!(" + join + ")");
    std::vector<std::pair<int, int>> places;
    for (const char* name : {"server", "code", "device"}) places.push_back(centre_of(field + name + "]')"));
    const auto [join_x, join_y] = centre_of(join);

    input->click(places[0].first, places[0].second);
    expect_page("document.activeElement === " + field + "server]')");
    const std::string typed_server = send_keys({"<Shift_L>", server, "<Escape>", "<Control_L>"});
    input->click(places[1].first, places[1].second);
    const std::string typed_code = send_keys({"<Escape>", code, "<Shift_L>"});
    input->click(places[2].first, places[2].second);
    const std::string typed_device = send_keys({"<Control_R>", "Dana's ", "<Escape>", "Work Laptop 7"});
    input->click(join_x, join_y);
    input->sync();
    ASSERT_EQ(typed_server, server);

    const json body = first_found([&] {
        for (const auto& request : journey->service().requests())
            if (request.target.ends_with("/v1/enrollment/redeem")) return json::parse(request.body, nullptr, false);
        return json();
    }, 20s);
    const std::string all = "[" + field + "server]').value, " + field + "code]').value, " + field + "device]').value]";
    ASSERT_FALSE(body.is_null()) << "nothing reached the server; the fields hold " << page(all).dump() << ", "
                                 << page("document.querySelector('.connection-form .error-line')?.textContent").dump();
    EXPECT_EQ(body["code"], typed_code);
    EXPECT_EQ(body["device_name"], typed_device);
}

}  // namespace
}  // namespace interface_typing_test
