// quotients.h - exact quotients by multiplication: the forms the row functions divide by.
//
// The kernel divides a channel sum by the product of two span totals. The reference walk
// and the 64-bit sums use the integer division itself; the row functions use one of the
// three forms here (quotients.cpp proves each), and the halves a fourth, in bytes, whose
// proof is beside it (rows_sse2.cpp).
#pragma once

#include <cstdint>

#include "reducer/row_functions.h"

// Division by multiply-and-shift in 16-bit lanes, for plain sums of blocks of whole
// pixels: q = (sum * multiplier) >> (16 + shift), or sum >> shift when multiplier is 0
// (a power of two). Made only where it equals sum / divisor for every sum from 0 to
// 255 * divisor, for divisors up to maxBytesPerShortLane.
bool makeShortDivider(std::uint32_t divisor, ShortDivider& divider);
inline std::uint32_t divideShort(std::uint32_t sum, const ShortDivider& d) {
    return d.multiplier == 0 ? sum >> d.shift : (sum * d.multiplier) >> (16 + d.shift);
}

// sum / (columnTotal * rowTotal): one multiply by the product of columnReciprocal
// and raisedRowReciprocal, truncated. Exact for every sum below maxReciprocalSum,
// every 32-bit sum among them.
constexpr std::uint64_t maxReciprocalSum = std::uint64_t{1} << 48;
double columnReciprocal(std::uint32_t columnTotal);
double raisedRowReciprocal(std::uint32_t rowTotal);
inline std::uint32_t divideByReciprocal(std::uint32_t sum, double reciprocal) {
    return static_cast<std::uint32_t>(static_cast<double>(sum) * reciprocal);
}
// The sum lies below maxReciprocalSum, so signed conversions hold it: they are single
// instructions, where unsigned 64-bit ones branch on the top bit.
inline std::uint64_t divideByReciprocal(std::uint64_t sum, double reciprocal) {
    return static_cast<std::uint64_t>(
        static_cast<std::int64_t>(static_cast<double>(static_cast<std::int64_t>(sum)) * reciprocal));
}

// Single precision, for a call whose weights across are all multiples of 2^shiftX
// and down of 2^shiftY, its totals too (a ratio that is an exact fraction of a
// power of two, such as 1.5): its sums and divisors are then multiples of
// 2^(shiftX + shiftY), and with that shifted out of both, a sum up to maxFloatSum
// divides exactly by one multiply with the product of columnFloatReciprocal and
// raisedRowFloatReciprocal of the shifted totals, truncated.
constexpr std::uint32_t maxFloatSum = 1u << 18;
float columnFloatReciprocal(std::uint32_t shiftedColumnTotal);
float raisedRowFloatReciprocal(std::uint32_t shiftedRowTotal);
inline std::uint32_t divideByFloatReciprocal(std::uint32_t sum, std::uint32_t shift, float reciprocal) {
    return static_cast<std::uint32_t>(static_cast<float>(sum >> shift) * reciprocal);
}
