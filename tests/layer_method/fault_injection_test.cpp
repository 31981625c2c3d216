// fault_injection_test.cpp - a host exception at every host call of a link, a method call and an unlink; a failed allocation.
//
// For n = 1, 2, ... the n-th host call raises, until the operation runs through.
// Each time the exception reaches the caller unchanged, nothing is written, and
// once the module is unlinked no value, string, object or reference is left.
#include <cstddef>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "tests/layer_method/module_fixture.h"

// The module's one allocation per call is a nothrow operator new. On Linux the
// loaded module binds to this program's replacement below, so a test can make it
// fail. A Windows DLL takes its allocation functions from its own runtime, never
// from the program: there the case is left out.
#ifndef _WIN32
namespace {

int failingNothrowAllocations = 0;  // the next ones that fail
int nothrowAllocations = 0;

}  // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    ++nothrowAllocations;
    if (failingNothrowAllocations > 0) {
        --failingNothrowAllocations;
        return nullptr;
    }
    // As the library's own: the throwing form, so that every block is released by
    // the operator delete that the module calls.
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
#endif

namespace layer_method_test {
namespace {

constexpr long kMaxCalls = 1000;

// Runs act with the n-th host call raising; true when it raised.
bool raisesAt(Session& s, long n, const std::function<void()>& act) {
    s.host.raiseAtCall(n);
    bool raised = false;
    try {
        act();
    } catch (const ScriptError& e) {
        raised = true;
        EXPECT_EQ(e.kind, ScriptError::Kind::injected) << e.message;
    }
    s.host.raiseAtCall(0);
    return raised;
}

TEST(FaultInjectionTest, EveryHostCallOfALink) {
    long faults = 0;
    for (long n = 1; n < kMaxCalls; ++n) {
        SCOPED_TRACE("host call " + std::to_string(n) + " of the link raises");
        Session s;
        const bool raised = raisesAt(s, n, [&] { s.link(); });
        EXPECT_EQ(s.host.counts().values, 0);
        EXPECT_EQ(s.host.counts().strings, 0);
        // The unlink releases what the link did get.
        s.unlink();
        s.expectBalanced();
        if (!raised) break;
        ++faults;
    }
    // The property fetch alone makes eleven host calls that can raise.
    EXPECT_GT(faults, 11);
}

TEST(FaultInjectionTest, EveryHostCallOfAMethodCall) {
    const struct {
        const char* name;
        bool destinationHasImage;
        HostResult code;
    } calls[] = {
        {"a drawn call", true, kHostOk},
        {"a call refused at the destination", false, kHostArgumentsRefused},
    };
    for (const auto& c : calls) {
        long faults = 0;
        for (long n = 1; n < kMaxCalls; ++n) {
            SCOPED_TRACE(std::string(c.name) + ": host call " + std::to_string(n) + " raises");
            Session s;
            LayerObject* src = s.filledLayer(8, 8, grey(50), "src", -32);
            LayerObject* dst = s.filledLayer(4, 4, kUntouched, "dst");
            if (!c.destinationHasImage) dst->overrideMember(u"hasImage", MemberOverride::value(0));
            s.link();

            HostResult code = 1;
            const bool raised = raisesAt(s, n, [&] {
                code = s.boxReduce(dst, {0.0, 0.0, 4.0, 4.0, 0, 0, 8, 8}, src);
            });
            if (!raised) {
                EXPECT_EQ(code, c.code);
            }
            const bool drawn = !raised && code == kHostOk;
            expectPixels(dst, std::vector<std::uint32_t>(16, drawn ? grey(50) : kUntouched));
            expectPixels(src, std::vector<std::uint32_t>(64, grey(50)));
            dst->clearOverrides();
            s.expectBalanced();
            if (!raised) break;
            ++faults;
        }
        // Nine conversions and sixteen host calls that can raise for each layer read in full.
        EXPECT_EQ(faults, c.destinationHasImage ? 9 + 16 + 16 : 9 + 16 + 4) << c.name;
    }
}

// Out of memory is no success: when neither the block with the lines nor the one for
// the tables alone can be had, the method returns -1 and writes nothing, and the same
// call goes through once memory is back. When only the first is refused, the
// per-pixel walk draws with the second.
#ifndef _WIN32
TEST(FaultInjectionTest, AFailedAllocationReturnsMinusOneAndWritesNothing) {
    Session s;
    LayerObject* src = s.filledLayer(8, 8, grey(50), "src");
    LayerObject* dst = s.filledLayer(4, 4, kUntouched, "dst");
    s.link();
    nothrowAllocations = 0;
    failingNothrowAllocations = 2;
    const HostResult failed = s.boxReduce(dst, {0.0, 0.0, 4.0, 4.0, 0, 0, 8, 8}, src);
    failingNothrowAllocations = 0;
    ASSERT_EQ(nothrowAllocations, 2) << "the module's allocations did not reach the replacement";
    EXPECT_EQ(failed, kHostFailed);
    expectPixels(dst, std::vector<std::uint32_t>(16, kUntouched));
    nothrowAllocations = 0;
    failingNothrowAllocations = 1;
    EXPECT_EQ(s.boxReduce(dst, {0.0, 0.0, 4.0, 4.0, 0, 0, 8, 8}, src), kHostOk);
    failingNothrowAllocations = 0;
    EXPECT_EQ(nothrowAllocations, 2);
    expectPixels(dst, std::vector<std::uint32_t>(16, grey(50)));
    expectPixels(src, std::vector<std::uint32_t>(64, grey(50)));
    s.expectBalanced();
}
#endif

TEST(FaultInjectionTest, EveryHostCallOfAnUnlink) {
    long faults = 0;
    for (long n = 1; n < kMaxCalls; ++n) {
        SCOPED_TRACE("host call " + std::to_string(n) + " of the unlink raises");
        Session s;
        LayerObject* src = s.filledLayer(8, 8, grey(50), "src");
        LayerObject* dst = s.filledLayer(4, 4, kUntouched, "dst");
        s.link();
        EXPECT_EQ(s.boxReduce(dst, {0.0, 0.0, 4.0, 4.0, 0, 0, 8, 8}, src), kHostOk);

        const bool raised = raisesAt(s, n, [&] { s.module.unlink(); });
        EXPECT_EQ(s.host.counts().values, 0);
        EXPECT_EQ(s.host.counts().strings, 0);
        // An unlink that raised is finished by the next one.
        s.unlink();
        s.expectBalanced();
        if (!raised) break;
        ++faults;
    }
    EXPECT_GT(faults, 0);
}

}  // namespace
}  // namespace layer_method_test
