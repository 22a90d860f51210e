#pragma once

#include "figure.hpp"
#include "output_stream.hpp"

namespace diamonds {

// Writes the rows of `f` to `out`, one line each, top row first. Each row is built only once the
// line before it is in the stream, and its characters are computed as the stream takes them.
// An interrupt is taken between lines only; a failed write stops the walk and is passed on.
void write_figure(figure& f, output_stream& out, interrupt_check interrupted);

}  // namespace diamonds
