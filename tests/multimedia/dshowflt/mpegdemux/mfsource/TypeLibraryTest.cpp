// The type library as the module carries and registers it: read back through
// LoadRegTypeLib and ITypeLib/ITypeInfo and compared with the expected
// description of every type, member and constant.
#include <dshow.h>
#include <mfapi.h>
#include <mfidl.h>
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>

// After the platform's media headers, which it must live beside.
#include "TypeLibraryExpected.h"
#include "VXFMpgSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace typelibexpected;

// Identifier of the OLE Automation type library (stdole2). The tests expect the IUnknown and
// IDispatch base types to be references into that library, not copies held in this one.
const GUID kStdOle2 = {0x00020430, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// US English, 0x409. The same number appears as the "409" subkey of the registration and as the
// language of the TYPELIB resource, so the three must change together.
const LCID kLcid = 0x409;

// Keeps only the low byte of each character, which is enough for the ASCII names and help texts
// compared here. A null pointer gives an empty string, and a null BSTR is a valid empty one.
std::string Narrow(const wchar_t* s)
{
    std::string out;
    for (; s && *s; s++)
        out += static_cast<char>(*s);
    return out;
}

// The pointer must not be null. Going through unsigned char keeps a byte above 0x7F from being
// sign-extended: 0xE9 becomes 0x00E9, not 0xFFE9.
std::wstring Widen(const char* s)
{
    std::wstring out;
    for (; *s; s++)
        out += static_cast<wchar_t>(static_cast<unsigned char>(*s));
    return out;
}

// Takes ownership of the BSTR: it is freed here and the caller must not use it again. Null is
// accepted, since Narrow gives an empty string for it and SysFreeString ignores it. For a BSTR
// that someone else owns, call Narrow instead.
std::string Text(BSTR s)
{
    std::string out = Narrow(s);
    SysFreeString(s);
    return out;
}

// A failed lookup gives "?", so a comparison with a real type name reports a mismatch instead of
// crashing on an unset string.
std::string NameOf(ITypeInfo* info)
{
    BSTR name = nullptr;
    return SUCCEEDED(info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr)) ? Text(name) : "?";
}

// With MEMBERID_NIL this reads the help string of the type itself, otherwise that of the member.
std::string HelpOf(ITypeInfo* info, MEMBERID id)
{
    BSTR help = nullptr;
    return SUCCEEDED(info->GetDocumentation(id, nullptr, &help, nullptr, nullptr)) ? Text(help) : "?";
}

// Follows the type back to the library that holds it, which tells a type defined here from one
// imported from another library. Any failure leaves GUID_NULL, which matches no expected library.
GUID LibraryOf(ITypeInfo* info)
{
    GUID guid = GUID_NULL;
    ITypeLib* lib = nullptr;
    UINT index = 0;
    if (SUCCEEDED(info->GetContainingTypeLib(&lib, &index))) {
        TLIBATTR* attr = nullptr;
        if (SUCCEEDED(lib->GetLibAttr(&attr))) {
            guid = attr->guid;
            // The attributes belong to the library object, so they go back before the library
            // reference is released.
            lib->ReleaseTLibAttr(attr);
        }
        lib->Release();
    }
    return guid;
}

// Spells a type the way the expected tables do. Pointers recurse and add one star per level, so a
// pointer to a pointer to a user-defined IVXKlvParser reads "IVXKlvParser**". VT_UNKNOWN and
// VT_DISPATCH already are interface pointers and bring their own star, so one VT_PTR around
// VT_UNKNOWN gives "IUnknown**".
std::string TypeText(ITypeInfo* info, const TYPEDESC& d)
{
    switch (d.vt) {
    case VT_PTR: return TypeText(info, *d.lptdesc) + "*";
    case VT_I4: return "long";
    case VT_INT: return "int";
    case VT_R8: return "double";
    case VT_BOOL: return "VARIANT_BOOL";
    case VT_BSTR: return "BSTR";
    case VT_VARIANT: return "VARIANT";
    case VT_UNKNOWN: return "IUnknown*";
    case VT_DISPATCH: return "IDispatch*";
    case VT_HRESULT: return "HRESULT";
    case VT_VOID: return "void";
    case VT_LPSTR: return "LPSTR";
    case VT_USERDEFINED: {
        ITypeInfo* ref = nullptr;
        // An hreftype has meaning only to the type information it came from, so info must be the
        // object that supplied the description.
        if (FAILED(info->GetRefTypeInfo(d.hreftype, &ref)))
            return "?";
        std::string name = NameOf(ref);
        ref->Release();
        return name;
    }
    // An unlisted type shows its number, so the failure message of a comparison tells which case
    // is needed here.
    default: return "vt" + std::to_string(d.vt);
    }
}

// "[in] long streamPID; [out,retval] IVXKlvParser** pVal"; names[0] is the
// function's, names[1 + i] parameter i's, when known.
std::string ParamsText(ITypeInfo* info, const FUNCDESC* fd, const std::vector<std::string>& names)
{
    std::string out;
    for (int i = 0; i < fd->cParams; i++) {
        const ELEMDESC& e = fd->lprgelemdescParam[i];
        USHORT f = e.paramdesc.wParamFlags;
        std::string flags;
        // Appends the flag's word if the bit is set, with a comma before every word but the first.
        // The order of the calls below fixes the spelling: the tables, and the search for
        // "[out,retval] " in the dispatch test, rely on "out" coming before "retval".
        auto add = [&](USHORT bit, const char* text) {
            if (f & bit)
                flags += (flags.empty() ? "" : ",") + std::string(text);
        };
        add(PARAMFLAG_FIN, "in");
        add(PARAMFLAG_FOUT, "out");
        add(PARAMFLAG_FRETVAL, "retval");
        add(PARAMFLAG_FLCID, "lcid");
        add(PARAMFLAG_FOPT, "optional");
        out += (i ? "; [" : "[") + flags + "] " + TypeText(info, e.tdesc);
        // A names list shorter than the parameter list leaves the remaining parameters unnamed. An
        // empty list therefore produces the same form as WithoutNames.
        if (static_cast<size_t>(i + 1) < names.size())
            out += " " + names[i + 1];
    }
    return out;
}

