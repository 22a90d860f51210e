#include <gtest/gtest.h>

#include "deferred.hpp"

namespace {

using diamonds::deferred;

// Counts its runs in the context it is given, so the test sees both the count and the context.
struct context {
  int computed = 0;
  int base = 0;
};

struct add_to_base {
  int offset;
  int operator()(context& c) const {
    ++c.computed;
    return c.base + offset;
  }
};

TEST(Deferred, ComputesOnFirstReadOnlyAndKeepsTheValue) {
  deferred<int, add_to_base> part(add_to_base{5});
  context c{.base = 100};
  EXPECT_FALSE(part.is_computed());
  EXPECT_EQ(c.computed, 0);

  const int& first = part.get(c);
  EXPECT_EQ(first, 105);
  EXPECT_EQ(c.computed, 1);
  EXPECT_TRUE(part.is_computed());

  // Another context is not consulted: the value is the one already made.
  context other{.base = 7};
  const int& second = part.get(other);
  EXPECT_EQ(&second, &first);
  EXPECT_EQ(second, 105);
  EXPECT_EQ(part.value(), 105);
  EXPECT_EQ(c.computed, 1);
  EXPECT_EQ(other.computed, 0);
}

// A computation that needs no context.
int runs = 0;
struct counted_seven {
  int operator()() const { return ++runs, 7; }
};

TEST(Deferred, ComputesWithoutContext) {
  runs = 0;
  deferred<int, counted_seven> part(counted_seven{});
  EXPECT_EQ(part.get(), 7);
  EXPECT_EQ(part.get(), 7);
  EXPECT_EQ(runs, 1);
}

#ifndef NDEBUG
struct reads_itself {
  deferred<int, reads_itself>* self;
  int operator()() const { return self->get(); }
};

TEST(DeferredDeathTest, ReadingDuringItsOwnComputationIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  deferred<int, reads_itself> looped(reads_itself{&looped});
  EXPECT_DEATH(looped.get(), "during its own computation");
}
#endif

}  // namespace
