// SPDX-License-Identifier: GPL-3.0-or-later
// Reading and writing descriptors whole, past interrupted calls: the one
// place the tool retries EINTR and waits for a full non-blocking descriptor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace quarn_app {

inline constexpr int kWaitWithoutEnd = -1;

// 0 once every byte is written, else the errno that stopped the write. A
// non-blocking descriptor that is full is waited for, each time at most
// `stall_ms` milliseconds (kWaitWithoutEnd: as long as it takes); ETIMEDOUT
// when it stays full that long.
int WriteAll(int fd, std::span<const uint8_t> bytes, int stall_ms = kWaitWithoutEnd);
int WriteAll(int fd, std::string_view text, int stall_ms = kWaitWithoutEnd);

// read(2) retried while a signal interrupts it: the count, 0 at the end, or
// -1 with errno set.
ssize_t ReadSome(int fd, void* buffer, size_t size);

}  // namespace quarn_app
