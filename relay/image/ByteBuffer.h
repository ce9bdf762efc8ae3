#pragma once
// A growable byte buffer that does not zero what it allocates: encoders write every byte they
// keep, and untouched pages of a generous reservation cost no memory.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace fernpaste::image {

class ByteBuffer {
public:
    ByteBuffer() = default;
    explicit ByteBuffer(std::size_t capacity)
        : data_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), capacity_(capacity) {}

    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
    std::uint8_t* end() { return data_.get() + size_; }
    void setSize(std::size_t size) { size_ = size; }
    void release() {
        data_.reset();
        size_ = 0;
        capacity_ = 0;
    }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

} // namespace fernpaste::image
