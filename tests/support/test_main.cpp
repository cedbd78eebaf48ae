// The main of every test program: runs the tests, then stops the runtime in order, so that no
// pool task of a test is still running while the process destroys its statics.
#include <gtest/gtest.h>

#include "core/runtime.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    core::stop_runtime();
    return status;
}
