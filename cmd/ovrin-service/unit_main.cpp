// Writes the systemd unit for the service at PATH into OUT: the packages ship
// the same text `ovrin-service install` writes.
#include <cstdio>

#include "base/file.hpp"
#include "manager.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: ovrin-unit PATH OUT\n");
        return 2;
    }
    auto text = ovrin::service::unitText(argv[1]);
    if (!text) {
        std::fprintf(stderr, "%s\n", text.error().message().c_str());
        return 1;
    }
    if (auto st = ovrin::base::writeFile(argv[2], *text, 0644); !st) {
        std::fprintf(stderr, "%s\n", st.error().message().c_str());
        return 1;
    }
    return 0;
}
