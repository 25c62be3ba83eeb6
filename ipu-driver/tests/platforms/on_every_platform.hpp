#pragma once
// The fixture of the driver's tests that hold on every platform: each test
// runs once on the fake and once on the simulated card, named ".../fake"
// and ".../card".

#include <gtest/gtest.h>

#include <memory>

#include "backend.hpp"

namespace ipu_driver_platforms_test {

class OnEveryPlatform : public testing::TestWithParam<PlatformKind> {
 protected:
  std::unique_ptr<Backend> backend_ = make_backend(GetParam());
  Backend& b = *backend_;
};

}  // namespace ipu_driver_platforms_test

#define INSTANTIATE_ON_EVERY_PLATFORM(suite)                                            \
  INSTANTIATE_TEST_SUITE_P(                                                             \
      , suite,                                                                          \
      testing::Values(ipu_driver_platforms_test::PlatformKind::Fake,                    \
                      ipu_driver_platforms_test::PlatformKind::Card),                   \
      [](const testing::TestParamInfo<ipu_driver_platforms_test::PlatformKind>& info) { \
        return ipu_driver_platforms_test::platform_name(info.param);                    \
      })
