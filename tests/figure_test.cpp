/*
 * Checks the 19 by 19 figure both as text and as a lazily built structure of linked rows, cells
 * and indices. Reading goes through get, which computes a part on first use and keeps it, so the
 * helpers come in two kinds: read_figure builds as it walks, while existing and existing_cells
 * look at what is already there. The structure tests rely on that split to show when each part
 * comes into being. The cell tests check how a mark is decided, first by x + y and, if that fails,
 * by x - y. A test must take its "not yet computed" readings before a building walk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "figure.hpp"

namespace {

using namespace diamonds;

// The figure is about 40KB: too much for a test's stack frame alongside gtest's.
std::unique_ptr<figure> make_figure() { return std::make_unique<figure>(); }

// Row y of the figure as it must come out, without its line feed.
std::string picture(std::size_t y) {
  // The helper's line is 20 characters with its line feed, so cutting it at figure_size leaves the
  // 19 cells.
  return diamonds_test::expected_line(static_cast<int>(y)).substr(0, figure_size);
}

// Gives the rows in the same shape as read_figure, so a whole walk can be compared with one
// equality.
std::vector<std::string> whole_picture() {
  std::vector<std::string> rows;
  for (std::size_t y = 0; y < figure_size; ++y) rows.push_back(picture(y));
  return rows;
}

// Reads every character of every row, in the order the writer does.
std::vector<std::string> read_figure(figure& f) {
  std::vector<std::string> lines;
  // Each get builds the part it returns if nobody has read it before, so this walk leaves the
  // whole figure computed. A null rest ends the rows, and likewise the cells of a row.
  for (rows_node* r = f.figure_rows(); r != nullptr; r = r->rest.get(f)) {
    std::string line;
    for (row_node* e = r->head.get(f); e != nullptr; e = e->rest.get(f)) line += e->head.character();
    lines.push_back(line);
  }
  return lines;
}

// The elements of a sequence that exist now, found without computing anything.
template <class Node>
std::vector<Node*> existing(Node* first) {
  std::vector<Node*> nodes;
  // is_computed must be asked before value, since calling get here would build the very element
  // whose absence is being tested. The walk stops both at a computed null, the true end, and at a
  // rest nobody has read yet, so the result alone does not tell a finished sequence from a partly
  // built one.
  for (Node* n = first; n != nullptr; n = n->rest.is_computed() ? n->rest.value() : nullptr) {
    nodes.push_back(n);
  }
  return nodes;
}

// Every cell that exists now, by row; the figure must be set up.
std::vector<std::vector<row_node*>> existing_cells(figure& f) {
  std::vector<std::vector<row_node*>> cells;
  // figure_rows sets the figure up when that has not happened yet, which would falsify the answer;
  // hence the precondition.
  for (rows_node* r : existing(f.figure_rows())) {
    // A row not yet built still contributes an empty vector, so cells[y] stays the row with number
    // y.
    cells.push_back(r->head.is_computed() ? existing(r->head.value()) : std::vector<row_node*>{});
  }
  return cells;
}

// The parts are asked with is_computed alone, so the question itself changes nothing in the cell.
bool anything_computed(const cell& c) {
  return c.character_part().is_computed() || c.sum().is_computed() || c.difference().is_computed() ||
         c.sum_rule().is_computed() || c.difference_rule().is_computed();
}

// ---------------------------------------------------------------------------------------------
// What comes out

TEST(Figure, ComesOutAsTheFigure) {
  auto f = make_figure();
  const std::vector<std::string> lines = read_figure(*f);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(figure_size));
  for (std::size_t y = 0; y < lines.size(); ++y) EXPECT_EQ(lines[y], picture(y)) << "row " << y;

  std::string all;
  for (const std::string& line : lines) all += line;
  // 60 cells are marked by their sum and 36 more by their difference, which makes 96; the other
  // 265 of the 361 are blank.
  EXPECT_EQ(std::ranges::count(all, mark), 96);
  EXPECT_EQ(std::ranges::count(all, blank), 265);
}

// Swapping x and y keeps the sum and only turns the sign of the difference. A floored remainder of
// 3 by 6 survives that turn: (4, 1) has difference 3 and (1, 4) has -3, and both leave 3.
TEST(Figure, CellCharAgreesWithTheFigureAndIsSymmetric) {
  for (number y = first_index; y <= last_index; ++y) {
    for (number x = first_index; x <= last_index; ++x) {
      const char c = cell_char(x, y);
      EXPECT_EQ(c, picture(y)[x]) << "(" << x << ", " << y << ")";
      EXPECT_EQ(c, cell_char(y, x)) << "(" << x << ", " << y << ")";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// How one cell decides

struct cell_case {
  number x, y;
  char character;
  bool by_sum;
  std::optional<number> difference;  // none when the sum test decides alone
};

// The entries with a mark and a negative difference must stay the complete set of such cells in
// the figure, 18 of them, because a later test compares them with a full walk. The other entries
// are samples and can be added to freely as long as no coordinates repeat.
constexpr auto cell_cases = std::to_array<cell_case>({
    {0, 0, blank, false, 0},
    {3, 0, mark, true, std::nullopt},
    {0, 3, mark, true, std::nullopt},
    {4, 1, mark, false, 3},
    // The extremes the figure forms: sum 36, differences 18 and -18.
    {18, 18, blank, false, 0},
    {18, 0, blank, false, 18},
    {0, 18, blank, false, -18},
    // Marked only because a negative difference leaves a floored remainder of 3.
    {1, 4, mark, false, -3},
    {2, 5, mark, false, -3},
    {4, 7, mark, false, -3},
    {5, 8, mark, false, -3},
    {1, 10, mark, false, -9},
    {7, 10, mark, false, -3},
    {2, 11, mark, false, -9},
    {8, 11, mark, false, -3},
    {4, 13, mark, false, -9},
    {10, 13, mark, false, -3},
    {5, 14, mark, false, -9},
    {11, 14, mark, false, -3},
    {1, 16, mark, false, -15},
    {7, 16, mark, false, -9},
    {13, 16, mark, false, -3},
    {2, 17, mark, false, -15},
    {8, 17, mark, false, -9},
    {14, 17, mark, false, -3},
});

class CellDecision : public testing::TestWithParam<cell_case> {};

// Follows one cell from untouched to decided. For (4, 1) the sum 5 fails, so the difference 3 is
// computed and marks the cell. For (3, 0) the sum 3 already holds, and both the difference and its
// rule must stay uncomputed.
TEST_P(CellDecision, AsksTheDifferenceOnlyWhenTheSumFails) {
  const cell_case& expected = GetParam();
  cell c(expected.x, expected.y);
  EXPECT_FALSE(anything_computed(c));

  EXPECT_EQ(c.character(), expected.character);
  // An ASSERT rather than an EXPECT, so that value is not read from a part that was never
  // computed.
  ASSERT_TRUE(c.sum_rule().is_computed());
  EXPECT_EQ(c.sum_rule().value(), expected.by_sum);
  if (expected.difference) {
    ASSERT_TRUE(c.difference().is_computed());
    EXPECT_EQ(c.difference().value(), *expected.difference);
    // Once the sum has failed, the difference rule alone settles the character, so it must hold
    // exactly when a mark is expected.
    EXPECT_EQ(c.difference_rule().value(), expected.character == mark);
  } else {
    EXPECT_FALSE(c.difference().is_computed());
    EXPECT_FALSE(c.difference_rule().is_computed());
  }
  EXPECT_EQ(cell_char(expected.x, expected.y), expected.character);
}

// Builds names such as x4_y1. GoogleTest needs them unique within the suite, so two entries with
// the same coordinates would clash; coordinates run from 0 to 18, so no minus sign can get into a
// name.
INSTANTIATE_TEST_SUITE_P(Cells, CellDecision, testing::ValuesIn(cell_cases),
                         [](const testing::TestParamInfo<cell_case>& info) {
                           std::string name = "x";
                           name += std::to_string(info.param.x);
                           name += "_y";
                           name += std::to_string(info.param.y);
                           return name;
                         });

TEST(CellDecision, ExactlyTheListedCellsAreMarkedByANegativeDifference) {
  std::vector<std::pair<number, number>> listed;
  for (const cell_case& c : cell_cases) {
    if (c.character == mark && c.difference && *c.difference < 0) listed.emplace_back(c.x, c.y);
  }

  auto f = make_figure();
  read_figure(*f);
  std::vector<std::pair<number, number>> found;
  const auto cells = existing_cells(*f);
  for (std::size_t y = 0; y < cells.size(); ++y) {
    for (std::size_t x = 0; x < cells[y].size(); ++x) {
      const cell& c = cells[y][x]->head;
      // The order of the conditions matters: a cell marked by its sum never computed its
      // difference, so the difference may be read only after the sum rule is known to have failed.
      if (!c.sum_rule().value() && c.difference().value() < 0 && c.difference_rule().value()) {
        found.emplace_back(static_cast<number>(x), static_cast<number>(y));
      }
    }
  }
  // The walk finds cells row by row, so the listed pairs are sorted by y first and x second before
  // the two are compared.
  std::ranges::sort(listed, {}, [](auto p) { return std::pair(p.second, p.first); });
  EXPECT_EQ(found, listed);
}

// Rows 1 and 5 read the same, but what one marks by the sum the other marks by the difference.
TEST(CellDecision, EqualRowsDecidedByDifferentTests) {
  struct row_tests {
    number y;
    std::vector<number> by_sum, by_difference;
  };
  // In row 1, x = 2 gives sum 3 and is marked by it, while x = 4 gives sum 5 and needs its
  // difference 3. In row 5 the roles turn round: x = 4 gives sum 9, while x = 2 gives sum 7 and is
  // marked by its difference -3.
  const row_tests rows[] = {
      {1, {2, 8, 14}, {4, 10, 16}},
      {5, {4, 10, 16}, {2, 8, 14}},
  };

  auto f = make_figure();
  read_figure(*f);
  const auto cells = existing_cells(*f);
  for (const row_tests& r : rows) {
    std::vector<number> by_sum, by_difference;
    for (std::size_t x = 0; x < cells[r.y].size(); ++x) {
      const cell& c = cells[r.y][x]->head;
      if (c.sum_rule().value()) {
        by_sum.push_back(static_cast<number>(x));
      } else if (c.difference_rule().value()) {
        by_difference.push_back(static_cast<number>(x));
      }
    }
    EXPECT_EQ(by_sum, r.by_sum) << "row " << r.y;
    EXPECT_EQ(by_difference, r.by_difference) << "row " << r.y;
  }
}

// ---------------------------------------------------------------------------------------------
// The sequences and what exists when

TEST(FigureStructure, IndexRangeIsZeroToEighteen) {
  auto f = make_figure();
  EXPECT_FALSE(f->index_range_is_set_up());
  std::vector<number> values;
  index_node* last = nullptr;
  for (index_node* n = f->index_range(); n != nullptr; n = n->rest.get(*f)) {
    values.push_back(n->value);
    last = n;
  }
  std::vector<number> expected(figure_size);
  for (number i = 0; i < figure_size; ++i) expected[i] = first_index + i;
  EXPECT_EQ(values, expected);
  ASSERT_NE(last, nullptr);
  // The end of the range is a computed null, not a rest left unread; the loop's last get produced
  // it.
  EXPECT_TRUE(last->rest.is_computed());
  EXPECT_EQ(last->rest.value(), nullptr);
}

TEST(FigureStructure, SetUpMakesOnlyTheFirstElements) {
  auto f = make_figure();
  EXPECT_FALSE(f->figure_rows_is_set_up());
  EXPECT_FALSE(f->index_range_is_set_up());

  // Asking for the rows also sets up the index range, because the rows step through it. One
  // element of each exists afterwards, with nothing computed inside the row.
  rows_node* first = f->figure_rows();
  EXPECT_TRUE(f->figure_rows_is_set_up());
  EXPECT_TRUE(f->index_range_is_set_up());
  EXPECT_FALSE(f->index_range()->rest.is_computed());
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->head.is_computed());
  EXPECT_FALSE(first->rest.is_computed());
  EXPECT_EQ(f->figure_rows(), first);
}

// Building a row makes its first cell with the decision still pending. It also leaves the index
// range at one element, since the next column has not been asked for.
TEST(FigureStructure, TakingARowsFirstElementRunsNeitherTest) {
  auto f = make_figure();
  row_node* first = f->figure_rows()->head.get(*f);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(anything_computed(first->head));
  EXPECT_FALSE(first->rest.is_computed());
  EXPECT_FALSE(f->index_range()->rest.is_computed());
  EXPECT_EQ(existing_cells(*f), (std::vector<std::vector<row_node*>>{{first}}));
}

// Walking the rests alone makes the elements, in order, and computes no cell.
TEST(FigureStructure, NineteenRowsOfNineteenCellsEachEndedByNull) {
  auto f = make_figure();
  std::vector<rows_node*> rows;
  for (rows_node* r = f->figure_rows(); r != nullptr; r = r->rest.get(*f)) rows.push_back(r);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(figure_size));
  for (const rows_node* r : rows) EXPECT_FALSE(r->head.is_computed());

  for (number y = 0; y < figure_size; ++y) {
    // The head has not been read yet, so its pending computation still shows which row number it
    // will build.
    EXPECT_EQ(rows[y]->head.pending().y, y);
    number x = 0;
    row_node* last = nullptr;
    for (row_node* e = rows[y]->head.get(*f); e != nullptr; e = e->rest.get(*f), ++x) {
      // Stops the test at a twentieth cell, so a row that missed its null end cannot keep the loop
      // going.
      ASSERT_LT(x, figure_size) << "row " << y;
      EXPECT_FALSE(anything_computed(e->head)) << "(" << x << ", " << y << ")";
      EXPECT_EQ(e->head.sum().pending().x, x);
      EXPECT_EQ(e->head.sum().pending().y, y);
      last = e;
    }
    EXPECT_EQ(x, figure_size) << "row " << y;
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->rest.value(), nullptr);
  }
}

// The counts depend on each other: 60 of the 361 sums hold, so 361 - 60 = 301 cells go on to the
// difference, and 36 of those hold. A difference computed needlessly would raise the 301.
TEST(FigureStructure, FullWalkComputesEachCellAndOnlyTheTestsItNeeds) {
  auto f = make_figure();
  read_figure(*f);

  int cells = 0, characters = 0, sum_tests = 0, sums_holding = 0, difference_tests = 0,
      differences_holding = 0;
  for (const auto& row : existing_cells(*f)) {
    for (const row_node* e : row) {
      const cell& c = e->head;
      ++cells;
      characters += c.character_part().is_computed();
      if (c.sum_rule().is_computed()) {
        ++sum_tests;
        sums_holding += c.sum_rule().value();
      }
      if (c.difference_rule().is_computed()) {
        ++difference_tests;
        differences_holding += c.difference_rule().value();
      }
    }
  }
  EXPECT_EQ(cells, 361);
  EXPECT_EQ(characters, 361);
  EXPECT_EQ(sum_tests, 361);
  EXPECT_EQ(sums_holding, 60);
  EXPECT_EQ(difference_tests, 301);
  EXPECT_EQ(differences_holding, 36);
}

// The row walk and the nineteen column walks all step through the one index range, so each of
// its elements is made once.
TEST(FigureStructure, EveryWalkStepsThroughTheSameIndexElements) {
  auto f = make_figure();
  index_node* const range = f->index_range();

  std::vector<const index_list*> row_steps;
  std::vector<std::vector<const index_list*>> column_steps;
  // The loops advance in their bodies because the pending step must be read before get replaces it
  // with the computed rest.
  for (rows_node* r = f->figure_rows(); r != nullptr;) {
    // This reference is good only until the next emplace_back may move the vectors, so it is used
    // within this one pass.
    auto& columns = column_steps.emplace_back();
    for (row_node* e = r->head.get(*f); e != nullptr;) {
      e->head.character();
      columns.push_back(e->rest.pending().remainder);
      e = e->rest.get(*f);
    }
    row_steps.push_back(r->rest.pending().remainder);
    r = r->rest.get(*f);
  }

  EXPECT_EQ(f->index_range(), range);
  const std::vector<index_node*> nodes = existing(range);
  ASSERT_EQ(nodes.size(), static_cast<std::size_t>(figure_size));
  ASSERT_EQ(row_steps.size(), nodes.size());
  ASSERT_EQ(column_steps.size(), nodes.size());
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    // Compares addresses, not index values: a walk with its own copy of the range would hold equal
    // numbers and still fail here.
    EXPECT_EQ(row_steps[k], &nodes[k]->rest) << "row " << k;
    for (std::size_t y = 0; y < nodes.size(); ++y) {
      ASSERT_EQ(column_steps[y].size(), nodes.size());
      EXPECT_EQ(column_steps[y][k], &nodes[k]->rest) << "(" << k << ", " << y << ")";
    }
  }
}

// A row can be built directly by number without setting up the sequence of rows, yet its first
// step already points into the figure's own index range.
TEST(FigureStructure, BuildRowStartsOnTheSharedRange) {
  auto f = make_figure();
  row_node* row = f->build_row(7);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->head.sum().pending().x, 0);
  EXPECT_EQ(row->head.sum().pending().y, 7);
  EXPECT_EQ(row->rest.pending().remainder, &f->index_range()->rest);
  EXPECT_FALSE(f->figure_rows_is_set_up());
}

// The storage is sized for one walk of the figure; rows built besides it must neither break the
// walk nor leak (the sanitizer build checks the latter).
TEST(FigureStructure, RowsBuiltBesidesTheWalkLeaveItWhole) {
  auto f = make_figure();
  // Row 3 is built twice to get two separate copies of the same row; 0 and 18 are the ends of the
  // range.
  for (number y : {3, 3, 0, 18}) {
    std::string line;
    for (row_node* e = f->build_row(y); e != nullptr; e = e->rest.get(*f)) line += e->head.character();
    EXPECT_EQ(line, picture(static_cast<std::size_t>(y))) << "row " << y;
  }
  const std::vector<std::string> lines = read_figure(*f);
  EXPECT_EQ(lines, whole_picture());
}

TEST(FigureStructure, AskingAgainYieldsTheSamePartsAndRunsNothing) {
  auto f = make_figure();
  rows_node* rows = f->figure_rows();
  row_node* first = rows->head.get(*f);
  EXPECT_EQ(rows->head.get(*f), first);
  row_node* second = first->rest.get(*f);
  EXPECT_EQ(first->rest.get(*f), second);
  EXPECT_FALSE(second->rest.is_computed());
  EXPECT_FALSE(anything_computed(second->head));

  // (3, 0) is marked by its sum: reading it twice must not go on to the difference.
  row_node* third = second->rest.get(*f);
  row_node* fourth = third->rest.get(*f);
  EXPECT_EQ(fourth->head.character(), mark);
  EXPECT_EQ(fourth->head.character(), mark);
  EXPECT_FALSE(fourth->head.difference_rule().is_computed());
  // Reading along a row must not make the next row exist.
  EXPECT_FALSE(rows->rest.is_computed());

  // Each walk must find the parts the first made, never make them again.
  std::vector<const void*> seen_first, seen_again;
  for (auto* seen : {&seen_first, &seen_again}) {
    for (rows_node* r = f->figure_rows(); r != nullptr; r = r->rest.get(*f)) {
      seen->push_back(r);
      for (row_node* e = r->head.get(*f); e != nullptr; e = e->rest.get(*f)) {
        e->head.character();
        seen->push_back(e);
      }
    }
  }
  // Each row element is followed by its 19 cells, so a walk notes 19 + 361 = 380 addresses. Index
  // 0 is the first row's element, and indices 1 and 2 are that row's first two cells.
  EXPECT_EQ(seen_first.size(), static_cast<std::size_t>(figure_size + figure_size * figure_size));
  EXPECT_EQ(seen_again, seen_first);
  EXPECT_EQ(seen_first[1], first);
  EXPECT_EQ(seen_first[2], second);
}

}  // namespace
