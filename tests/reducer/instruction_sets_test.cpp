// instruction_sets_test.cpp - the choice of instruction set: the rule on what the processor reports, and this run's pick.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include "reducer/kernel_plan.h"

namespace {

const char* nameOf(InstructionSet set) {
    switch (set) {
        case InstructionSet::scalar: return "scalar";
        case InstructionSet::sse2: return "sse2";
        case InstructionSet::avx2: return "avx2";
    }
    return "?";
}

#if BOXREDUCE_AVX2
TEST(InstructionSets, Avx2TakesTheProcessorAndTheOsSavingYmm) {
    constexpr std::uint32_t osxsave = 1u << 27, avx = 1u << 28, avx2 = 1u << 5;
    constexpr std::uint64_t xmmYmm = 0x6;
    struct Case {
        const char* name;
        ProcessorReport report;
        InstructionSet expected;
    };
    const Case cases[] = {
        {"everything", {13, osxsave | avx, avx2, xmmYmm | 1}, InstructionSet::avx2},
        {"everything, exactly the bits", {7, osxsave | avx, avx2, xmmYmm}, InstructionSet::avx2},
        {"no AVX2 bit (an AVX-only processor)", {13, osxsave | avx, ~avx2, 0xff}, InstructionSet::sse2},
        {"leaf 7 not answered", {6, osxsave | avx, avx2, xmmYmm}, InstructionSet::sse2},
        {"no AVX", {13, osxsave, avx2, xmmYmm}, InstructionSet::sse2},
        {"no OSXSAVE: the OS manages no extended state", {13, avx, avx2, xmmYmm}, InstructionSet::sse2},
        {"the OS does not save YMM", {13, osxsave | avx, avx2, 0x3}, InstructionSet::sse2},
        {"the OS saves YMM but not XMM", {13, osxsave | avx, avx2, 0x5}, InstructionSet::sse2},
        {"nothing", {0, 0, 0, 0}, InstructionSet::sse2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nameOf(instructionSetFor(c.report)), std::string(nameOf(c.expected)));
    }
}
#endif

// The instruction set this run must pick, as the test run states it (the emulated runs
// pose as processors with and without AVX2), or else as the OS reports the processor:
// Linux lists avx2 among its flags, and Windows reports PF_AVX2_INSTRUCTIONS_AVAILABLE,
// only where the OS also saves the YMM state.
std::string expectedInstructionSet() {
    const char* stated = std::getenv("BOXREDUCE_EXPECTED_INSTRUCTION_SET");
    if (stated != nullptr && *stated != '\0') return stated;
#if defined(_WIN32) && BOXREDUCE_AVX2
    constexpr DWORD avx2Feature = 40;  // PF_AVX2_INSTRUCTIONS_AVAILABLE, missing from older headers
    return IsProcessorFeaturePresent(avx2Feature) ? "avx2" : "sse2";
#elif defined(__linux__) && BOXREDUCE_AVX2
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.compare(0, 5, "flags") != 0) continue;
        std::istringstream flags(line.substr(line.find(':') + 1));
        std::string flag;
        while (flags >> flag)
            if (flag == "avx2") return "avx2";
        return "sse2";
    }
#endif
    return "";
}

TEST(InstructionSets, BestIsWhatThisProcessorRuns) {
    const std::string expected = expectedInstructionSet();
    if (expected.empty()) GTEST_SKIP() << "this run states no instruction set to expect";
    EXPECT_EQ(nameOf(bestInstructionSet()), expected);
}

}  // namespace
