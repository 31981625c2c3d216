// argument_checks_test.cpp - Layer.boxReduce's arguments: conversion, checks and result codes.
#include <algorithm>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "layer_method/argument_rule.h"
#include "tests/layer_method/module_fixture.h"

void PrintTo(ArgumentCheck check, std::ostream* out) {
    const char* const names[] = {"accepted",
                                 "sourceWidthNotPositive",
                                 "sourceHeightNotPositive",
                                 "destinationWidthNotPositive",
                                 "destinationHeightNotPositive",
                                 "destinationWiderThanSource",
                                 "destinationTallerThanSource",
                                 "tooManyColumnsPerPixel",
                                 "tooManyRowsPerPixel"};
    *out << names[static_cast<int>(check)];
}

namespace layer_method_test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool readsAnyMember(const std::vector<std::string>& log) {
    return logHasPrefix(log, "InstanceOf") || logHasPrefix(log, "GetMember");
}

class ArgumentTest : public LinkedTest {
protected:
    void SetUp() override {
        LinkedTest::SetUp();
        src = filledLayer(100, 100, grey(77), "src");
        dst = filledLayer(100, 100, kUntouched, "dst");
        host.clearLog();
    }
    LayerObject* src = nullptr;
    LayerObject* dst = nullptr;
};

TEST_F(ArgumentTest, FewerThanNineArgumentsConvertNothing) {
    EXPECT_EQ(boxReduce(dst, {0.0, 0.0, 1.0, 1.0, src, 0, 0, 1}), kHostTooFewArguments);
    EXPECT_EQ(boxReduce(dst, std::vector<Value>{}), kHostTooFewArguments);
    EXPECT_TRUE(host.log().empty()) << host.log().front();
    expectPixels(dst, std::vector<std::uint32_t>(100 * 100, kUntouched));
    expectBalanced();
}

TEST_F(ArgumentTest, ATenthArgumentIsNeverLookedAt) {
    // An object as the tenth argument would raise on any conversion.
    Object* stranger = host.newObject("stranger");
    ASSERT_EQ(boxReduce(dst, {0.0, 0.0, 2.0, 2.0, src, 0, 0, 4, 4}), kHostOk);
    const std::vector<std::string> nineLog = host.log();
    host.clearLog();
    EXPECT_EQ(boxReduce(dst, {0.0, 0.0, 2.0, 2.0, src, 0, 0, 4, 4, stranger}), kHostOk);
    EXPECT_EQ(host.log(), nineLog);
    expectBalanced();
}

// The job fields the method fills from its arguments, before any layer is read.
ReduceJob numbersOf(const Arguments& a) {
    return jobFromArguments(a.dleft, a.dtop, a.dwidth, a.dheight, a.sleft, a.stop, a.swidth, a.sheight);
}

// Refused on the numbers alone: no member of either layer is read, and the rule
// names the first check that fails (the tool's message depends on it).
TEST_F(ArgumentTest, NumericRefusalsReadNoLayer) {
    using Check = ArgumentCheck;
    const struct {
        const char* name;
        Arguments args;
        ArgumentCheck check;
    } refusals[] = {
        {"swidth 0", {0.0, 0.0, 1.0, 1.0, 0, 0, 0, 4}, Check::sourceWidthNotPositive},
        {"swidth -1", {0.0, 0.0, 1.0, 1.0, 0, 0, -1, 4}, Check::sourceWidthNotPositive},
        {"sheight 0", {0.0, 0.0, 1.0, 1.0, 0, 0, 4, 0}, Check::sourceHeightNotPositive},
        {"swidth 2^32 is 0", {0.0, 0.0, 1.0, 1.0, 0, 0, 4294967296LL, 4}, Check::sourceWidthNotPositive},
        {"sheight 2^31 is negative", {0.0, 0.0, 1.0, 1.0, 0, 0, 4, 2147483648LL}, Check::sourceHeightNotPositive},
        {"dwidth 0.0", {0.0, 0.0, 0.0, 1.0, 0, 0, 4, 4}, Check::destinationWidthNotPositive},
        {"dwidth -3.5", {0.0, 0.0, -3.5, 1.0, 0, 0, 4, 4}, Check::destinationWidthNotPositive},
        {"dheight 0.0", {0.0, 0.0, 1.0, 0.0, 0, 0, 4, 4}, Check::destinationHeightNotPositive},
        {"dheight -0.0", {0.0, 0.0, 1.0, -0.0, 0, 0, 4, 4}, Check::destinationHeightNotPositive},
        {"dwidth 101.0 from swidth 100", {0.0, 0.0, 101.0, 1.0, 0, 0, 100, 100}, Check::destinationWiderThanSource},
        {"dheight 101.0 from sheight 100",
         {0.0, 0.0, 1.0, 101.0, 0, 0, 100, 100},
         Check::destinationTallerThanSource},
        // Past 2^23 source pixels per destination pixel a span's weight leaves 32 bits.
        {"swidth 100 into dwidth 1e-5", {0.0, 0.0, 1e-5, 1.0, 0, 0, 100, 100}, Check::tooManyColumnsPerPixel},
        {"sheight 2^23 into dheight 1", {0.0, 0.0, 1.0, 1.0, 0, 0, 4, 8388608}, Check::tooManyRowsPerPixel},
        {"a width below the resolution of its edge",
         {1.0, 0.0, 1e-17, 1.0, 0, 0, 4, 4},
         Check::tooManyColumnsPerPixel},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(checkArguments(numbersOf(r.args)), r.check);
        host.clearLog();
        EXPECT_EQ(boxReduce(dst, r.args, src), kHostArgumentsRefused);
        EXPECT_FALSE(readsAnyMember(host.log()));
        EXPECT_FALSE(dst->writable());
    }
    expectPixels(dst, std::vector<std::uint32_t>(100 * 100, kUntouched));
    expectBalanced();
}

