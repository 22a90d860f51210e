#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "figure.hpp"

namespace {

using diamonds::cell_rule;
using diamonds::rule_integer;

__extension__ typedef __int128 int128;

struct rule_case {
  int n;
  bool holds;
};

// The values that tell a floored remainder from a truncating one, the multiples of 6 that a
// sign slip would let through, and a few outside the range the figure forms.
constexpr auto cases = std::to_array<rule_case>({
    // Negative with remainder 3 when floored; a truncating remainder gives -3.
    {-3, true}, {-9, true}, {-15, true},
    {3, true}, {9, true}, {15, true}, {21, true}, {27, true}, {33, true},
    {-18, false}, {-12, false}, {-6, false}, {0, false}, {6, false}, {12, false},
    {18, false}, {24, false}, {30, false}, {36, false},
    // Truncated to -1 and -4, floored to 5 and 2: neither is 3 either way.
    {-1, false}, {-4, false},
    {39, true}, {-21, true}, {40, false},
});

// The values of -18..36 for which the rule holds.
constexpr auto holding_in_range = std::to_array({-15, -9, -3, 3, 9, 15, 21, 27, 33});

template <class T>
constexpr bool agrees_with_cases() {
  for (const rule_case& c : cases) {
    if (cell_rule(static_cast<T>(c.n)) != c.holds) return false;
  }
  return true;
}

static_assert(agrees_with_cases<std::int8_t>());
static_assert(agrees_with_cases<diamonds::number>());
static_assert(agrees_with_cases<int128>());

struct no_remainder {
  int v;
  constexpr explicit no_remainder(int n) : v(n) {}
  friend constexpr no_remainder operator+(no_remainder a, no_remainder b) { return no_remainder(a.v + b.v); }
  friend constexpr bool operator<(no_remainder a, no_remainder b) { return a.v < b.v; }
  friend constexpr bool operator==(no_remainder, no_remainder) = default;
};

static_assert(rule_integer<std::int8_t> && rule_integer<std::int64_t> && rule_integer<int128>);
static_assert(!rule_integer<double>);
static_assert(!rule_integer<no_remainder>);
static_assert(!rule_integer<const char*>);

template <class T>
class CellRule : public testing::Test {};

using signed_types = testing::Types<std::int8_t, std::int16_t, std::int32_t, std::int64_t, int128>;

class type_names {
 public:
  template <class T>
  static std::string GetName(int) {
    if constexpr (std::is_same_v<T, int128>) {
      return "int128";
    } else {
      return "int" + std::to_string(8 * sizeof(T));
    }
  }
};

TYPED_TEST_SUITE(CellRule, signed_types, type_names);

TYPED_TEST(CellRule, DecidesTheTelltaleValues) {
  for (const rule_case& c : cases) {
    EXPECT_EQ(cell_rule(static_cast<TypeParam>(c.n)), c.holds) << "n = " << c.n;
  }
}

TYPED_TEST(CellRule, HoldsForExactlyNineValuesOfTheFiguresRange) {
  std::vector<int> holding;
  for (int n = -18; n <= 36; ++n) {
    if (cell_rule(static_cast<TypeParam>(n))) holding.push_back(n);
  }
  EXPECT_EQ(holding, std::vector<int>(holding_in_range.begin(), holding_in_range.end()));
}

}  // namespace
