/*
 * Reserves raw memory without touching it and hands consumed parts back to the kernel while the
 * buffer is still allocated. Reservations of 4 MiB and up are aligned to 2 MiB and set mapped_,
 * which is what later lets releaseFront drop their front; smaller ones come from malloc and stay
 * until freed whole.
 */
#include "image/ByteBuffer.h"

#include <cstdlib>
#include <new>
#include <sys/mman.h>

namespace fernpaste::image {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

} // namespace

void adviseHugePages(void* data, std::size_t size) {
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    // The start rounds up and the end down, so neighbouring memory is left out: 1 MiB to 5 MiB
    // advises 2 MiB to 4 MiB.
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
    if (last > first) {
        // Failure only means small pages.
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

ByteBuffer::ByteBuffer(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) {
        return;
    }
    void* memory = nullptr;
    if (capacity >= 2 * kHugePage) {
        // aligned_alloc wants a multiple of the alignment; capacity_ keeps the size asked for.
        const std::size_t rounded = (capacity + kHugePage - 1) & ~(kHugePage - 1);
        memory = std::aligned_alloc(kHugePage, rounded);
        if (memory != nullptr) {
            adviseHugePages(memory, rounded);
            mapped_ = true;
        }
    } else {
        memory = std::malloc(capacity);
    }
    if (memory == nullptr) {
        throw std::bad_alloc{};
    }
    data_.reset(static_cast<std::uint8_t*>(memory));
}

void ByteBuffer::releaseFront(std::size_t end) {
    // Only the big buffers have pages of their own; small ones share the heap's.
    if (!mapped_) {
        return;
    }
    const std::size_t page = end & ~(kHugePage - 1);
    // An end of 5 MiB drops 0 to 4 MiB; a later 5.5 MiB drops nothing more.
    if (page > released_) {
        madvise(data_.get() + released_, page - released_, MADV_DONTNEED);
        released_ = page;
    }
}

void ByteBuffer::Free::operator()(std::uint8_t* data) const {
    std::free(data);
}

} // namespace fernpaste::image
