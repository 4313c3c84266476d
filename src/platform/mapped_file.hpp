#pragma once
// A whole file mapped read-only into memory: checked in one piece without
// copying it onto the heap.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace kva {

class mapped_file {
public:
    // The system's error text when the file cannot be opened or mapped.
    static result<mapped_file> open(const std::filesystem::path& path);

    mapped_file(mapped_file&& other) noexcept;
    mapped_file& operator=(mapped_file&& other) noexcept;
    mapped_file(const mapped_file&) = delete;
    mapped_file& operator=(const mapped_file&) = delete;
    ~mapped_file();

    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

private:
    mapped_file(void* data, std::size_t size) : data_(data), size_(size) {}
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace kva
