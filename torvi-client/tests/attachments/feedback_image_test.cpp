// Published feedback images read by a second device: downloaded, checked, cached per feedback
// version and served from the cache offline; the refusals before any request, the checks of
// the reply, and the transfer lock shared with uploads. Real cache files, the in-process fake.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/image_comment_client.h"
#include "torvi/json/record.h"
#include "torvi/testing/exif_builder.h"
#include "torvi/testing/jpeg_maker.h"
#include "torvi/testing/limit_png.h"
#include "torvi/testing/png_builder.h"
#include "torvi/testing/temp_directory.h"
#include "torvi_client/sentences.h"
#include "torvi_media/encode.h"
#include "torvi_media/read_explicit_file.h"

namespace torvi_client::feedback_image_test {
namespace {

namespace s = sentences;
using nlohmann::json;
using testing::ImageCommentClient;
using testing::numbered_uuid;
using torvi::testing::Reply;

// Stars stand for the task, feedback, version and image ids. The same pattern sets faults and
// counts downloads, so both speak of the same requests.
constexpr const char* kImages = "tasks/*/feedback/*/versions/*/images/*";

// A 6 × 4 RGB PNG with a text chunk and EXIF orientation 6 (a quarter turn clockwise), as a
// camera or an editor writes one.
std::string turned_png_with_text() {
    std::vector<std::uint16_t> samples;
    // 72 samples, three for each of 24 pixels. The mask keeps them within a byte: sample 24 is
    // 264, stored as 8.
    for (std::uint16_t i = 0; i < 6 * 4 * 3; ++i) samples.push_back((i * 11) & 0xFF);
    using namespace std::string_literals;
    // The s suffix keeps the NUL between keyword and text; as a plain C string the chunk would end
    // after "Comment".
    return png_builder::png(6, 4, 8, 2, samples, false,
                            png_builder::chunk("tEXt", "Comment\0from a camera"s) +
                                png_builder::chunk("eXIf", exif_builder::orientation(6, true)));
}

// A 40 × 30 JPEG with its chroma subsampled 4:2:0.
std::string subsampled_jpeg() {
    return jpeg_maker::compress(
        40, 30,
        [](int x, int y) {
            // The largest values are 39 * 6 = 234, 29 * 8 = 232 and 68 * 3 = 204, so no channel
            // wraps in its byte at this size. A larger image would need smaller factors.
            return jpeg_maker::Rgb{static_cast<std::uint8_t>(x * 6), static_cast<std::uint8_t>(y * 8),
                                   static_cast<std::uint8_t>((x + y) * 3)};
        },
        TJSAMP_420);
}

// The publisher's comment with two images, and a second device's coordinator on its own cache
// file reading them.
class FeedbackImages : public ::testing::Test {
  protected:
    // The comment has to be confirmed before the reader takes its snapshot, because the reader
    // finds images through the feedback in its own view. A fatal assertion here makes the
    // framework skip the test body.
    void SetUp() override {
        // Picked from files, so the stages hold what normalisation made of them.
        const std::string first = stage_file("turned.png", turned_png_with_text());
        const std::string second = stage_file("subsampled.jpg", subsampled_jpeg());
        // The staged bytes are what the service receives, so the downloads are compared with these
        // and not with the source files.
        first_png = staged_bytes(first);
        second_png = staged_bytes(second);
        const json published = publisher.publish({first, second}, "Two views");
        ASSERT_EQ(published["state"], "confirmed") << published;
        feedback_id = published["receipt"]["feedback_id"];
        image_ids = {first, second};
        OpenOptions options;
        options.http.allow_plain_loopback = true;
        // These short limits bound the stalled download test; raising them makes that test slower.
        options.http.connect_timeout = std::chrono::milliseconds(2000);
        options.http.total_timeout = std::chrono::milliseconds(2000);
        options.image_transfer_allowance = std::chrono::milliseconds(10);
        auto opened = Coordinator::open(file.path(), publisher.profile(), options);
        ASSERT_TRUE(opened);
        reader.emplace(std::move(*opened));
        ASSERT_TRUE(publisher.runtime.block_on(reader->snapshot()));
        // The connection state is set by hand, which gives later tests a known "online" to compare
        // with after a refusal.
        reader->status("online", std::nullopt);
    }

