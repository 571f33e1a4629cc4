// SPDX-License-Identifier: GPL-3.0-or-later
// A copy of memory that keeps only its pages that are not all zero: most of a
// PC's memory and planes are, and putting the copy back then reads those pages
// once, to find them still zero, instead of copying a megabyte. What puts a PC
// back as it was made between runs (the fuzz targets, kept sessions) uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace pc {

class PageSnapshot {
 public:
  static constexpr size_t kPageBytes = 4096;

  // `bytes` is a whole number of pages.
  void Take(std::span<const uint8_t> bytes) {
    pages_.clear();
    contents_.clear();
    for (size_t at = 0; at < bytes.size(); at += kPageBytes) {
      const uint8_t* page = bytes.data() + at;
      if (std::memcmp(page, kZeroPage, kPageBytes) == 0) {
        pages_.push_back(kZero);
      } else {
        pages_.push_back(contents_.size());
        contents_.insert(contents_.end(), page, page + kPageBytes);
      }
    }
  }

  // Into the memory it was taken of (the same size).
  void Restore(std::span<uint8_t> bytes) const {
    for (size_t i = 0; i < pages_.size(); ++i) {
      uint8_t* page = bytes.data() + i * kPageBytes;
      if (pages_[i] != kZero) {
        std::memcpy(page, contents_.data() + pages_[i], kPageBytes);
      } else if (std::memcmp(page, kZeroPage, kPageBytes) != 0) {
        std::memset(page, 0, kPageBytes);
      }
    }
  }

 private:
  static constexpr size_t kZero = ~size_t{0};
  alignas(64) static constexpr uint8_t kZeroPage[kPageBytes] = {};
  std::vector<size_t> pages_;  // where each page's bytes lie in contents_, or kZero
  std::vector<uint8_t> contents_;
};

}  // namespace pc