// Calls that pass every check: the destination may exceed the source by less than
// one pixel per axis, and what the clip leaves no area for returns 0 and writes nothing.
TEST_F(ArgumentTest, AcceptedCallsReturnZero) {
    const struct {
        const char* name;
        Arguments args;
        bool writes;
    } calls[] = {
        {"dwidth 100.0 from swidth 100", {0.0, 0.0, 100.0, 100.0, 0, 0, 100, 100}, true},
        {"dwidth and dheight 100.75 from 100", {0.0, 0.0, 100.75, 100.75, 0, 0, 100, 100}, true},
        {"dwidth 0.5 from swidth 1", {0.0, 0.0, 0.5, 0.5, 0, 0, 1, 1}, true},
        {"NaN dwidth", {0.0, 0.0, kNaN, 1.0, 0, 0, 4, 4}, false},
        {"NaN dheight", {0.0, 0.0, 1.0, kNaN, 0, 0, 4, 4}, false},
        {"NaN dleft", {kNaN, 0.0, 1.0, 1.0, 0, 0, 4, 4}, false},
        {"infinite dtop", {0.0, -std::numeric_limits<double>::infinity(), 1.0, 1.0, 0, 0, 4, 4}, false},
        {"dwidth 2^31", {0.0, 0.0, 2147483648.0, 1.0, 0, 0, 4, 4}, false},
        {"dleft 3e9", {3e9, 0.0, 1.0, 1.0, 0, 0, 4, 4}, false},
        {"dleft -2^30 with dwidth 2^31", {-1073741824.0, 0.0, 2147483648.0, 1.0, 0, 0, 4, 4}, false},
        {"dleft below -2^31, right edge inside", {-3e9, 0.0, 3e9 + 2.0, 1.0, 0, 0, 4, 4}, false},
        {"dtop -2^30 with dheight 2^31", {0.0, -1073741824.0, 1.0, 2147483648.0, 0, 0, 4, 4}, false},
        {"ratio 8388607.98 along both axes",
         {0.0, 0.0, 100.0 / 8388607.98, 100.0 / 8388607.98, 0, 0, 100, 100},
         true},
        {"source left of the image", {0.0, 0.0, 1.0, 1.0, -5, 0, 5, 4}, false},
        {"source right of the image", {0.0, 0.0, 1.0, 1.0, 100, 0, 4, 4}, false},
        {"destination right of the image", {100.0, 0.0, 1.0, 1.0, 0, 0, 4, 4}, false},
        {"destination ending at column 0", {-2.0, 0.0, 2.0, 1.0, 0, 0, 4, 4}, false},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checkArguments(numbersOf(c.args)), ArgumentCheck::accepted);
        dst->fill(kUntouched);
        EXPECT_EQ(boxReduce(dst, c.args, src), kHostOk);
        const std::vector<std::uint32_t> after = dst->pixels();
        const bool written =
            std::find_if(after.begin(), after.end(), [](std::uint32_t p) { return p != kUntouched; }) != after.end();
        EXPECT_EQ(written, c.writes);
        EXPECT_TRUE(dst->paddingIntact());
    }
    expectBalanced();
}

using RatioLimitTest = LinkedTest;