    // Aborts on failure because fatal test assertions can only be used in functions that return
    // void. The order of calls fixes the order of stages: index 0 is the turned PNG and index 1
    // the JPEG.
    std::string stage_file(const std::string& name, const std::string& bytes) {
        const std::string path = (files.path() / name).string();
        torvi::testing::write_file(path, bytes);
        auto read = torvi_media::read_explicit_file(path, {files.path().string()});
        if (!read) std::abort();
        auto staged = publisher.coordinator().stage_image(ImageCommentClient::task_id, *read, "");
        if (!staged) std::abort();
        stages.push_back(*staged);
        return staged->id;
    }
    std::string staged_bytes(const std::string& stage_id) {
        auto bytes = publisher.coordinator().stage_image_bytes(ImageCommentClient::task_id, stage_id);
        if (!bytes) std::abort();
        return *bytes;
    }

    // The bytes, or the failure's sentence prefixed by "failure: ".
    std::string read(const std::string& image_id, std::int64_t version = 1,
                     std::optional<std::string> feedback = std::nullopt,
                     std::string task = ImageCommentClient::task_id) {
        // Without an explicit feedback id the published comment is meant, so a test names only the
        // part it wants to get wrong.
        auto image = publisher.runtime.block_on(reader->feedback_image(
            std::move(task), feedback.value_or(feedback_id), version, image_id));
        // Folding the error into the string lets one comparison check either the bytes or the
        // exact refusal.
        return image ? *image : "failure: " + image.error().sentence();
    }
    static std::string failure(std::string_view sentence) {
        return "failure: " + std::string(sentence);
    }
    // Counts at the service, so a read answered from the cache leaves the number as it was.
    std::size_t downloads() { return publisher.sent("GET", kImages); }
    std::string cached_rows() {
        auto cache = reader->lock_cache();
        auto select = cache->database.prepare("SELECT count(*) FROM image_cache");
        // This text equals no count, so a broken query fails the comparison instead of passing for
        // an empty cache.
        if (!select || !select->step().value_or(false)) return "<fails>";
        return std::to_string(select->integer(0));
    }
    // A feedback row of the task written by hand with one image of these bytes, in the view.
    struct HandWritten {
        std::string feedback_id;
        std::string image_id;
    };
    // Digest and length are computed from the bytes given, so the metadata agrees with them and a
    // refusal has to come from another check. The ids go up in pairs: the first call takes 800 and
    // 801, the second 802 and 803.
    HandWritten hand_written(const std::string& bytes, std::uint32_t width, std::uint32_t height) {
        const HandWritten ids{numbered_uuid(800 + 2 * hand_written_rows),
                              numbered_uuid(801 + 2 * hand_written_rows)};
        ++hand_written_rows;
        const attachments::ImageMetadata metadata{
            ids.image_id, 1, attachments::digest(bytes), "image/png", bytes.size(), width, height,
            ""};
        publisher.workspace.add_feedback(
            {{"feedback_id", ids.feedback_id},
             {"task_id", ImageCommentClient::task_id},
             {"version", 1},
             {"body", "By hand"},
             {"attachments", json::array({torvi::json::to_value(metadata)})}});
        // Brings the new row into the reader's view; until then the reader knows nothing of this
        // feedback.
        if (!publisher.runtime.block_on(reader->snapshot())) std::abort();
        return ids;
    }
    // The next image download answered with these bytes.
    void serve(const std::string& bytes) {
        Reply reply;
        reply.headers = {{"Content-Type", "image/png"}};
        reply.body = bytes;
        publisher.workspace.fault("GET", kImages, reply, 1);
    }
    void fault(json entry) {
        // The entry is a copy, so adding the method and path does not alter the case it came from.
        entry["method"] = "GET";
        entry["path"] = "tasks/" + ImageCommentClient::task_id + "/feedback/*";
        publisher.workspace.fault(entry);
    }

