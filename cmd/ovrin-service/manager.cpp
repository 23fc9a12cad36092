#include "manager.hpp"

namespace ovrin::service {

std::string reportText(std::string_view what, const base::Error& err) {
    std::string text(what);
    if (int code = err.osError()) text += ": error " + std::to_string(code);
    return text;
}

void report(std::string_view what, const base::Error& err) {
    report(reportText(what, err));
}

std::string quoteArg(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos)
        return std::string(arg);
    std::string out = "\"";
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        // Backslashes count double only before a quote.
        out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, '\\');
    out += '"';
    return out;
}

}  // namespace ovrin::service
