#include "cli.hpp"

namespace ovrin::service {

Command parse(const std::vector<std::string>& args) {
    Command c;
    if (args.empty()) return c;
    const auto& word = args[0];
    if (word == "install") {
        c.kind = Command::Kind::Install;
    } else if (word == "stop") {
        c.kind = Command::Kind::Stop;
    } else if (word == "uninstall") {
        c.kind = Command::Kind::Uninstall;
    } else if (word == "unblock") {
        c.kind = Command::Kind::Unblock;
    } else if (word == "run") {
        c.kind = Command::Kind::Run;
        // Only as the second argument, and only with a name after it.
        if (args.size() >= 3 && args[1] == "-bind") c.bind = args[2];
    }
    return c;
}

}  // namespace ovrin::service
