/*
 * Computes one cell's character from its coordinates alone, without a figure.
 */
#include "figure.hpp"

namespace diamonds {

char cell_char(number x, number y) {
  cell c(x, y);
  return c.character();
}

}  // namespace diamonds
