#include <gtest/gtest.h>
#include "figure.hpp"
TEST(Smoke, Rule) { EXPECT_TRUE(diamonds::cell_rule(-3)); }
