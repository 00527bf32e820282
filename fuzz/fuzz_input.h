// Reads a fuzzer's input as a stream of small decisions; past the end every
// read gives zeros, so any input is a whole test case.
#pragma once

#include <cstddef>
#include <cstdint>

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    std::uint32_t Dword() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = value << 8 | Byte();
        return value;
    }

    // One of the values that mean something, or (when the choice is past
    // them) any byte.
    template <std::size_t N>
    std::uint8_t Pick(const std::uint8_t (&meaningful)[N]) {
        const std::uint8_t choice = Byte();
        return choice < N ? meaningful[choice] : Byte();
    }

    const std::uint8_t* Rest() const { return data_ + pos_; }
    std::size_t RestSize() const { return pos_ < size_ ? size_ - pos_ : 0; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};
