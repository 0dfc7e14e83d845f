#pragma once
// A stand-in for the window behind the shell's application handle: it keeps every event in
// order, answers pickers from a script (none once the script runs out), and records exit and
// present calls in one sequence log that tests may add their own entries to. Emissions can be
// held to keep a publisher busy. Any thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvi/platform/runtime.h"
#include "torvi/shell/app.h"

namespace torvi::shell::testing {

class RecordingApp : public App {
  public:
    struct Event {
        std::string name;
        std::string json;
        bool operator==(const Event&) const = default;
    };

    explicit RecordingApp(platform::Runtime& runtime)
        : App(runtime, std::make_shared<invitation_links::InvitationInbox>()) {}

    void emit(std::string_view event, std::string json) override {
        std::unique_lock lock(mutex_);
        events_.push_back(Event{std::string(event), std::move(json)});
        changed_.notify_all();
        changed_.wait(lock, [&] { return !emits_held_; });
    }

    platform::OneShotReceiver<platform::PickerAnswer> choose(
        platform::PickerRequest request) override {
        auto [sender, receiver] = platform::make_oneshot<platform::PickerAnswer>();
        std::lock_guard lock(mutex_);
        picker_requests_.push_back(std::move(request));
        if (!picker_answers_.empty()) {
            sender.send(std::move(picker_answers_.front()));
            picker_answers_.pop_front();
        }
        return std::move(receiver);
    }

    void present() override { record("present"); }

    void exit(int status) override { record("exit " + std::to_string(status)); }

    // Adds an entry to the sequence log.
    void record(std::string entry) {
        std::lock_guard lock(mutex_);
        log_.push_back(std::move(entry));
        changed_.notify_all();
    }

    std::vector<std::string> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<platform::PickerRequest> picker_requests() const {
        std::lock_guard lock(mutex_);
        return picker_requests_;
    }
    void answer_next_picker(platform::PickerAnswer answer) {
        std::lock_guard lock(mutex_);
        picker_answers_.push_back(std::move(answer));
    }

    // While held, an emission is recorded and then waits until released.
    void hold_emits(bool held) {
        std::lock_guard lock(mutex_);
        emits_held_ = held;
        changed_.notify_all();
    }

    // Waits (at most 20 seconds) until the log holds `entry`; false when it never came.
    bool wait_for_entry(std::string_view entry) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            for (const auto& e : log_)
                if (e == entry) return true;
            return false;
        });
    }
    // Waits (at most 20 seconds) until `count` events have been emitted.
    bool wait_for_events(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return events_.size() >= count; });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<std::string> log_;
    std::vector<platform::PickerRequest> picker_requests_;
    std::deque<platform::PickerAnswer> picker_answers_;
    bool emits_held_ = false;
};

}  // namespace torvi::shell::testing
