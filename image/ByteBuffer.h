#pragma once
// A byte buffer that is never zeroed: encoders write every byte they keep, and untouched
// pages of a generous reservation cost no memory. Large ones ask for huge pages, since first
// touches of fresh memory page by page cost more than encoding into it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace fernpaste::image {

// Best effort: asks the kernel to back the whole 2 MiB pages inside [data, data + size)
// with huge pages.
void adviseHugePages(void* data, std::size_t size);

class ByteBuffer {
public:
    ByteBuffer() = default;
    // Throws std::bad_alloc.
    explicit ByteBuffer(std::size_t capacity);

    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
    void setSize(std::size_t size) { size_ = size; }
    // Gives the whole pages below `end` back to the system; the caller reads them no more.
    void releaseFront(std::size_t end);

private:
    struct Free {
        void operator()(std::uint8_t* data) const;
    };
    std::unique_ptr<std::uint8_t[], Free> data_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    std::size_t released_ = 0;
    bool mapped_ = false;
};

} // namespace fernpaste::image
