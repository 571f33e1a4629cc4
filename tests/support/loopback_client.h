// SPDX-License-Identifier: GPL-3.0-or-later
// The far end of a TCP link on loopback, as a test plays a peer of the station.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace testing_support {

// A connection to 127.0.0.1:`port`, or -1.
int Connect(int port);

// Writes all of `bytes` in one write; a test failure when it cannot.
void Send(int fd, const std::string& bytes);

// What comes until `want` bytes came, the far end closed (`ended` set, when
// given) or `timeout` passed.
std::string ReadUntil(int fd, size_t want, bool* ended = nullptr,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace testing_support
