/*
 * Checks that a live BaseObject and a server lock each add one to the same module-wide count,
 * measured from a baseline because the count need not start at zero.
 */
#include <gtest/gtest.h>
#include "BaseObject.h"
#include "ModuleObjects.h"

namespace {
class Counted : public MediaFoundationSamples::BaseObject
{};
}  // namespace

TEST(BaseObject, CountsLiveObjectsAndServerLocks)
{
    LONG before = SettledModuleObjectCount();
    Counted* a = new Counted;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(MediaFoundationSamples::GetModuleObjectCount(), before + 1);
    MediaFoundationSamples::LockModule();
    EXPECT_EQ(MediaFoundationSamples::GetModuleObjectCount(), before + 2);
    delete a;
    MediaFoundationSamples::UnlockModule();
    EXPECT_EQ(MediaFoundationSamples::GetModuleObjectCount(), before);
}
