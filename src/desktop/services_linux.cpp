// Host services on Linux: an XDG autostart entry for start at sign-in,
// AES-256-GCM under a per-user key file for the secrets, DMI and uname for the
// device facts, the locale variables for the languages, the routing module for the
// default-route interface and xdg-open for opening links and files.
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "base/encoding.hpp"
#include "base/file.hpp"
#include "desktop/services.hpp"
#include "routing/routing.hpp"

// Handed to posix_spawnp in Open, so the opener runs with this process's environment.
extern char** environ;

namespace ovrin::desktop {

namespace fs = std::filesystem;

namespace {

// An unset variable and an empty one look the same to callers, who treat both as not given.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A missing or unreadable file gives an empty string, which callers take as "fact not known".
std::string firstLine(const fs::path& p) {
    std::ifstream in(p);
    std::string line;
    if (in) std::getline(in, line);
    return line;
}

// Quotes a value for the Exec key of a desktop entry: inside double quotes `"`,
// `` ` ``, `$` and `\` take a backslash; then the entry's own string escaping
// doubles every backslash, and "%" becomes "%%" (field codes).
std::string execQuote(std::string_view s) {
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
        q += c;
    }
    q += '"';
    std::string out;
    // The second pass works on the result of the first. A double quote in the path is \" after the
    // first pass and \\" after this one; "100%" ends as "100%%".
    for (char c : q) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '%') {
            out += "%%";
        } else if (c == '\n' || c == '\r') {
            // A line break would end the key; paths with one cannot be started.
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// A sealed blob is the 4-byte mark, the 12-byte nonce, the ciphertext, as long as the plain text,
// and the 16-byte tag: 32 bytes more than the plain text. Protect and Unprotect both count on this
// layout, so changing it makes stored blobs unreadable.
constexpr std::string_view kSealMagic = "OVP1";
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
constexpr std::string_view kKeyFile = "secrets.key";

// Frees the context on every return path. p is null when the allocation failed, which the callers
// check first. Keep it a local that is not copied, or the context would be freed twice.
struct CipherCtx {
    EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

}  // namespace

// Only fields left empty are filled in, so a test's own values stand. StateDir gets no default;
// the caller has to set it.
Services::Services(ServicesConfig cfg) : cfg_(std::move(cfg)) {
    if (cfg_.AutostartDir.empty()) {
        auto xdg = env("XDG_CONFIG_HOME");
        fs::path base = !xdg.empty() ? fs::path(xdg) : fs::path(env("HOME")) / ".config";
        cfg_.AutostartDir = base / "autostart";
    }
    if (cfg_.Program.empty()) {
        std::error_code ec;
        auto p = fs::read_symlink("/proc/self/exe", ec);
        // If the link cannot be read, Program stays empty and SetLaunchAtLogin(true) refuses
        // instead of writing an entry that starts nothing.
        if (!ec) cfg_.Program = p;
    }
    if (cfg_.MachineID.empty()) {
        // Looked up under Root, with the D-Bus copy as the second choice. The value goes into
        // boundData, so blobs sealed under one id do not open under another.
        cfg_.MachineID = firstLine(cfg_.Root / "etc/machine-id");
        if (cfg_.MachineID.empty())
            cfg_.MachineID = firstLine(cfg_.Root / "var/lib/dbus/machine-id");
    }
}

// ---- start at sign-in -------------------------------------------------------

fs::path Services::entryPath() const {
    return cfg_.AutostartDir / "ovrin-vpn.desktop";
}

bool Services::LaunchAtLogin() {
    // The entry file is the only record of the setting. It is read anew at each call because the
    // desktop or the user may have changed it in the meantime.
    std::ifstream in(entryPath());
    if (!in) return false;
    bool exec = false;
    bool enabled = true;
    std::string line;
    bool inEntry = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') {
            // Only keys of the main group count; an Exec line under another heading, such as a
            // desktop action, must not make the entry look enabled.
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto k = line.substr(0, eq);
        while (!k.empty() && k.back() == ' ') k.pop_back();
        auto v = line.substr(eq + 1);
        while (!v.empty() && v.front() == ' ') v.erase(v.begin());
        if (k == "Exec" && !v.empty()) exec = true;
        // The desktop's own "disable this entry" switches.
        if (k == "Hidden" && v == "true") enabled = false;
        if (k == "X-GNOME-Autostart-enabled" && v == "false") enabled = false;
    }
    return exec && enabled;
}

base::Status Services::SetLaunchAtLogin(bool on) {
    if (!on) {
        std::error_code ec;
        fs::remove(entryPath(), ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            return base::failOs("remove " + entryPath().string(), ec.value());
        return {};
    }
    // Checked only for turning on, so the entry can be removed even when the program's path is not
    // known.
    if (cfg_.Program.empty()) return base::fail("program path unknown");
    std::error_code ec;
    fs::create_directories(cfg_.AutostartDir, ec);
    if (ec) return base::failOs("create " + cfg_.AutostartDir.string(), ec.value());
    // Written whole, so an entry the user had disabled is enabled again.
    std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=OVRIN VPN\n"
        "Exec=" +
        execQuote(cfg_.Program.string()) +
        " -hidden\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    return base::writeFile(entryPath(), entry, 0644);
}

// ---- protection -------------------------------------------------------------

std::string Services::boundData() const {
    // Goes into the cipher as associated data: it is covered by the tag but not stored in the
    // blob. Unprotect has to rebuild it byte for byte, so a change to this text shuts out the
    // blobs sealed before it.
    return "ovrin-protect-v1\nuid=" + std::to_string(::getuid()) + "\nmachine=" + cfg_.MachineID;
}

base::Result<std::string> Services::key() {
    auto path = cfg_.StateDir / kKeyFile;
    // Two rounds are enough: the first may find no file and make one, the second opens what is
    // then there. The key is returned from the file, not from the bytes just made, because another
    // process may have linked its own first.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // With O_NOFOLLOW a symbolic link in place of the key file makes open fail with something
        // other than ENOENT, so it ends as an error and not in a new key.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) != 0) {
                // Saved before close, which may change errno.
                int e = errno;
                ::close(fd);
                return base::failOs("stat " + path.string(), e);
            }
            // Checked on the open descriptor, not the path, so the file examined is the one that
            // is read. Mode 0600 & 077 is 0 and passes; 0644 & 077 is 044 and is refused.
            if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0 || !S_ISREG(st.st_mode)) {
                ::close(fd);
                return base::fail("key file " + path.string() + " is not private to this user");
            }
            std::string k(32, '\0');
            ssize_t n = ::read(fd, k.data(), k.size() + 0);
            char extra;
            // One more read tells a longer file from a whole one: 32 bytes give n 32 and more 0,
            // while 33 give more 1. A damaged file is reported and not replaced, since a new key
            // could not open existing blobs.
            ssize_t more = ::read(fd, &extra, 1);
            ::close(fd);
            if (n != 32 || more != 0)
                return base::fail("key file " + path.string() + " is damaged");
            return k;
        }
        if (errno != ENOENT) return base::failOs("open " + path.string(), errno);
        // First use: make the key under a temporary name and link it into place,
        // so two processes racing here end up with the same key.
        auto bytes = base::randomBytes(32);
        auto tmp =
            cfg_.StateDir / ("." + std::string(kKeyFile) + "." + base::randomId().substr(0, 10));
        // The mode is set at creation, so the key is at no moment open to other accounts, and
        // O_EXCL refuses a name already in use.
        int wfd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (wfd < 0) return base::failOs("create " + tmp.string(), errno);
        // Synced before the link below, so the final name does not appear ahead of its contents.
        bool ok = ::write(wfd, bytes.data(), bytes.size()) == 32 && ::fsync(wfd) == 0;
        int e = errno;
        // The close stands left of && so that it runs even after a failed write.
        ok = (::close(wfd) == 0) && ok;
        if (!ok) {
            ::unlink(tmp.c_str());
            return base::failOs("write " + tmp.string(), e ? e : EIO);
        }
        // link fails when the name exists, whereas rename would replace a key that another process
        // may already have sealed with. EEXIST therefore counts as success, and the next round
        // reads the other key.
        int rc = ::link(tmp.c_str(), path.c_str());
        e = errno;
        ::unlink(tmp.c_str());
        if (rc != 0 && e != EEXIST) return base::failOs("link " + path.string(), e);
    }
    return base::fail("key file " + path.string() + " cannot be made");
}

