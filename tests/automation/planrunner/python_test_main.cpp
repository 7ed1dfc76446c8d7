// Test binaries that embed the interpreter start it here, once, before any test runs.
#include <gtest/gtest.h>

#include <cstdlib>

#include "automation/python_bridge.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Variables that steer a normally started python3 point at nothing: the embedded
  // interpreter must start regardless, from Debian's installation.
  ::setenv("PYTHONHOME", "/nonexistent/pythonhome", 1);
  ::setenv("PYTHONPATH", "/nonexistent/pythonpath", 1);
  ::setenv("PYTHONSTARTUP", "/nonexistent/startup.py", 1);
  vellumgrid::automation::python::start();
  return RUN_ALL_TESTS();
}
