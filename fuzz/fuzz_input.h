// SPDX-License-Identifier: GPL-3.0-or-later
// What the fuzz targets' inputs share: reading them byte by byte (missing
// bytes read as 0), and the set-up byte's bits that mean the same to every
// target that starts a session, followed by the three station fields.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qj/qj_host.h"

namespace quarn_fuzz {

// Bits of a set-up byte, the same in every target that has one; the targets'
// own bits are the others.
inline constexpr uint8_t kNameIsPeer = 1 << 4;   // the peer's name is its station identifier
inline constexpr uint8_t kShortScreen = 1 << 5;  // a 350-line screen

class InputReader {
 public:
  explicit InputReader(std::span<const uint8_t> data) : data_(data) {}
  bool empty() const { return at_ >= data_.size(); }
  uint8_t Byte() { return empty() ? 0 : data_[at_++]; }
  std::vector<uint8_t> Bytes(size_t count) {
    const auto rest = Take(count);
    return {rest.begin(), rest.end()};
  }
  std::string Text(size_t count) {
    const auto rest = Take(count);
    return {rest.begin(), rest.end()};
  }
  std::span<const uint8_t> Rest() const { return data_.subspan(std::min(at_, data_.size())); }

 private:
  std::span<const uint8_t> Take(size_t count) {
    const size_t n = std::min(count, data_.size() - std::min(at_, data_.size()));
    const auto taken = data_.subspan(std::min(at_, data_.size()), n);
    at_ += n;
    return taken;
  }

  std::span<const uint8_t> data_;
  size_t at_ = 0;
};

// The station fields: own and peer each a length byte (taken modulo 10) and
// that many bytes, the name a length byte (0-255) and its bytes; with
// kNameIsPeer in `setup` the name is the peer's identifier.
inline qj::StationFields ReadStations(InputReader& in, uint8_t setup) {
  qj::StationFields stations;
  stations.own_station = in.Text(in.Byte() % 10);
  stations.peer_station = in.Text(in.Byte() % 10);
  stations.peer_name = in.Text(in.Byte());
  if (setup & kNameIsPeer) stations.peer_name = stations.peer_station;
  return stations;
}

}  // namespace quarn_fuzz
