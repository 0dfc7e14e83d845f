/*
 * Checks that an image named by an explicit path is read only when it lies below one of the given
 * root folders, and that each kind of refusal gives its own error code. Most tests build a small
 * folder tree and pass a table of cases to a shared checker, which compares bytes or code and then
 * counts open descriptors. The race test instead changes the tree in the middle of a read, through
 * hooks that the reader calls. The fixture records the descriptor count once its files exist and
 * compares it again at the end, so a leak on a success or an error path fails the test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "read_hooks.h"
#include "torvi/testing/children.h"
#include "torvi/testing/temp_directory.h"
#include "torvi_media/limits.h"
#include "torvi_media/read_explicit_file.h"

namespace {

namespace fs = std::filesystem;
namespace codes = torvi_media::codes;
using torvi_media::detail::ReadHooks;

// The stream is a temporary, so it is flushed and closed at the end of the statement. The bytes
// are in the file and no descriptor is open when the next line runs.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A fresh folder under /tmp, removed with everything in it at the end.
class ExplicitFile : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(temp_ / "home" / "a");
        write_file(temp_ / "home" / "a" / "x.png", "image");
        // Counted last, after the setup files are closed, so descriptors that the process already
        // held are part of the baseline.
        descriptors_ = torvi::testing::open_descriptor_count();
    }
    void TearDown() override {
        EXPECT_EQ(torvi::testing::open_descriptor_count(), descriptors_) << "a descriptor leaked";
        std::error_code ignored;
        // Gives the owner full access to the top folder again before scratch_ is destroyed. The
        // error_code overload reports a failure without throwing out of the teardown.
        fs::permissions(temp_, fs::perms::owner_all, ignored);
    }

  public:
    // Public because the race actions receive an ExplicitFile&. A test class derived from the
    // fixture could not reach protected members through a reference to the base type.
    std::string at(const std::string& relative) const { return (temp_ / relative).string(); }
    std::string home_a() const { return at("home/a"); }
    std::string file() const { return at("home/a/x.png"); }

  protected:
    // Has to be declared before temp_, whose initialiser calls scratch_.path(); members are
    // initialised in declaration order.
    torvi::testing::TempDirectory scratch_;
    fs::path temp_ = scratch_.path();
    int descriptors_ = 0;
};

// One row of a table. `content` counts only when `code` is nullopt, and its default matches the
// bytes that SetUp writes to x.png.
struct ReadCase {
    const char* name;
    std::string path;
    std::vector<std::string> roots;
    std::optional<std::string_view> code;  // nullopt: reads the bytes `content`
    std::string content = "image";
};

// A failed ASSERT returns from this helper only: the remaining rows are skipped, but the calling
// test goes on. `descriptors` is the fixture's baseline.
void expect_reads(const std::vector<ReadCase>& cases, int descriptors) {
    for (const auto& c : cases) {
        const auto read = torvi_media::read_explicit_file(c.path, c.roots);
        if (c.code) {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error(), *c.code) << c.name;
        } else {
            ASSERT_TRUE(read) << c.name << ": " << read.error();
            EXPECT_EQ(*read, c.content) << c.name;
        }
        // Counted while `read` is still alive, so the reader must have closed its descriptors by
        // the time it returns, on errors too.
        EXPECT_EQ(torvi::testing::open_descriptor_count(), descriptors) << c.name;
    }
}

TEST_F(ExplicitFile, Roots) {
    // The sibling folder really exists, so refusing it as a root comes from comparing paths and
    // not from a missing folder.
    fs::create_directories(temp_ / "home" / "ab");
    // The shallower root is made unwalkable, to see that the deeper is walked.
    fs::create_directories(temp_ / "locked");
    // locked/home is a link to home, so the root locked/home/a has a link among its parents. That
    // case expects image_path_not_safe although a real x.png lies at the end of the path.
    fs::create_directory_symlink(temp_ / "home", temp_ / "locked" / "home");
    // A root has to be a strict ancestor of the file: the file itself does not count, nor does "/"
    // for the path "/". Relative roots are skipped without spoiling the absolute ones beside them.
    // A root containing ".." matches nothing, even where removing the dots would give the right
    // folder.
    expect_reads(
        {
            {"the file inside its folder", file(), {home_a()}, std::nullopt},
            {"the file itself as root", file(), {file()}, codes::image_path_outside_assignment},
            {"a root that only begins like the folder",
             file(),
             {at("home/ab")},
             codes::image_path_outside_assignment},
            {"a root below the file",
             file(),
             {file() + "/deeper"},
             codes::image_path_outside_assignment},
            {"deeper root wins", file(), {at("home"), home_a()}, std::nullopt},
            {"deeper root wins whatever the order", file(), {home_a(), at("home")}, std::nullopt},
            {"the deeper root is walked",
             at("locked/home/a/x.png"),
             {at("locked"), at("locked/home/a")},
             codes::image_path_not_safe},
            {"the later of two equal roots", file(), {home_a(), home_a() + "/"}, std::nullopt},
            {"a relative root is ignored", file(), {"home/a", home_a()}, std::nullopt},
            {"only relative roots",
             file(),
             {"home/a", "./home", "a"},
             codes::image_path_outside_assignment},
            {"a root with ..", file(), {at("home/b/../a")}, codes::image_path_outside_assignment},
            {"no roots", file(), {}, codes::image_path_outside_assignment},
            {"\"/\" as the path", "/", {"/"}, codes::image_path_outside_assignment},
            {"\"/\" as the root", file(), {"/"}, std::nullopt},
        },
        descriptors_);
}

TEST_F(ExplicitFile, Paths) {
    std::string with_nul = home_a() + "/x";
    // Appended as a single char, because a string literal converted from const char* would end at
    // the NUL and lose ".png".
    with_nul += '\0';
    with_nul += ".png";
    // Repeated separators, "." components and a trailing separator are tolerated. A ".." is
    // refused even though this one leads back to the same file, and the code is invalid_image_path
    // rather than the one for a path outside the roots.
    expect_reads(
        {
            {"..", at("home/a/../a/x.png"), {home_a()}, codes::invalid_image_path},
            {"relative", "x.png", {home_a()}, codes::invalid_image_path},
            {"empty", "", {home_a()}, codes::invalid_image_path},
            {"//", at("home//a//x.png"), {home_a()}, std::nullopt},
            {"/./", at("home/./a/./x.png"), {home_a()}, std::nullopt},
            {"trailing separator", file() + "/", {home_a()}, std::nullopt},
            {"a NUL byte", with_nul, {home_a()}, codes::invalid_image_path},
        },
        descriptors_);
}

TEST_F(ExplicitFile, Links) {
    // Every link below leads to an existing, readable file, so a reader that followed links would
    // succeed. The expected refusals therefore show that links are not followed.
    fs::create_directories(temp_ / "real");
    write_file(temp_ / "real" / "y.png", "other");
    fs::create_directory_symlink(temp_ / "real", temp_ / "home" / "a" / "linked");
    fs::create_symlink(temp_ / "real" / "y.png", temp_ / "home" / "a" / "link.png");
    fs::create_symlink(file(), temp_ / "home" / "a" / "inside.png");
    // A folder above the root reached through a link.
    fs::create_directory_symlink(temp_ / "home", temp_ / "via");
    expect_reads(
        {
            {"a folder on the way is a link",
             at("home/a/linked/y.png"),
             {home_a()},
             codes::image_path_not_safe},
            {"the file is a link", at("home/a/link.png"), {home_a()}, codes::image_path_not_safe},
            {"a link pointing inside the root",
             at("home/a/inside.png"),
             {home_a()},
             codes::image_path_not_safe},
            {"a folder above the root is a link",
             at("via/a/x.png"),
             {at("via/a")},
             codes::image_path_not_safe},
        },
        descriptors_);
}

TEST_F(ExplicitFile, TypesAndSizes) {
    fs::create_directories(temp_ / "home" / "a" / "folder");
    // Nothing opens the pipe for writing, so a plain blocking open for reading would wait forever.
    // The case shows that the reader gets past the open and judges the file type.
    ASSERT_EQ(::mkfifo(at("home/a/pipe").c_str(), 0600), 0);
    write_file(at("home/a/empty.png"), "");
    // Exactly the limit, which must be read back in full; one more byte must be refused. The empty
    // file shares the code image_too_large, so that code stands for both ends of the size range.
    const std::string largest(torvi_media::max_input_bytes, 'p');
    write_file(at("home/a/largest.png"), largest);
    write_file(at("home/a/too-large.png"), largest + "p");
    expect_reads(
        {
            {"a folder", at("home/a/folder"), {home_a()}, codes::image_file_not_regular},
            {"a FIFO without a writer",
             at("home/a/pipe"),
             {home_a()},
             codes::image_file_not_regular},
            {"/dev/null", "/dev/null", {"/dev"}, codes::image_file_not_regular},
            {"empty", at("home/a/empty.png"), {home_a()}, codes::image_too_large},
            {"5 MiB", at("home/a/largest.png"), {home_a()}, std::nullopt, largest},
            {"5 MiB + 1", at("home/a/too-large.png"), {home_a()}, codes::image_too_large},
            {"missing", at("home/a/missing.png"), {home_a()}, codes::image_path_not_safe},
            {"a file where a folder is needed",
             at("home/a/x.png/y.png"),
             {home_a()},
             codes::image_path_not_safe},
        },
        descriptors_);
}

TEST_F(ExplicitFile, OpenPathModes) {
    {
        // "/" has no component to walk, so this covers opening the starting folder itself. The
        // inner scope drops the descriptor before the other modes are tried.
        auto root = torvi_media::open_path("/", torvi_media::OpenMode::folder);
        ASSERT_TRUE(root) << root.error();
        struct stat status {};
        ASSERT_EQ(::fstat(root->get(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
    }
    EXPECT_EQ(torvi_media::open_path("/", torvi_media::OpenMode::file).error(),
              codes::image_file_not_regular);
    EXPECT_EQ(torvi_media::open_path(file(), torvi_media::OpenMode::folder).error(),
              codes::image_path_not_safe);
    EXPECT_EQ(torvi_media::open_path("relative", torvi_media::OpenMode::file).error(),
              codes::invalid_image_path);
    // Not closed by hand: the result owns the descriptor and is destroyed with the test body,
    // before TearDown counts.
    auto opened = torvi_media::open_path(file(), torvi_media::OpenMode::file);
    ASSERT_TRUE(opened) << opened.error();
    // Close-on-exec keeps the image's descriptor out of programs that the process starts later.
    EXPECT_GE(fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, 1);
}

// Each action changes the tree at one point of the read. An empty function leaves that hook unset.
struct RaceCase {
    const char* name;
    std::function<void(ExplicitFile&)> after_read;
    std::function<void(ExplicitFile&)> after_second_status;
    std::string_view code;
};

TEST_F(ExplicitFile, RacesThroughTheHooks) {
    const auto append = [](ExplicitFile& t) {
        std::ofstream(t.file(), std::ios::binary | std::ios::app) << "more";
    };
    const auto rewrite_same_size = [](ExplicitFile& t) {
        // Same inode and size; only the times tell.
        const int fd = ::open(t.file().c_str(), O_WRONLY);
        // Sets both times to one second after the epoch, so the modification time differs for
        // certain and the case does not depend on how finely the file system clock ticks.
        timespec times[2] = {{1, 0}, {1, 0}};
        ASSERT_EQ(::pwrite(fd, "IMAGE", 5, 0), 5);
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
    };
    const auto replace = [](ExplicitFile& t) {
        // Renaming instead of deleting keeps the old inode in use, so the new file cannot be given
        // the same inode number. Name, size and bytes all match the original.
        fs::rename(t.file(), t.at("home/a/old.png"));
        write_file(t.file(), "image");
    };
    const auto rename_away = [](ExplicitFile& t) { fs::rename(t.file(), t.at("home/a/old.png")); };
    // The folder is swapped as a whole, so the old file stays unchanged inside a-old while the
    // same path now leads through a new folder to a new file.
    const auto replace_root = [](ExplicitFile& t) {
        fs::rename(t.home_a(), t.at("home/a-old"));
        fs::create_directories(t.home_a());
        write_file(t.file(), "image");
    };
    // If the path still leads to a file, the code is image_path_changed. If it leads nowhere, as
    // after rename_away, it is image_path_not_safe.
    const std::vector<RaceCase> cases = {
        {"appended after the read", append, {}, codes::image_path_changed},
        {"appended after the second status", {}, append, codes::image_path_changed},
        {"rewritten in place, same size", rewrite_same_size, {}, codes::image_path_changed},
        {"renamed away and replaced", replace, {}, codes::image_path_changed},
        {"replaced after the second status", {}, replace, codes::image_path_changed},
        {"renamed away, not replaced", rename_away, {}, codes::image_path_not_safe},
        {"the root replaced by a new folder", {}, replace_root, codes::image_path_changed},
    };
    for (const auto& c : cases) {
        // Earlier actions leave old.png or a changed x.png behind, so home is rebuilt for each
        // case.
        fs::remove_all(temp_ / "home");
        fs::create_directories(temp_ / "home" / "a");
        write_file(file(), "image");
        ReadHooks hooks;
        // The wrapper turns the fixture-taking action into a call without arguments. Its
        // references stay valid because `hooks` lives only for this iteration.
        if (c.after_read) hooks.after_read = [&] { c.after_read(*this); };
        if (c.after_second_status)
            hooks.after_second_status = [&] { c.after_second_status(*this); };
        const auto read = torvi_media::detail::read_explicit_file(file(), {home_a()}, hooks);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error(), c.code) << c.name;
        EXPECT_EQ(torvi::testing::open_descriptor_count(), descriptors_) << c.name;
    }
}

TEST_F(ExplicitFile, AFolderAnotherUserCannotEnter) {
    // The modes become 0711 here, 0701 on home and 0700 on a. Another user can pass through the
    // first two but is stopped at a, which lies below the allowed root home.
    fs::permissions(temp_, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::permissions(temp_ / "home", fs::perms::owner_all | fs::perms::others_exec);
    ASSERT_EQ(::chmod(home_a().c_str(), 0700), 0);
    const std::string path = file();
    const std::string root = at("home");
    // The callback folds its check into a return value, 0 for the expected refusal and 1 for a
    // success or another code, and the assertion out here judges it.
    EXPECT_EQ(torvi::testing::run_as_other_user([&] {
                  const auto read = torvi_media::read_explicit_file(path, {root});
                  return !read && read.error() == codes::image_path_not_safe ? 0 : 1;
              }),
              0);
}

}  // namespace
