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
// cost more than computing it. Parts beyond the capacity, which only a use outside the figure's
// own walk can ask for, come from the heap and are freed with the arena.
template <std::size_t Capacity>
class arena {
 public:
  arena() = default;
  arena(const arena&) = delete;
  arena& operator=(const arena&) = delete;
  ~arena() {
    while (overflow_ != nullptr) {
      overflow_block* next = overflow_->next;
      ::operator delete(overflow_);
      overflow_ = next;
    }
  }

  template <class T, class... Args>
  T* make(Args&&... args) {
    static_assert(std::is_trivially_destructible_v<T>, "the arena never runs destructors");
    static_assert(alignof(T) <= arena_alignment && arena_slot<T> <= Capacity);
    void* place;
    if (used_ <= Capacity - arena_slot<T>) [[likely]] {
      place = storage_ + used_;
      used_ += arena_slot<T>;
    } else {
      place = overflow(arena_slot<T>);
    }
    return std::construct_at(static_cast<T*>(place), std::forward<Args>(args)...);
  }

  [[nodiscard]] std::size_t used() const noexcept { return used_; }

 private:
  struct overflow_block {
    overflow_block* next;
  };
  static constexpr std::size_t overflow_header = arena_slot<overflow_block>;
  static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= arena_alignment);

  void* overflow(std::size_t size) {
    auto* block = static_cast<overflow_block*>(::operator new(overflow_header + size));
    block->next = overflow_;
    overflow_ = block;
    return reinterpret_cast<std::byte*>(block) + overflow_header;
  }

  alignas(arena_alignment) std::byte storage_[Capacity];
  std::size_t used_ = 0;
  overflow_block* overflow_ = nullptr;
};

}  // namespace diamonds