    // Members are destroyed in reverse order, so the reader goes before its cache file, and both
    // go before the publisher that owns the runtime and service they use.
    ImageCommentClient publisher;
    torvi::testing::TempDirectory files;
    std::vector<attachments::ImageStage> stages;
    testing::CacheFile file;
    std::optional<Coordinator> reader;
    std::string first_png;
    std::string second_png;
    std::string feedback_id;
    std::vector<std::string> image_ids;
    int hand_written_rows = 0;
};

TEST_F(FeedbackImages, DownloadedOnceThenServedFromTheCacheAlsoOffline) {
    // What was published is the normalised form: turned upright, no text or EXIF chunk left,
    // the JPEG now a PNG.
    ASSERT_EQ(stages.size(), 2u);
    // The source is 6 wide and 4 high; the quarter turn swaps the sides.
    EXPECT_EQ(stages[0].image.width, 4u);
    EXPECT_EQ(stages[0].image.height, 6u);
    EXPECT_EQ(first_png.find("tEXt"), std::string::npos);
    EXPECT_EQ(first_png.find("eXIf"), std::string::npos);
    EXPECT_EQ(stages[1].image.width, 40u);
    EXPECT_EQ(stages[1].image.height, 30u);
    // A PNG signature has these three letters after its first byte.
    EXPECT_EQ(second_png.substr(1, 3), "PNG");

    EXPECT_EQ(read(image_ids[0]), first_png);
    EXPECT_EQ(read(image_ids[1]), second_png);
    EXPECT_EQ(downloads(), 2u);
    EXPECT_EQ(cached_rows(), "2");
    EXPECT_EQ(read(image_ids[0]), first_png);
    // Still two after a third read, so that read was answered from the cache.
    EXPECT_EQ(downloads(), 2u);

    // Unreachable: the identity request gets no answer.
    Reply dropped;
    dropped.drop = true;
    publisher.workspace.fault("GET", "identity", dropped);
    EXPECT_EQ(read(image_ids[1]), second_png);
    {
        // The guard has to end before read(), which needs the same coordinator's cache.
        auto cache = reader->lock_cache();
        ASSERT_TRUE(cache->database.execute("DELETE FROM image_cache WHERE image_id='" +
                                            image_ids[0] + "'"));
    }
    // The same read succeeded while the row existed. With the row gone it needs the service, which
    // shows where the earlier bytes came from.
    EXPECT_EQ(read(image_ids[0]), failure(s::service_unreachable));
    // The identity is asked for before the image, so its failure keeps the image request from
    // being sent.
    EXPECT_EQ(downloads(), 2u);
}

TEST_F(FeedbackImages, RequestsThatCannotNameAnImageAreRefusedBeforeAnyRequest) {
    // Counts requests of every kind, so the comparison below also rules out an identity or
    // snapshot request.
    const std::size_t before = publisher.service.requests().size();
    const std::string unavailable = failure(s::image_unavailable);
    EXPECT_EQ(read(image_ids[0], 0), unavailable);
    EXPECT_EQ(read(image_ids[0], -1), unavailable);
    EXPECT_EQ(read(image_ids[0], 1, "feedback-1"), unavailable);
    EXPECT_EQ(read("image-1"), unavailable);
    // The task id is well formed, so this refusal rests on the feedback not belonging to that task
    // and not on the form of an id.
    EXPECT_EQ(read(image_ids[0], 1, std::nullopt, numbered_uuid(3)), unavailable);
    EXPECT_EQ(publisher.service.requests().size(), before);

    // After the snapshot: not an image of that version, a version that does not exist.
    EXPECT_EQ(read(numbered_uuid(5)), unavailable);
    EXPECT_EQ(read(image_ids[0], 2), unavailable);

    // A feedback row with more images than a comment can hold.
    json five = json::array();
    // Each entry carries the true digest, length and size of a real image, so the number of
    // entries is what gets refused. Ids 900 to 904, and 899 for the row, stay clear of those made
    // by hand_written.
    for (int i = 0; i < 5; ++i)
        five.push_back(torvi::json::to_value(attachments::ImageMetadata{
            numbered_uuid(900 + i), 1, attachments::digest(first_png), "image/png",
            first_png.size(), 4, 6, ""}));
    publisher.workspace.add_feedback({{"feedback_id", numbered_uuid(899)},
                                      {"task_id", ImageCommentClient::task_id},
                                      {"version", 1},
                                      {"body", "Too many"},
                                      {"attachments", five}});
    ASSERT_TRUE(publisher.runtime.block_on(reader->snapshot()));
    // The row is found but not acceptable, hence unsupported data where a missing image gives
    // unavailable.
    EXPECT_EQ(read(numbered_uuid(900), 1, numbered_uuid(899)), failure(s::unsupported_data));
    EXPECT_EQ(downloads(), 0u);
}

TEST_F(FeedbackImages, EveryReplyThatIsNotTheImageIsRefusedAndNothingIsCached) {
    struct Case {
        const char* name;
        json fault;
        std::string outcome;
    };
    const std::string unsupported = failure(s::unsupported_data);
    // The outcomes fall into three groups: a reply that does not match the metadata or type is
    // unsupported, a refusal by the service is rejected, and a server error counts as unreachable.
    const Case cases[] = {
        {"Content-Type with a parameter",
         {{"fault", "content_type"}, {"content_type", "image/png; charset=binary"}},
         unsupported},
        {"Content-Type in capitals", {{"fault", "content_type"}, {"content_type", "IMAGE/PNG"}},
         unsupported},
        {"no Content-Type", {{"fault", "content_type"}, {"content_type", nullptr}}, unsupported},
        {"a flipped byte", {{"fault", "flip_byte"}}, unsupported},
        {"longer than its byte_length", {{"fault", "extend"}, {"bytes", 1}}, unsupported},
        {"403 with the identity holding", {{"fault", "status"}, {"status", 403}},
         failure(s::image_rejected)},
        {"404", {{"fault", "status"}, {"status", 404}, {"body", {{"error", {{"code", "not_found"}}}}}},
         failure(s::image_rejected)},
        {"503", {{"fault", "status"}, {"status", 503}}, failure(s::service_unreachable)},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        json entry = one.fault;
        // Each fault is used up by its own read, so the next case meets only its own and the read
        // after the loop meets none.
        entry["times"] = 1;
        fault(entry);
        EXPECT_EQ(read(image_ids[0]), one.outcome);
        EXPECT_EQ(cached_rows(), "0");
        // Unlike a 401, none of these replies may change the connection state, not even the 403.
        EXPECT_EQ(reader->view()->connection, "online");
    }
    // Then the image itself.
    EXPECT_EQ(read(image_ids[0]), first_png);
}

TEST_F(FeedbackImages, A401RevokesAccessAndEmptiesTheCache) {
    // Puts a row in the cache first, so the zero at the end shows that it was emptied and not that
    // it had never been filled.
    EXPECT_EQ(read(image_ids[1]), second_png);
    fault({{"fault", "status"}, {"status", 401}, {"times", 1}});
    EXPECT_EQ(read(image_ids[0]), failure(s::access_revoked));
    EXPECT_EQ(reader->view()->connection, "unauthorized");
    EXPECT_EQ(cached_rows(), "0");
}

TEST_F(FeedbackImages, AStalledReplyEndsAtTheScaledDeadline) {
    Reply stalled;
    stalled.stall = true;
    publisher.workspace.fault("GET", kImages, stalled, 1);
    // The read has to end by itself, because nothing releases the stalled reply. A lost deadline
    // would show as a test that hangs.
    EXPECT_EQ(read(image_ids[0]), failure(s::service_unreachable));
    EXPECT_EQ(cached_rows(), "0");
}

TEST_F(FeedbackImages, ACacheRowOfOtherMetadataIsNeverServed) {
    EXPECT_EQ(read(image_ids[0]), first_png);
    {
        auto cache = reader->lock_cache();
        // Only the caption in the cached metadata changes, while the image id and bytes stay
        // right. Matching those alone would still serve the row.
        ASSERT_TRUE(cache->database.execute(
            "UPDATE image_cache SET metadata=json_set(metadata,'$.caption','stale')"));
    }
    EXPECT_EQ(read(image_ids[0]), failure(s::unsupported_data));
    // The one download is the first. The mismatch is reported and does not start another.
    EXPECT_EQ(downloads(), 1u);
}

TEST_F(FeedbackImages, ADownloadWaitsForAnUploadOnTheWire) {
    // The reader publishes too; its upload is held at the fake while it also asks for an image.
    auto staged = reader->stage_image(ImageCommentClient::task_id, testing::small_png(3), "");
    ASSERT_TRUE(staged);
    // Set before the upload thread starts, so its request cannot slip past the hold.
    publisher.workspace.hold_before("POST", "tasks/*/image-feedback", "upload", 1);
    json uploaded;
    std::thread uploader([&] {
        auto done = publisher.runtime.block_on(reader->publish_image_comment(
            ImageCommentClient::task_id, 3, "Third", {staged->id},
            attachments::ImageOrigin::manual()));
        uploaded = done ? *done : json(done.error().sentence());
    });
    // The download may start only once the upload is on the wire; otherwise it could take the
    // transfer lock first and the order under test would be reversed.
    ASSERT_TRUE(publisher.service.wait_for_held("upload", 1, std::chrono::seconds(20)));
    std::string downloaded;
    std::thread downloader([&] { downloaded = read(image_ids[0]); });
    // The pause gives a download that does not wait the time to appear. The order in the request
    // log is the stronger proof.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(downloads(), 0u);
    // Has to come before the joins: the uploader cannot finish while its request is held, and the
    // downloader waits for the uploader.
    publisher.service.release("upload");
    uploader.join();
    downloader.join();
    EXPECT_EQ(uploaded["state"], "confirmed") << uploaded;
    EXPECT_EQ(downloaded, first_png);
    // In the fake's log the image is asked for only after the held upload's confirmation
    // snapshot: the upload had ended.
    const auto requests = publisher.service.requests();
    // The size of the list stands for "not found", which the assertions below rule out before the
    // positions are compared.
    std::size_t upload = requests.size();
    for (std::size_t i = 0; i < requests.size(); ++i)
        if (requests[i].target.ends_with("/image-feedback")) upload = i;
    ASSERT_LT(upload, requests.size());
    std::size_t confirmation = requests.size();
    std::size_t image = requests.size();
    for (std::size_t i = upload + 1; i < requests.size(); ++i) {
        const std::string& target = requests[i].target;
        // Keeps the first snapshot after the upload, because a later one could follow the image
        // request and would say nothing about the order.
        if (confirmation == requests.size() && target.ends_with("/snapshot")) confirmation = i;
        if (target.find("/images/") != std::string::npos) image = i;
    }
    ASSERT_LT(image, requests.size());
    EXPECT_LT(confirmation, image);
}

TEST_F(FeedbackImages, AnUploadWaitsForADownloadOnTheWire) {
    // The download's reply is held at the fake and then refused with 403, which makes the
    // download ask for the identity once more before it ends.
    Reply refused = Reply::json(403, R"({"error":{"code":"forbidden"}})");
    refused.hold = "image";
    publisher.workspace.fault("GET", kImages, refused, 1);
    std::string downloaded;
    std::thread downloader([&] { downloaded = read(image_ids[0]); });
    // With the image request at the fake, the download already holds the transfer lock when the
    // upload starts.
    ASSERT_TRUE(publisher.service.wait_for_held("image", 1, std::chrono::seconds(20)));
    // Staging has to work during a transfer: if it waited for the lock, this thread would never
    // reach the release below.
    auto staged = reader->stage_image(ImageCommentClient::task_id, testing::small_png(3), "");
    ASSERT_TRUE(staged);
    json uploaded;
    std::thread uploader([&] {
        auto done = publisher.runtime.block_on(reader->publish_image_comment(
            ImageCommentClient::task_id, 3, "Third", {staged->id},
            attachments::ImageOrigin::manual()));
        uploaded = done ? *done : json(done.error().sentence());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    publisher.service.release("image");
    downloader.join();
    uploader.join();
    EXPECT_EQ(downloaded, failure(s::image_rejected));
    EXPECT_EQ(uploaded["state"], "confirmed") << uploaded;
    // Between the held image request and the upload the fake saw two identity requests: the
    // download's after its 403, then the upload's own. An upload that had not waited would
    // have asked for the identity and posted while the download was held.
    const auto requests = publisher.service.requests();
    std::size_t image = requests.size();
    std::size_t upload = requests.size();
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // Takes the first image request, the held one, so the whole stretch up to the upload is
        // counted.
        if (image == requests.size() && requests[i].target.find("/images/") != std::string::npos)
            image = i;
        if (requests[i].target.ends_with("/image-feedback")) upload = i;
    }
    ASSERT_LT(image, upload);
    ASSERT_LT(upload, requests.size());
    std::size_t identities = 0;
    // Starts after the image request, which leaves out the identity request the download made
    // before it.
    for (std::size_t i = image + 1; i < upload; ++i)
        if (requests[i].target.ends_with("/identity")) ++identities;
    EXPECT_EQ(identities, 2u);
}

// A PNG whose metadata agrees with its bytes but that is not what normalisation makes of its
// pixels: the canonical PNG with a text chunk before its end.
std::string with_text_chunk(const std::string& png) {
    std::string changed = png;
    // The closing chunk of a PNG is 12 bytes: length, type and checksum of four each, with no
    // data. The length 13 counts "Comment", the NUL and "added", which a plain C string would cut
    // at the NUL.
    changed.insert(png.size() - 12, png_builder::chunk("tEXt", std::string("Comment\0added", 13)));
    return changed;
}

TEST_F(FeedbackImages, AServedPngThatIsNotNormalisedIsRefused) {
    const std::string served = with_text_chunk(testing::small_png(1));
    // The row is built from the changed bytes, so digest, length and dimensions all agree and only
    // the comparison with the normalised form can refuse it.
    const HandWritten image = hand_written(served, 6, 4);
    serve(served);
    EXPECT_EQ(read(image.image_id, 1, image.feedback_id), failure(s::unsupported_data));
    EXPECT_EQ(cached_rows(), "0");
}

TEST_F(FeedbackImages, ABodyOfExactlyTheLimitIsReadAndOneByteMoreStopsThere) {
    const std::string limit_png = torvi::testing::png_of_exactly_the_limit();
    // 5 * 1024 * 1024 bytes. The cases below depend on this exact size, so it is checked first.
    ASSERT_EQ(limit_png.size(), 5'242'880u);
    const HandWritten image = hand_written(limit_png, torvi::testing::kLimitPngWidth,
                                            torvi::testing::kLimitPngHeight);

    struct Case {
        const char* name;
        std::string body;
        bool chunked;
        bool broken_after_first_piece;
        std::string outcome;
    };
    // 5,242,881 bytes, the smallest body that is too long.
    const std::string over = limit_png + 'x';
    const Case cases[] = {
        // Read on past the limit, a reader would meet the broken chunk and answer unreachable.
        {"one byte more with its length", over, false, false, failure(s::unsupported_data)},
        {"one byte more in a chunk, a broken one after it", over + "tail", true, true,
         failure(s::unsupported_data)},
        // The limit itself passes: this read goes on to the broken chunk.
        {"exactly the limit in a chunk, a broken one after it", limit_png + "tail", true, true,
         failure(s::service_unreachable)},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        Reply reply;
        reply.headers = {{"Content-Type", "image/png"}};
        reply.body = one.body;
        reply.chunked = one.chunked;
        reply.broken_chunking = one.broken_after_first_piece;
        // The first piece holds all but the four bytes of "tail": 5,242,881 bytes in the second
        // case and exactly 5,242,880 in the third. The break therefore comes right after the size
        // under test.
        if (one.broken_after_first_piece) reply.piece_size = one.body.size() - 4;
        publisher.workspace.fault("GET", kImages, reply, 1);
        EXPECT_EQ(read(image.image_id, 1, image.feedback_id), one.outcome);
        EXPECT_EQ(cached_rows(), "0");
    }

    // Exactly the limit, whole: accepted, checked and cached.
    serve(limit_png);
    const std::string whole = read(image.image_id, 1, image.feedback_id);
    // Compared through a bool so that a mismatch does not print megabytes; the first 120
    // characters are enough to show a failure sentence.
    EXPECT_TRUE(whole == limit_png) << whole.substr(0, 120);
    EXPECT_EQ(cached_rows(), "1");
}

TEST_F(FeedbackImages, FeedbackEditedDuringTheDownloadIsNotCached) {
    publisher.workspace.hold_before("GET", kImages, "image", 1);
    std::string outcome;
    std::thread downloader([&] { outcome = read(image_ids[0]); });
    // By now the download has started from the old metadata, so the edit below falls in the middle
    // of it.
    ASSERT_TRUE(publisher.service.wait_for_held("image", 1, std::chrono::seconds(20)));
    json attachments = publisher.workspace.state()["feedback"][0]["attachments"];
    // Digest and bytes stay the same, so the downloaded image still matches its content checks and
    // only the changed metadata can stop it.
    attachments[0]["caption"] = "Renamed";
    publisher.workspace.emit("feedback.updated",
                             {{"feedback_id", feedback_id}, {"attachments", attachments}});
    // Puts the edit into the reader's view while the download is still held. Without it the
    // download would end against the view it began with.
    ASSERT_TRUE(publisher.runtime.block_on(reader->snapshot()));
    publisher.service.release("image");
    downloader.join();
    // The metadata is compared with the current view again after the transfer, and the bytes are
    // neither returned nor cached when it differs.
    EXPECT_EQ(outcome, failure(s::image_unavailable));
    EXPECT_EQ(cached_rows(), "0");
}

TEST_F(FeedbackImages, TheBudgetEvictsCachedImagesButNeverStages) {
    const auto big_stage = [&](std::uint64_t bytes) {
        auto cache = reader->lock_cache();
        // Earlier stages go first, so the stages take up exactly the size passed in. zeroblob
        // supplies that size without building the bytes here.
        ASSERT_TRUE(cache->database.execute("DELETE FROM image_stages"));
        ASSERT_TRUE(cache->database.execute(
            "INSERT INTO image_stages(id,task_id,metadata,bytes,thumbnail,origin) VALUES('big','" +
            numbered_uuid(2) + "','{}',zeroblob(" + std::to_string(bytes) +
            "),x'','{\"kind\":\"manual\"}')"));
    };
    // A stage and a pending publication's frame leave no room.
    big_stage(attachments::kImageBudgetBytes / 2);
    {
        auto cache = reader->lock_cache();
        // Half the budget for the stage and half less 10 for the frame leave about 10 bytes, too
        // few for a PNG, and the cache is empty, so there is nothing to evict.
        ASSERT_TRUE(cache->database.execute(
            "INSERT INTO image_operations(operation_id,task_id,request,request_hash,frame,state) "
            "VALUES('held','" + ImageCommentClient::task_id + "','{}','',zeroblob(" +
            std::to_string(attachments::kImageBudgetBytes / 2 - 10) + "),'pending')"));
    }
    EXPECT_EQ(read(image_ids[0]), failure(s::image_budget_full));
    EXPECT_EQ(cached_rows(), "0");
    {
        auto cache = reader->lock_cache();
        ASSERT_TRUE(cache->database.execute("DELETE FROM image_operations"));
    }

    // Room for the second image only once the first is evicted.
    big_stage(0);
    ASSERT_EQ(read(image_ids[0]), first_png);
    // Leaves room for the second image and one byte more. Both images together need more than
    // that, so the first has to go before the second can be stored.
    big_stage(attachments::kImageBudgetBytes - second_png.size() - 1);
    EXPECT_EQ(read(image_ids[1]), second_png);
    auto cache = reader->lock_cache();
    auto select = cache->database.prepare("SELECT image_id FROM image_cache");
    ASSERT_TRUE(select && select->step().value_or(false));
    EXPECT_EQ(*select->text(0), image_ids[1]);
    // There must be no second row. The fallback of true makes a failing query fail the test too.
    EXPECT_FALSE(select->step().value_or(true));
}

}  // namespace
}  // namespace torvi_client::feedback_image_test
