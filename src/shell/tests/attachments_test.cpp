// The feedback image commands through the command table on the recording handle, against the
// fake workspace on loopback with real PNG and JPEG files and a real cache file: staging from
// the picker (all or nothing), from Base64 bytes and from a command's body (the size checks
// before any lock) and from a named file, the draft commands, publication with its history and retry, and the reading of
// published images as data URLs with the coordinator's outcomes passed through.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/connected_shell.h"
#include "torvi/crypto/base64.h"
#include "torvi/json/record.h"
#include "torvi/shell/attachments.h"
#include "torvi/shell/commands.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi/testing/jpeg_maker.h"
#include "torvi/testing/limit_png.h"
#include "torvi/testing/noise_png.h"
#include "torvi/testing/temp_directory.h"
#include "torvi_client/attachments/store.h"
#include "torvi_client/operation_lock.h"
#include "torvi_client/sentences.h"
#include "torvi_media/decode.h"
#include "torvi_media/encode.h"
#include "torvi_media/read_explicit_file.h"

namespace torvi::shell::attachments_test {
namespace {

using nlohmann::json;
using testing::Shell;
using torvi::testing::FakeWorkspace;

// The two tasks that seed() creates. task() addresses this one unless a test names the other,
// which serves to show that an operation of one task can't be retried through another.
const std::string kTaskId = "9b2e4c6a-1d3f-4a5b-8c7d-0e1f2a3b4c5d";
const std::string kOtherTaskId = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
// Agent comments name this binding together with its generation, so the 2 in seed() and the 2
// given to ImageOrigin::agent() have to change together.
const std::string kBindingId = "7e6d5c4b-3a29-4f18-9e07-d6c5b4a39281";

// The records that the fake workspace starts with: two open tasks assigned to the connected member
// and one active binding on the first. Publications in the tests send taskVersion 3, the version
// given here, so a change to one needs a change to the other.
json seed() {
    json tasks = json::array();
    for (const auto& [id, title] : {std::pair{kTaskId, "Draw the chart"}, {kOtherTaskId, "Other"}})
        tasks.push_back({{"id", id},
                         {"workspace_id", FakeWorkspace::kWorkspaceId},
                         {"version", 3},
                         {"title", title},
                         {"assignee_user_id", FakeWorkspace::kUserId},
                         {"status", "todo"}});
    return {{"tasks", tasks},
            {"bindings", json::array({{{"id", kBindingId},
                                       {"workspace_id", FakeWorkspace::kWorkspaceId},
                                       {"task_id", kTaskId},
                                       {"generation", 2},
                                       {"active", true}}})}};
}

// A PNG of its own pixels, `width` × `height`.
std::string png_of(std::uint32_t width, std::uint32_t height, std::uint8_t seed) {
    torvi_media::DecodedImage image{width, height, torvi_media::SampleLayout::rgb8, {}};
    // Three samples a pixel, stepping by 7 and wrapping at a byte: with seed 1 they run 1, 8, 15,
    // and i = 37 gives 260, stored as 4. The seed shifts each sample, so two images of one size
    // with different seeds differ in content and can be told apart once staged.
    for (std::uint32_t i = 0; i < width * height * 3; ++i)
        image.samples.push_back(static_cast<std::uint8_t>(i * 7 + seed));
    auto png = torvi_media::encode(image, 1 << 22);
    // Aborts because an empty string returned from here would pass for an image in the tests and
    // show up later as a misleading refusal.
    if (!png) std::abort();
    return *png;
}

// The tests compare whole answers with this object, so an answer with the right sentence and a
// further key beside it fails too.
json failure(std::string_view sentence) { return {{"failure", std::string(sentence)}}; }

// A command's body of `length` bytes from `bytes` repeated, handed out at most `step` at a time;
// it counts what was read, and fails from `fails_at` on.
class PageBody final : public platform::CommandBody {
  public:
    // `length` may be far larger than `bytes`, which lets a test offer an endless body without
    // holding it in memory. `bytes` may be empty only when `length` is 0, because read() takes an
    // index modulo its size.
    PageBody(std::string bytes, std::size_t length, std::size_t step = 65'536,
             std::size_t fails_at = SIZE_MAX)
        : bytes_(std::move(bytes)), length_(length), step_(step), fails_at_(fails_at) {}
    // The whole string once, in pieces of at most the default step. The parameter is a const
    // reference, so copying it for the first argument can't disturb the size read for the second,
    // in whichever order they are evaluated.
    explicit PageBody(const std::string& bytes) : PageBody(bytes, bytes.size()) {}

    // Answers the number of bytes written, 0 at the end and nullopt for a failed read. With bytes
    // "ab", length 5, step 2 and a large span, the reads give "ab", "ab", "a" and then 0. The
    // failure point is looked at before a piece is handed out, so a piece that starts below
    // fails_at_ is delivered whole even when it crosses it.
    std::optional<std::size_t> read(std::span<char> into) override {
        if (read_ >= fails_at_) return std::nullopt;
        const std::size_t count = std::min({into.size(), step_, length_ - read_});
        for (std::size_t i = 0; i < count; ++i) into[i] = bytes_[(read_ + i) % bytes_.size()];
        read_ += count;
        return count;
    }
    // A test keeps its own shared pointer to the body and asks this after the command has
    // answered, to see how far the command read.
    std::size_t bytes_read() const { return read_; }