// The expected text without parameter names.
std::string WithoutNames(const std::string& params)
{
    // Cuts each part at the first space after its type: "[in] long streamPID; [out,retval]
    // IVXKlvParser** pVal" becomes "[in] long; [out,retval] IVXKlvParser**". This works only while
    // type spellings contain no space. Empty input gives an empty result.
    std::string out;
    size_t start = 0;
    while (start < params.size()) {
        size_t end = params.find("; ", start);
        std::string part = params.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The search for the name starts behind "] ", since the space after the bracket would
        // otherwise be taken for the end of the type. In "[in] long streamPID" the type starts at
        // 5 and the cut falls at 9.
        size_t type = part.find("] ") + 2;
        // A part that has no name yields npos here, and substr then keeps the part whole.
        size_t name = part.find(' ', type);
        out += (out.empty() ? "" : "; ") + part.substr(0, name);
        start = end == std::string::npos ? params.size() : end + 2;
    }
    return out;
}

// Element 0 is the member's own name and parameter names follow, as ParamsText expects. The result
// is empty if the call fails, and holds at most 32 names. Each returned BSTR is ours to free,
// which Text does.
std::vector<std::string> NamesOf(ITypeInfo* info, MEMBERID id)
{
    BSTR names[32] = {};
    UINT count = 0;
    std::vector<std::string> out;
    if (SUCCEEDED(info->GetNames(id, names, 32, &count))) {
        for (UINT i = 0; i < count; i++)
            out.push_back(Text(names[i]));
    }
    return out;
}

