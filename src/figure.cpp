#include "figure.hpp"

namespace diamonds {

char cell_char(number x, number y) {
  cell c(x, y);
  return c.character();
}

// The end test is "greater than the end", so the end itself is an element.
index_node* figure::index_element(number value, number end) {
  if (value > end) return nullptr;
  return arena_.make<index_node>(value, end);
}

index_node* figure::index_from::operator()(figure& f) const { return f.index_element(start, end); }

index_node* index_next::operator()(figure& f) const { return f.index_element(value + 1, end); }

// Makes the element for the first row number of the remainder; the row itself is not started.
rows_node* figure::row_walk_step(index_node* first) {
  if (first == nullptr) return nullptr;
  return arena_.make<rows_node>(first->value, first->rest);
}

rows_node* figure::rows_from::operator()(figure& f) const {
  return f.row_walk_step(f.index_range());
}

rows_node* rows_next::operator()(figure& f) const { return f.row_walk_step(remainder->get(f)); }

row_node* figure::build_row(number y) {
  const column_walk* walk = arena_.make<column_walk>(y);
  return column_walk_step(*walk, index_range());
}

row_node* row_of::operator()(figure& f) const { return f.build_row(y); }

// Makes the element for the first column of the remainder; neither test of its cell runs yet.
row_node* figure::column_walk_step(const column_walk& walk, index_node* first) {
  if (first == nullptr) return nullptr;
  return arena_.make<row_node>(first->value, walk, first->rest);
}

row_node* row_next::operator()(figure& f) const {
  return f.column_walk_step(*walk, remainder->get(f));
}

}  // namespace diamonds
