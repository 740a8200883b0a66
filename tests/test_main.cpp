#include <gtest/gtest.h>

#include "win32.h"

int main(int argc, char** argv) {
    // File access goes through the bound system procedures on Windows; the fakes of the
    // recorder and player tests replace single ones and put them back afterwards.
    dubrik::bindSystem();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