// The library image of the module's resource TYPELIB 1 (US English).
std::string LibraryImage()
{
    // The null module stands for the running program, so the library has to be linked into the
    // test executable as a resource.
    HRSRC found =
        FindResourceExW(nullptr, L"TYPELIB", MAKEINTRESOURCEW(1), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    HGLOBAL loaded = found ? LoadResource(nullptr, found) : nullptr;
    const char* bytes = loaded ? static_cast<const char*>(LockResource(loaded)) : nullptr;
    // The size is passed explicitly because the image is binary: a string built from the pointer
    // alone would end at the first zero byte. A resource that cannot be found or loaded gives an
    // empty string.
    return bytes ? std::string(bytes, SizeofResource(nullptr, found)) : std::string();
}

// Does the vtable method that a dispatch call reaches.
class RecordingSource : public IVXFMpgSource
{
public:
    // Name of the method called last. Both Call and Get set it, so a test can tell which vtable
    // slot was reached.
    std::string m_last;
    // Numeric arguments of the last method that went through Call, in declaration order and
    // widened to double. Get leaves them alone.
    double m_args[3] = {};

    // All three slots are written on each call, so arguments a method does not have read as 0 and
    // nothing is left over from an earlier call.
    HRESULT Call(const char* name, double a = 0, double b = 0, double c = 0)
    {
        m_last = name;
        m_args[0] = a;
        m_args[1] = b;
        m_args[2] = c;
        return S_OK;
    }
    // T is deduced from both value and out, so callers name it where the two differ: 6 is an int
    // while the property is a LONG, and nullptr is no IUnknown*.
    template <class T> HRESULT Get(const char* name, T value, T* out)
    {
        m_last = name;
        *out = value;
        return S_OK;
    }

    // Hands out the pointer without counting, in keeping with the fixed AddRef and Release below.
    // IDispatch is not offered.
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override
    {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IVXFMpgSource)) {
            *out = static_cast<IVXFMpgSource*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Reference counts are constants because the object lives on the test's stack. Release must
    // not delete it, whatever the number of calls.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // The object's own IDispatch does nothing. A call that arrived at this Invoke instead of a
    // vtable method would return E_NOTIMPL and fail the test's S_OK check.
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return E_NOTIMPL;
    }

    STDMETHODIMP put_CallbackObj(IUnknown*) override { return Call("put_CallbackObj"); }
    STDMETHODIMP get_CallbackObj(IUnknown** p) override { return Get<IUnknown*>("get_CallbackObj", nullptr, p); }
    STDMETHODIMP put_CallInSameThread(VARIANT_BOOL v) override { return Call("put_CallInSameThread", v); }
    STDMETHODIMP get_CallInSameThread(VARIANT_BOOL* p) override
    {
        return Get<VARIANT_BOOL>("get_CallInSameThread", VARIANT_TRUE, p);
    }
    // The out pointer is cleared because the caller receives it as a result; Call alone would
    // leave it unset while reporting S_OK.
    STDMETHODIMP GetKlvParser(LONG pid, IVXKlvParser** p) override
    {
        *p = nullptr;
        return Call("GetKlvParser", pid);
    }
    STDMETHODIMP get_IsStreaming(VARIANT_BOOL* p) override
    {
        return Get<VARIANT_BOOL>("get_IsStreaming", VARIANT_TRUE, p);
    }
    // The event type goes first, so m_args holds type, a and b in the order in which a caller
    // declares them.
    STDMETHODIMP EventNotification(EventNotificationConstants type, double a, double b) override
    {
        return Call("EventNotification", type, a, b);
    }
    STDMETHODIMP put_Flags(LONG v) override { return Call("put_Flags", v); }
    STDMETHODIMP get_Flags(LONG* p) override { return Get<LONG>("get_Flags", 6, p); }
    STDMETHODIMP ConvertPTSToStreamPosition(double pts, double* p) override
    {
        *p = 7.5;
        return Call("ConvertPTSToStreamPosition", pts);
    }
    // The double getters answer values that differ from one another, so a call that lands in a
    // neighbouring slot shows up in the result as well as in the name.
    STDMETHODIMP get_StreamPosition(double* p) override { return Get("get_StreamPosition", 8.5, p); }
    STDMETHODIMP RefreshPosition(LONG flags) override { return Call("RefreshPosition", flags); }
    STDMETHODIMP get_CurrentStreamPTS(double* p) override { return Get("get_CurrentStreamPTS", 10.5, p); }
    STDMETHODIMP put_CurrentStreamPTS(double v) override { return Call("put_CurrentStreamPTS", v); }
    STDMETHODIMP get_BaseStreamPTS(double* p) override { return Get("get_BaseStreamPTS", 11.5, p); }
    STDMETHODIMP get_LastStreamPTS(double* p) override { return Get("get_LastStreamPTS", 12.5, p); }
    STDMETHODIMP get_FirstStreamPTS(double* p) override { return Get("get_FirstStreamPTS", 13.5, p); }
    STDMETHODIMP get_StartStreamPTS(double* p) override { return Get("get_StartStreamPTS", 14.5, p); }
    STDMETHODIMP GetKlvSubkeyParser(VARIANT, IVXKlvParser** p) override
    {
        *p = nullptr;
        return Call("GetKlvSubkeyParser");
    }
    STDMETHODIMP get_DurationCheckInterval(double* p) override { return Get("get_DurationCheckInterval", 16.5, p); }
    STDMETHODIMP put_DurationCheckInterval(double v) override { return Call("put_DurationCheckInterval", v); }
    STDMETHODIMP ConvertPTSToFrame(double pts, double* p) override
    {
        *p = 17.5;
        return Call("ConvertPTSToFrame", pts);
    }
    STDMETHODIMP ConvertFrameToPTS(double frame, double* p) override
    {
        *p = 18.5;
        return Call("ConvertFrameToPTS", frame);
    }
    STDMETHODIMP get_StreamCount(LONG* p) override { return Get<LONG>("get_StreamCount", 19, p); }
    // Only the index is recorded. The three outputs stay untouched, so a caller must not read them
    // after this call.
    STDMETHODIMP GetStreamInfo(LONG i, LONG*, LONG*, VARIANT*) override { return Call("GetStreamInfo", i); }
    // A property with an index: pid is recorded in slot 0 and the new value in slot 1.
    STDMETHODIMP put_StreamFlags(LONG pid, LONG v) override { return Call("put_StreamFlags", pid, v); }
    STDMETHODIMP get_LastStreamOffset(double* p) override { return Get("get_LastStreamOffset", 22.5, p); }
    STDMETHODIMP get_CurrentStreamOffset(double* p) override { return Get("get_CurrentStreamOffset", 23.5, p); }
    STDMETHODIMP put_CurrentStreamOffset(double v) override { return Call("put_CurrentStreamOffset", v); }
    STDMETHODIMP get_FirstStreamOffset(double* p) override { return Get("get_FirstStreamOffset", 24.5, p); }
    STDMETHODIMP get_BaseStreamOffset(double* p) override { return Get("get_BaseStreamOffset", 25.5, p); }
    STDMETHODIMP get_StartStreamOffset(double* p) override { return Get("get_StartStreamOffset", 26.5, p); }
    STDMETHODIMP get_AutoLive(VARIANT_BOOL* p) override { return Get<VARIANT_BOOL>("get_AutoLive", VARIANT_TRUE, p); }
    STDMETHODIMP put_AutoLive(VARIANT_BOOL v) override { return Call("put_AutoLive", v); }
    STDMETHODIMP get_AutoLiveTolerance(double* p) override { return Get("get_AutoLiveTolerance", 28.5, p); }
    STDMETHODIMP put_AutoLiveTolerance(double v) override { return Call("put_AutoLiveTolerance", v); }
    STDMETHODIMP get_FirstStreamTime(double* p) override { return Get("get_FirstStreamTime", 29.5, p); }
    STDMETHODIMP get_BaseStreamTime(double* p) override { return Get("get_BaseStreamTime", 30.5, p); }
    STDMETHODIMP get_CurrentStreamTime(double* p) override { return Get("get_CurrentStreamTime", 31.5, p); }
    STDMETHODIMP put_CurrentStreamTime(double v) override { return Call("put_CurrentStreamTime", v); }
    STDMETHODIMP get_LastStreamTime(double* p) override { return Get("get_LastStreamTime", 32.5, p); }
};

// Registers the library from this program's own resources, as the module's
// registration does, and opens it as a client would.
class TypeLibraryTest : public ::testing::Test
{
protected:
    // One library reference shared by all tests of the suite. It is opened once in SetUpTestSuite
    // and released in TearDownTestSuite, and the tests only borrow it.
    static ITypeLib* s_lib;
    static HRESULT s_hrRegister;
    static HRESULT s_hrLoad;

    // Runs once before the first test. Results are stored instead of asserted, and SetUp checks
    // them for each test. Registration writes to the registry, so the account running the tests
    // needs the rights for that.
    static void SetUpTestSuite()
    {
        wchar_t path[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, path, MAX_PATH);
        ITypeLib* own = nullptr;
        // REGKIND_NONE loads the library without registering it, so the explicit RegisterTypeLib
        // call is the only thing that registers it and its result can be checked by itself.
        s_hrRegister = LoadTypeLibEx(path, REGKIND_NONE, &own);
        if (SUCCEEDED(s_hrRegister)) {
            s_hrRegister = RegisterTypeLib(own, path, nullptr);
            own->Release();
        }
        // Opens the library by identifier and version through the registry, not through the
        // pointer loaded above, so what the tests read has gone through the registration.
        s_hrLoad = LoadRegTypeLib(LIBID_VXFMpgSourcePLib, 1, 0, kLcid, &s_lib);
    }
    static void TearDownTestSuite()
    {
        if (s_lib)
            s_lib->Release();
        // The guard and the reset keep a failed load, or a second run of the suite, from releasing
        // a stale pointer.
        s_lib = nullptr;
        // Identifier, version, language and system kind have to match what was registered, or the
        // entry stays in the registry after the run.
        UnRegisterTypeLib(LIBID_VXFMpgSourcePLib, 1, 0, kLcid, SYS_WIN32);
    }
    // A fatal failure here makes the framework skip the test body, which is why the tests and
    // helpers use s_lib without checking it. Registration is checked first, as a failed one would
    // make the load result misleading.
    void SetUp() override
    {
        ASSERT_EQ(S_OK, s_hrRegister);
        ASSERT_EQ(S_OK, s_hrLoad);
        ASSERT_NE(nullptr, s_lib);
    }

