// Where the tests find the program the build made and the stand-ins the tree holds. The paths are
// compiled into one file (test_paths.cpp) instead of into every test, so that every other object
// file of the tests is the same in each clone of the tree and the compiler cache serves it there.
#pragma once

namespace velmo::testing {

// The built program.
const char* velmo_binary_path();
// The recording stand-in for the web app, support/origin.py.
const char* origin_script_path();

}  // namespace velmo::testing

#define VELMO_BINARY (::velmo::testing::velmo_binary_path())
#define VELMO_ORIGIN_SCRIPT (::velmo::testing::origin_script_path())
