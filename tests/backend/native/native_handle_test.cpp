/*
 * Checks that a NativeHandle gives back its one reference exactly once, whether by dispose(), at
 * the end of its life or after a move. Two counting functions take the place of the native
 * increment and decrement and log the values they receive, so the tests can compare both number
 * and order.
 */
#include "backend/native/native_exceptions.h"
#include "backend/native/native_handle.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tolvic;

namespace {

// The counting functions receive nothing but the value, so their logs are globals, and SetUp()
// must empty them because they outlast each test.
std::vector<uint64_t> g_increments;
std::vector<uint64_t> g_decrements;
void countIncrement(uint64_t value)
{
    g_increments.push_back(value);
}
void countDecrement(uint64_t value)
{
    g_decrements.push_back(value);
}

class NativeHandleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_increments.clear();
        g_decrements.clear();
    }
};

} // namespace

TEST_F(NativeHandleTest, DoubleReleaseDecrementsOnce)
{
    NativeHandle handle(42, countIncrement, countDecrement);
    handle.dispose();
    handle.dispose();
    EXPECT_TRUE(handle.isDisposed());
    EXPECT_EQ(g_decrements, std::vector<uint64_t>{42});
}

TEST_F(NativeHandleTest, EndOfLifeReleasesUnlessAlreadyReleased)
{
    {
        NativeHandle kept(1, countIncrement, countDecrement);
        NativeHandle released(2, countIncrement, countDecrement);
        released.dispose();
    }
    // Value 2 comes from the explicit dispose() and 1 from the end of the scope; the destructor of
    // the released handle adds no second 2.
    EXPECT_EQ(g_decrements, (std::vector<uint64_t>{2, 1}));
}

TEST_F(NativeHandleTest, MoveTransfersTheOneReference)
{
    {
        NativeHandle first(7, countIncrement, countDecrement);
        NativeHandle second(std::move(first));
        EXPECT_TRUE(first.isDisposed());
        NativeHandle third(8, countIncrement, countDecrement);
        third = std::move(second); // releases 8, takes 7
        EXPECT_EQ(g_decrements, std::vector<uint64_t>{8});
    }
    EXPECT_EQ(g_decrements, (std::vector<uint64_t>{8, 7}));
}

TEST_F(NativeHandleTest, PassingAsArgumentTakesAReferenceAndReleasedHandleRefuses)
{
    NativeHandle handle(5, countIncrement, countDecrement);
    EXPECT_EQ(handle.valueForCall("Account"), 5u);
    handle.retainForCall();
    EXPECT_EQ(g_increments, std::vector<uint64_t>{5});
    handle.dispose();
    EXPECT_THROW(handle.valueForCall("Account"), NativePanicException);
    handle.retainForCall();
    EXPECT_EQ(g_increments.size(), 1u);
}
