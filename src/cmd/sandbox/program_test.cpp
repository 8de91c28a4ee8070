// Tests of the real program's sandbox command in real namespaces.
#include <gtest/gtest.h>

TEST(ProgramSandboxTest, Placeholder) {}
