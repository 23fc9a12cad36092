/*
 * Builds errors as trees of shared Impl nodes and answers questions by walking them. A node holds
 * its own text with an optional cause, or a list of joined errors. message, osError and is recurse
 * through both kinds of link, so wrapping or joining an error hides neither its code nor its
 * identity.
 */
#include "base/error.hpp"

#include <cstring>
#include <optional>

namespace ovrin::base {

struct Error::Impl {
    std::string text;
    std::optional<Error> cause;
    // 0 means no code at this level, and osError then looks further down.
    int os = 0;
    std::vector<Error> joined;
};

Error::Error(std::string text) : impl_(std::make_shared<Impl>(Impl{std::move(text), {}, 0, {}})) {}

Error Error::wrap(std::string what, const Error& cause) {
    return Error(std::make_shared<Impl>(Impl{std::move(what), cause, 0, {}}));
}

Error Error::os(std::string what, int code) {
    return withCode(std::move(what), std::strerror(code), code);
}

Error Error::withCode(std::string what, std::string_view detail, int code) {
    std::string text = std::move(what);
    text += ": ";
    text += detail;
    return Error(std::make_shared<Impl>(Impl{std::move(text), {}, code, {}}));
}

Error Error::join(const std::vector<Error>& errors) {
    // A single error is returned without a new node around it. An empty list gives an error whose
    // message is empty.
    if (errors.size() == 1) return errors.front();
    return Error(std::make_shared<Impl>(Impl{{}, {}, 0, errors}));
}

// Joined errors take one line each. Otherwise the text comes before its cause, as in "read: EOF"
// for kEndOfStream wrapped with "read".
std::string Error::message() const {
    if (!impl_->joined.empty()) {
        std::string out;
        for (const auto& e : impl_->joined) {
            if (!out.empty()) out += '\n';
            out += e.message();
        }
        return out;
    }
    if (!impl_->cause) return impl_->text;
    if (impl_->text.empty()) return impl_->cause->message();
    return impl_->text + ": " + impl_->cause->message();
}

const std::string& Error::text() const {
    return impl_->text;
}

// The outermost nonzero code wins, and among joined errors the first in list order.
int Error::osError() const {
    if (impl_->os != 0) return impl_->os;
    if (impl_->cause) return impl_->cause->osError();
    for (const auto& e : impl_->joined)
        if (int code = e.osError()) return code;
    return 0;
}

// The pointer leads into the shared node, so it is valid only while an Error holding that node
// exists.
const Error* Error::cause() const {
    return impl_->cause ? &*impl_->cause : nullptr;
}

bool Error::is(const Error& target) const {
    // Compares nodes, not text: two errors built separately from the same words do not match.
    if (impl_ == target.impl_) return true;
    if (impl_->cause && impl_->cause->is(target)) return true;
    for (const auto& e : impl_->joined)
        if (e.is(target)) return true;
    return false;
}

// Meant for comparison through is, which also finds them beneath wraps and joins.
const Error kCanceled = Error::sentinel("context canceled");
const Error kDeadlineExceeded = Error::sentinel("deadline exceeded");
const Error kEndOfStream = Error::sentinel("EOF");

}  // namespace ovrin::base
