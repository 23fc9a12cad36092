/*
 * Maps offsets in a byte stream onto 16384-byte pages taken from a shared pool. The PagedBuffer
 * methods add head_ to the caller's offset, then split the sum into a page index and a position
 * inside that page. Writing fetches pages on demand, dropping and clearing hand them back, and the
 * pool reuses returned pages before it allocates again.
 */
#include "stack/buffer.hpp"

#include <algorithm>

namespace ovrin::stack {

PagePool::~PagePool() {
    for (Page* p : free_) delete p;
}

PagePool::Page* PagePool::get() {
    inUse_++;
    if (free_.empty()) return new Page;
    Page* p = free_.back();
    free_.pop_back();
    return p;
}

void PagePool::put(Page* p) {
    inUse_--;
    if (free_.size() < keep_)
        free_.push_back(p);
    else
        delete p;
}

void PagedBuffer::write(size_t off, std::span<const uint8_t> data) {
    size_t at = head_ + off;
    while (!data.empty()) {
        size_t idx = at / PagePool::kPage, in = at % PagePool::kPage;
        // Data may land past the end; pages skipped over stay null until something is written to
        // them.
        if (idx >= pages_.size()) pages_.resize(idx + 1, nullptr);
        if (!pages_[idx]) pages_[idx] = pool_->get();
        size_t n = std::min(data.size(), PagePool::kPage - in);
        std::memcpy(pages_[idx]->data() + in, data.data(), n);
        data = data.subspan(n);
        at += n;
    }
}

// out receives pointers into the pages, so it must be used before drop or clear. The whole range
// must have been written.
void PagedBuffer::view(size_t off, size_t len, Payload& out) const {
    size_t at = head_ + off;
    while (len > 0) {
        size_t idx = at / PagePool::kPage, in = at % PagePool::kPage;
        size_t n = std::min(len, PagePool::kPage - in);
        out.add({pages_[idx]->data() + in, n});
        len -= n;
        at += n;
    }
}

void PagedBuffer::copy(size_t off, std::span<uint8_t> out) const {
    size_t at = head_ + off;
    while (!out.empty()) {
        size_t idx = at / PagePool::kPage, in = at % PagePool::kPage;
        size_t n = std::min(out.size(), PagePool::kPage - in);
        std::memcpy(out.data(), pages_[idx]->data() + in, n);
        out = out.subspan(n);
        at += n;
    }
}

void PagedBuffer::drop(size_t n) {
    head_ += n;
    size_t whole = std::min(head_ / PagePool::kPage, pages_.size());
    for (size_t i = 0; i < whole; i++)
        if (pages_[i]) pool_->put(pages_[i]);
    pages_.erase(pages_.begin(), pages_.begin() + ptrdiff_t(whole));
    // With head_ at 16000, dropping 1000 gives 17000: one page goes back and head_ becomes 616.
    head_ -= whole * PagePool::kPage;
    if (pages_.empty()) head_ = 0;
}

void PagedBuffer::clear() {
    for (auto* p : pages_)
        if (p) pool_->put(p);
    pages_.clear();
    head_ = 0;
}

}  // namespace ovrin::stack
