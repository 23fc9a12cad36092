/*
 * Builds the lab through its script and moves the calling thread into the client namespace, where
 * sh then runs its commands. enter runs the script first, reads the names, addresses and keys it
 * wrote into gLab, and switches the mount and network namespaces last. leave goes the opposite
 * way, home first and then the teardown. All of this rests on unlocked globals, so enter has to
 * run before other threads exist.
 */
#include "lab_fixture.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#ifndef OVRIN_LAB_SCRIPT
#error "OVRIN_LAB_SCRIPT must name tests/lab/lab.sh"
#endif

namespace ovrin::lab {

namespace {

Lab gLab;
bool gUp = false;
int gHome = -1;  // the network namespace we came from

// Trailing newlines and spaces are cut, so a key file yields just the key; a file that cannot be
// opened yields an empty string.
std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

int sh(const std::string& cmd, std::string* out) {
    std::string full = cmd + " 2>&1";
    FILE* f = popen(full.c_str(), "r");
    if (!f) return -1;
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    int st = pclose(f);
    if (out) *out = s;
    // -1 stands for a command that could not be started or was ended by a signal, and cannot clash
    // with an exit status of 0 to 255.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int in(const std::string& ns, const std::string& cmd, std::string* out) {
    // cmd ends up inside single quotes, so it must not contain any itself.
    return sh("ip netns exec " + ns + " sh -c '" + cmd + "'", out);
}

unsigned ifindex(const std::string& name) {
    return if_nametoindex(name.c_str());
}

bool enter() {
    if (geteuid() != 0) {
        std::fprintf(stderr, "lab: needs root\n");
        return false;
    }
    sh(std::string(OVRIN_LAB_SCRIPT) + " sweep");
    char tmpl[] = "/tmp/ovrin-lab.XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    gLab.dir = tmpl;
    std::string out;
    setenv("LAB_OWNER", std::to_string(getpid()).c_str(), 1);
    // The final 0 keeps a size already set in the environment. The runner's download test expects
    // the 8 given here, as 8 << 20 bytes.
    setenv("LAB_DOWNLOAD_MB", "8", 0);
    if (sh(std::string(OVRIN_LAB_SCRIPT) + " up " + gLab.dir, &out) != 0) {
        std::fprintf(stderr, "lab: up failed: %s\n", out.c_str());
        rmdir(gLab.dir.c_str());
        return false;
    }
    gUp = true;
    // Registered before the remaining steps, so the lab is also taken down at exit when one of
    // them fails.
    std::atexit(leave);
    std::map<std::string, std::string> env;
    std::istringstream lines(slurp(gLab.dir + "/lab.env"));
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    gLab.client = env["LAB_CLIENT"];
    gLab.net = env["LAB_NET"];
    gLab.server = env["LAB_SERVER"];
    gLab.wg = env["LAB_WG"];
    gLab.endpoint = env["LAB_ENDPOINT"];
    gLab.clientAddr = env["LAB_CLIENT_ADDR"];
    gLab.dns = env["LAB_DNS"];
    gLab.host = env["LAB_HOST"];
    gLab.ca = env["LAB_CA"];
    gLab.serverPub = slurp(gLab.dir + "/server.pub");
    gLab.clientKey = slurp(gLab.dir + "/client.key");

    // What `ip netns exec` does: a private mount namespace in which the
    // lab's resolver file stands for the system's and /sys shows the lab's
    // interfaces.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("lab: mount namespace");
        return false;
    }
    // Opened while the thread is still at home, since leave needs this handle to get back. setns
    // moves a single thread, hence thread-self.
    gHome = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/run/netns/" + gLab.client).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        std::perror("lab: setns");
        return false;
    }
    close(fd);
    std::string resolv = "/etc/netns/" + gLab.client + "/resolv.conf";
    if (mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        std::perror("lab: resolver file");
        return false;
    }
    // A sysfs mount shows the interfaces of the network namespace it was mounted from, so the new
    // one has to follow setns. The old one is detached lazily because it may be in use.
    umount2("/sys", MNT_DETACH);
    mount(gLab.client.c_str(), "/sys", "sysfs", 0, nullptr);
    return true;
}

const Lab* current() {
    return gUp ? &gLab : nullptr;
}

void leave() {
    // Makes the call at exit do nothing when leave has already run.
    if (!gUp) return;
    gUp = false;
    // Out of the lab first: tearing it down ends whatever still runs inside.
    if (gHome >= 0) setns(gHome, CLONE_NEWNET);
    sh(std::string(OVRIN_LAB_SCRIPT) + " down " + gLab.dir);
    sh("rm -rf " + gLab.dir);
}

}  // namespace ovrin::lab
