#pragma once

// Reads a fuzz input front to back as little-endian fields; past its end every field is 0, so
// every input, however short, means something.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testsupport {

class FuzzInput {
  public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    template <typename T>
    T read() {
        std::uint8_t bytes[sizeof(T)] = {};
        const std::size_t n = size_ - offset_ < sizeof(T) ? size_ - offset_ : sizeof(T);
        if (n > 0) {
            std::memcpy(bytes, data_ + offset_, n);
        }
        offset_ += n;
        T value;
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }

    // The bytes not read yet.
    const std::uint8_t* rest() const { return data_ + offset_; }
    std::size_t restSize() const { return size_ - offset_; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

// The input cut at its NUL bytes into at most `limit` arguments, as a command line.
inline std::vector<std::string> argumentsOf(const std::uint8_t* data, std::size_t size,
                                            std::size_t limit = 32) {
    std::vector<std::string> arguments;
    std::string current;
    for (std::size_t i = 0; i < size && arguments.size() < limit; ++i) {
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (!current.empty() && arguments.size() < limit) {
        arguments.push_back(current);
    }
    return arguments;
}

}  // namespace testsupport
