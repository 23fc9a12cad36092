// A restartable one-shot timer with a thread of its own. The callback runs on
// that thread with no lock of the timer's held; stop() never waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace ovrin::platform {

class Timer {
  public:
    Timer();
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // (Re)starts the timer; a pending callback is dropped.
    void start(std::chrono::steady_clock::duration d, std::function<void()> f);
    void stop();
    bool pending();

  private:
    void loop(std::stop_token st);
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::optional<std::chrono::steady_clock::time_point> at_;
    std::function<void()> fn_;
    std::jthread thread_;
};

}  // namespace ovrin::platform
