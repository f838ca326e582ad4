/*
 * Checks how a class table entry becomes a class factory, and how that factory creates objects and
 * locks the module. A small COM class supplies the table's one entry: the lookup finds its CLSID
 * and returns a factory, whose CreateInstance leads to the class's static Create. Both tests take
 * the module's object count first and compare later counts with it, so an object left behind by a
 * refusal or a missed release shows up at the step that caused it.
 */
#include <gtest/gtest.h>
#include "BaseObject.h"
#include "ClassFactory.h"
#include "ComServer.h"
#include "ModuleObjects.h"

namespace {

// A creatable test class: counted in the module's live objects like every
// object the module hands out.
class TestObject : public IUnknown, public MediaFoundationSamples::BaseObject
{
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid != IID_IUnknown) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)InterlockedIncrement(&m_nRef); }
    STDMETHODIMP_(ULONG) Release() override
    {
        LONG n = InterlockedDecrement(&m_nRef);
        if (n == 0)
            delete this;
        return (ULONG)n;
    }
    static HRESULT Create(IUnknown* outer, REFIID riid, void** ppv)
    {
        // An outer object is refused before anything is allocated, so this path has nothing to
        // undo.
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;
        TestObject* object = new TestObject;
        if (object == nullptr)
            return E_OUTOFMEMORY;
        HRESULT hr = object->QueryInterface(riid, ppv);
        // Drops the creation reference. After a successful query the count goes from 2 to 1 and
        // the caller owns the object; after a refused one it goes from 1 to 0 and the object
        // deletes itself.
        object->Release();
        return hr;
    }

private:
    volatile LONG m_nRef = 1;
};

// {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}
const CLSID kTestClass = {0x0f1e2d3c, 0x4b5a, 0x6978, {0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0}};
const ClassTableEntry kTable[] = {{&kTestClass, TestObject::Create}};

}  // namespace

TEST(ClassTable, LooksUpTheClassAndLeavesNothingAliveOnRefusal)
{
    // The baseline need not be zero; only differences from it matter below.
    const LONG base = SettledModuleObjectCount();
    struct Case
    {
        const char* what;
        const ClassTableEntry* table;
        UINT count;
        const CLSID* clsid;
        const IID* iid;
        HRESULT expected;
    } cases[] = {
        {"empty table", nullptr, 0, &kTestClass, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"another class", kTable, 1, &CLSID_MPEG2ByteStreamHandler, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"factory", kTable, 1, &kTestClass, &IID_IClassFactory, S_OK},
        {"factory as IUnknown", kTable, 1, &kTestClass, &IID_IUnknown, S_OK},
        {"interface no factory has", kTable, 1, &kTestClass, &IID_IStream, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as a non-null value, so a refusal passes only if the lookup itself writes null.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(GetClassObjectFromTable(c.table, c.count, *c.clsid, *c.iid, &out), c.expected);
        if (SUCCEEDED(c.expected)) {
            ASSERT_NE(out, nullptr);
            static_cast<IUnknown*>(out)->Release();
        } else
            EXPECT_EQ(out, nullptr);
        EXPECT_EQ(MediaFoundationSamples::GetModuleObjectCount(), base);
    }
    EXPECT_EQ(GetClassObjectFromTable(kTable, 1, kTestClass, IID_IClassFactory, nullptr), E_POINTER);
}

TEST(ClassFactory, CreatesRefusesAggregationAndLocksTheModule)
{
    const LONG base = SettledModuleObjectCount();
    IClassFactory* factory = nullptr;
    ASSERT_EQ(GetClassObjectFromTable(kTable, 1, kTestClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    // A factory alone does not hold the module.
    EXPECT_EQ(MediaFoundationSamples::GetModuleObjectCount(), base);

    // Never called: only its address matters.
    static int outerStorage;
    IUnknown* const outer = reinterpret_cast<IUnknown*>(&outerStorage);
    // TestObject::Create answers CLASS_E_NOAGGREGATION to any outer object. The E_NOINTERFACE
    // expected for an outer asking for IStream must therefore come from the factory, which applies
    // COM's rule that an aggregated object is first asked for IUnknown.
    struct Case
    {
        const char* what;
        IUnknown* outer;
        const IID* iid;
        HRESULT expected;
    } cases[] = {
        {"plain", nullptr, &IID_IUnknown, S_OK},
        {"outer asks for IUnknown", outer, &IID_IUnknown, CLASS_E_NOAGGREGATION},
        {"outer asks for another interface", outer, &IID_IStream, E_NOINTERFACE},
        {"interface the object lacks", nullptr, &IID_IStream, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IUnknown* object = nullptr;
        EXPECT_EQ(factory->CreateInstance(c.outer, *c.iid, reinterpret_cast<void**>(&object)), c.expected);
        if (c.expected == S_OK) {
            ASSERT_NE(object, nullptr);
            // Unlike the factory, a created object counts towards the module for as long as it
            // lives.
            EXPECT_EQ(MediaFoundationSamples::GetModuleObjectCount(), base + 1);
            object->Release();
        } else
            EXPECT_EQ(object, nullptr);
        EXPECT_EQ(MediaFoundationSamples::GetModuleObjectCount(), base);
    }

    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    // A lock weighs as much as one live object, so it keeps the module in use even when no object
    // exists.
    EXPECT_EQ(MediaFoundationSamples::GetModuleObjectCount(), base + 1);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(MediaFoundationSamples::GetModuleObjectCount(), base);

    IUnknown* unknown = nullptr;
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    // COM identity: asking for IUnknown must give the same pointer each time, and here it is the
    // factory's own address.
    EXPECT_EQ(unknown, static_cast<IUnknown*>(factory));
    unknown->Release();
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    // Reaching 0 shows that the references were balanced: the one gained through IUnknown was
    // given back, and the query with a null pointer added none.
    EXPECT_EQ(factory->Release(), 0u);
}