    // Returns a reference that the caller must release, or null if the library has no such type.
    // For a dual interface this is the dispatch half; the vtable half is reached from there.
    static ITypeInfo* Info(REFGUID guid)
    {
        ITypeInfo* info = nullptr;
        return SUCCEEDED(s_lib->GetTypeInfoOfGuid(guid, &info)) ? info : nullptr;
    }
    // Finds a type by name, for enumerations and the constants module. The match is
    // case-sensitive. Types that do not match are released on the way, while the match is returned
    // with its reference, for the caller to release.
    static ITypeInfo* InfoNamed(const char* name)
    {
        for (UINT i = 0; i < s_lib->GetTypeInfoCount(); i++) {
            ITypeInfo* info = nullptr;
            if (SUCCEEDED(s_lib->GetTypeInfo(i, &info))) {
                if (NameOf(info) == name)
                    return info;
                info->Release();
            }
        }
        return nullptr;
    }
};

ITypeLib* TypeLibraryTest::s_lib = nullptr;
// Starting from E_FAIL means a setup that never ran counts as a failure, not as S_OK.
HRESULT TypeLibraryTest::s_hrRegister = E_FAIL;
HRESULT TypeLibraryTest::s_hrLoad = E_FAIL;

TEST_F(TypeLibraryTest, RegisteredLibraryHasItsAttributes)
{
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(S_OK, s_lib->GetLibAttr(&attr));
    EXPECT_TRUE(IsEqualGUID(LIBID_VXFMpgSourcePLib, attr->guid));
    EXPECT_EQ(1, attr->wMajorVerNum);
    EXPECT_EQ(0, attr->wMinorVerNum);
    EXPECT_EQ(kLcid, attr->lcid);
    EXPECT_EQ(SYS_WIN32, attr->syskind);
    // The loader adds the disk-image flag; the library itself has none.
    EXPECT_EQ(0, attr->wLibFlags & ~LIBFLAG_FHASDISKIMAGE);
    s_lib->ReleaseTLibAttr(attr);

    BSTR name = nullptr;
    BSTR help = nullptr;
    // Index -1 asks for the documentation of the library itself instead of one of its types.
    ASSERT_EQ(S_OK, s_lib->GetDocumentation(-1, &name, &help, nullptr, nullptr));
    EXPECT_EQ("VXFMpgSourcePLib", Text(name));
    EXPECT_FALSE(Text(help).empty());

    // The registration names this program, whose resource it came from, and
    // records no library flags.
    wchar_t guid[40] = {};
    StringFromGUID2(LIBID_VXFMpgSourcePLib, guid, 40);
    // Registry layout of a type library: identifier, then version, then language in hex and
    // platform. The full key here ends in "\1.0\409\win32", and the flags sit beside the language
    // under "\1.0\FLAGS".
    std::wstring key = L"TypeLib\\" + std::wstring(guid) + L"\\1.0";
    wchar_t value[MAX_PATH] = {};
    // The size is counted in bytes, not characters, and the query overwrites it with the length it
    // returned. That is why it is set again before the second query.
    LONG size = sizeof(value);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueW(HKEY_CLASSES_ROOT, (key + L"\\409\\win32").c_str(), value, &size));
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    // Compared without regard to case, since Windows paths that differ only in case name the same
    // file.
    EXPECT_EQ(0, lstrcmpiW(path, value));
    size = sizeof(value);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueW(HKEY_CLASSES_ROOT, (key + L"\\FLAGS").c_str(), value, &size));
    EXPECT_EQ(0, _wtoi(value) & ~LIBFLAG_FHASDISKIMAGE);
}

TEST_F(TypeLibraryTest, ModuleCarriesTheLibraryAsUsEnglishResourceOne)
{
    std::string image = LibraryImage();
    // Fatal, so the signature below is not read from a missing or truncated resource.
    ASSERT_GT(image.size(), 4u);
    // A compiled type library in the current format starts with the signature "MSFT".
    EXPECT_EQ("MSFT", image.substr(0, 4));
}

TEST_F(TypeLibraryTest, TypeInformationComesInLibraryOrder)
{
    // Comparing the counts first makes a type that is missing from the table fail, not just a
    // table entry that is missing from the library.
    ASSERT_EQ(sizeof(kLibraryOrder) / sizeof(kLibraryOrder[0]), s_lib->GetTypeInfoCount());
    for (const LibraryEntry& e : kLibraryOrder) {
        SCOPED_TRACE(e.name);
        ITypeInfo* info = nullptr;
        ASSERT_EQ(S_OK, s_lib->GetTypeInfo(e.index, &info));
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
        EXPECT_EQ(e.kind, attr->typekind);
        EXPECT_EQ(e.name, NameOf(info));
        info->ReleaseTypeAttr(attr);
        info->Release();
    }
}

