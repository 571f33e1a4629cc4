// SPDX-License-Identifier: GPL-3.0-or-later
// Names each case of a parametrised test by its `name` field, so that the
// list of tests reads the same on every build.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testing_support {

struct ByCaseName {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& each) const {
    return std::string(each.param.name);
  }
};

}  // namespace testing_support
