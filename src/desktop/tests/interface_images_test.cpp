// Feedback images in the real window against the fake workspace: two images picked, a caption
// typed and left, drops refused by their checks, a pasted image, an image comment that waits
// to share and, retried, is shown with its tiles; previews downloaded only once a tile comes
// into view; the viewer's scales, Tab cycle and close; a 5 MiB image staged through the
// window's command arguments; and a card that asks to reconnect while disconnected.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface_fixture.h"
#include "torvi/crypto/base64.h"
#include "torvi/testing/interface_journey.h"
#include "torvi/testing/png_builder.h"
#include "torvi/testing/temp_directory.h"
#include "torvi_media/normalize.h"

namespace interface_images_test {
namespace {

using namespace std::chrono_literals;
using interface_fixture::InterfaceFixture;
using nlohmann::json;
using torvi::testing::Actions;
using torvi::testing::FakeWorkspace;
using torvi::testing::InterfaceJourneyOptions;
namespace keys = torvi::testing::keys;

// These two ids tie the seeded data to the checks: every seeded comment is anchored to kTask, and
// kImaged names the comment whose image downloads are counted, so seed and tests must keep using
// the same values.
const std::string kTask = "5d4c3b2a-1908-4f7e-8d6c-5b4a39281706";
const std::string kImaged = "f1000000-0000-4000-8000-000000000001";

// An RGB PNG of noise.
std::string noise_png(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    // Widening width first makes the whole product a size_t, so large dimensions cannot wrap in 32
    // bits. Three samples are kept per pixel: 40 by 30 gives 3600.
    std::vector<std::uint16_t> samples(std::size_t{width} * height * 3);
    for (auto& sample : samples) {
        // A linear congruential step that wraps modulo 2^32, as unsigned arithmetic does. The same
        // seed therefore gives the same picture on every run, and different seeds keep the
        // pictures apart.
        seed = seed * 1103515245u + 12345u;
        // The top eight bits vary best in this kind of generator, and the shift leaves 0 to 255,
        // the range an 8-bit channel holds although the vector stores 16-bit values.
        sample = static_cast<std::uint16_t>(seed >> 24);
    }
    // The 8 is the bit depth and the 2 is PNG's truecolour type, which is why three samples per
    // pixel are needed above.
    return png_builder::png(width, height, 8, 2, samples);
}

// A small PNG padded with a private ancillary chunk to exactly `total` bytes.
std::string padded_png(std::size_t total) {
    const std::string small = noise_png(16, 12, 9);
    // A PNG ends with its IEND chunk, which holds no data and so takes 12 bytes: four each for
    // length, type and checksum. It is cut off here because nothing may follow it, so the padding
    // has to go in front.
    const std::string iend = small.substr(small.size() - 12);
    const std::string body = small.substr(0, small.size() - 12);
    // The last 12 is the padding chunk's own length, type and checksum. The body, those 12 bytes,
    // the data and IEND then add up to `total`. It must be at least the small picture's size plus
    // 12, or this unsigned subtraction wraps to a huge length.
    const std::size_t data = total - body.size() - iend.size() - 12;
    return body + png_builder::chunk("prVt", std::string(data, 'p')) + iend;
}

// Hash, length and dimensions are read from the normalized image and not written by hand, so the
// metadata agrees with the bytes that seed() serves for the same picture.
json attachment(const std::string& id, const torvi_media::NormalizedImage& image, const std::string& caption) {
    return {{"id", id}, {"media_version", 1}, {"sha256", image.sha256}, {"mime_type", "image/png"},
            {"byte_length", image.png.size()}, {"width", image.width}, {"height", image.height},
            {"caption", caption}};
}

// The number must be a single digit from 1 to 9, as it completes both the last group of the id and
// the minute. Sequence 3 gives an id ending in 3, the time 10:03 and created_sequence 4; the one
// is added because the comment with images already has created_sequence 1. A 10 would make both
// the id and the time malformed.
json text_row(int sequence) {
    return {{"id", "f2000000-0000-4000-8000-00000000000" + std::to_string(sequence)},
            {"workspace_id", std::string(FakeWorkspace::kWorkspaceId)},
            {"task_id", kTask},
            {"version", 1},
            {"body", "Earlier note " + std::to_string(sequence)},
            {"author_user_id", std::string(FakeWorkspace::kUserId)},
            {"created_at", "2026-01-05T10:0" + std::to_string(sequence) + ":00Z"},
            {"created_sequence", sequence + 1},
            {"anchor", {{"kind", "task"}, {"task_id", kTask}, {"task_version", 1}}},
            {"review_status", "open"}};
}

// The task, a first comment with two published images, and enough comments after it for the
// discussion to scroll.
json seed(std::size_t text_rows) {
    // Builds the whole starting state of the fake workspace. Both pictures are normalized first,
    // since their metadata goes into the comment and their bytes into "images", and the two must
    // match.
    const std::string ws(FakeWorkspace::kWorkspaceId);
    const std::string me(FakeWorkspace::kUserId);
    const auto first = torvi_media::normalize_image(noise_png(40, 30, 1)).value();
    const auto second = torvi_media::normalize_image(noise_png(30, 20, 2)).value();
    const std::string one = "a1000000-0000-4000-8000-000000000001";
    const std::string two = "a1000000-0000-4000-8000-000000000002";
    // The explicit json::array calls matter: nlohmann turns a braced list of pairs that begin with
    // strings into an object, and a list of records must stay an array. This comment is dated
    // 09:00, before the text rows that start at 10:01, so it is the oldest in the discussion. Its
    // second attachment has an empty caption.
    json feedback = json::array({{{"id", kImaged}, {"workspace_id", ws}, {"task_id", kTask}, {"version", 1},
                                  {"body", "Screenshots of the bug"}, {"author_user_id", me},
                                  {"created_at", "2026-01-05T09:00:00Z"}, {"created_sequence", 1},
                                  {"anchor", {{"kind", "task"}, {"task_id", kTask}, {"task_version", 1}}},
                                  {"review_status", "open"},
                                  {"attachments", json::array({attachment(one, first, "Before"),
                                                               attachment(two, second, "")})},
                                  {"image_origin", {{"user_id", me},
                                                    {"device_id", std::string(FakeWorkspace::kDeviceId)},
                                                    {"kind", "manual"}}}}});
    // Counts from 1 because text_row needs 1 to 9, so text_rows may be at most 9. With nine rows
    // the last created_sequence is 10, the same as the workspace cursor below.
    for (std::size_t i = 0; i < text_rows; ++i) feedback.push_back(text_row(static_cast<int>(i) + 1));
    // Exactly one task is seeded, and connect_and_select relies on that when it expects a single
    // task row. The keys under "images" join the comment's id, a 1 and the attachment's id, and
    // must repeat the ids used in the feedback above.
    return {{"workspace", {{"workspace_name", "Images team"}, {"role", "member"}, {"cursor", 10}}},
            {"tasks", json::array({{{"id", kTask}, {"workspace_id", ws}, {"version", 1},
                                    {"title", "Fix the chart colours"}, {"status", "todo"},
                                    {"assignee_user_id", me}}})},
            {"feedback", feedback},
            {"images", {{kImaged + "/1/" + one, torvi::crypto::base64_encode(first.png)},
                        {kImaged + "/1/" + two, torvi::crypto::base64_encode(second.png)}}}};
}

// These strings are page expressions that the tests paste into longer ones, so each is looked up
// afresh whenever it is evaluated and survives the page redrawing its elements.
const std::string kComposer = "document.querySelector('#panel-discussion form.composer')";
const std::string kArea = "document.querySelector('#panel-discussion textarea.composer-text')";
// Gives an array with the text of each alert, so `.includes` on it matches a whole message and not
// a part of one.
const std::string kAlerts =
    "[...document.querySelectorAll('#panel-discussion [role=alert]')].map((a) => a.textContent)";
// The `?.` makes this undefined while there is no draft, so a comparison with a heading is simply
// false and does not throw.
const std::string kHeading = "document.querySelector('#panel-discussion .image-draft h3')?.textContent";

// Page script: `window.__file(name, type, base64)` makes a File; `window.__hand(kind, files)`
// drags them over the composer ("over"), drops them there ("drop") or pastes them ("paste").
const std::string kHelpers = R"JS(
window.__file = (name, type, base64) => {
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return new File([bytes], name, { type });
};
window.__hand = (kind, files) => {
  const data = new DataTransfer();
  for (const file of files) data.items.add(file);
  const form = document.querySelector('#panel-discussion form.composer');
  const send = (type, key) => {
    const event = new Event(type, { bubbles: true, cancelable: true });
    Object.defineProperty(event, key, { value: data });
    form.dispatchEvent(event);
    return event;
  };
  if (kind === 'paste') return send('paste', 'clipboardData').defaultPrevented;
  const over = send('dragover', 'dataTransfer');
  if (kind === 'over') return over.defaultPrevented;
  return over.defaultPrevented && send('drop', 'dataTransfer').defaultPrevented;
};
)JS";

// Steps shared by the tests, in the order they must run: open() starts the window on a seeded
// workspace, connect_and_select() shows the task, and open_discussion() shows its comments and
// installs the page helpers. The download counters read the fake service's request log, so they
// observe what was really fetched and not what the page claims.
class InterfaceImages : public InterfaceFixture {
  protected:
    // A fatal failure in here returns from this function alone, not from the test that called it.
    // That is why each test looks at `journey` straight after and ends if there is none.
    void open(const json& workspace) {
        InterfaceJourneyOptions options;
        options.workspace = workspace;
        ASSERT_NO_FATAL_FAILURE(open_window(std::move(options)));
    }

