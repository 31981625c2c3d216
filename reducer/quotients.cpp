// quotients.cpp - exact quotients by multiplication, each with the reason it is exact.
//
// The kernel divides a channel sum by the product of two span totals. The reference
// walk and the 64-bit sums use the integer division itself; the row functions use
// one of the three forms here, and the halves pass a fourth, in bytes, whose proof is
// beside it (rows_sse2.cpp). quotients.h states each form.
#include <cstdint>

#include "reducer/quotients.h"

bool makeShortDivider(std::uint32_t divisor, ShortDivider& divider) {
    if (divisor == 0 || divisor > maxBytesPerShortLane) return false;  // sums beyond 16 bits
    std::uint32_t log2 = 0;
    while ((2u << log2) <= divisor) ++log2;
    if ((1u << log2) == divisor) {
        divider = {0, log2};
        return true;
    }
    // multiplier = ceil(2^k / divisor) for k = 16 + log2 stays below 2^16. With
    // e = multiplier * divisor - 2^k, sum * multiplier / 2^k = sum / divisor +
    // sum * e / (divisor * 2^k); for sum = q * divisor + r the quotient stays q as
    // long as sum * e < 2^k, tested here for the largest sum, 255 * divisor.
    const std::uint64_t k = 16 + log2;
    const std::uint64_t multiplier = ((std::uint64_t{1} << k) + divisor - 1) / divisor;
    const std::uint64_t excess = multiplier * divisor - (std::uint64_t{1} << k);
    if (multiplier > 0xffffu || 255u * std::uint64_t{divisor} * excess >= (std::uint64_t{1} << k)) return false;
    divider = {static_cast<std::uint32_t>(multiplier), log2};
    return true;
}

// The reciprocal of columnTotal * rowTotal is taken as
//     (1 / columnTotal) * ((1 / rowTotal) * (1 + 2^-49)),
// the column's part once per call, the row's once per row.
//
// Why the truncated product c = sum * reciprocal is sum / divisor truncated, for any
// sum below 2^32 and totals below 2^32 (t = sum / divisor): the reciprocal takes four
// roundings (two reciprocals, the raise, their product) and the product with the sum
// (exact in a double) one more, each off by a factor within 1 +- 2^-53. The raise
// outweighs all five, so t <= c <= t * (1 + 2^-49 + 6 * 2^-53) < t + t * 2^-48. An
// integer t is met or passed, and never passed by a whole unit; a t with a fraction
// lies at least 1 / divisor below the next integer, and t * 2^-48 < 1 / divisor since
// sum = t * divisor < 2^48, so c stays below that integer too. Nothing here asks the
// totals to be in axisScale units: the blocks of whole pixels summed in 32 bits divide
// their plain sums by the pixels across times the rows down the same way.
double columnReciprocal(std::uint32_t columnTotal) { return 1.0 / static_cast<double>(columnTotal); }

double raisedRowReciprocal(std::uint32_t rowTotal) { return 1.0 / static_cast<double>(rowTotal) * (1.0 + 0x1p-49); }

// The float reciprocal of the shifted divisor is taken the same way,
//     (1 / columnTotal) * ((1 / rowTotal) * (1 + 2^-19)),
// both totals shifted, and the sum shifted too: floor(floor(sum / 2^k) / divisor) =
// floor(sum / (2^k * divisor)) for any sum, so the shift loses nothing.
//
// Why the truncated product c = (sum >> shift) * reciprocal is the quotient t of the
// shifted sum s by the shifted divisor d, for s up to maxFloatSum: s is below 2^24,
// so a float holds it. The reciprocal takes four roundings and the product one more,
// each off by a factor within 1 +- 2^-23: a rounding to float is within 2^-24, and
// one through a wider format first (a 32-bit build may keep floats in the x87
// registers) within 2^-24 + 2^-64. The raise, 16 * 2^-23, outweighs all five, so
// t <= c < t * (1 + 22 * 2^-23). An integer t is met or passed, and never passed by a
// whole unit; a t with a fraction lies at least 1 / d below the next integer, and
// t * 22 * 2^-23 < 1 / d since s = t * d <= 2^18 < 2^23 / 22.
float columnFloatReciprocal(std::uint32_t shiftedColumnTotal) {
    return 1.0f / static_cast<float>(shiftedColumnTotal);
}

float raisedRowFloatReciprocal(std::uint32_t shiftedRowTotal) {
    return 1.0f / static_cast<float>(shiftedRowTotal) * (1.0f + 0x1p-19f);
}