  private:
    std::string bytes_;
    std::size_t length_;
    std::size_t step_;
    std::size_t fails_at_;
    std::size_t read_ = 0;
};

// The bytes of a PNG data URL; none for any other answer.
std::optional<std::string> data_url_bytes(const json& answer) {
    const std::string prefix = "data:image/png;base64,";
    // A failure is an object, not a string, and comes out as nullopt, so a comparison with the
    // expected bytes fails cleanly where a direct get<std::string>() would throw.
    if (!answer.is_string() || !answer.get<std::string>().starts_with(prefix)) return std::nullopt;
    return crypto::base64_decode(answer.get<std::string>().substr(prefix.size()));
}

// A shell connected to the workspace made from seed(). Its helpers take two ways: shell.call() and
// dispatch() run commands as a page would, while the row counters and clear_cache() go to the
// coordinator's cache database directly. The latter hold the cache lock until they return, so a
// test must not call them while it holds a lock_cache() guard itself.
class Attachments : public testing::ConnectedShell {
  protected:
    Attachments() : ConnectedShell(seed()) {}
    // Adds the two arguments that the image commands here share. They are written last, so a
    // "profile" or "taskId" already in `more` is replaced.
    json task(json more = json::object(), const std::string& id = kTaskId) const {
        more["profile"] = profile();
        more["taskId"] = id;
        return more;
    }
    std::filesystem::path file(const std::string& name, const std::string& bytes) {
        const auto path = directory.path() / name;
        torvi::testing::write_file(path, bytes);
        return path;
    }
    json stages() { return shell.call("image_stages", task()); }
    // Counts in SQL without parsing a row's metadata, so it still answers after a test has spoilt
    // that metadata. A failed query gives a text that equals no count, and the comparison in the
    // test then shows it.
    std::string stage_rows() {
        auto cache = coordinator().lock_cache();
        auto select = cache->database.prepare("SELECT count(*) FROM image_stages");
        if (!select || !select->step().value_or(false)) return "<fails>";
        return std::to_string(select->integer(0));
    }
    // Each way of staging `png`: as raw bytes, as a file named on the control route, as a file
    // chosen in the picker.
    using Routes = std::vector<std::pair<const char*, std::function<json()>>>;
    // The closures run later, in the test's loop: they hold their own copies of the bytes and the
    // path, but use the fixture through `this`. What a call uses up is made inside its closure: a
    // PageBody can be read through once, and a picker answer serves the next picker.
    Routes staging_routes(const std::string& png) {
        const auto named = file("named.png", png);
        return {
            {"raw bytes", [this, png] { return stage_bytes(png); }},
            {"a command's body", [this, png] { return stage_body(std::make_shared<PageBody>(png)); }},
            {"a named file", [this, named] { return stage_file(named.string()); }},
            {"the picker",
             [this, named] {
                 // Queued directly before the command that opens the picker, so none of the other
                 // routes can come between the answer and its use.
                 shell.app->answer_next_picker(std::vector<std::filesystem::path>{named});
                 return shell.call("choose_feedback_images", task());
             }},
        };
    }
    // The control route's staging of a named file.
    json stage_file(const std::string& path) {
        // This route is called as a function, not through the command table, so the profile is
        // passed as an identity built from the service and the workspace in place of the "profile"
        // argument.
        const torvi_bridge::agent::ProfileIdentity identity{
            service.origin(), workspace.workspace_id(), workspace.user_id(), workspace.device_id()};
        // The coroutine works through the closure's references. Both the closure and `identity`
        // outlive it, because block_on() returns only with the result, inside the same full
        // expression. A task started here and awaited later would be left with a dead closure.
        return shell.runtime.block_on([&]() -> platform::Task<json> {
            auto staged = co_await attachments::stage_feedback_image_file(
                shell.app->state(), identity, kTaskId, path, "Named");
            co_return staged ? json::parse(*staged) : failure(staged.error());
        }());
    }
    json stage_bytes(const std::string& bytes, const std::string& caption = "") {
        return shell.call("stage_feedback_image",
                          task({{"bytes", crypto::base64_encode(bytes)}, {"caption", caption}}));
    }
    // The page's staging with the image as the call's body.
    json stage_body(std::shared_ptr<platform::CommandBody> body, json arguments = {{"caption", ""}},
                    const std::string& command = "stage_feedback_image") {
        // Calls dispatch() itself because the CommandCall has to carry the body beside the JSON
        // arguments. An answer of any kind but `value` is turned into the failure object, so both
        // ways of calling can be compared alike.
        const platform::CommandResult result = shell.runtime.block_on(dispatch(
            shell.app, platform::CommandCall{"main", command, task(std::move(arguments)).dump(),
                                             std::move(body)}));
        if (result.kind() != platform::CommandResult::Kind::value)
            return failure(result.text());
        return json::parse(result.text());
    }
    // `from` is the number of requests recorded earlier, which is also the index of the first
    // later one. `part` is matched anywhere in the target.
    std::size_t sent_since(std::size_t from, const std::string& part) const {
        const auto requests = service.requests();
        std::size_t count = 0;
        for (std::size_t i = from; i < requests.size(); ++i)
            count += requests[i].target.find(part) != std::string::npos;
        return count;
    }
    // Stages `png` and publishes it alone: the arguments that read it back.
    json published_reading(const std::string& png) {
        // The stage's id goes on to name the published image, which is why it returns below as
        // "imageId". Neither object is const: operator[] on a mutable object gives null for an
        // absent key, while on a const one it has no defined result.
        json staged = stage_bytes(png);
        json published = shell.call(
            "publish_image_comment",
            task({{"taskVersion", 3}, {"body", "One"}, {"stageIds", json::array({staged["id"]})}}));
        // An ASSERT can't stand here, since it returns without a value and this method returns
        // JSON. After a failure the caller goes on with null ids and fails at its own checks.
        EXPECT_EQ(published["state"], "confirmed") << published;
        return task({{"feedbackId", published["receipt"]["feedback_id"]},
                     {"feedbackVersion", 1},
                     {"imageId", staged["id"]}});
    }
    // Downloads have "/images/" in their target. Uploads go to "/image-feedback", which doesn't
    // contain it, so they are not counted.
    std::size_t downloads_since(std::size_t from) const { return sent_since(from, "/images/"); }
    std::string cached_rows() {
        auto cache = coordinator().lock_cache();
        auto select = cache->database.prepare("SELECT count(*) FROM image_cache");
        if (!select || !select->step().value_or(false)) return "<fails>";
        return std::to_string(select->integer(0));
    }
    // Returns void so that ASSERT_TRUE can be used. The guard goes at the end, leaving the cache
    // free for the next command.
    void clear_cache() {
        auto cache = coordinator().lock_cache();
        ASSERT_TRUE(cache->database.execute("DELETE FROM image_cache"));
    }
    // Asked for anew at each use, since a test may change the connection. The result is a copy
    // that a test can keep past a disconnection; calling this with no workspace connected aborts
    // the run.
    torvi_client::Coordinator coordinator() {
        auto active = shell.runtime.block_on(shell.app->state().coordinator());
        if (!active) std::abort();
        return *active;
    }
};

TEST_F(Attachments, PickedFilesAreStagedAllOrNothing) {
    const auto png = file("chart.png", png_of(6, 4, 1));
    const auto jpeg = file("photo.jpg", jpeg_maker::compress(
                                            40, 30,
                                            [](int x, int y) {
                                                // Both products stay within a byte over the whole
                                                // picture: x reaches 39, giving 234, and y reaches
                                                // 29, giving 232. The gradient therefore has no
                                                // jumps from wrapping.
                                                return jpeg_maker::Rgb{
                                                    static_cast<std::uint8_t>(x * 6),
                                                    static_cast<std::uint8_t>(y * 8), 90};
                                            },
                                            TJSAMP_420));
    // The name ends in .png but the content is text, so the refusal below must come from the bytes
    // and not from the extension.
    const auto text = file("notes.png", "not an image at all");
    const auto missing = directory.path() / "gone" / "missing.png";
    using Paths = std::vector<std::filesystem::path>;

    // Cancelled: nothing staged.
    shell.app->answer_next_picker(platform::PickerCancelled{});
    // Cancelling is not a failure: the answer is an empty list, the same shape as a successful
    // choice.
    EXPECT_EQ(shell.call("choose_feedback_images", task()), json::array());
    const platform::PickerRequest asked = shell.app->picker_requests().back();
    EXPECT_EQ(asked.kind, platform::PickerRequest::Kind::files);
    EXPECT_EQ(asked.title, "Attach images to feedback");
    ASSERT_EQ(asked.filters.size(), 1u);
    EXPECT_EQ(asked.filters[0].name, "PNG or JPEG images");
    EXPECT_EQ(asked.filters[0].extensions, (std::vector<std::string>{"png", "jpg", "jpeg"}));

    struct Case {
        const char* name;
        platform::PickerAnswer answer;
        json outcome;
    };
    const Case refusals[] = {
        // None of these files exists: a read would have answered otherwise.
        {"five files", Paths{missing, missing, missing, missing, missing},
         failure("Choose at most four images for one comment.")},
        // The count speaks before locality.
        {"five, one not on this computer", platform::PickerNotLocal{5},
         failure("Choose at most four images for one comment.")},
        {"not on this computer", platform::PickerNotLocal{},
         failure("Choose local PNG or JPEG files.")},
        {"four, one not on this computer", platform::PickerNotLocal{4},
         failure("Choose local PNG or JPEG files.")},
        {"the third of four not an image", Paths{png, jpeg, text, png},
         failure(torvi_client::sentences::image_invalid)},
        {"a file whose folder is gone", Paths{png, missing}, failure("Choose a local image file.")},
    };
    for (const Case& one : refusals) {
        SCOPED_TRACE(one.name);
        shell.app->answer_next_picker(one.answer);
        EXPECT_EQ(shell.call("choose_feedback_images", task()), one.outcome);
        // Looked at after each refusal. In "the third of four not an image" two good files stand
        // before the bad one, and neither may be left behind as a draft.
        EXPECT_EQ(stages(), json::array());
    }

    // Two staged in the order chosen, then three more do not fit beside them.
    shell.app->answer_next_picker(Paths{jpeg, png});
    // The pictures differ in width, 40 for the JPEG and 6 for the PNG, so the widths below prove
    // that the drafts keep the order of the choice. The JPEG's preview is a PNG data URL
    // nevertheless.
    const json staged = shell.call("choose_feedback_images", task());
    ASSERT_TRUE(staged.is_array()) << staged;
    ASSERT_EQ(staged.size(), 2u);
    EXPECT_EQ(staged[0]["image"]["width"], 40);
    EXPECT_EQ(staged[1]["image"]["width"], 6);
    EXPECT_TRUE(staged[0]["preview_data_url"].get<std::string>().starts_with(
        "data:image/png;base64,"));
    EXPECT_EQ(stages(), staged);
    // Two drafts and three more make five, one over the limit of four, though three alone would
    // fit. The second answer shows that this count, too, is checked before whether the files are
    // local.
    for (const platform::PickerAnswer& three :
         {platform::PickerAnswer(Paths{png, png, png}),
          platform::PickerAnswer(platform::PickerNotLocal{3})}) {
        shell.app->answer_next_picker(three);
        EXPECT_EQ(
            shell.call("choose_feedback_images", task()),
            failure("A comment can contain at most four images. Remove a draft image first."));
        EXPECT_EQ(stages().size(), 2u);
    }
}

TEST_F(Attachments, Base64BytesAreSizedBeforeAnyLockAndReadStrictly) {
    // 5 MiB is 5 × 1,024 × 1,024 = 5,242,880 bytes. This string holds exactly that, and `over`
    // holds one byte more.
    const std::string limit(5'242'880, '\0');
    const std::string over(5'242'881, '\0');
    {
        // Another command holds the operation lock: the refusal does not wait for it.
        auto held = shell.runtime.block_on(shell.app->state().operation_lock.lock());
        EXPECT_EQ(stage_bytes(over), failure("Images must fit within 5 MiB before normalization."));
        // The limit encodes to 1,747,627 groups of four, 6,990,508 characters; this text has one
        // more. Its length is no multiple of four, so it isn't valid Base64 either, and the size
        // sentence shows that the size is judged before the text.
        EXPECT_EQ(shell.call("stage_feedback_image",
                             task({{"bytes", std::string(6'990'509, 'A')}, {"caption", ""}})),
                  failure("Images must fit within 5 MiB before normalization."));
    }
    // Padding has to count here. 5,242,880 and 5,242,881 bytes both encode to 6,990,508
    // characters, but the first ends in one '=': 1,747,627 × 3 − 1 = 5,242,880. A length taken
    // from the character count alone could not tell the limit from one byte over it.
    EXPECT_EQ(attachments::base64_decoded_length(crypto::base64_encode(limit)), 5'242'880u);
    // The limit passes the size check and reaches the decoder, which finds no image.
    EXPECT_EQ(stage_bytes(limit), failure(torvi_client::sentences::image_invalid));

    // Bytes given as an array of numbers are refused by type, before anything looks at their
    // content.
    const json numbers = shell.call("stage_feedback_image",
                                    task({{"bytes", json::array({137, 80, 78, 71})}, {"caption", ""}}));
    EXPECT_EQ(numbers, failure("Command stage_feedback_image: argument bytes must be a string."));
    // One fault each: 11 characters with the padding left off, a space in the middle, and two '='
    // where one would complete the group of four.
    for (const char* text : {"iVBORw0KGgo", "iVBO Rw0K", "iVBORw0KGgo=="}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(shell.call("stage_feedback_image", task({{"bytes", text}, {"caption", ""}})),
                  failure("Command stage_feedback_image: argument bytes must be Base64 text."));
    }
    EXPECT_EQ(stages(), json::array());

    const json staged = stage_bytes(png_of(6, 4, 2), "A chart");
    ASSERT_FALSE(staged.contains("failure")) << staged;
    EXPECT_EQ(staged["image"]["caption"], "A chart");
    EXPECT_EQ(stages(), json::array({staged}));
}

// A body is read up to one byte past the limit, however long it is, and refused then without
// waiting for any lock; the rest of it is never read.
TEST_F(Attachments, BodyBytesAreSizedBeforeAnyLockAndReadNoFurtherThanTheLimit) {
    constexpr std::size_t limit = 5'242'880;
    {
        auto held = shell.runtime.block_on(shell.app->state().operation_lock.lock());
        // Five pieces of 1 MiB end exactly on the limit, so the sixth read is for a single byte.
        // Pieces of 4,093 don't divide it: 1,280 of them make 5,239,040, leaving 3,841 to reach
        // one past the limit. The body fills whatever span it gets up to its step, so the exact
        // count below holds only if the last span is cut to what is still wanted.
        for (const std::size_t step : {std::size_t{1} << 20, std::size_t{4'093}}) {
            SCOPED_TRACE(step);
            auto endless = std::make_shared<PageBody>(std::string(1, '\0'), SIZE_MAX, step);
            EXPECT_EQ(stage_body(endless), failure("Images must fit within 5 MiB before normalization."));
            EXPECT_EQ(endless->bytes_read(), limit + 1);
        }
        // The body breaks off at 8,192 bytes, far below the limit, and the lock is still held: a
        // failed read has its own sentence and doesn't wait for the lock either.
        EXPECT_EQ(stage_body(std::make_shared<PageBody>(std::string(1, 'x'), limit, 4'096, 8'192)),
                  failure("The selected image could not be read."));
    }
    // The limit passes the size check and reaches the decoder, which finds no image.
    EXPECT_EQ(stage_body(std::make_shared<PageBody>(std::string(1, '\0'), limit)),
              failure(torvi_client::sentences::image_invalid));
    // An empty body still counts as a body. It reaches the decoder and is refused as an image, not
    // as a missing argument.
    EXPECT_EQ(stage_body(std::make_shared<PageBody>(std::string())),
              failure(torvi_client::sentences::image_invalid));
    // A good image doesn't make up for a missing argument: the caption is required beside a body
    // as well.
    EXPECT_EQ(stage_body(std::make_shared<PageBody>(png_of(6, 4, 2)), json::object()),
              failure("Command stage_feedback_image: argument caption is missing."));
    // Only staging takes a body.
    EXPECT_EQ(stage_body(std::make_shared<PageBody>(png_of(6, 4, 2)), json::object(), "image_stages"),
              failure("Command image_stages: it takes no body."));
    EXPECT_EQ(stages(), json::array());

    // The body's bytes are the image, whatever "bytes" says; read a byte at a time, the same.
    const std::string png = png_of(6, 4, 2);
    const json staged = stage_body(std::make_shared<PageBody>(png, png.size(), 1),
                                   {{"caption", "A chart"}, {"bytes", "not even Base64"}});
    ASSERT_FALSE(staged.contains("failure")) << staged;
    EXPECT_EQ(staged["image"]["caption"], "A chart");
    // The second staging sends the same PNG as Base64, so equal digests show that neither route
    // alters the image differently. It also leaves a second draft: equal images are not merged,
    // hence the two stages below.
    EXPECT_EQ(staged["image"]["sha256"], stage_bytes(png)["image"]["sha256"]);
    EXPECT_EQ(stages().size(), 2u);
}

TEST_F(Attachments, TheDraftCommandsForwardToTheCoordinator) {
    const json first = stage_bytes(png_of(6, 4, 1));
    const json second = stage_bytes(png_of(6, 4, 2));
    ASSERT_FALSE(first.contains("failure")) << first;
    // The later draft is renamed, so the list checked next shows both that the caption is stored
    // and that the draft keeps its place.
    const json renamed = shell.call(
        "update_image_stage_caption",
        task({{"stageId", second["id"]}, {"caption", "The second view"}}));
    EXPECT_EQ(renamed["image"]["caption"], "The second view");
    EXPECT_EQ(stages(), json::array({first, renamed}));
    // The second round removes a draft that is already gone and gets the same null answer, so a
    // repeated removal is harmless.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(shell.call("remove_image_stage", task({{"stageId", first["id"]}})), nullptr);
    EXPECT_EQ(stages(), json::array({renamed}));

}

// Every way of staging answers without copying the new pages into the cache file and copies
// them there after the answer by itself: with the automatic checkpoint's threshold set below
// one image, the file grows with no later command.
TEST_F(Attachments, EveryStagingCheckpointsTheCacheAfterItsAnswer) {
    // The four routes stage into one draft and nothing is removed in between, which just fills the
    // limit of four images. A fifth route added to staging_routes() would be refused here unless
    // the draft is cleared first.
    for (auto& [route, stage] : staging_routes(torvi::testing::noise_png(96, 96))) {
        SCOPED_TRACE(route);
        std::filesystem::path cache_file;
        {
            auto cache = coordinator().lock_cache();
            // VACUUM drops free pages that a new image could fill without the file growing. The
            // TRUNCATE checkpoint then moves what is in the write-ahead log into the file and
            // empties the log, so later growth can come only from the staging below. The threshold
            // counts pages and belongs to this connection, so it is set through the coordinator's
            // own.
            ASSERT_TRUE(cache->database.execute(
                "VACUUM; PRAGMA wal_checkpoint(TRUNCATE); PRAGMA wal_autocheckpoint=2;"));
            // SQLite owns the returned name; assigning it to the path makes a copy that stays
            // valid after the cache lock is released.
            cache_file = sqlite3_db_filename(cache->database.handle(), "main");
        }
        const std::uintmax_t before = std::filesystem::file_size(cache_file);
        const json staged = stage();
        ASSERT_FALSE(staged.contains("failure")) << staged;
        bool grew = false;
        // Watches the file for up to 1,000 × 10 ms, ten seconds, and sends no command meanwhile,
        // since a later command could itself cause the checkpoint and hide a missing one.
        for (int wait = 0; wait < 1000 && !grew; ++wait) {
            grew = std::filesystem::file_size(cache_file) > before;
            if (!grew) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(grew);
    }
}

TEST_F(Attachments, TheControlRouteStagesOneNamedFile) {
    // This route's sentence, whatever is wrong with the path's folder.
    EXPECT_EQ(stage_file((directory.path() / "gone" / "a.png").string()),
              failure("Choose an absolute local image file."));
    EXPECT_EQ(stage_file("relative/a.png"), failure("Choose an absolute local image file."));
    // The reader's own code passes through.
    const auto absent = directory.path() / "absent.png";
    // The folder exists and only the file is absent, so the path passes the folder check and the
    // reader itself fails. Its error is taken from a direct call, which keeps the test independent
    // of the wording.
    const auto unread = torvi_media::read_explicit_file(absent.native(), {directory.path().native()});
    ASSERT_FALSE(unread);
    EXPECT_EQ(stage_file(absent.string()), failure(unread.error().text()));
    const json staged = stage_file(file("named.png", png_of(6, 4, 3)).string());
    ASSERT_FALSE(staged.contains("failure")) << staged;
    EXPECT_EQ(staged["image"]["caption"], "Named");
    EXPECT_EQ(stages(), json::array({staged}));
}

// Every staging route reads the draft first; a read that fails answers its own sentence before
// any image work, and nothing is staged.
TEST_F(Attachments, ADraftThatCannotBeReadIsAnsweredBeforeAnyImageWork) {
    ASSERT_TRUE(testing::succeeded(stage_bytes(png_of(6, 4, 11))));
    {
        auto cache = coordinator().lock_cache();
        // Leaves the row in place with metadata that lacks its fields, so reading the draft fails
        // while the database itself still works.
        ASSERT_TRUE(cache->database.execute("UPDATE image_stages SET metadata='{}'"));
    }
    for (const auto& [name, stage] : staging_routes(png_of(6, 4, 12))) {
        SCOPED_TRACE(name);
        // The image handed in is a good one, so this sentence can come only from the draft already
        // stored.
        EXPECT_EQ(stage(), failure(torvi_client::sentences::cache_failed));
        EXPECT_EQ(stage_rows(), "1");
    }
}

// The product never closes IMAGE_WORK; closed here, each command says which work is unavailable
// and prepares nothing. A fresh one is put in its place for the tests after.
TEST_F(Attachments, WithoutTheImageWorkPermitPreparationAndDisplayAreUnavailable) {
    // Has to run before the semaphore is closed, as it stages an image itself. Publishing uses
    // that draft up, which is why the count at the end is 0 and not 1.
    const json reading = published_reading(png_of(6, 4, 14));
    struct Reopened {
        // Runs on each way out of the test, an early return from an assertion included.
        // IMAGE_WORK() is shared by the whole process, so leaving it closed would break the image
        // tests that follow.
        ~Reopened() { attachments::IMAGE_WORK() = platform::Semaphore(1); }
    } reopened;
    attachments::IMAGE_WORK().close();
    Routes commands = staging_routes(png_of(6, 4, 15));
    // These closures refer to `reading`, a local of this test, so the list must not outlive it.
    commands.emplace_back("feedback_image", [&] { return shell.call("feedback_image", reading); });
    commands.emplace_back("feedback_image_preview",
                          [&] { return shell.call("feedback_image_preview", reading); });
    for (const auto& [name, command] : commands) {
        SCOPED_TRACE(name);
        // Sorts the commands by name: only the two added above begin with "feedback_image", and
        // the staging routes have names such as "raw bytes". A new entry needs a name that falls
        // on the right side.
        const bool display = std::string_view(name).starts_with("feedback_image");
        EXPECT_EQ(command(), failure(display ? "Image display is unavailable."
                                             : "Image preparation is unavailable."));
    }
    EXPECT_EQ(stage_rows(), "0");
}

TEST_F(Attachments, ASecondPreparationWaitsForImageWorkWhileOtherCommandsAnswer) {
    // The test takes the permit itself, so a staging gets as far as image work and stops there for
    // as long as `permit` is held.
    auto permit = attachments::IMAGE_WORK().try_acquire();
    ASSERT_TRUE(permit);
    // The call blocks until its answer, so it runs on a thread of its own; the 300 ms timeout
    // below shows that it is still waiting.
    auto waiting = std::async(std::launch::async, [&] { return stage_bytes(png_of(6, 4, 4)); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // Answered while the other staging waits, so the waiting command can't be holding a lock that
    // this one needs.
    EXPECT_EQ(stages(), json::array());
    // Must come before get(), which would otherwise wait for a staging that waits for this permit.
    permit.reset();
    const json staged = waiting.get();
    ASSERT_FALSE(staged.contains("failure")) << staged;
    EXPECT_EQ(stages(), json::array({staged}));
}

TEST_F(Attachments, DisconnectingWhileAnImageWaitsToBePreparedLeavesNoStage) {
    auto permit = attachments::IMAGE_WORK().try_acquire();
    ASSERT_TRUE(permit);
    auto waiting = std::async(std::launch::async, [&] { return stage_bytes(png_of(6, 4, 5)); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // Taken now because coordinator() aborts once the workspace is disconnected. The copy still
    // allows a look into the draft of the connection that was left.
    const torvi_client::Coordinator before = coordinator();
    EXPECT_EQ(shell.call("disconnect_workspace")["connection"], "disconnected");
    permit.reset();
    // The staging began while connected and learns of the disconnection after its wait, so the
    // connection is checked again once the permit is there.
    EXPECT_EQ(waiting.get(), failure("Connect a workspace first."));
    // The old coordinator may refuse to read after the disconnection, and that is accepted. What
    // must not happen is a successful read that finds a draft.
    auto left = before.image_stages(kTaskId);
    if (left) {
        EXPECT_TRUE(left->empty());
    }
}

TEST_F(Attachments, ReplacingTheConnectionWhileAnImageWaitsToBePreparedLeavesNoStage) {
    auto permit = attachments::IMAGE_WORK().try_acquire();
    ASSERT_TRUE(permit);
    auto waiting = std::async(std::launch::async, [&] { return stage_bytes(png_of(6, 4, 5)); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    const torvi_client::Coordinator before = coordinator();
    // Another device of the same member: the same workspace, another identity.
    json other = workspace.add_device(workspace.user_id());
    other["expires_at"] = "2099-01-01T00:00:00Z";
    const auto file = directory.path() / "other.json";
    torvi::testing::write_file(file, other.dump());
    ASSERT_TRUE(testing::succeeded(shell.connect(file, service.origin())));
    permit.reset();
    // Only a refusal is required, with no set sentence; the emptiness of the old draft below is
    // the point of the test.
    const json refused = waiting.get();
    ASSERT_TRUE(refused.contains("failure")) << refused;
    auto left = before.image_stages(kTaskId);
    if (left) {
        EXPECT_TRUE(left->empty());
    }
}

TEST_F(Attachments, PublicationHistoryAndRetryAreTheTasksOwn) {
    const json staged = stage_bytes(png_of(6, 4, 6));
    const json published = shell.call(
        "publish_image_comment",
        task({{"taskVersion", 3}, {"body", "See here"}, {"stageIds", json::array({staged["id"]})}}));
    ASSERT_EQ(published["state"], "confirmed") << published;
    // A confirmed publication takes its images out of the draft, which makes room for the next
    // comment.
    EXPECT_EQ(stages(), json::array());
    const json listed = shell.call("image_operations", task());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["operation_id"], published["operation_id"]);

    // An agent's comment, published through the coordinator as the connector engine would.
    auto drafted = coordinator().stage_image_with_origin(
        kTaskId, png_of(6, 4, 7), "", torvi_client::attachments::ImageOrigin::agent(
                                          kBindingId, 2));
    ASSERT_TRUE(drafted);
    const auto agent = shell.runtime.block_on(coordinator().publish_image_comment(
        kTaskId, 3, "From the agent", {drafted->id},
        torvi_client::attachments::ImageOrigin::agent(kBindingId, 2)));
    ASSERT_TRUE(agent);
    // The member's list shows the agent's publication as well, although the retry below refuses to
    // act on it.
    EXPECT_EQ(shell.call("image_operations", task()).size(), 2u);

    const std::size_t before = service.requests().size();
    // The operation exists, but under the first task; asking through the second gets the same
    // sentence as something unavailable, and no request goes out.
    EXPECT_EQ(shell.call("retry_image_operation",
                         task({{"operationId", published["operation_id"]}}, kOtherTaskId)),
              failure("This image publication is unavailable for this task."));
    EXPECT_EQ(shell.call("retry_image_operation", task({{"operationId", (*agent)["operation_id"]}})),
              failure("Retry an agent image comment through its connected agent."));
    EXPECT_EQ(service.requests().size(), before);
    // The operation is already confirmed, so the retry answers with that state and uploads
    // nothing: the count after it covers all requests since `before`.
    const json again =
        shell.call("retry_image_operation", task({{"operationId", published["operation_id"]}}));
    EXPECT_EQ(again["state"], "confirmed") << again;
    EXPECT_EQ(sent_since(before, "/image-feedback"), 0u);
}

TEST_F(Attachments, PublishedImagesAreReadAsDataUrls) {
    // Larger than the preview's bound of 320 on both counts that matter: 400 is too wide, so the
    // preview has to be scaled, and the 4:3 shape lets the last check catch a swapped or squared
    // result.
    const std::string png = png_of(400, 300, 8);
    const json staged = stage_bytes(png);
    ASSERT_FALSE(staged.contains("failure")) << staged;
    const json published = shell.call(
        "publish_image_comment",
        task({{"taskVersion", 3}, {"body", "Wide"}, {"stageIds", json::array({staged["id"]})}}));
    ASSERT_EQ(published["state"], "confirmed") << published;
    const json reading = task({{"feedbackId", published["receipt"]["feedback_id"]},
                               {"feedbackVersion", 1},
                               {"imageId", staged["id"]}});
    const std::string prefix = "data:image/png;base64,";

    // The stored PNG unchanged.
    const json whole = shell.call("feedback_image", reading);
    ASSERT_TRUE(whole.is_string()) << whole;
    EXPECT_EQ(crypto::base64_decode(whole.get<std::string>().substr(prefix.size())), png);

    const json preview = shell.call("feedback_image_preview", reading);
    ASSERT_TRUE(preview.is_string()) << preview;
    const auto thumbnail = crypto::base64_decode(preview.get<std::string>().substr(prefix.size()));
    ASSERT_TRUE(thumbnail);
    // 524,288 bytes is 512 KiB, a tenth or so of what a full image may take; the preview has to
    // keep to it and to 320 pixels a side.
    EXPECT_LE(thumbnail->size(), 524'288u);
    auto decoded = torvi_media::decode(*thumbnail, true);
    ASSERT_TRUE(decoded);
    EXPECT_LE(decoded->width, 320u);
    EXPECT_LE(decoded->height, 320u);
    EXPECT_GT(decoded->width, decoded->height);

    // Version 0: refused before any request.
    json zero = reading;
    zero["feedbackVersion"] = 0;
    const std::size_t before = service.requests().size();
    EXPECT_EQ(shell.call("feedback_image", zero), failure(torvi_client::sentences::image_unavailable));
    EXPECT_EQ(service.requests().size(), before);

    // Any Content-Type but exactly "image/png" passes through as unsupported data. (A trailing
    // space never reaches the reader: the HTTP parser drops a field's surrounding whitespace.)
    for (const json& type :
         {json("image/png; charset=binary"), json("IMAGE/PNG"), json("image/pngx"), json(nullptr)}) {
        SCOPED_TRACE(type.dump());
        {
            auto cache = coordinator().lock_cache();
            // The successful reads above left the image in the cache, and a cached image is
            // answered without a download. Without this the faulty Content-Type would never be
            // met.
            ASSERT_TRUE(cache->database.execute("DELETE FROM image_cache"));
        }
        workspace.fault({{"method", "GET"},
                         {"path", "tasks/" + kTaskId + "/feedback/*"},
                         {"fault", "content_type"},
                         {"content_type", type},
                         {"times", 1}});
        EXPECT_EQ(shell.call("feedback_image", reading),
                  failure(torvi_client::sentences::unsupported_data));
    }

    // 401: the revoked sentence and the status "unauthorized".
    workspace.fault({{"method", "GET"},
                     {"path", "tasks/" + kTaskId + "/feedback/*"},
                     {"fault", "status"},
                     {"status", 401},
                     {"times", 1}});
    EXPECT_EQ(shell.call("feedback_image_preview", reading),
              failure(torvi_client::sentences::access_revoked));
    // The refusal also changes the connection state that the shell publishes, so a page learns of
    // it without asking.
    EXPECT_TRUE(shell.published([](const json& v) { return v["connection"] == "unauthorized"; }));
}

TEST_F(Attachments, OfflineOnlyCachedImagesAreRead) {
    const std::string png = png_of(6, 4, 9);
    const json reading = published_reading(png);
    std::size_t before = service.requests().size();
    EXPECT_EQ(data_url_bytes(shell.call("feedback_image", reading)), png);
    // One download and one cached row: the reads that follow without the service depend on this
    // row.
    EXPECT_EQ(downloads_since(before), 1u);
    EXPECT_EQ(cached_rows(), "1");

    // The identity request gets no answer: the service is out of reach.
    torvi::testing::Reply dropped;
    dropped.drop = true;
    // Set without a count, unlike the single-use faults elsewhere, so it covers the commands below
    // until clear_faults().
    workspace.fault("GET", "identity", dropped);
    before = service.requests().size();
    EXPECT_EQ(data_url_bytes(shell.call("feedback_image", reading)), png);
    const auto preview = data_url_bytes(shell.call("feedback_image_preview", reading));
    ASSERT_TRUE(preview);
    EXPECT_TRUE(torvi_media::decode(*preview, true));
    // The same two commands that just succeeded now fail, which shows that it was the cached row
    // that answered them.
    clear_cache();
    for (const char* command : {"feedback_image", "feedback_image_preview"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(shell.call(command, reading),
                  failure(torvi_client::sentences::service_unreachable));
    }
    // Counts from before the cached reads, so it covers these and the failed ones alike.
    EXPECT_EQ(downloads_since(before), 0u);
    workspace.clear_faults();
}

TEST_F(Attachments, ACachedImageOfOtherMetadataIsRefused) {
    const json reading = published_reading(png_of(6, 4, 10));
    EXPECT_TRUE(data_url_bytes(shell.call("feedback_image", reading)));
    {
        auto cache = coordinator().lock_cache();
        // Changes the caption inside the row's metadata and leaves the image bytes as they were,
        // so the refusal rests on the metadata alone.
        ASSERT_TRUE(cache->database.execute(
            "UPDATE image_cache SET metadata=json_set(metadata,'$.caption','stale')"));
    }
    const std::size_t before = service.requests().size();
    for (const char* command : {"feedback_image", "feedback_image_preview"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(shell.call(command, reading), failure(torvi_client::sentences::unsupported_data));
    }
    // A row that doesn't match is refused outright; it isn't replaced by a fresh download.
    EXPECT_EQ(downloads_since(before), 0u);
}

TEST_F(Attachments, ABodyOfExactlyTheLimitIsReadAndOneByteMoreStopsThere) {
    const std::string limit = torvi::testing::png_of_exactly_the_limit();
    ASSERT_EQ(limit.size(), 5'242'880u);
    // A feedback row of the task with that image, written as another device would have.
    const std::string feedback_id = "2d3e4f50-6a7b-4c8d-9e0f-1a2b3c4d5e6f";
    const std::string image_id = "3e4f5061-7b8c-4d9e-8f0a-2b3c4d5e6f70";
    // Describes the limit image truthfully in size, digest and dimensions, so the exact image can
    // pass and a refusal below is due to the reply.
    const torvi_client::attachments::ImageMetadata metadata{
        image_id, 1, torvi_client::attachments::digest(limit), "image/png", limit.size(),
        torvi::testing::kLimitPngWidth, torvi::testing::kLimitPngHeight, ""};
    workspace.add_feedback({{"feedback_id", feedback_id},
                            {"task_id", kTaskId},
                            {"version", 1},
                            {"body", "At the limit"},
                            {"attachments", json::array({torvi::json::to_value(metadata)})}});
    const json reading =
        task({{"feedbackId", feedback_id}, {"feedbackVersion", 1}, {"imageId", image_id}});
    const auto serve = [&](std::string body, bool chunked_then_broken) {
        torvi::testing::Reply reply;
        reply.headers = {{"Content-Type", "image/png"}};
        reply.body = std::move(body);
        if (chunked_then_broken) {
            // Only a reader that goes on past the first piece meets the broken chunk.
            reply.chunked = true;
            reply.broken_chunking = true;
            // The last four bytes, "tail", go into the second piece. For limit + "xtail" the first
            // piece is then limit + 1 bytes, and for limit + "tail" exactly the limit, so the
            // boundary falls where each case needs it.
            reply.piece_size = reply.body.size() - 4;
        }
        // Good for one request, so each case sets its own reply and none is left over for the
        // next.
        workspace.fault("GET", "tasks/*/feedback/*/versions/*/images/*", reply, 1);
    };

    struct Case {
        const char* name;
        std::string body;
        bool chunked_then_broken;
        std::string_view outcome;
    };
    // The two chunked cases differ by one byte and tell by their outcome how far the reader went:
    // unsupported data means it stopped at the extra byte, an unreachable service means it read on
    // and met the broken chunk.
    const Case cases[] = {
        {"one byte more with its length", limit + 'x', false,
         torvi_client::sentences::unsupported_data},
        {"one byte more in a chunk, a broken one after it", limit + "xtail", true,
         torvi_client::sentences::unsupported_data},
        // The limit itself passes: this read goes on to the broken chunk.
        {"exactly the limit in a chunk, a broken one after it", limit + "tail", true,
         torvi_client::sentences::service_unreachable},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        serve(one.body, one.chunked_then_broken);
        EXPECT_EQ(shell.call("feedback_image", reading), failure(one.outcome));
        EXPECT_EQ(cached_rows(), "0");
    }

    serve(limit, false);
    const auto whole = data_url_bytes(shell.call("feedback_image", reading));
    // Compared inside a bool, so a mismatch doesn't print two strings of 5 MiB.
    EXPECT_TRUE(whole && *whole == limit);
    EXPECT_EQ(cached_rows(), "1");
    // The single reply is used up by now; the preview is made from the image cached just before.
    const auto preview = data_url_bytes(shell.call("feedback_image_preview", reading));
    ASSERT_TRUE(preview);
    EXPECT_LE(preview->size(), 524'288u);
}

TEST_F(Attachments, AHeldPublicationLockRefusesAtOnceAndLetsTheOperationLockGo) {
    json staged = stage_bytes(png_of(6, 4, 11));
    // A saved operation to retry: its upload refused by the service.
    workspace.fault("POST", "tasks/*/image-feedback", torvi::testing::Reply::json(503, ""), 1);
    const json refused = shell.call(
        "publish_image_comment",
        task({{"taskVersion", 3}, {"body", "Later"}, {"stageIds", json::array({staged["id"]})}}));
    const json listed = shell.call("image_operations", task());
    ASSERT_EQ(listed.size(), 1u) << refused << listed;
    const json operation_id = listed[0]["operation_id"];
    // A new draft for the publication attempted below, so that its refusal can't be put down to a
    // missing stage.
    json again = stage_bytes(png_of(6, 4, 12));

    const std::size_t before = service.requests().size();
    {
        // Another publication of this coordinator holds its lock.
        auto held = coordinator().try_lock(torvi_client::OperationLock::image_publication);
        ASSERT_TRUE(held);
        struct Call {
            const char* command;
            json arguments;
        };
        const Call calls[] = {
            {"publish_image_comment",
             task({{"taskVersion", 3}, {"body", "Now"}, {"stageIds", json::array({again["id"]})}})},
            {"retry_image_operation", task({{"operationId", operation_id}})},
        };
        for (const Call& call : calls) {
            SCOPED_TRACE(call.command);
            EXPECT_EQ(shell.call(call.command, call.arguments),
                      failure(torvi_client::sentences::image_publication_in_progress));
            // The guard returned here is a temporary, released at the end of the statement, so the
            // check doesn't block the next call. It fails if the refused command kept the
            // operation lock.
            EXPECT_TRUE(shell.app->state().operation_lock.try_lock());
        }
    }
    EXPECT_EQ(sent_since(before, "/image-feedback"), 0u);
    // The publication lock went with the block above, so the same operation that was just refused
    // now goes through; the refusal did it no harm.
    const json retried = shell.call("retry_image_operation", task({{"operationId", operation_id}}));
    EXPECT_EQ(retried["state"], "confirmed") << retried;
}

}  // namespace
}  // namespace torvi::shell::attachments_test