TEST_F(TypeLibraryTest, HeaderIdentifiersNameTheLibraryTypes)
{
    struct Case
    {
        const GUID* guid;
        const char* name;
        TYPEKIND kind;
    };
    const Case cases[] = {
        {&CLSID_VXFMpgSourceP, "VXFMpgSourceP", TKIND_COCLASS},
        {&IID_IVXFMpgSource, "IVXFMpgSource", TKIND_DISPATCH},
        {&IID_IVXKlvParser, "IVXKlvParser", TKIND_DISPATCH},
        {&IID_IVXKlvParser1, "IVXKlvParser1", TKIND_DISPATCH},
        {&IID_IVXFMpgSourceCallback, "IVXFMpgSourceCallback", TKIND_INTERFACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ITypeInfo* info = Info(*c.guid);
        ASSERT_NE(nullptr, info);
        // NameOf returns a std::string, so the comparison is by content and not by pointer.
        EXPECT_EQ(c.name, NameOf(info));
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
        EXPECT_EQ(c.kind, attr->typekind);
        info->ReleaseTypeAttr(attr);
        info->Release();
    }
    // The identifier linked in as a symbol and the one attached to the C++ type come from separate
    // declarations and have to agree.
    EXPECT_TRUE(IsEqualGUID(IID_IVXFMpgSource, __uuidof(IVXFMpgSource)));

    // The constants module has an identifier of its own.
    ITypeInfo* module = InfoNamed("VXFMpgSourceConstants");
    ASSERT_NE(nullptr, module);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(S_OK, module->GetTypeAttr(&attr));
    EXPECT_FALSE(IsEqualGUID(GUID_NULL, attr->guid));
    module->ReleaseTypeAttr(attr);
    module->Release();
}

TEST_F(TypeLibraryTest, EnumerationsHoldTheirValues)
{
    for (const Enumeration& e : kEnumerations) {
        SCOPED_TRACE(e.name);
        ITypeInfo* info = InfoNamed(e.name);
        ASSERT_NE(nullptr, info);
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
        EXPECT_EQ(TKIND_ENUM, attr->typekind);
        EXPECT_EQ(4, attr->cbSizeInstance);
        // Fatal because the loop below indexes e.values with the library's count.
        ASSERT_EQ(e.values.size(), attr->cVars);
        for (UINT i = 0; i < attr->cVars; i++) {
            SCOPED_TRACE(e.values[i].first);
            VARDESC* vd = nullptr;
            ASSERT_EQ(S_OK, info->GetVarDesc(i, &vd));
            EXPECT_EQ(VAR_CONST, vd->varkind);
            std::vector<std::string> names = NamesOf(info, vd->memid);
            // A constant has exactly one name; further entries would be parameter names.
            ASSERT_EQ(1u, names.size());
            EXPECT_EQ(e.values[i].first, names[0]);
            VARIANT value;
            VariantInit(&value);
            // The library may store the constant in another integer type. Converting to VT_I4
            // compares everything as signed 32-bit numbers, so error codes with the top bit set
            // are expected as negative values.
            ASSERT_EQ(S_OK, VariantChangeType(&value, vd->lpvarValue, 0, VT_I4));
            EXPECT_EQ(e.values[i].second, value.lVal);
            info->ReleaseVarDesc(vd);
        }
        info->ReleaseTypeAttr(attr);
        info->Release();
    }
    // The header's enumerators carry the same values, the errors as signed
    // 32-bit codes.
    EXPECT_EQ(static_cast<HRESULT>(0x80050012), static_cast<HRESULT>(E_REBUILDNEEDED));
    EXPECT_LT(KLV_KEY_NOT_FOUND, 0);
    EXPECT_EQ(7, EVENTTYPE_PROGRAMMAPPACKET);
    EXPECT_EQ(123, KLVGROUPS_LOCAL_4_4);
}

// One row per dual interface, used for both its vtable half and its dispatch half. The members
// array must be in vtable order, because entry i is compared with function i.
struct DualInterface
{
    const char* name;
    const IID* iid;
    const Member* members;
    size_t count;
    int firstSlot;  // vtable slot of the first own member
    const char* base;
    const GUID* baseLibrary;
};

// The first slot is 7 after IUnknown's three methods and IDispatch's four. IVXKlvParser derives
// from IVXKlvParser1, so its 12 is 7 plus the five members of that base; a member added to the
// base moves it.
const DualInterface kDualInterfaces[] = {
    {"IVXFMpgSource", &IID_IVXFMpgSource, kSourceMembers, sizeof(kSourceMembers) / sizeof(Member), 7, "IDispatch",
     &kStdOle2},
    {"IVXKlvParser1", &IID_IVXKlvParser1, kKlvParser1Members, sizeof(kKlvParser1Members) / sizeof(Member), 7,
     "IDispatch", &kStdOle2},
    {"IVXKlvParser", &IID_IVXKlvParser, kKlvParserMembers, sizeof(kKlvParserMembers) / sizeof(Member), 12,
     "IVXKlvParser1", &LIBID_VXFMpgSourcePLib},
};

TEST_F(TypeLibraryTest, DualInterfacesHaveTheirVtableHalf)
{
    std::string image = LibraryImage();
    for (const DualInterface& d : kDualInterfaces) {
        SCOPED_TRACE(d.name);
        ITypeInfo* dispatch = Info(*d.iid);
        ASSERT_NE(nullptr, dispatch);
        HREFTYPE href = 0;
        ITypeInfo* vtable = nullptr;
        // Index -1 asks a dual interface's dispatch half for the reference to its vtable half,
        // which carries the same identifier but the kind TKIND_INTERFACE.
        ASSERT_EQ(S_OK, dispatch->GetRefTypeOfImplType(-1, &href));
        ASSERT_EQ(S_OK, dispatch->GetRefTypeInfo(href, &vtable));
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(S_OK, vtable->GetTypeAttr(&attr));
        EXPECT_EQ(TKIND_INTERFACE, attr->typekind);
        EXPECT_TRUE(IsEqualGUID(*d.iid, attr->guid));
        EXPECT_EQ(TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE, attr->wTypeFlags);
        // Slots are counted at 4 bytes, the pointer size of the 32-bit library. The table size
        // includes inherited slots.
        EXPECT_EQ(static_cast<int>((d.firstSlot + d.count) * 4), attr->cbSizeVft);
        // The vtable half lists only the interface's own functions, unlike the dispatch half,
        // which also counts the inherited ones. Fatal because the loop below asks for d.count
        // functions.
        ASSERT_EQ(d.count, attr->cFuncs);
        ASSERT_EQ(1, attr->cImplTypes);
        vtable->ReleaseTypeAttr(attr);

        ITypeInfo* base = nullptr;
        // Index 0 is the direct base interface. The earlier href is used up by now, so the
        // variable is reused.
        ASSERT_EQ(S_OK, vtable->GetRefTypeOfImplType(0, &href));
        ASSERT_EQ(S_OK, vtable->GetRefTypeInfo(href, &base));
        EXPECT_EQ(d.base, NameOf(base));
        EXPECT_TRUE(IsEqualGUID(*d.baseLibrary, LibraryOf(base)));
        base->Release();

        for (size_t i = 0; i < d.count; i++) {
            const Member& m = d.members[i];
            // The get and put of a property share one name, so the trace adds the kind to tell
            // them apart.
            SCOPED_TRACE(std::string(m.name) + (m.kind == GET ? " get" : m.kind == PUT ? " put" : ""));
            FUNCDESC* fd = nullptr;
            ASSERT_EQ(S_OK, vtable->GetFuncDesc(static_cast<UINT>(i), &fd));
            EXPECT_EQ(m.id, fd->memid);
            EXPECT_EQ(m.kind, fd->invkind);
            EXPECT_EQ(FUNC_PUREVIRTUAL, fd->funckind);
            EXPECT_EQ(CC_STDCALL, fd->callconv);
            // Byte offset of the slot: the first own member of IVXKlvParser sits at 12 * 4 = 48.
            EXPECT_EQ(static_cast<int>((d.firstSlot + i) * 4), fd->oVft);
            EXPECT_EQ(VT_HRESULT, fd->elemdescFunc.tdesc.vt);
            EXPECT_EQ(m.hidden ? FUNCFLAG_FHIDDEN : 0, fd->wFuncFlags);
            // Names and help strings are answered for the first function of
            // a member id; the rest are checked as stored.
            bool first =
                std::find_if(d.members, d.members + i, [&](const Member& o) { return o.id == m.id; }) == d.members + i;
            // True if no earlier entry has the same member id: find_if searches only the entries
            // before i and returns its end position when it finds none. The put of a property
            // whose get stands earlier in the table takes the other branch.
            if (first) {
                std::vector<std::string> names = NamesOf(vtable, fd->memid);
                ASSERT_FALSE(names.empty());
                EXPECT_EQ(m.name, names[0]);
                EXPECT_EQ(m.params, ParamsText(vtable, fd, names));
                EXPECT_EQ(m.help, HelpOf(vtable, fd->memid));
            } else {
                EXPECT_EQ(WithoutNames(m.params), ParamsText(vtable, fd, {}));
            }
            // Searching the raw resource covers the help strings of later functions too, which
            // HelpOf cannot ask for by member id.
            EXPECT_NE(std::string::npos, image.find(m.help));
            vtable->ReleaseFuncDesc(fd);
        }
        vtable->Release();
        dispatch->Release();
    }
}

TEST_F(TypeLibraryTest, DispatchHalvesAnswerEveryMember)
{
    for (const DualInterface& d : kDualInterfaces) {
        SCOPED_TRACE(d.name);
        ITypeInfo* dispatch = Info(*d.iid);
        ASSERT_NE(nullptr, dispatch);
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(S_OK, dispatch->GetTypeAttr(&attr));
        EXPECT_EQ(TKIND_DISPATCH, attr->typekind);
        // The automation flag is masked out, so this half may carry it or not; the vtable half is
        // required to have it.
        EXPECT_EQ(TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE, attr->wTypeFlags & ~TYPEFLAG_FOLEAUTOMATION);
        // Every inherited operation counts: IUnknown's, IDispatch's and a
        // base interface's.
        EXPECT_EQ(static_cast<int>(d.firstSlot + d.count), attr->cFuncs);
        // Copied because attr is given back before the loop that needs the count.
        UINT count = attr->cFuncs;
        dispatch->ReleaseTypeAttr(attr);
        for (size_t i = 0; i < d.count; i++) {
            const Member& m = d.members[i];
            SCOPED_TRACE(std::string(m.name) + (m.kind == GET ? " get" : m.kind == PUT ? " put" : ""));
            std::wstring name = Widen(m.name);
            // GetIDsOfNames takes non-const strings, hence the local wide copy and the pointer to
            // its first character.
            LPOLESTR names[] = {&name[0]};
            MEMBERID id = 0;
            ASSERT_EQ(S_OK, dispatch->GetIDsOfNames(names, 1, &id));
            EXPECT_EQ(m.id, id);
            FUNCDESC* fd = nullptr;
            // Looks for the function with both this id and this kind, since the id alone does not
            // separate a get from a put. A mismatch is released and fd set back to null, which
            // keeps the loop going; a match ends it with fd still held.
            for (UINT k = 0; k < count && !fd; k++) {
                ASSERT_EQ(S_OK, dispatch->GetFuncDesc(k, &fd));
                if (fd->memid != m.id || fd->invkind != m.kind) {
                    dispatch->ReleaseFuncDesc(fd);
                    fd = nullptr;
                }
            }
            ASSERT_NE(nullptr, fd);
            EXPECT_EQ(FUNC_DISPATCH, fd->funckind);
            EXPECT_EQ(m.hidden ? FUNCFLAG_FHIDDEN : 0, fd->wFuncFlags);
            // The [out,retval] parameter becomes the dispatch result.
            std::string params = WithoutNames(m.params);
            size_t retval = params.find("[out,retval] ");
            std::string result = "void";
            // For "[in] long; [out,retval] IVXKlvParser**" the marker is found at 11. The text 13
            // characters on is "IVXKlvParser**", which loses one star, and the parameters are cut
            // to 9 characters, "[in] long". This relies on the return value being the last
            // parameter. Without one, the result stays "void".
            if (retval != std::string::npos) {
                result = params.substr(retval + 13);
                result.pop_back();  // one level of indirection less
                // Drops the "; " before the marker as well. If the return value is the only
                // parameter there is no separator, and 0 - 2 would wrap around to a huge length.
                params = params.substr(0, retval == 0 ? 0 : retval - 2);
            }
            EXPECT_EQ(result, TypeText(dispatch, fd->elemdescFunc.tdesc));
            EXPECT_EQ(params, ParamsText(dispatch, fd, {}));
            dispatch->ReleaseFuncDesc(fd);
        }
        dispatch->Release();
    }
}

TEST_F(TypeLibraryTest, NamesResolveToTheirDispatchIdentifiers)
{
    ITypeInfo* dispatch = Info(IID_IVXFMpgSource);
    ASSERT_NE(nullptr, dispatch);
    struct Case
    {
        const wchar_t* name;
        MEMBERID id;
    };
    // The last entry differs from the first only in case and must give the same id, since type
    // library names are looked up without regard to case.
    const Case cases[] = {{L"RefreshPosition", 9}, {L"FirstStreamPTS", 13}, {L"refreshposition", 9}};
    for (const Case& c : cases) {
        std::wstring name = c.name;
        LPOLESTR names[] = {&name[0]};
        MEMBERID id = 0;
        EXPECT_EQ(S_OK, dispatch->GetIDsOfNames(names, 1, &id)) << Narrow(c.name);
        EXPECT_EQ(c.id, id) << Narrow(c.name);
    }
    std::wstring unknown = L"NoSuchMember";
    LPOLESTR names[] = {&unknown[0]};
    MEMBERID id = 0;
    EXPECT_EQ(DISP_E_UNKNOWNNAME, dispatch->GetIDsOfNames(names, 1, &id));
    dispatch->Release();
}

// A call through the dispatch half must reach the C++ header's method in the
// same vtable slot, for gets and puts that share a member id too.
TEST_F(TypeLibraryTest, DispatchCallsReachTheHeaderMethods)
{
    ITypeInfo* dispatch = Info(IID_IVXFMpgSource);
    ASSERT_NE(nullptr, dispatch);
    // One call through ITypeInfo::Invoke and what RecordingSource should have seen. Id 6 appears
    // with both a put and a get, where the flags alone decide which method is reached.
    struct Case
    {
        DISPID id;
        WORD flags;
        std::vector<double> args;  // in declaration order
        const char* method;
        double result;  // of a get; 0 when nothing is answered
    };
    const Case cases[] = {
        {2, DISPATCH_PROPERTYGET, {}, "get_CallInSameThread", VARIANT_TRUE},
        {5, DISPATCH_METHOD, {6, 1.5, 2.5}, "EventNotification", 0},
        {6, DISPATCH_PROPERTYPUT, {5}, "put_Flags", 0},
        {6, DISPATCH_PROPERTYGET, {}, "get_Flags", 6},
        {9, DISPATCH_METHOD, {3}, "RefreshPosition", 0},
        {10, DISPATCH_PROPERTYGET, {}, "get_CurrentStreamPTS", 10.5},
        {10, DISPATCH_PROPERTYPUT, {4}, "put_CurrentStreamPTS", 0},
        {13, DISPATCH_PROPERTYGET, {}, "get_FirstStreamPTS", 13.5},
        {21, DISPATCH_PROPERTYPUT, {256, 3}, "put_StreamFlags", 0},
        {23, DISPATCH_PROPERTYPUT, {-1000}, "put_CurrentStreamOffset", 0},
        {28, DISPATCH_PROPERTYGET, {}, "get_AutoLiveTolerance", 28.5},
        {32, DISPATCH_PROPERTYGET, {}, "get_LastStreamTime", 32.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // A new object for each case, so m_last cannot still hold the name from the case before.
        RecordingSource source;
        std::vector<VARIANT> args(c.args.size());
        for (size_t i = 0; i < c.args.size(); i++) {
            // For EventNotification the arguments 6, 1.5, 2.5 are stored as 2.5, 1.5, 6, and the
            // method must still receive them as 6, 1.5, 2.5.
            VARIANT& v = args[c.args.size() - 1 - i];  // arguments go last first
            VariantInit(&v);
            // Every argument is sent as a double, and Invoke converts it to the declared type,
            // such as a LONG or an enumeration. Arguments for integer parameters must be whole
            // numbers, or they would not come back equal.
            v.vt = VT_R8;
            v.dblVal = c.args[i];
        }
        DISPID put = DISPID_PROPERTYPUT;
        DISPPARAMS params = {args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()), 0};
        if (c.flags == DISPATCH_PROPERTYPUT) {
            // A property put has to name its new value with DISPID_PROPERTYPUT. Named arguments
            // come first in the array, and the new value is there already because the last
            // declared argument is stored first. For put_StreamFlags that is 3, followed by the
            // pid 256.
            params.rgdispidNamedArgs = &put;
            params.cNamedArgs = 1;
        }
        VARIANT result;
        VariantInit(&result);
        EXCEPINFO error = {};
        UINT argError = 0;
        // Invoke calls through the vtable of the pointer it is given, so that has to be the
        // pointer to the interface the type information describes.
        ASSERT_EQ(S_OK, dispatch->Invoke(static_cast<IVXFMpgSource*>(&source), c.id, c.flags, &params, &result, &error,
                                         &argError));
        EXPECT_EQ(c.method, source.m_last);
        for (size_t i = 0; i < c.args.size(); i++)
            EXPECT_EQ(c.args[i], source.m_args[i]);
        if (c.flags == DISPATCH_PROPERTYGET) {
            // Converts the answer to double so that one comparison serves all property types: a
            // LONG 6 becomes 6.0, and VARIANT_TRUE becomes -1, the same number that the table
            // entry holds.
            ASSERT_EQ(S_OK, VariantChangeType(&result, &result, 0, VT_R8));
            EXPECT_EQ(c.result, result.dblVal);
        }
        VariantClear(&result);
    }
    dispatch->Release();
}

TEST_F(TypeLibraryTest, CallbackInterfaceIsAPlainInterface)
{
    ITypeInfo* info = Info(IID_IVXFMpgSourceCallback);
    ASSERT_NE(nullptr, info);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
    EXPECT_EQ(TKIND_INTERFACE, attr->typekind);
    // Neither flag may be set: clients call this interface through its vtable only, not through
    // IDispatch.
    EXPECT_EQ(0, attr->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE));
    // Fatal, as the loop below reads exactly two functions.
    ASSERT_EQ(2, attr->cFuncs);
    ASSERT_EQ(1, attr->cImplTypes);
    info->ReleaseTypeAttr(attr);

    HREFTYPE href = 0;
    ITypeInfo* base = nullptr;
    ASSERT_EQ(S_OK, info->GetRefTypeOfImplType(0, &href));
    ASSERT_EQ(S_OK, info->GetRefTypeInfo(href, &base));
    EXPECT_EQ("IUnknown", NameOf(base));
    EXPECT_TRUE(IsEqualGUID(kStdOle2, LibraryOf(base)));
    base->Release();

    struct Case
    {
        const char* name;
        const char* params;
    };
    const Case cases[] = {
        {"DataAvailable",
         "[in] VARIANT* pData; [in] long lDataSize; [in] FileTypeConstants fileType; [in] long streamPID; "
         "[in] long streamType; [in] PTSTypeConstants PTSType; [in] double PTS; [in] long Flags"},
        {"EventNotification", "[in] EventNotificationConstants lEventType; [in] double Param1; [in] double Param2"},
    };
    for (UINT i = 0; i < 2; i++) {
        SCOPED_TRACE(cases[i].name);
        FUNCDESC* fd = nullptr;
        ASSERT_EQ(S_OK, info->GetFuncDesc(i, &fd));
        EXPECT_EQ(FUNC_PUREVIRTUAL, fd->funckind);
        EXPECT_EQ(INVOKE_FUNC, fd->invkind);
        // The interface derives straight from IUnknown, so its own methods start at slot 3:
        // offsets 12 and 16.
        EXPECT_EQ(static_cast<int>((3 + i) * 4), fd->oVft);
        EXPECT_EQ(VT_HRESULT, fd->elemdescFunc.tdesc.vt);
        std::vector<std::string> names = NamesOf(info, fd->memid);
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(cases[i].name, names[0]);
        EXPECT_EQ(cases[i].params, ParamsText(info, fd, names));
        info->ReleaseFuncDesc(fd);
    }
    info->Release();
}