// A destination pixel that stands for about 2^23 source pixels or more along an axis
// would need span weights past 32 bits: such a call is refused rather than answered
// with 0 and nothing drawn. Just below the limit the pixel is drawn.
TEST_F(RatioLimitTest, TooManySourcePixelsPerDestinationPixelAreRefused) {
    const struct {
        const char* name;
        std::int32_t sourceColumns;
        double dwidth;
        HostResult code;
    } calls[] = {
        {"1,000,000 columns into 0.1192", 1000000, 0.1192, kHostArgumentsRefused},
        {"8,388,608 columns into 1", 8388608, 1.0, kHostArgumentsRefused},
        {"8,388,607 columns into 1", 8388607, 1.0, kHostOk},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        LayerObject* src = filledLayer(c.sourceColumns, 1, grey(77), "src");
        LayerObject* dst = filledLayer(1, 1, kUntouched, "dst");
        EXPECT_EQ(boxReduce(dst, {0.0, 0.0, c.dwidth, 1.0, 0, 0, c.sourceColumns, 1}, src), c.code);
        // The one pixel is fully covered only where dwidth reaches its edge.
        if (c.code == kHostOk) expectPixels(dst, {grey(77)});
        else
            expectPixels(dst, {kUntouched});
    }
    expectBalanced();
}

// Integers keep their low 32 bits: 4294967297 acts as 1, 4294967296 + 2 as 2.
TEST_F(ArgumentTest, IntegerArgumentsKeepTheirLow32Bits) {
    src->setPixels([] {
        std::vector<std::uint32_t> p(100 * 100, grey(0));
        p[100 * 2 + 2] = grey(200);
        return p;
    }());
    EXPECT_EQ(boxReduce(dst, {0.0, 0.0, 1.0, 1.0, 4294967298LL, 4294967298LL, 4294967297LL, 4294967297LL}, src),
              kHostOk);
    EXPECT_EQ(dst->pixel(0, 0), grey(200));
    EXPECT_EQ(dst->pixel(1, 0), kUntouched);
    expectBalanced();
}

// Converted from the ninth to the first: of several arguments that cannot be
// converted, the script sees the error of the one with the highest position.
TEST_F(ArgumentTest, ArgumentsAreConvertedLastToFirst) {
    const char* const conversion[9] = {"AsReal",    "AsReal",    "AsReal",    "AsReal",   "AsObjectNoAddRef",
                                       "AsInteger", "AsInteger", "AsInteger", "AsInteger"};
    const char* const error[9] = {"real",    "real",    "real",    "real",   "object",
                                  "integer", "integer", "integer", "integer"};
    for (int failing = 1; failing <= 9; ++failing) {
        SCOPED_TRACE("every argument up to position " + std::to_string(failing) + " fails");
        std::vector<Value> args = {0.0, 0.0, 1.0, 1.0, src, 0, 0, 4, 4};
        // A string converts to neither an object nor a number that it does not spell.
        for (int position = 1; position <= failing; ++position) args[static_cast<std::size_t>(position - 1)] = u"x";
        host.clearLog();
        try {
            boxReduce(dst, args);
            ADD_FAILURE() << "no error reached the script";
        } catch (const ScriptError& e) {
            EXPECT_EQ(e.message, std::string("cannot convert string to ") + error[failing - 1]);
        }
        std::vector<std::string> expected;
        for (int position = 9; position >= failing; --position) expected.push_back(conversion[position - 1]);
        EXPECT_EQ(host.log(), expected);
    }
    expectPixels(dst, std::vector<std::uint32_t>(100 * 100, kUntouched));
    expectBalanced();
}

// The result value handed in is neither read nor written, on any path.
TEST_F(ArgumentTest, TheResultValueIsNeverTouched) {
    Object* stranger = host.newObject("stranger");
    {
        const struct {
            const char* name;
            std::vector<Value> args;
            HostResult code;
        } calls[] = {
            {"drawn", {0.0, 0.0, 2.0, 2.0, src, 0, 0, 4, 4}, kHostOk},
            {"too few arguments", {0.0}, kHostTooFewArguments},
            {"numbers refused", {0.0, 0.0, 2.0, 2.0, src, 0, 0, 0, 4}, kHostArgumentsRefused},
            {"source refused", {0.0, 0.0, 2.0, 2.0, stranger, 0, 0, 4, 4}, kHostArgumentsRefused},
        };
        for (const auto& c : calls) {
            SCOPED_TRACE(c.name);
            Value result(u"untouched");
            EXPECT_EQ(boxReduce(dst, c.args, &result), c.code);
            EXPECT_EQ(result.string(), u"untouched");
        }
        Value result(u"untouched");
        EXPECT_THROW(boxReduce(dst, {0.0, 0.0, 2.0, 2.0, src, 0, 0, 4, stranger}, &result), ScriptError);
        EXPECT_EQ(result.string(), u"untouched");
    }
    expectBalanced();
}

}  // namespace
}  // namespace layer_method_test
