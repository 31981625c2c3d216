// argument_checks_test.cpp - Layer.boxReduce's arguments: conversion, checks and result codes.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "tests/layer_method/module_fixture.h"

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

// Refused on the numbers alone: no member of either layer is read.
TEST_F(ArgumentTest, NumericRefusalsReadNoLayer) {
    const struct {
        const char* name;
        Arguments args;
    } refusals[] = {
        {"swidth 0", {0.0, 0.0, 1.0, 1.0, 0, 0, 0, 4}},
        {"swidth -1", {0.0, 0.0, 1.0, 1.0, 0, 0, -1, 4}},
        {"sheight 0", {0.0, 0.0, 1.0, 1.0, 0, 0, 4, 0}},
        {"swidth 2^32 is 0", {0.0, 0.0, 1.0, 1.0, 0, 0, 4294967296LL, 4}},
        {"sheight 2^31 is negative", {0.0, 0.0, 1.0, 1.0, 0, 0, 4, 2147483648LL}},
        {"dwidth 0.0", {0.0, 0.0, 0.0, 1.0, 0, 0, 4, 4}},
        {"dwidth -3.5", {0.0, 0.0, -3.5, 1.0, 0, 0, 4, 4}},
        {"dheight 0.0", {0.0, 0.0, 1.0, 0.0, 0, 0, 4, 4}},
        {"dheight -0.0", {0.0, 0.0, 1.0, -0.0, 0, 0, 4, 4}},
        {"dwidth 101.0 from swidth 100", {0.0, 0.0, 101.0, 1.0, 0, 0, 100, 100}},
        {"dheight 101.0 from sheight 100", {0.0, 0.0, 1.0, 101.0, 0, 0, 100, 100}},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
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
        {"width below the resolution of the edge", {1.0, 0.0, 1e-17, 1.0, 0, 0, 4, 4}, false},
        {"source left of the image", {0.0, 0.0, 1.0, 1.0, -5, 0, 5, 4}, false},
        {"source right of the image", {0.0, 0.0, 1.0, 1.0, 100, 0, 4, 4}, false},
        {"destination right of the image", {100.0, 0.0, 1.0, 1.0, 0, 0, 4, 4}, false},
        {"destination ending at column 0", {-2.0, 0.0, 2.0, 1.0, 0, 0, 4, 4}, false},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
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
    const char* const error[9] = {"real", "real", "real", "real", "object", "integer", "integer", "integer", "integer"};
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
