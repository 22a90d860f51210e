#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "arena.hpp"
#include "deferred.hpp"

namespace diamonds {

// ---------------------------------------------------------------------------------------------
// The cell rule

// n mod d with the sign of d (d not 0), from the truncating remainder that fixed-width integers
// offer, which has the sign of n.
template <class T>
  requires requires(T a, T b) {
    { a % b } -> std::convertible_to<T>;
    { a + b } -> std::convertible_to<T>;
    { a < b } -> std::convertible_to<bool>;
  }
[[nodiscard]] constexpr T floored_mod(T n, T d) {
  const T zero = static_cast<T>(0);
  const T t = static_cast<T>(n % d);
  if (zero < d) return t < zero ? static_cast<T>(t + d) : t;
  return zero < t ? static_cast<T>(t + d) : t;
}

// An integer type the cell rule can be asked at: made from an integer literal, with a floored
// remainder and equality.
template <class T>
concept rule_integer = requires(T n) {
  static_cast<T>(6);
  { floored_mod(n, static_cast<T>(6)) } -> std::same_as<T>;
  { n == n } -> std::convertible_to<bool>;
};

// True when n mod 6, floored, is 3: so -3 counts, as 3 does.
template <rule_integer T>
[[nodiscard]] constexpr bool cell_rule(T n) {
  return floored_mod(n, static_cast<T>(6)) == static_cast<T>(3);
}

// ---------------------------------------------------------------------------------------------
// The figure's numbers and characters

// Row and column numbers. Every value the figure forms lies in -18..36, so a fixed width is exact.
using number = std::int32_t;

inline constexpr number first_index = 0;
inline constexpr number last_index = 18;
inline constexpr number figure_size = last_index - first_index + 1;
inline constexpr char mark = '*';
inline constexpr char blank = ' ';

class figure;

// ---------------------------------------------------------------------------------------------
// One cell: its character and the four values between it and the rule, each computed on demand

struct sum_of {
  number x, y;
  number operator()() const { return x + y; }
};

struct difference_of {
  number x, y;
  number operator()() const { return x - y; }  // column minus row
};

class cell;

// The two tests reach their operands, and the character its tests, through the cell they belong
// to, so that a cell holds x and y once per number and nothing else.
struct sum_test_of {
  bool operator()(cell& c) const;
};

struct difference_test_of {
  bool operator()(cell& c) const;
};

struct character_of {
  char operator()(cell& c) const;
};

using sum_test = deferred<bool, sum_test_of>;
using difference_test = deferred<bool, difference_test_of>;

// The cell (x, y): its character and the four values between it and the rule.
class cell {
 public:
  cell(number x, number y) noexcept : sum_(sum_of{x, y}), difference_(difference_of{x, y}) {}
  cell(const cell&) = delete;
  cell& operator=(const cell&) = delete;

  char character() { return character_.get(*this); }

  [[nodiscard]] const deferred<char, character_of>& character_part() const { return character_; }
  [[nodiscard]] const deferred<number, sum_of>& sum() const { return sum_; }
  [[nodiscard]] const deferred<number, difference_of>& difference() const { return difference_; }
  [[nodiscard]] const sum_test& sum_rule() const { return sum_test_; }
  [[nodiscard]] const difference_test& difference_rule() const { return difference_test_; }

 private:
  friend sum_test_of;
  friend difference_test_of;
  friend character_of;

  deferred<number, sum_of> sum_;
  deferred<number, difference_of> difference_;
  sum_test sum_test_{sum_test_of{}};
  difference_test difference_test_{difference_test_of{}};
  deferred<char, character_of> character_{character_of{}};
};

inline bool sum_test_of::operator()(cell& c) const { return cell_rule(c.sum_.get()); }

inline bool difference_test_of::operator()(cell& c) const {
  return cell_rule(c.difference_.get());
}

// The difference is formed only when the sum test fails.
inline char character_of::operator()(cell& c) const {
  return c.sum_test_.get(c) || c.difference_test_.get(c) ? mark : blank;
}

// The character of the cell at column x, row y.
[[nodiscard]] char cell_char(number x, number y);

// ---------------------------------------------------------------------------------------------
// The sequences. An element holds its head and a deferred rest; the end is a null element.

struct index_node;

// The rest of the index range after `value`: holds the value and the end until first asked for.
struct index_next {
  number value, end;
  index_node* operator()(figure& f) const;
};

using index_list = deferred<index_node*, index_next>;

struct index_node {
  index_node(number v, number end) noexcept : value(v), rest(index_next{v, end}) {}

