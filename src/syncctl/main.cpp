// vellumgrid-sync: exports each configured app's users and uploads them to Vellumgrid.
#include "syncctl/program.hpp"

int main(int argc, char** argv) { return vellumgrid::syncctl::main_program(argc, argv); }
