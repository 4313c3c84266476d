#include <gtest/gtest.h>
#include "core/settings.hpp"
TEST(Settings, Defaults) { EXPECT_EQ(kva::default_settings().gateway_port, 8383); }
