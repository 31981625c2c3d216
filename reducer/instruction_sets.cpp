// instruction_sets.cpp - which row functions this processor and its OS can run, asked once.
//
// AVX2 needs three answers: the processor has it (cpuid leaf 7), the processor has
// AVX and lets the OS manage its state (leaf 1: AVX and OSXSAVE), and the OS saves
// the YMM registers on a task switch (XCR0 bits 1 and 2, read by xgetbv). Without the
// last, a thread switch would corrupt the upper halves of the registers.
#include <cstdint>

#include "reducer/kernel_plan.h"

#if BOXREDUCE_AVX2
#if defined(_MSC_VER)
#include <immintrin.h>
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif

namespace {

constexpr std::uint32_t osxsaveBit = 1u << 27;
constexpr std::uint32_t avxBit = 1u << 28;
constexpr std::uint32_t avx2Bit = 1u << 5;
constexpr std::uint64_t xmmAndYmmState = 0x6;

#if BOXREDUCE_AVX2
ProcessorReport askProcessor() {
    ProcessorReport report = {0, 0, 0, 0};
#if defined(_MSC_VER)
    int registers[4];
    __cpuid(registers, 0);
    report.maxLeaf = static_cast<std::uint32_t>(registers[0]);
    if (report.maxLeaf >= 1) {
        __cpuid(registers, 1);
        report.leaf1Ecx = static_cast<std::uint32_t>(registers[2]);
    }
    if (report.maxLeaf >= 7) {
        __cpuidex(registers, 7, 0);
        report.leaf7Ebx = static_cast<std::uint32_t>(registers[1]);
    }
    if ((report.leaf1Ecx & osxsaveBit) != 0) report.xcr0 = _xgetbv(0);
#else
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // __get_cpuid_max first checks that the processor has cpuid at all (a 32-bit one might not).
    // GCC declares it unsigned, Clang int: the leaf count either way.
    report.maxLeaf = static_cast<std::uint32_t>(__get_cpuid_max(0, nullptr));
    if (report.maxLeaf >= 1 && __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) report.leaf1Ecx = ecx;
    if (report.maxLeaf >= 7 && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) report.leaf7Ebx = ebx;
    // xgetbv faults where OSXSAVE is clear. Written as an instruction, not the intrinsic,
    // which would need this file built for XSAVE.
    if ((report.leaf1Ecx & osxsaveBit) != 0) {
        std::uint32_t low = 0, high = 0;
        __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        report.xcr0 = (std::uint64_t{high} << 32) | low;
    }
#endif
    return report;
}
#endif

}  // namespace

InstructionSet instructionSetFor(const ProcessorReport& report) {
#if BOXREDUCE_AVX2
    const bool avx = (report.leaf1Ecx & (osxsaveBit | avxBit)) == (osxsaveBit | avxBit) &&
                     (report.xcr0 & xmmAndYmmState) == xmmAndYmmState;
    if (avx && report.maxLeaf >= 7 && (report.leaf7Ebx & avx2Bit) != 0) return InstructionSet::avx2;
#else
    (void)report;
#endif
#if BOXREDUCE_SSE2
    return InstructionSet::sse2;
#else
    return InstructionSet::scalar;
#endif
}

InstructionSet bestInstructionSet() {
#if BOXREDUCE_AVX2
    // cpuid traps to the hypervisor in a virtual machine and costs microseconds there:
    // asked once, before the first call's loops.
    static const InstructionSet best = instructionSetFor(askProcessor());
    return best;
#else
    return instructionSetFor(ProcessorReport{0, 0, 0, 0});
#endif
}
