// Published feedback images read by a second device: downloaded, checked, cached per feedback
// version and served from the cache offline; the refusals before any request, the checks of
// the reply, and the transfer lock shared with uploads. Real cache files, the in-process fake.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/image_comment_client.h"
#include "torvi/json/record.h"
#include "torvi_client/sentences.h"

namespace torvi_client {
namespace {

namespace s = sentences;
using nlohmann::json;
using testing::ImageCommentClient;
using testing::numbered_uuid;
using torvi::testing::Reply;

constexpr const char* kImages = "tasks/*/feedback/*/versions/*/images/*";

// The publisher's comment with two images, and a second device's coordinator on its own cache
// file reading them.
class FeedbackImages : public ::testing::Test {
  protected:
    void SetUp() override {
        first_png = testing::small_png(1);
        second_png = testing::small_png(2);
        const std::string first = stage(first_png);
        const std::string second = stage(second_png);
        const json published = publisher.publish({first, second}, "Two views");
        ASSERT_EQ(published["state"], "confirmed") << published;
        feedback_id = published["receipt"]["feedback_id"];
        image_ids = {first, second};
        OpenOptions options;
        options.http.allow_plain_loopback = true;
        options.http.connect_timeout = std::chrono::milliseconds(2000);
        options.http.total_timeout = std::chrono::milliseconds(2000);
        options.image_transfer_allowance = std::chrono::milliseconds(10);
        auto opened = Coordinator::open(file.path(), publisher.profile(), options);
        ASSERT_TRUE(opened);
        reader.emplace(std::move(*opened));
        ASSERT_TRUE(publisher.runtime.block_on(reader->snapshot()));
        reader->status("online", std::nullopt);
    }

    std::string stage(const std::string& png) {
        auto staged = publisher.coordinator().stage_image(ImageCommentClient::task_id, png, "");
        if (!staged) std::abort();
        return staged->id;
    }

    // The bytes, or the failure's sentence prefixed by "failure: ".
    std::string read(const std::string& image_id, std::int64_t version = 1,
                     std::optional<std::string> feedback = std::nullopt,
                     std::string task = ImageCommentClient::task_id) {
        auto image = publisher.runtime.block_on(reader->feedback_image(
            std::move(task), feedback.value_or(feedback_id), version, image_id));
        return image ? *image : "failure: " + image.error().sentence();
    }
    static std::string failure(std::string_view sentence) {
        return "failure: " + std::string(sentence);
    }
    std::size_t downloads() { return publisher.sent("GET", kImages); }
    std::string cached_rows() {
        auto cache = reader->lock_cache();
        auto select = cache->database.prepare("SELECT count(*) FROM image_cache");
        if (!select || !select->step().value_or(false)) return "<fails>";
        return std::to_string(select->integer(0));
    }
    void fault(json entry) {
        entry["method"] = "GET";
        entry["path"] = "tasks/" + ImageCommentClient::task_id + "/feedback/*";
        publisher.workspace.fault(entry);
    }

