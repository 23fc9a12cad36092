// The lab world (tests/lab/lab.sh) for tests that run in-process: the test
// program enters the client namespace with a private mount namespace, as
// `ip netns exec` would, so resolver writes stay inside the lab.
#pragma once

#include <string>

namespace ovrin::lab {

struct Lab {
    std::string dir, client, net, server, wg, endpoint, clientAddr, dns, host, ca;
    std::string serverPub, clientKey;  // base64
};

// Builds the lab and moves the calling (main) thread into its client
// namespace. Call from main() before any thread starts. False (with a
// message on stderr) when the machine cannot run it.
bool enter();
// The lab entered, or null.
const Lab* current();
// Tears it down; registered with atexit by enter().
void leave();

// Runs a shell command in the client namespace (the caller's) or in another
// namespace of the lab; exit status and output.
int sh(const std::string& cmd, std::string* out = nullptr);
int in(const std::string& ns, const std::string& cmd, std::string* out = nullptr);

// The index of an interface of the client namespace (0 when none).
unsigned ifindex(const std::string& name);

// Polls f every 50 ms until it is true or ms pass.
template <typename F>
bool eventually(F f, int ms);

}  // namespace ovrin::lab

#include <chrono>
#include <thread>

template <typename F>
bool ovrin::lab::eventually(F f, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (f()) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
