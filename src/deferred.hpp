#pragma once

#include <cassert>
#include <memory>
#include <type_traits>
#include <utility>

namespace diamonds {

// A value computed the first time it is read, then kept.
//
// `Pending` holds what the computation needs and is its function object; once the value exists
// the pending state is destroyed, so whatever it held is released. Arguments given to `get` are
// passed to the computation (the context it builds in), never stored.
//
// Not thread-safe. Neither copyable nor movable: a copy would compute the value a second time.
// Reading the value from inside its own computation is a bug and is caught by an assertion.
template <class T, class Pending>
class deferred {
  static_assert(std::is_trivially_destructible_v<T> && std::is_trivially_destructible_v<Pending>,
                "deferred parts live in an arena and are never destroyed one by one");

 public:
  constexpr explicit deferred(Pending pending) noexcept : pending_(pending) {}
  deferred(const deferred&) = delete;
  deferred& operator=(const deferred&) = delete;

  template <class... Context>
  const T& get(Context&... context) {
    if (state_ != state::computed) compute(context...);
    return value_;
  }

  [[nodiscard]] bool is_computed() const noexcept { return state_ == state::computed; }

  // What the part still holds; only while it is not computed.
  [[nodiscard]] const Pending& pending() const noexcept {
    assert(state_ == state::pending);
    return pending_;
  }

  // The kept value; only once it is computed.
  [[nodiscard]] const T& value() const noexcept {
    assert(state_ == state::computed);
    return value_;
  }

 private:
  enum class state : unsigned char { pending, computing, computed };

  template <class... Context>
  void compute(Context&... context) {
    assert(state_ == state::pending && "deferred value read during its own computation");
#ifndef NDEBUG
    // Only the assertion reads this state: a release build saves a store per value.
    state_ = state::computing;
#endif
    T value = pending_(context...);
    std::destroy_at(&pending_);
    std::construct_at(&value_, value);
    state_ = state::computed;
  }

  union {
    Pending pending_;
    T value_;
  };
  state state_ = state::pending;
};

}  // namespace diamonds
