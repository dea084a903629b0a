// Bounds-checked reading of a captured frame. Bytes beyond the captured ones read as zero,
// which is what a zero-padded capture buffer would give, without ever touching memory past
// the captured bytes: short and hostile frames cannot make the parser read out of bounds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace skv::capture {

class FrameView {
public:
    FrameView() = default;
    FrameView(const uint8_t* data, size_t size)
        : data_(size != 0 ? data : nullptr), size_(data != nullptr ? size : 0) {}

    size_t Size() const { return size_; }
    const uint8_t* Data() const { return data_; }

    uint8_t U8(size_t offset) const { return offset < size_ ? data_[offset] : 0; }
    uint16_t Be16(size_t offset) const { return uint16_t(U8(offset) << 8 | U8(offset + 1)); }
    uint32_t Be32(size_t offset) const {
        return uint32_t(Be16(offset)) << 16 | uint32_t(Be16(offset + 2));
    }
    std::array<uint8_t, 4> Word(size_t offset) const {
        return {U8(offset), U8(offset + 1), U8(offset + 2), U8(offset + 3)};
    }
    // The bytes from offset to the end (empty when offset is past the end).
    FrameView From(size_t offset) const {
        return offset < size_ ? FrameView(data_ + offset, size_ - offset) : FrameView();
    }
    // The first n bytes (all of them when n is larger).
    FrameView Prefix(size_t n) const { return FrameView(data_, n < size_ ? n : size_); }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

} // namespace skv::capture
