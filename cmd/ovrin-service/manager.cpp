/*
 * Reduces an error to the caller's label and its system error number, which keeps details such as
 * paths out of the log, and hands that text to the platform's own report.
 */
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

}  // namespace ovrin::service
