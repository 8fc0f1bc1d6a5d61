// How many iterations the stress tests run.
//
// BUSPORT_STRESS_SCALE, a positive fraction (default 1), scales every
// iteration count, so that slow runs (valgrind) can do fewer; each count stays
// at least 1. Thread counts are not scaled.
#ifndef BUSPORT_TESTS_STRESS_STRESSSCALE_H
#define BUSPORT_TESTS_STRESS_STRESSSCALE_H

#include <cstdlib>

namespace busport_test {

inline int scaledIterations(int iterations) {
    const char* text = std::getenv("BUSPORT_STRESS_SCALE");
    const double scale = text != nullptr ? std::atof(text) : 1.0;
    const int scaled = scale > 0 ? static_cast<int>(iterations * scale) : iterations;
    return scaled > 0 ? scaled : 1;
}

}  // namespace busport_test

#endif  // BUSPORT_TESTS_STRESS_STRESSSCALE_H
