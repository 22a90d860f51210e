#include <gtest/gtest.h>

#include "figure.hpp"

TEST(CellRule, FlooredRemainder) { EXPECT_TRUE(diamonds::cell_rule(-3)); }