    ImageCommentClient publisher;
    testing::CacheFile file;
    std::optional<Coordinator> reader;
    std::string first_png;
    std::string second_png;
    std::string feedback_id;
    std::vector<std::string> image_ids;
};

TEST_F(FeedbackImages, DownloadedOnceThenServedFromTheCacheAlsoOffline) {
    EXPECT_EQ(read(image_ids[0]), first_png);
    EXPECT_EQ(read(image_ids[1]), second_png);
    EXPECT_EQ(downloads(), 2u);
    EXPECT_EQ(cached_rows(), "2");
    EXPECT_EQ(read(image_ids[0]), first_png);
    EXPECT_EQ(downloads(), 2u);

    // Unreachable: the identity request gets no answer.
    Reply dropped;
    dropped.drop = true;
    publisher.workspace.fault("GET", "identity", dropped);
    EXPECT_EQ(read(image_ids[1]), second_png);
    {
        auto cache = reader->lock_cache();
        ASSERT_TRUE(cache->database.execute("DELETE FROM image_cache WHERE image_id='" +
                                            image_ids[0] + "'"));
    }
    EXPECT_EQ(read(image_ids[0]), failure(s::service_unreachable));
    EXPECT_EQ(downloads(), 2u);
}

TEST_F(FeedbackImages, RequestsThatCannotNameAnImageAreRefusedBeforeAnyRequest) {
    const std::size_t before = publisher.service.requests().size();
    const std::string unavailable = failure(s::image_unavailable);
    EXPECT_EQ(read(image_ids[0], 0), unavailable);
    EXPECT_EQ(read(image_ids[0], -1), unavailable);
    EXPECT_EQ(read(image_ids[0], 1, "feedback-1"), unavailable);
    EXPECT_EQ(read("image-1"), unavailable);
    EXPECT_EQ(read(image_ids[0], 1, std::nullopt, numbered_uuid(3)), unavailable);
    EXPECT_EQ(publisher.service.requests().size(), before);

    // After the snapshot: not an image of that version, a version that does not exist.
    EXPECT_EQ(read(numbered_uuid(5)), unavailable);
    EXPECT_EQ(read(image_ids[0], 2), unavailable);
    EXPECT_EQ(downloads(), 0u);
}

TEST_F(FeedbackImages, EveryReplyThatIsNotTheImageIsRefusedAndNothingIsCached) {
    struct Case {
        const char* name;
        json fault;
        std::string outcome;
    };
    const std::string unsupported = failure(s::unsupported_data);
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
        entry["times"] = 1;
        fault(entry);
        EXPECT_EQ(read(image_ids[0]), one.outcome);
        EXPECT_EQ(cached_rows(), "0");
        EXPECT_EQ(reader->view()->connection, "online");
    }
    // Then the image itself.
    EXPECT_EQ(read(image_ids[0]), first_png);
}

TEST_F(FeedbackImages, A401RevokesAccessAndEmptiesTheCache) {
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
    EXPECT_EQ(read(image_ids[0]), failure(s::service_unreachable));
    EXPECT_EQ(cached_rows(), "0");
}

TEST_F(FeedbackImages, ACacheRowOfOtherMetadataIsNeverServed) {
    EXPECT_EQ(read(image_ids[0]), first_png);
    {
        auto cache = reader->lock_cache();
        ASSERT_TRUE(cache->database.execute(
            "UPDATE image_cache SET metadata=json_set(metadata,'$.caption','stale')"));
    }
    EXPECT_EQ(read(image_ids[0]), failure(s::unsupported_data));
    EXPECT_EQ(downloads(), 1u);
}

TEST_F(FeedbackImages, ADownloadWaitsForAnUploadOnTheWire) {
    // The reader publishes too; its upload is held at the fake while it also asks for an image.
    auto staged = reader->stage_image(ImageCommentClient::task_id, testing::small_png(3), "");
    ASSERT_TRUE(staged);
    publisher.workspace.hold_before("POST", "tasks/*/image-feedback", "upload", 1);
    json uploaded;
    std::thread uploader([&] {
        auto done = publisher.runtime.block_on(reader->publish_image_comment(
            ImageCommentClient::task_id, 3, "Third", {staged->id},
            attachments::ImageOrigin::manual()));
        uploaded = done ? *done : json(done.error().sentence());
    });
    ASSERT_TRUE(publisher.service.wait_for_held("upload", 1, std::chrono::seconds(20)));
    std::string downloaded;
    std::thread downloader([&] { downloaded = read(image_ids[0]); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(downloads(), 0u);
    publisher.service.release("upload");
    uploader.join();
    downloader.join();
    EXPECT_EQ(uploaded["state"], "confirmed") << uploaded;
    EXPECT_EQ(downloaded, first_png);
    // In the fake's log the image is asked for only after the held upload's confirmation
    // snapshot: the upload had ended.
    const auto requests = publisher.service.requests();
    std::size_t upload = requests.size();
    for (std::size_t i = 0; i < requests.size(); ++i)
        if (requests[i].target.ends_with("/image-feedback")) upload = i;
    ASSERT_LT(upload, requests.size());
    std::size_t confirmation = requests.size();
    std::size_t image = requests.size();
    for (std::size_t i = upload + 1; i < requests.size(); ++i) {
        const std::string& target = requests[i].target;
        if (confirmation == requests.size() && target.ends_with("/snapshot")) confirmation = i;
        if (target.find("/images/") != std::string::npos) image = i;
    }
    ASSERT_LT(image, requests.size());
    EXPECT_LT(confirmation, image);
}

// A PNG whose metadata agrees with its bytes but that is not what normalisation makes of its
// pixels: the canonical PNG with a text chunk before its end.
std::string with_text_chunk(const std::string& png) {
    const std::string type_and_data = std::string("tEXt") + "Comment" + '\0' + "added";
    std::string chunk;
    const std::uint32_t length = static_cast<std::uint32_t>(type_and_data.size() - 4);
    for (int shift : {24, 16, 8, 0}) chunk += static_cast<char>((length >> shift) & 0xFF);
    chunk += type_and_data;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(type_and_data.data()),
              static_cast<uInt>(type_and_data.size())));
    for (int shift : {24, 16, 8, 0}) chunk += static_cast<char>((crc >> shift) & 0xFF);
    std::string changed = png;
    changed.insert(png.size() - 12, chunk);
    return changed;
}

TEST_F(FeedbackImages, AServedPngThatIsNotNormalisedIsRefused) {
    const std::string served = with_text_chunk(first_png);
    const std::string image_id = numbered_uuid(800);
    const attachments::ImageMetadata metadata{image_id, 1, attachments::digest(served),
                                              "image/png", served.size(), 6, 4, ""};
    const std::string hand_written = numbered_uuid(801);
    publisher.workspace.add_feedback({{"feedback_id", hand_written},
                                      {"task_id", ImageCommentClient::task_id},
                                      {"version", 1},
                                      {"body", "By hand"},
                                      {"attachments", json::array({torvi::json::to_value(metadata)})}});
    ASSERT_TRUE(publisher.runtime.block_on(reader->snapshot()));
    Reply reply;
    reply.headers = {{"Content-Type", "image/png"}};
    reply.body = served;
    publisher.workspace.fault("GET", kImages, reply, 1);
    EXPECT_EQ(read(image_id, 1, hand_written), failure(s::unsupported_data));
    EXPECT_EQ(cached_rows(), "0");
}

TEST_F(FeedbackImages, FeedbackEditedDuringTheDownloadIsNotCached) {
    publisher.workspace.hold_before("GET", kImages, "image", 1);
    std::string outcome;
    std::thread downloader([&] { outcome = read(image_ids[0]); });
    ASSERT_TRUE(publisher.service.wait_for_held("image", 1, std::chrono::seconds(20)));
    json attachments = publisher.workspace.state()["feedback"][0]["attachments"];
    attachments[0]["caption"] = "Renamed";
    publisher.workspace.emit("feedback.updated",
                             {{"feedback_id", feedback_id}, {"attachments", attachments}});
    ASSERT_TRUE(publisher.runtime.block_on(reader->snapshot()));
    publisher.service.release("image");
    downloader.join();
    EXPECT_EQ(outcome, failure(s::image_unavailable));
    EXPECT_EQ(cached_rows(), "0");
}

TEST_F(FeedbackImages, TheBudgetEvictsCachedImagesButNeverStages) {
    const auto big_stage = [&](std::uint64_t bytes) {
        auto cache = reader->lock_cache();
        ASSERT_TRUE(cache->database.execute("DELETE FROM image_stages"));
        ASSERT_TRUE(cache->database.execute(
            "INSERT INTO image_stages(id,task_id,metadata,bytes,thumbnail,origin) VALUES('big','" +
            numbered_uuid(2) + "','{}',zeroblob(" + std::to_string(bytes) +
            "),x'','{\"kind\":\"manual\"}')"));
    };
    // Stages alone leave no room.
    big_stage(attachments::kImageBudgetBytes - 10);
    EXPECT_EQ(read(image_ids[0]), failure(s::image_budget_full));
    EXPECT_EQ(cached_rows(), "0");

    // Room for the second image only once the first is evicted.
    big_stage(0);
    ASSERT_EQ(read(image_ids[0]), first_png);
    big_stage(attachments::kImageBudgetBytes - second_png.size() - 1);
    EXPECT_EQ(read(image_ids[1]), second_png);
    auto cache = reader->lock_cache();
    auto select = cache->database.prepare("SELECT image_id FROM image_cache");
    ASSERT_TRUE(select && select->step().value_or(false));
    EXPECT_EQ(*select->text(0), image_ids[1]);
    EXPECT_FALSE(select->step().value_or(true));
}

}  // namespace
}  // namespace torvi_client
