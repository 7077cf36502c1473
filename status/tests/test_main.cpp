// The KorStat tests' main (offscreen_tests.h).
#include "status/tests/offscreen_tests.h"

int main(int argc, char** argv) { return RunTestsOffscreen(argc, argv, "korstat-test-bus"); }
