// fuzz_input.h - turns fuzz input bytes into the numbers of a Layer.boxReduce call.
//
// File: a ByteReader hands out the input front to back and zeros once it runs
// dry, so that every input decodes and a short input means small values. Each
// real and each integer argument takes a fixed number of bytes whatever form it
// is decoded in, so that a mutation of one argument leaves the others in place.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace fuzz {

class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : next(data), left(size) {}

    std::uint8_t byte() {
        if (left == 0) return 0;
        --left;
        return *next++;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
        return v;
    }
    std::uint64_t u64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(byte()) << (8 * i);
        return v;
    }
    std::int16_t i16() { return static_cast<std::int16_t>(u16()); }

    // What the fixed fields did not use: pixel bytes, string texts.
    const std::uint8_t* rest() const { return next; }
    std::size_t restSize() const { return left; }

private:
    const std::uint8_t* next;
    std::size_t left;
};

// Signed from unsigned bits, without an out-of-range conversion.
inline std::int32_t asInt32(std::uint32_t bits) {
    std::int32_t v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}
inline std::int64_t asInt64(std::uint64_t bits) {
    std::int64_t v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

inline const double kSpecialReals[] = {
    0.0,
    -0.0,
    std::numeric_limits<double>::quiet_NaN(),
    -std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(),
    std::numeric_limits<double>::min(),
    std::numeric_limits<double>::denorm_min(),
    -std::numeric_limits<double>::denorm_min(),
    std::numeric_limits<double>::max(),
    -std::numeric_limits<double>::max(),
    2147483648.0,
    -2147483648.0,
    2147483647.0,
    2147483647.5,
    -2147483648.5,
    -2147483649.0,
    1073741824.0,
    -1073741824.0,
    4294967296.0,
    3e9,
    -3e9,
    1e-17,
    1e-300,
    1e300,
    0.5,
    0.9999999999999999,  // just below 1
    1.0000000000000002,  // just above 1
    1.0 / 3.0,
    2.0 / 3.0,
    0.0625,
    4503599627370496.0,  // 2^52: no fraction left
    9007199254740993.0,  // 2^53 + 1 rounds to 2^53
};

// Eight modes, nine bytes whatever the mode. base is the size the value is
// naturally close to (the source size for a destination size, the destination
// image size for an edge).
inline double decodeReal(ByteReader& in, double base) {
    const std::uint8_t mode = in.byte();
    const std::uint64_t bits = in.u64();
    const auto low16 = static_cast<std::int16_t>(static_cast<std::uint16_t>(bits));
    const auto third = static_cast<std::uint8_t>(bits >> 16);
    switch (mode % 8) {
        case 0: {
            double v;
            std::memcpy(&v, &bits, sizeof v);  // any bit pattern: NaNs, denormals, huge
            return v;
        }
        case 1: return low16 / 4.0;
        case 2: return kSpecialReals[bits % (sizeof kSpecialReals / sizeof kSpecialReals[0])];
        case 3: return low16 / static_cast<double>(1 + third % 64);
        case 4: return base * (static_cast<std::uint16_t>(low16) / 32768.0);  // 0 to twice the base
        case 5: return base + low16 / 256.0;
        case 6: return base - static_cast<double>(third % 4) + low16 / 4096.0;
        default: return std::ldexp(static_cast<double>(low16), static_cast<int>(third % 128) - 80);
    }
}

inline const std::int64_t kSpecialIntegers[] = {
    0,
    1,
    -1,
    2,
    -2,
    64,
    65,
    -64,
    -65,
    INT32_MAX,
    INT32_MIN,
    INT32_MAX - 1,
    INT32_MIN + 1,
    INT32_MAX - 63,
    INT32_MIN + 64,
    1 << 30,
    -(1 << 30),
    16843009,
    65536,
    65537,
    // Beyond 32 bits, for the method: taken modulo 2^32 there.
    INT64_C(4294967296),
    INT64_C(4294967297),
    INT64_C(-4294967295),
    INT64_C(2147483648),
    INT64_C(-2147483649),
    INT64_MAX,
    INT64_MIN,
};

// Six modes, five bytes whatever the mode. base is the source image size of
// the argument's axis.
inline std::int64_t decodeInteger(ByteReader& in, std::int32_t base) {
    const std::uint8_t mode = in.byte();
    const std::uint32_t bits = in.u32();
    const auto small = static_cast<std::int8_t>(static_cast<std::uint8_t>(bits));
    switch (mode % 6) {
        case 0: return asInt32(bits);
        case 1: return small;
        case 2: return kSpecialIntegers[bits % (sizeof kSpecialIntegers / sizeof kSpecialIntegers[0])];
        case 3: return std::int64_t{base} + small;
        case 4: return -std::int64_t{base} + small;
        default: return static_cast<std::int64_t>(small) * 4294967296;  // high bits only, for the method
    }
}

}  // namespace fuzz
