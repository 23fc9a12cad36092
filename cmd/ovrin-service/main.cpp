/*
 * Turns one process start into an exit code. The protocols are registered first, because both
 * routes into run follow: a start by the service manager, which skips the command line, and the
 * "run" command. The other commands go to the manager or platform functions, whose status finish
 * maps to 0, or to 1 with the message on stderr.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "cli.hpp"
#include "platform/core.hpp"
#include "manager.hpp"
#include "protocols.hpp"
#include "run.hpp"

using namespace ovrin::service;

namespace {

int finish(const ovrin::base::Status& st) {
    if (st) return 0;
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    registerStealthProtocols();
    // Started by the service manager: the command line does not matter.
    if (startedByManager()) return run(RunOptions{.service = true});

    // With argc 0 the offset stays 0, so the range is empty instead of starting past its end.
    Command cmd = parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    switch (cmd.kind) {
        case Command::Kind::Install:
            return finish(install());
        case Command::Kind::Stop:
            return finish(stop());
        case Command::Kind::Uninstall:
            return finish(uninstall(Manager{.purge = [] {
                purge();
                (void)ovrin::platform::ReleaseKept();
            }}));
        case Command::Kind::Unblock:
            // The way out of a kept kill switch when the service cannot start.
            return finish(ovrin::platform::ReleaseKept());
        case Command::Kind::Run:
            return run(RunOptions{.service = false, .bind = cmd.bind});
        case Command::Kind::Usage:
            break;
    }
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kUsage.size()), kUsage.data());
    return 1;
}
