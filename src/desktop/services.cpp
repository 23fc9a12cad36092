/*
 * Turns raw text and numbers from firmware, the system and the environment into the forms shown to
 * users and the backend. On Linux, Services passes the product name through clean, the kernel
 * release numbers through osVersion and the locale variables through languagesFrom. That last one
 * puts its candidates through languageName, where an empty result means "no language here".
 * Nothing is kept between calls and the system is not touched, so tests can feed plain arguments.
 */
#include "desktop/services.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

namespace ovrin::desktop {

std::string clean(std::string_view text) {
    std::string joined;
    std::string word;
    // Ends the current word. The space is added before a later word, not after an earlier one, so
    // none is left at either end.
    auto flush = [&] {
        if (word.empty()) return;
        if (!joined.empty()) joined += ' ';
        joined += word;
        word.clear();
    };
    for (unsigned char c : text) {
        // In UTF-8 each byte of a non-ASCII character is 128 or above, so the whole character
        // goes: "Café Book" becomes "Caf Book".
        if (c >= 128) continue;
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            flush();
        } else if (std::isprint(c)) {
            word += static_cast<char>(c);
        }
    }
    flush();
    std::string lower = joined;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Compared with the whole lowered text, so "None" is emptied but "None 5" stays; the result
    // keeps its own case.
    static constexpr std::array<std::string_view, 8> placeholders = {"",
                                                                     "none",
                                                                     "o.e.m.",
                                                                     "unknown",
                                                                     "default string",
                                                                     "not applicable",
                                                                     "system product name",
                                                                     "to be filled by o.e.m."};
    for (auto p : placeholders)
        if (lower == p) return {};
    if (joined.size() > 64) joined.resize(64);
    return joined;
}

std::string osVersion(int major, int minor, int build) {
    char buf[64];
    // Windows 11 still reports major version 10, and the build number tells them apart. On Linux a
    // kernel 6.8.12 takes the last branch and gives "6.8 (12)".
    if (major == 10 && build >= 22000) {
        std::snprintf(buf, sizeof buf, "11 (%d)", build);
    } else if (major == 10) {
        std::snprintf(buf, sizeof buf, "10 (%d)", build);
    } else {
        std::snprintf(buf, sizeof buf, "%d.%d (%d)", major, minor, build);
    }
    return buf;
}

namespace {

// "fa_IR.UTF-8@euro" -> "fa-IR"; "C" and "POSIX" give nothing.
std::string languageName(std::string_view locale) {
    auto cut = locale.find_first_of(".@");
    if (cut != std::string_view::npos) locale = locale.substr(0, cut);
    if (locale.empty() || locale == "C" || locale == "POSIX") return {};
    std::string out;
    for (char c : locale) {
        if (c == '_') c = '-';
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return {};
        out += c;
    }
    return out;
}

}  // namespace

std::vector<std::string> languagesFrom(std::string_view language, std::string_view lcAll,
                                       std::string_view lcMessages, std::string_view lang) {
    std::vector<std::string> out;
    auto add = [&](std::string_view locale) {
        auto name = languageName(locale);
        if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end())
            out.push_back(std::move(name));
    };
    // LANGUAGE is a priority list, honoured only when a real locale is set.
    std::string_view effective = !lcAll.empty() ? lcAll : !lcMessages.empty() ? lcMessages : lang;
    if (!languageName(effective).empty()) {
        size_t start = 0;
        // For "fa:en_US", 8 characters long, the pieces start at 0 and 3; then start becomes 9 and
        // the loop ends. Empty pieces are dropped by add.
        while (start <= language.size()) {
            auto end = language.find(':', start);
            if (end == std::string_view::npos) end = language.size();
            add(language.substr(start, end - start));
            start = end + 1;
        }
    }
    add(effective);
    if (out.empty()) out.push_back("en-US");
    return out;
}

}  // namespace ovrin::desktop
