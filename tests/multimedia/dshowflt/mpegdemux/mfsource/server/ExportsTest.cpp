// The DLL's exports as a client reaches them: LoadLibrary and GetProcAddress.
#include <gtest/gtest.h>
#include <mfidl.h>
#include "MFByteStreamHandler.h"
#include "ServerModule.h"

using namespace server;

namespace {

typedef HRESULT(WINAPI* GetClassObjectFunction)(REFCLSID, REFIID, void**);
typedef HRESULT(WINAPI* CanUnloadFunction)();

// Loads the DLL anew for each test and looks its entry points up by name, so nothing here links
// against the server.
class Exports : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_module = LoadLibraryW(DllPath().c_str());
        ASSERT_NE(m_module, nullptr);
        // The detour through void* keeps compilers from warning about a cast between unlike
        // function pointer types.
        m_getClassObject = reinterpret_cast<GetClassObjectFunction>(
            reinterpret_cast<void*>(GetProcAddress(m_module, "DllGetClassObject")));
        m_canUnload =
            reinterpret_cast<CanUnloadFunction>(reinterpret_cast<void*>(GetProcAddress(m_module, "DllCanUnloadNow")));
        ASSERT_NE(m_getClassObject, nullptr);
        ASSERT_NE(m_canUnload, nullptr);
        // These two are checked for presence only; no test in this fixture calls them, so a
        // missing one does not stop the test.
        EXPECT_NE(GetProcAddress(m_module, "DllRegisterServer"), nullptr);
        EXPECT_NE(GetProcAddress(m_module, "DllUnregisterServer"), nullptr);
    }
    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, when the module may still be null.
        if (m_module != nullptr)
            FreeLibrary(m_module);
    }

    HMODULE m_module = nullptr;
    GetClassObjectFunction m_getClassObject = nullptr;
    CanUnloadFunction m_canUnload = nullptr;
};

}  // namespace

TEST_F(Exports, GetClassObjectAnswersOnlyTheHandlerClass)
{
    const CLSID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    struct Case
    {
        const char* what;
        const CLSID* clsid;
        const IID* iid;
        HRESULT expected;
    } cases[] = {
        {"another class", &other, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"the handler's factory", &kHandlerClass, &IID_IClassFactory, S_OK},
        {"the factory as IUnknown", &kHandlerClass, &IID_IUnknown, S_OK},
        {"the handler itself from the factory", &kHandlerClass, &__uuidof(IMFByteStreamHandler), E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A non-null start value makes the null check below meaningful: a refused request has to
        // clear the pointer, not just leave it alone.
        IUnknown* object = reinterpret_cast<IUnknown*>(1);
        EXPECT_EQ(m_getClassObject(*c.clsid, *c.iid, reinterpret_cast<void**>(&object)), c.expected);
        if (c.expected == S_OK) {
            ASSERT_NE(object, nullptr);
            object->Release();
        } else {
            EXPECT_EQ(object, nullptr);
        }
        // Holds after each case: a released factory and a refused request both leave nothing that
        // keeps the module loaded.
        EXPECT_EQ(m_canUnload(), S_OK);
    }
}

// One factory serves all steps, and each expected unload answer depends on the steps before it, so
// they can't be reordered freely.
TEST_F(Exports, LiveObjectsAndServerLocksKeepTheModuleLoaded)
{
    IClassFactory* factory = nullptr;
    ASSERT_EQ(m_getClassObject(kHandlerClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    // A factory that is not locked does not hold the module.
    EXPECT_EQ(m_canUnload(), S_OK);

    // Merely a non-null address to pass as the outer object. It has no vtable, so the test relies
    // on the factory refusing aggregation without calling through it.
    static int outerStorage;
    IUnknown* const outer = reinterpret_cast<IUnknown*>(&outerStorage);
    IUnknown* handler = nullptr;
    enum Action
    {
        Lock,
        Unlock,
        Create,
        CreateAggregated,
        CreateAggregatedOther,
        CreateOther,
        ReleaseHandler
    };
    // canUnload is the answer expected after the step. In the last four steps the lock count runs
    // 1, 2, 1, 0, giving S_FALSE three times and then S_OK, which shows that locks are counted and
    // not kept as a flag.
    struct Step
    {
        const char* what;
        Action action;
        HRESULT expected;
        HRESULT canUnload;
    } steps[] = {
        {"LockServer(TRUE)", Lock, S_OK, S_FALSE},
        {"LockServer(FALSE)", Unlock, S_OK, S_OK},
        {"a handler", Create, S_OK, S_FALSE},
        {"the handler released", ReleaseHandler, S_OK, S_OK},
        {"aggregated, IUnknown", CreateAggregated, CLASS_E_NOAGGREGATION, S_OK},
        {"aggregated, another interface", CreateAggregatedOther, E_NOINTERFACE, S_OK},
        {"an interface the handler lacks", CreateOther, E_NOINTERFACE, S_OK},
        {"locked twice", Lock, S_OK, S_FALSE},
        {"", Lock, S_OK, S_FALSE},
        {"unlocked once", Unlock, S_OK, S_FALSE},
        {"unlocked twice", Unlock, S_OK, S_OK},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // No step expects this value, so an action that failed to set hr would be noticed.
        HRESULT hr = E_UNEXPECTED;
        IUnknown* object = nullptr;
        switch (s.action) {
        case Lock: hr = factory->LockServer(TRUE); break;
        case Unlock: hr = factory->LockServer(FALSE); break;
        case Create:
            // The handler is stored outside the loop because it must outlive this step: the module
            // has to stay loaded until ReleaseHandler runs.
            hr = factory->CreateInstance(nullptr, __uuidof(IMFByteStreamHandler), reinterpret_cast<void**>(&handler));
            EXPECT_NE(handler, nullptr);
            break;
        case ReleaseHandler:
            if (handler != nullptr) {
                // A count of 0 shows that creation handed out exactly one reference.
                EXPECT_EQ(handler->Release(), 0u);
            }
            handler = nullptr;
            hr = S_OK;
            break;
        case CreateAggregated:
            hr = factory->CreateInstance(outer, IID_IUnknown, reinterpret_cast<void**>(&object));
            break;
        case CreateAggregatedOther:
            // Same outer object as above but another interface: the expected error changes from
            // CLASS_E_NOAGGREGATION to E_NOINTERFACE, so the two refusals are told apart.
            hr = factory->CreateInstance(outer, __uuidof(IMFByteStreamHandler), reinterpret_cast<void**>(&object));
            break;
        case CreateOther: hr = factory->CreateInstance(nullptr, IID_IStream, reinterpret_cast<void**>(&object)); break;
        }
        EXPECT_EQ(hr, s.expected);
        // The creating step is left out because it fills handler, not object; in the others no
        // object may come back.
        if (s.action != Create && s.action != ReleaseHandler) {
            EXPECT_EQ(object, nullptr);
        }
        EXPECT_EQ(m_canUnload(), s.canUnload);
    }
    // Zero here means that no step left a reference on the factory behind.
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(m_canUnload(), S_OK);
}
