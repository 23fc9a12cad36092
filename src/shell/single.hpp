// One instance per user. The first start takes a lock and listens for later
// starts (a socket beside the lock on Linux, a message window on Windows); a
// later start hands its arguments over and exits, and the first shows its
// window unless those arguments ask for "-hidden".
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace ovrin::shell {

// Any argument after the program name exactly "-hidden".
bool startedHidden(const std::vector<std::string>& args);

// What a later start hands over: its arguments and the desktop's activation
// token for it (XDG_ACTIVATION_TOKEN or DESKTOP_STARTUP_ID), which lets the
// first instance take the focus it was started to get.
struct HandOver {
    std::vector<std::string> Args;
    std::string Token;
    friend bool operator==(const HandOver&, const HandOver&) = default;
};

// One hand-over on the wire: {"args": [...], "token": "..."} and a line feed.
std::string handOverMessage(const HandOver& h);
base::Result<HandOver> handOverFrom(std::string_view message);

extern const base::Error kHeld;  // "another instance is running"

class Instance {
  public:
    // Takes the lock in dir (made private to the user when missing); kHeld
    // when another instance has it.
    static base::Result<std::unique_ptr<Instance>> Take(const std::filesystem::path& dir);
    // Gives the hand-over to the instance that holds the lock in dir and waits
    // until it has acted on it.
    static base::Status Tell(const std::filesystem::path& dir, const HandOver& h);

    // Serves hand-overs on a thread of its own until the object goes; f runs
    // on that thread.
    base::Status Serve(std::function<void(HandOver)> f);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

  private:
    struct State;  // the platform's lock and hand-over channel
    Instance();
    std::unique_ptr<State> s_;
    std::thread thread_;
};

// Lets the earlier instance, if one runs, bring its window to the front when
// it learns of this start (Windows hands the foreground on only when asked).
void allowForeground();

}  // namespace ovrin::shell