TEST_F(TypeLibraryTest, CoclassImplementsTheSourceInterfaces)
{
    ITypeInfo* info = Info(CLSID_VXFMpgSourceP);
    ASSERT_NE(nullptr, info);
    EXPECT_FALSE(HelpOf(info, MEMBERID_NIL).empty());
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
    ASSERT_EQ(2, attr->cImplTypes);
    info->ReleaseTypeAttr(attr);
    struct Case
    {
        const char* name;
        INT flags;
    };
    // The order matters, because entry i is compared with implemented type i. Only the source
    // interface is the default one; the callback is listed without flags, so it is not marked as
    // an event source.
    const Case cases[] = {{"IVXFMpgSource", IMPLTYPEFLAG_FDEFAULT}, {"IVXFMpgSourceCallback", 0}};
    for (UINT i = 0; i < 2; i++) {
        HREFTYPE href = 0;
        ITypeInfo* ref = nullptr;
        ASSERT_EQ(S_OK, info->GetRefTypeOfImplType(i, &href));
        ASSERT_EQ(S_OK, info->GetRefTypeInfo(href, &ref));
        EXPECT_EQ(cases[i].name, NameOf(ref));
        ref->Release();
        // Starts at -1 so that a value left unset cannot pass for the expected 0.
        INT flags = -1;
        ASSERT_EQ(S_OK, info->GetImplTypeFlags(i, &flags));
        EXPECT_EQ(cases[i].flags, flags);
    }
    info->Release();
}

