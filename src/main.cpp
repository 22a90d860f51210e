/*
 * Hands over to run_main, which ends the process itself.
 */
#include "process_run.hpp"

int main(int argc, char** argv) { diamonds::run_main(argc, argv); }