base::Result<std::string> Services::Protect(std::string_view plain) {
    auto k = key();
    if (!k) return std::unexpected(k.error());
    auto aad = boundData();
    std::string out(kSealMagic);
    // A new random nonce for each blob, because GCM must not use one twice under the same key.
    // Sealing the same text again thus gives a different blob.
    auto nonce = base::randomBytes(kNonce);
    out.append(base::asText(nonce));
    size_t head = out.size();
    // Sized once for ciphertext and tag, so dst stays valid. For 6 bytes of text head is 16, the
    // blob is 38 bytes and the tag starts at 22.
    out.resize(head + plain.size() + kTag);
    auto* dst = reinterpret_cast<unsigned char*>(out.data() + head);
    CipherCtx c;
    int len = 0;
    int fin = 0;
    // The order matters: nonce length before key and nonce, associated data (null output) before
    // the text, and the tag only after the final step. The chain stops at the first call that
    // fails.
    bool ok =
        c.p && EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
        EVP_EncryptInit_ex(c.p, nullptr, nullptr, reinterpret_cast<const unsigned char*>(k->data()),
                           nonce.data()) == 1 &&
        EVP_EncryptUpdate(c.p, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) == 1 &&
        EVP_EncryptUpdate(c.p, dst, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(c.p, dst + len, &fin) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kTag, dst + plain.size()) == 1;
    if (!ok) return base::fail("protect: encryption failed");
    return out;
}

