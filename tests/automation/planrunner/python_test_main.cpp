// Test binaries that embed the interpreter start it here, once, before any test runs.
#include <gtest/gtest.h>

#include "automation/python_bridge.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vellumgrid::automation::python::start();
  return RUN_ALL_TESTS();
}
