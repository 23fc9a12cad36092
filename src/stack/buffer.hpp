// Byte storage for TCP without an allocation per segment: fixed pages from a
// pool, and a paged buffer that holds a window of a byte stream at offsets
// from its first byte (the send queue, and the receive queue with the
// out-of-order data written straight into place).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "stack/wire.hpp"

namespace ovrin::stack {

class PagePool {
  public:
    static constexpr size_t kPage = 16384;
    using Page = std::array<uint8_t, kPage>;

    // keep: how many free pages are kept for reuse; the rest go back to the heap.
    explicit PagePool(size_t keep = 2048) : keep_(keep) {}
    ~PagePool();
    PagePool(const PagePool&) = delete;
    PagePool& operator=(const PagePool&) = delete;

    Page* get();
    void put(Page* p);
    size_t inUse() const { return inUse_; }

  private:
    std::vector<Page*> free_;
    size_t keep_;
    size_t inUse_ = 0;
};

class PagedBuffer {
  public:
    explicit PagedBuffer(PagePool& pool) : pool_(&pool) {}
    ~PagedBuffer() { clear(); }
    PagedBuffer(const PagedBuffer&) = delete;
    PagedBuffer& operator=(const PagedBuffer&) = delete;

    // Copies data in at `off` bytes past the first byte kept.
    void write(size_t off, std::span<const uint8_t> data);
    // Appends the parts holding [off, off + len) to out.
    void view(size_t off, size_t len, Payload& out) const;
    // Copies [off, off + out.size()) out.
    void copy(size_t off, std::span<uint8_t> out) const;
    // Forgets the first n bytes, returning the pages they filled.
    void drop(size_t n);
    // Returns every page; the next byte kept starts a fresh page.
    void clear();
    size_t pages() const { return pages_.size(); }

  private:
    PagePool* pool_;
    size_t head_ = 0;                     // offset of the first byte kept inside pages_[0]
    std::vector<PagePool::Page*> pages_;  // null where nothing was written yet
};

}  // namespace ovrin::stack