    // The row is checked before the click, because clicking a missing element would throw in the
    // page. The discussion tab is the sign that the task's details have been drawn.
    void connect_and_select() {
        ASSERT_NO_FATAL_FAILURE(connect());
        expect_page("document.querySelectorAll('button.task-row').length === 1");
        run("document.querySelector('button.task-row').click();");
        expect_page("!!document.querySelector('#tab-discussion')");
    }

    // With can_post the condition ends in "!" before the text area's `.disabled`, so the area must
    // be enabled; without it the area must be disabled. The bare kArea in the middle guards
    // against the area not being there yet. The helpers are installed on `window` here, so scripts
    // using `__file` or `__hand` must come after this call.
    void open_discussion(bool can_post = true) {
        click("#tab-discussion");
        expect_page("document.querySelector('#tab-discussion').getAttribute('aria-selected') === 'true' && " +
                    kArea + " && " + (can_post ? "!" : "") + kArea + ".disabled");
        run(kHelpers);
    }

    // The arguments that name one task of one workspace to the app's own commands. They are read
    // from the running fake, since its origin is known only once it has started.
    json task_arguments() {
        return {{"profile", {{"server_url", journey->service().origin()},
                             {"workspace_id", journey->workspace().workspace_id()},
                             {"user_id", journey->workspace().user_id()},
                             {"device_id", journey->workspace().device_id()}}},
                {"taskId", kTask}};
    }

