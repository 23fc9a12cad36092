// OVRIN VPN, the desktop program.
#include "bundle.hpp"
#include "shell/app.hpp"

int main(int argc, char** argv) {
    return ovrin::shell::run(argc, argv, {zizerovu::kDist, zizerovu::kAssets});
}
