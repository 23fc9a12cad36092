#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "manager.hpp"
#include "platform/core.hpp"
#include "run.hpp"
#include "tun/tun.hpp"

namespace ovrin::service {

namespace {
// The listener could not be made: ERROR_PIPE_BUSY, the number the service's
// restart policy sees as a failure.
constexpr int kPipeFailed = 231;
}  // namespace

void purge() {
    platform::Purge();
    // A tunnel's resolver file left by a crash would send every lookup to the
    // tunnel's DNS address, in clear, and be taken for the original next time.
    if (auto st = tun::RestoreResolver(); !st) report("resolver file", st.error());
}

int run(const RunOptions& opts) {
    // A tunnel's device makes its threads anew for every run. With glibc's
    // arena per thread (up to eight per CPU), each ended run left its threads'
    // arenas holding pages: 21-25 MB resident after "stop" against 14 MB with
    // four arenas, at the same speed. Set before any thread is made.
    mallopt(M_ARENA_MAX, 4);
    // libnftables waits on its netlink socket with select(), which ends the
    // process on a descriptor of FD_SETSIZE or more: a stealth tunnel whose
    // uplink went away held over a thousand dials open, and the next firewall
    // change aborted the service. Below that limit, as systemd's default soft
    // limit has it, a flood fails its new sockets instead.
    if (rlimit rl{}; getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur > FD_SETSIZE) {
        rl.rlim_cur = FD_SETSIZE;
        (void)setrlimit(RLIMIT_NOFILE, &rl);
    }
    // Stop requests are taken by this thread alone; every thread started from
    // here on inherits the mask.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    auto listener = pipe::Listener::listen(pipe::path());
    if (!listener) {
        if (opts.service) {
            report("pipe", listener.error());
            return kPipeFailed;
        }
        std::fprintf(stderr, "%s\n", listener.error().message().c_str());
        return 1;
    }

    std::atomic<bool> stopping{false};
    std::function<void()> abort;
    if (opts.service) {
        abort = [&stopping] {
            if (stopping) return;
            report("a start or a stop hangs");
            ::_exit(1);
        };
    }
    Serving serving = makeServing(opts, abort);

    std::thread server([&] { serve(**listener, serving.handler); });
    if (opts.service) {
        notify("READY=1");
    } else {
        std::fprintf(stderr, "listening %s\n", kBuild);
    }

    int sig = 0;
    while (sigwait(&stops, &sig) != 0) {
    }

    if (opts.service) notify("STOPPING=1");
    (*listener)->close();
    server.join();
    stopping = true;

    // The session gets kStopWait to end its run and lift the block; a hang
    // there does not hold up the stop.
    struct Done {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    std::thread([done, close = serving.close] {
        close();
        std::lock_guard lock(done->mu);
        done->done = true;
        done->cv.notify_all();
    }).detach();
    {
        std::unique_lock lock(done->mu);
        done->cv.wait_for(lock, kStopWait, [&] { return done->done; });
    }
    // Connection tasks may still be finishing; the process ends under them
    // rather than tearing the session down beneath them.
    std::fflush(nullptr);
    ::_exit(0);
}

}  // namespace ovrin::service