base::Result<std::string> Services::Unprotect(std::string_view sealed) {
    if (sealed.size() < kSealMagic.size() + kNonce + kTag || !sealed.starts_with(kSealMagic))
        return base::fail("unprotect: not a protected blob");
    auto k = key();
    if (!k) return std::unexpected(k.error());
    auto aad = boundData();
    auto nonce = sealed.substr(kSealMagic.size(), kNonce);
    auto body = sealed.substr(kSealMagic.size() + kNonce);
    // Cannot wrap, thanks to the length check above: the shortest blob accepted is 32 bytes, which
    // leaves a body of 16 and n 0, an empty text.
    size_t n = body.size() - kTag;
    std::string out(n, '\0');
    CipherCtx c;
    int len = 0;
    int fin = 0;
    std::string tag(body.substr(n));
    // The tag is compared in the final step, so until that returns 1 the bytes in out are unproven
    // and must not leave this function.
    bool ok =
        c.p && EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
        EVP_DecryptInit_ex(c.p, nullptr, nullptr, reinterpret_cast<const unsigned char*>(k->data()),
                           reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
        EVP_DecryptUpdate(c.p, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) == 1 &&
        EVP_DecryptUpdate(c.p, reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(body.data()),
                          static_cast<int>(n)) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(c.p, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
    // A changed byte, another key, another user and another machine look the same here; GCM
    // reports just that the tag does not match.
    if (!ok) return base::fail("unprotect: the data does not open for this user on this machine");
    return out;
}

// ---- device facts -------------------------------------------------------------

desktop::Device Services::Device() {
    desktop::Device d;
    struct utsname u {};
    int major = 0, minor = 0, patch = 0;
    // A release such as "6.8.0-45-generic" gives 6, 8 and 0, and scanning stops at the dash.
    // Numbers that are not found stay 0.
    if (::uname(&u) == 0) std::sscanf(u.release, "%d.%d.%d", &major, &minor, &patch);
    d.OSVersion = osVersion(major, minor, patch);
    d.Name = "Linux PC";
    d.Model = clean(firstLine(cfg_.Root / "sys/class/dmi/id/product_name"));
    if (!d.Model.empty()) d.Name = d.Model;
    return d;
}

std::vector<std::string> Services::Languages() {
    return languagesFrom(env("LANGUAGE"), env("LC_ALL"), env("LC_MESSAGES"), env("LANG"));
}

NetInterface Services::Interface() {
    auto [type, found] = routing::Interface();
    return {type, found};
}

// ---- opening ------------------------------------------------------------------

base::Status Services::Open(std::string_view target) {
    if (target.empty()) return base::fail("open: nothing to open");
    std::string prog = cfg_.Opener;
    std::string arg(target);
    // A target that starts with "-" would be taken for an option.
    if (arg[0] == '-') return base::fail("open: refused target");
    char* argv[] = {prog.data(), arg.data(), nullptr};
    pid_t pid = 0;
    // Returns the error number itself rather than setting errno. An opener named without a slash
    // is searched for in PATH.
    int rc = ::posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) return base::failOs("open: start " + prog, rc);
    int status = 0;
    // Blocks until the opener ends, which collects the child and gives its exit status; a wait
    // broken off by a signal is taken up again.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return base::failOs("open: wait", errno);
    }
    // An opener killed by a signal has no exit status and is reported as -1.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return base::fail("open: " + prog + " failed with status " +
                          std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    return {};
}

}  // namespace ovrin::desktop
