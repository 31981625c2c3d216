// numeric.cpp - the one conversion of a real to a 32-bit integer.
#include "reducer/reducer.h"

std::int32_t truncToInt32(double value) {
    // A bare cast is undefined outside the range and differs between x87 and SSE;
    // compare first. The comparisons are false for NaN, which lands in the fallback.
    if (value > -2147483649.0 && value < 2147483648.0) return static_cast<std::int32_t>(value);
    return INT32_MIN;
}