TEST_F(TypeLibraryTest, ConstantsModuleHoldsEveryKey)
{
    ITypeInfo* info = InfoNamed("VXFMpgSourceConstants");
    ASSERT_NE(nullptr, info);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
    EXPECT_EQ(TKIND_MODULE, attr->typekind);
    // Fatal because kConstants is indexed with the library's count below.
    ASSERT_EQ(sizeof(kConstants) / sizeof(kConstants[0]), attr->cVars);
    EXPECT_EQ(0, attr->cFuncs);
    for (UINT i = 0; i < attr->cVars; i++) {
        SCOPED_TRACE(kConstants[i].name);
        VARDESC* vd = nullptr;
        ASSERT_EQ(S_OK, info->GetVarDesc(i, &vd));
        EXPECT_EQ(VAR_CONST, vd->varkind);
        // The constants are declared as LPSTR, yet their values are held as BSTR, so type and
        // value are checked separately.
        EXPECT_EQ("LPSTR", TypeText(info, vd->elemdescVar.tdesc));
        std::vector<std::string> names = NamesOf(info, vd->memid);
        ASSERT_EQ(1u, names.size());
        EXPECT_EQ(kConstants[i].name, names[0]);
        ASSERT_EQ(VT_BSTR, V_VT(vd->lpvarValue));
        // Narrow and not Text: the string belongs to the VARDESC, and ReleaseVarDesc frees it.
        // Text would free it a first time here.
        EXPECT_EQ(kConstants[i].value, Narrow(V_BSTR(vd->lpvarValue)));
        info->ReleaseVarDesc(vd);
    }
    info->ReleaseTypeAttr(attr);
    info->Release();
}

}  // namespace
