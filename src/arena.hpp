#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <utility>

namespace diamonds {

// Every part starts on the same alignment, so the room a user needs is a plain sum of slots.
inline constexpr std::size_t arena_alignment = alignof(std::max_align_t);

// Room that one part of type T takes in an arena.
template <class T>
inline constexpr std::size_t arena_slot =
    (sizeof(T) + arena_alignment - 1) / arena_alignment * arena_alignment;

// Bump allocation from storage of a fixed size. Nothing is freed one by one: the parts of the
// figure all live as long as the figure does, and a general-purpose allocator per part would
// cost more than computing it.
template <std::size_t Capacity>
class arena {
 public:
  arena() = default;
  arena(const arena&) = delete;
  arena& operator=(const arena&) = delete;

  template <class T, class... Args>
  T* make(Args&&... args) {
    static_assert(std::is_trivially_destructible_v<T>, "the arena never runs destructors");
    static_assert(alignof(T) <= arena_alignment);
    // The capacity is computed from what its user makes; running out is a bug, not a state.
    // Compared with a constant, so the test per part is one comparison.
    if (arena_slot<T> > Capacity || used_ > Capacity - arena_slot<T>) std::abort();
    T* part = std::construct_at(reinterpret_cast<T*>(storage_ + used_), std::forward<Args>(args)...);
    used_ += arena_slot<T>;
    return part;
  }

  [[nodiscard]] std::size_t used() const noexcept { return used_; }

 private:
  alignas(arena_alignment) std::byte storage_[Capacity];
  std::size_t used_ = 0;
};

}  // namespace diamonds