  number value;
  index_list rest;
};

// A row's column walk: one per row, shared by all the rests of that row.
struct column_walk {
  number y;
};

struct row_node;

struct row_next {
  index_list* remainder;  // the columns after this element's
  const column_walk* walk;
  row_node* operator()(figure& f) const;
};

// An element of a row: the cell, whose character is not computed until read, and the rest.
struct row_node {
  row_node(number x, const column_walk& walk, index_list& remainder) noexcept
      : head(x, walk.y), rest(row_next{&remainder, &walk}) {}

  cell head;
  deferred<row_node*, row_next> rest;
};

struct row_of {
  number y;
  row_node* operator()(figure& f) const;
};

using row = deferred<row_node*, row_of>;

struct rows_node;

struct rows_next {
  index_list* remainder;  // the row numbers after this element's
  rows_node* operator()(figure& f) const;
};

// An element of the figure's rows: the row, not built until read, and the rest.
struct rows_node {
  rows_node(number y, index_list& remainder) noexcept : head(row_of{y}), rest(rows_next{&remainder}) {}

  row head;
  deferred<rows_node*, rows_next> rest;
};

// ---------------------------------------------------------------------------------------------
// The figure: the shared index range, the rows, and the storage they are built in

class figure {
 public:
  figure() = default;
  figure(const figure&) = delete;
  figure& operator=(const figure&) = delete;

  // The numbers 0 to 18, one sequence shared by every walk; set up on first use.
  index_node* index_range() { return index_range_.get(*this); }

  // The 19 rows, top row first; set up on first use.
  rows_node* figure_rows() { return figure_rows_.get(*this); }

  // The row of y, from its column 0; its characters are computed as they are read.
  row_node* build_row(number y);

  [[nodiscard]] bool index_range_is_set_up() const { return index_range_.is_computed(); }
  [[nodiscard]] bool figure_rows_is_set_up() const { return figure_rows_.is_computed(); }

 private:
  struct index_from {
    number start, end;
    index_node* operator()(figure& f) const;
  };
  struct rows_from {
    rows_node* operator()(figure& f) const;
  };

  friend index_next;
  friend row_next;
  friend rows_next;

  index_node* index_element(number value, number end);
  rows_node* row_walk_step(index_node* first);
  row_node* column_walk_step(const column_walk& walk, index_node* first);

  // Exactly what one whole walk of the figure makes.
  static constexpr std::size_t capacity =
      figure_size * (arena_slot<index_node> + arena_slot<rows_node> + arena_slot<column_walk>) +
      figure_size * figure_size * arena_slot<row_node>;

  arena<capacity> arena_;
  deferred<index_node*, index_from> index_range_{index_from{first_index, last_index}};
  deferred<rows_node*, rows_from> figure_rows_{rows_from{}};
};

// The steps of the walks are defined here, where the writer's loop can inline them: a call per
// cell would cost more than the cell's own work.

// The end test is "greater than the end", so the end itself is an element.
inline index_node* figure::index_element(number value, number end) {
  if (value > end) return nullptr;
  return arena_.make<index_node>(value, end);
}

inline index_node* figure::index_from::operator()(figure& f) const {
  return f.index_element(start, end);
}

inline index_node* index_next::operator()(figure& f) const {
  return f.index_element(value + 1, end);
}

// Makes the element for the first row number of the remainder; the row itself is not started.
inline rows_node* figure::row_walk_step(index_node* first) {
  if (first == nullptr) return nullptr;
  return arena_.make<rows_node>(first->value, first->rest);
}

inline rows_node* figure::rows_from::operator()(figure& f) const {
  return f.row_walk_step(f.index_range());
}

inline rows_node* rows_next::operator()(figure& f) const {
  return f.row_walk_step(remainder->get(f));
}

inline row_node* figure::build_row(number y) {
  const column_walk* walk = arena_.make<column_walk>(y);
  return column_walk_step(*walk, index_range());
}

inline row_node* row_of::operator()(figure& f) const { return f.build_row(y); }

// Makes the element for the first column of the remainder; neither test of its cell runs yet.
inline row_node* figure::column_walk_step(const column_walk& walk, index_node* first) {
  if (first == nullptr) return nullptr;
  return arena_.make<row_node>(first->value, walk, first->rest);
}

inline row_node* row_next::operator()(figure& f) const {
  return f.column_walk_step(*walk, remainder->get(f));
}

}  // namespace diamonds
