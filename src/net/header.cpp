/*
 * Keeps header maps keyed by one spelling per name: reading and adding both go through
 * canonicalHeaderKey, so a lookup in one case finds what was added in another.
 */
#include "net/header.hpp"

namespace ovrin::net {
namespace {

bool tokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
    for (char c : name)
        if (!tokenChar(c)) return std::string(name);
    std::string out(name);
    bool upper = true;
    // A letter is raised at the start and after each '-', and lowered elsewhere: "x-fORWARDED-for"
    // becomes "X-Forwarded-For".
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

std::string headerValue(const Header& h, std::string_view name) {
    auto it = h.find(canonicalHeaderKey(name));
    // A missing name and an empty first value both come back as an empty string.
    if (it == h.end() || it->second.empty()) return {};
    return it->second.front();
}

void headerAdd(Header& h, std::string_view name, std::string value) {
    h[canonicalHeaderKey(name)].push_back(std::move(value));
}

}  // namespace ovrin::net
