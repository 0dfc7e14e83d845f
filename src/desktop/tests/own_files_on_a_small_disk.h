#pragma once
// Torvi's own files of a window journey moved onto a small disk that the test can fill. Call
// `torvi::testing::own_mount_namespace` first, in a process of its own (root, as CI runs).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "torvi/testing/small_disk.h"
#include "torvi_client/sqlite/database.h"

namespace interface_fixture {

// Torvi's own files moved onto a small disk mounted over the data directory, which this process
// and the window it starts see alone; the web view's folders stay on the real disk, bound back
// in place, so that only Torvi's own saves find the disk full. Both mounts go (detached) with
// this object, before the session removes its home.
class OwnFilesOnASmallDisk {
  public:
    explicit OwnFilesOnASmallDisk(std::filesystem::path data)
        : data_(std::move(data)), aside_(data_.parent_path() / "dev.torvi.desktop.real") {}
    ~OwnFilesOnASmallDisk() {
        if (web_bound_) ::umount2((data_ / "webview").c_str(), MNT_DETACH);
        if (mounted_) ::umount2(data_.c_str(), MNT_DETACH);
    }
    OwnFilesOnASmallDisk(const OwnFilesOnASmallDisk&) = delete;
    OwnFilesOnASmallDisk& operator=(const OwnFilesOnASmallDisk&) = delete;

    // While the window is closed.
    void move() {
        namespace fs = std::filesystem;
        fs::rename(data_, aside_);
        fs::create_directory(data_, aside_);
        ASSERT_EQ(torvi::testing::small_disk_at(data_, 16, "0700"), "");
        mounted_ = true;
        for (const fs::directory_entry& entry : fs::directory_iterator(aside_)) {
            const fs::path to = data_ / entry.path().filename();
            if (entry.path().filename() != "webview") {
                fs::copy(entry.path(), to, fs::copy_options::recursive);
                continue;
            }
            fs::create_directory(to, entry.path());
            ASSERT_EQ(::mount(entry.path().c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0)
                << std::strerror(errno);
            web_bound_ = true;
        }
    }

    // The log of the cache emptied back into its file, so that its next commit takes new
    // blocks of the disk; the window keeps its own connection open meanwhile.
    void empty_the_cache_log() {
        for (const auto& entry : std::filesystem::directory_iterator(data_)) {
            if (entry.path().extension() != ".sqlite") continue;
            auto database = torvi_client::sqlite::Database::open(entry.path().string(), SQLITE_OPEN_READWRITE);
            ASSERT_TRUE(database);
            ASSERT_TRUE(database->execute("PRAGMA wal_checkpoint(TRUNCATE)"));
        }
    }

    const std::filesystem::path& data() const { return data_; }

  private:
    std::filesystem::path data_;
    std::filesystem::path aside_;
    bool mounted_ = false;
    bool web_bound_ = false;
};

}  // namespace interface_fixture