    // Downloads of the images of one feedback entry the service has served so far.
    std::size_t downloads(const std::string& feedback_id) {
        // Counts from the service's request log. The comment's id is part of the pattern, so
        // previews of other comments are not counted, nor are requests that merely list feedback.
        std::size_t count = 0;
        for (const auto& request : journey->service().requests())
            if (request.method == "GET" && request.target.find("/feedback/" + feedback_id + "/versions/") != std::string::npos)
                ++count;
        return count;
    }

    // Looks up to 400 times, 50 ms apart, so it gives up after about 20 seconds. It returns at
    // once if the count is already reached, and more downloads than asked for also satisfy it.
    bool wait_for_downloads(const std::string& feedback_id, std::size_t count) {
        for (int i = 0; i < 400; ++i) {
            if (downloads(feedback_id) >= count) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

// One long journey in which each part builds on the one before: the two picked images and the
// caption are still in the draft when the third is pasted, and those three are what gets posted.
// Moving or dropping a step changes the counts expected later.
TEST_F(InterfaceImages, ImagesAreStagedPostedShownAndViewed) {
    // Nine text rows after the comment with images give the ten cards expected below and push that
    // comment out of view.
    open(seed(9));
    if (!journey) return;
    torvi::testing::TempDirectory scratch;
    // The stream is a temporary, so it is flushed and closed at the end of its statement, before
    // the path is returned and handed to the picker. Binary mode keeps the PNG's bytes unaltered.
    const auto write = [&](const std::string& name, const std::string& bytes) {
        const auto path = scratch.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    };
    const std::string first = write("first.png", noise_png(12, 8, 3));
    const std::string second = write("second.png", noise_png(8, 12, 4));
    connect_and_select();
    open_discussion();

    // The reader starts at the newest comment, far below the first one's tiles: none of its
    // previews is downloaded until the list is scrolled up to it.
    expect_page("document.querySelectorAll('#panel-discussion .feedback-card').length === 10 && "
                "document.querySelector('#panel-discussion .feedback-list').scrollTop > 200");
    expect_page("!!document.querySelector('#panel-discussion button[aria-label=\"Attach images\"]:not([disabled])')");
    // Half a second gives an unwanted download time to reach the service; a count of zero taken at
    // once would prove little.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(downloads(kImaged), 0u);
    journey->expect_controls_named();

    // Two images picked.
    journey->answer_picker({{"paths", {first, second}}});
    // The picker's answer is given before this click, which is what asks for it.
    click("#panel-discussion button[aria-label=\"Attach images\"]");
    expect_page(kHeading + " === '2 of 4 images'");
    // The images keep the order of the paths, and an image without a caption is named by its
    // position.
    EXPECT_EQ(page("[...document.querySelectorAll('#panel-discussion .image-draft img')].map((i) => i.alt)"),
              json::array({"Pending image 1", "Pending image 2"}));
    EXPECT_EQ(page("document.querySelector('#panel-discussion section.image-draft').getAttribute('aria-label')"),
              "Images ready to send");
    journey->expect_controls_named();

    // A caption typed and left is saved.
    run("document.querySelector('#panel-discussion .image-caption').scrollIntoView({ block: 'center' });");
    // The first caption field belongs to the first picked image. Clicks and keys go through the
    // driver here, so focus moves as it does for a user.
    auto caption = journey->driver().find_element("#panel-discussion .image-caption");
    ASSERT_TRUE(caption);
    ASSERT_TRUE(journey->driver().click(*caption));
    ASSERT_TRUE(journey->driver().send_keys(*caption, "Before the fix"));
    // Clicking the composer's text takes the focus out of the caption field, and leaving the field
    // is what saves it.
    click("#panel-discussion textarea.composer-text");
    json stages;
    // Asks the app for its staged images, up to 200 times 50 ms apart, about 10 seconds. Reading
    // them through the command shows that the caption was stored, and not just displayed in its
    // field.
    for (int i = 0; i < 200; ++i) {
        stages = journey->session().invoke("image_stages", task_arguments());
        // The order of these conditions matters: on a non-const json, indexing a missing key or
        // position adds it, so the presence of "value" and its size are tested before its first
        // entry is read.
        if (stages.contains("value") && stages["value"].size() == 2 &&
            stages["value"][0]["image"]["caption"] == "Before the fix")
            break;
        std::this_thread::sleep_for(50ms);
    }
    // Reached after a match or after the last try, so a timeout fails here or on the next line
    // with the last answer printed.
    ASSERT_TRUE(stages.contains("value")) << stages.dump();
    EXPECT_EQ(stages["value"][0]["image"]["caption"], "Before the fix") << stages.dump();

    // Drops the checks refuse, each staging nothing.
    const std::string one_pixel = torvi::crypto::base64_encode(noise_png(1, 1, 5));
    // A page expression and not a file: each evaluation makes a new File from the same bytes,
    // which is how five of them are made below and one more is pasted later.
    const std::string png_file = "window.__file('one.png', 'image/png', '" + one_pixel + "')";
    // Five files are one over the limit of four even without the two already staged. The result is
    // kept on `window` because it is read by a separate call.
    run("window.__five = [1, 2, 3, 4, 5].map(() => " + png_file + ");"
        "window.__over = window.__hand('over', window.__five);");
    // A DataTransfer made by a script keeps its own drop effect in WebKit; the page's choice of
    // effect is proven in the page's own tests.
    EXPECT_EQ(page("window.__over"), true);
    // While files hover, the composer shows the hint and marks itself as dragging; both must be
    // gone again after the drops.
    expect_page("document.querySelector('#panel-discussion .drop-hint')?.textContent === 'Drop PNG or JPEG images' && " +
                kComposer + ".getAttribute('data-dragging') === 'true'");
    // The helper sends a dragover of its own before the drop, and sends the drop only if the page
    // accepted that dragover by preventing its default, as a browser does.
    run("window.__dropped = window.__hand('drop', window.__five);");
    EXPECT_EQ(page("window.__dropped"), true);
    expect_page(kAlerts + ".includes('Attach up to four images to one comment.')");
    run("window.__hand('drop', [window.__file('moving.gif', 'image/gif', 'R0lGODlhAQABAAAAACw=')]);");
    expect_page(kAlerts + ".includes('Choose PNG or JPEG images. Other file types are not supported.')");
    run("window.__hand('drop', [window.__file('empty.png', 'image/png', '')]);");
    expect_page(kAlerts + ".includes('Each image must be nonempty and no larger than 5 MiB.')");
    // Still the two picked images, so none of the refused drops added anything.
    EXPECT_EQ(page(kHeading), "2 of 4 images");
    EXPECT_EQ(page("!!document.querySelector('#panel-discussion .drop-hint') || " + kComposer + ".hasAttribute('data-dragging')"), false);

    // Pasted bytes that are no image pass the page's checks and are refused by staging, with
    // its sentence; nothing is staged.
    run("window.__hand('paste', [window.__file('fake.png', 'image/png', btoa('not an image'))]);");
    expect_page(kAlerts + ".includes('Choose a valid, non-animated PNG or JPEG within 5 MiB and 20 "
                "million pixels. Its normalized PNG must also fit within 5 MiB.')");
    EXPECT_EQ(page(kHeading), "2 of 4 images");

    // A pasted image is staged.
    run("window.__pasted = window.__hand('paste', [" + png_file + "]);");
    // One image on top of the two from the picker. The same one-pixel picture was among the
    // refused drops, so it was their number that was refused and not the file.
    expect_page(kHeading + " === '3 of 4 images'");
    EXPECT_EQ(page("window.__pasted"), true);
    // The earlier refusal's message must be gone once an image has been accepted.
    EXPECT_EQ(page(kAlerts), json::array());
    // The callback runs for each window size, with the size's label added to failure messages and
    // to the screenshot's name.
    journey->at_window_sizes([&](const std::string& size) {
        run("document.querySelector('#panel-discussion .image-draft').scrollIntoView({ block: 'center' });");
        // The draft's three images and the composer stay within the pane.
        EXPECT_EQ(page("document.querySelectorAll('#panel-discussion .image-draft img').length"), 3) << size;
        // Content wider than the form would make scrollWidth exceed clientWidth, so this shows
        // that nothing sticks out sideways.
        EXPECT_EQ(page(kComposer + ".scrollWidth <= " + kComposer + ".clientWidth"), true) << size;
        journey->screenshot("images-pasted-" + size);
    });

    // The upload is refused once: the comment waits to share, then retried it is shared.
    auto& workspace = journey->workspace();
    // Set before the comment is sent. The final 1 limits the fault to one request, so the first
    // upload gets a 503 and the retry is answered normally.
    workspace.fault("POST", "tasks/" + kTask + "/image-feedback", torvi::testing::Reply::json(503, "{}"), 1);
    run(kArea + ".scrollIntoView({ block: 'center' });");
    auto area = journey->driver().find_element("#panel-discussion textarea.composer-text");
    ASSERT_TRUE(area);
    ASSERT_TRUE(journey->driver().click(*area));
    ASSERT_TRUE(journey->driver().send_keys(*area, "The colours after the fix"));
    // Control and Enter sends the comment from the keyboard, while the focus is still in the text
    // area.
    ASSERT_TRUE(journey->driver().perform(Actions().press(keys::enter, {keys::control})));
    const std::string kCard = "document.querySelector('#panel-discussion .image-operation-card')";
    expect_page(kCard + "?.querySelector('.pill')?.textContent === 'Waiting to share'");
    // textContent joins neighbouring elements without a space, hence "3 images" running straight
    // into "Task version 1".
    EXPECT_EQ(page(kCard + ".querySelector('.image-operation-facts').textContent"), "3 imagesTask version 1");
    // Three images but one list item: only the first was given a caption, and images without one
    // are not listed.
    EXPECT_EQ(page("[..." + kCard + ".querySelectorAll('li')].map((l) => l.textContent)"), json::array({"Before the fix"}));
    // The images have left the draft and now belong to the waiting card, so the composer is free
    // for another comment.
    EXPECT_EQ(page("!!document.querySelector('#panel-discussion .image-draft')"), false);
    journey->expect_controls_named();
    run("[..." + kCard + ".querySelectorAll('button')].find((b) => b.textContent === 'Retry image comment').click();");
    // The posted comment is found by its text, because its id is not known to the test.
    const std::string kPosted = "[...document.querySelectorAll('#panel-discussion .feedback-card')].find((c) => "
                                "c.querySelector('.card-body').textContent === 'The colours after the fix')";
    // Both parts are needed: the waiting card must go and the shared comment must appear with all
    // three images. The limit is 60 seconds, as the whole upload happens again.
    auto posted = journey->wait_until("!" + kCard + " && " + kPosted + "?.querySelectorAll('.image-tile').length === 3", 60s);
    EXPECT_TRUE(posted) << posted.error();
    EXPECT_EQ(page(kPosted + ".querySelector('.image-tile').getAttribute('aria-label')"), "Open image: Before the fix");
    EXPECT_EQ(page(kPosted + ".querySelector('.card-images-note').textContent"), "Images shared with task.");
    // Previews load only in view, so the card is scrolled there before its three pictures are
    // expected.
    run(kPosted + ".scrollIntoView({ block: 'end' });");
    expect_page(kPosted + ".querySelectorAll('.image-tile img').length === 3");

    // Scrolled up to the first comment, its two tiles load their previews.
    EXPECT_EQ(downloads(kImaged), 0u);
    // The count just above is still zero, after all the posting and scrolling further down, so the
    // two downloads awaited next come from this scroll.
    run("document.querySelector('#panel-discussion .feedback-list').scrollTop = 0;");
    EXPECT_TRUE(wait_for_downloads(kImaged, 2)) << downloads(kImaged);
    const std::string kFirst = "document.querySelector('#panel-discussion [data-feedback-id=\"" + kImaged + "\"]')";
    expect_page(kFirst + ".querySelectorAll('.image-tile img').length === 2");

    // The viewer: focus inside, the scales, Tab cycling its buttons and Escape onto the tile.
    run(kFirst + ".querySelector('.image-tile').scrollIntoView({ block: 'center' });");
    // A real click on the tile, which is also the element that must get the focus back when the
    // viewer closes.
    click("#panel-discussion [data-feedback-id=\"" + kImaged + "\"] .image-tile");
    const std::string kViewer = "document.querySelector('dialog[open][aria-label=\"Feedback image\"]')";
    expect_page(kViewer + " && " + kViewer + ".contains(document.activeElement)");
    expect_page(kViewer + ".querySelector('.viewer-stage img')?.complete === true");
    EXPECT_EQ(page(kViewer + ".querySelector('h2').textContent"), "Before");
    EXPECT_EQ(page(kViewer + ".querySelector('.viewer-stage img').alt"), "Before");
    // The viewer opens with the focus on its first scale button.
    EXPECT_EQ(page("document.activeElement.textContent"), "Fit");
    // Exactly one scale is pressed at a time; with Fit pressed, the unpressed button is "Actual
    // size", as the next check confirms.
    click("dialog[open] button[aria-pressed=false]");
    expect_page(kViewer + ".querySelector('[aria-pressed=true]').textContent === 'Actual size'");
    // Sets a known starting point for the Tab walk, so it does not depend on where the click left
    // the focus.
    run(kViewer + ".querySelector('[aria-pressed=true]').focus();");
    journey->expect_controls_named();
    // Starting from "Actual size", the first Tab wraps past the end to "Close image". The viewer
    // has three buttons, so the fourth step returning to "Close image" proves that the focus goes
    // round and does not leave the dialog.
    EXPECT_EQ(journey->tab_sequence(4), (std::vector<std::string>{"Close image", "Fit", "Actual size", "Close image"}));
    ASSERT_TRUE(journey->driver().perform(Actions().press(keys::escape)));
    expect_page("!document.querySelector('dialog[open]') && document.activeElement === " + kFirst +
                ".querySelector('.image-tile')");

    // A 5 MiB image travels whole as the staging command's body.
    const std::string large = torvi::crypto::base64_encode(padded_png(5'242'880));
    // 5,242,880 bytes is 5 times 1024 times 1024, exactly the limit and still allowed. As base64
    // that is 6,990,508 characters, passed to the page inside this script.
    run("window.__large = window.__file('large.png', 'image/png', '" + large + "');"
        "window.__pasted = window.__hand('paste', [window.__large]);");
    // Checks that the file arrived in the page complete, so a later failure can be told apart from
    // one in building it.
    EXPECT_EQ(page("window.__large.size"), 5'242'880);
    // The heading counts from one again, because the earlier three images left the draft when they
    // were posted.
    auto staged = journey->wait_until(kHeading + " === '1 of 4 images'", 60s);
    EXPECT_TRUE(staged) << staged.error() << " " << page(kAlerts).dump();
    // The size in pixels of the small picture inside the padding: the file is large, the image is
    // not.
    EXPECT_EQ(page("document.querySelector('#panel-discussion .image-draft-size').textContent"), "16 × 12");
    journey->expect_controls_named();
}

// Only the page is told that the connection is gone; the fake service keeps running. A count of
// zero downloads therefore shows that the page did not ask, and not that nobody could answer.
TEST_F(InterfaceImages, WhileDisconnectedACardAsksToReconnectAndDownloadsNothing) {
    // No text rows, so the comment with images is the only card and is not hidden by scrolling.
    // That leaves the connection as the reason for not loading it.
    open(seed(0));
    if (!journey) return;
    connect_and_select();
    // The view as it reads with the connection gone while the task stays shown.
    auto delivered = journey->script(
        "window.__TORVI__.invoke('get_state', {}).then((view) => {"
        "  view.connection = 'disconnected';"
        "  window.__TORVI_DELIVER__('torvi://state', JSON.stringify(view));"
        "  done(true);"
        "});");
    // The script takes the app's real state, changes only `connection` and delivers it as an
    // ordinary state event, so the selected task and everything else in the view stay as they
    // were.
    ASSERT_TRUE(delivered) << delivered.error();
    // False, because the text area must be disabled while disconnected.
    open_discussion(false);
    const std::string kFirst = "document.querySelector('#panel-discussion [data-feedback-id=\"" + kImaged + "\"]')";
    // The card still says how many images it has, 2, which it knows from the comment's metadata
    // without fetching any.
    expect_page(kFirst + "?.querySelector('.card-images-offline')?.textContent === 'Reconnect to view 2 attached images.'");
    EXPECT_EQ(page(kFirst + ".querySelectorAll('.image-tile').length"), 0);
    EXPECT_EQ(page("!!document.querySelector('#panel-discussion button[aria-label=\"Attach images\"]')"), false);
    // As in the first test, the pause gives an unwanted request time to show up before the count
    // is read.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(downloads(kImaged), 0u);
    journey->expect_controls_named();
}

}  // namespace
}  // namespace interface_images_test
