/*
 * Walks the deferred rows and their cells, so that reading each element is what builds it.
 */
#include "figure_writer.hpp"

namespace diamonds {

namespace {

void write_line(figure& f, output_stream& out, row& line) {
  for (row_node* element = line.get(f); element != nullptr; element = element->rest.get(f)) {
    out.put(element->head.character());
  }
  out.end_line();
}

}  // namespace

void write_figure(figure& f, output_stream& out, interrupt_check interrupted) {
  for (rows_node* element = f.figure_rows(); element != nullptr; element = element->rest.get(f)) {
    // Tested before a row is begun, so this throw leaves no open line in the stream.
    if (interrupted != nullptr && interrupted()) throw interruption{};
    write_line(f, out, element->head);
  }
}

}  // namespace diamonds
