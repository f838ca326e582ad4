// The demultiplexer's automation interface through IDispatch, with the type
// library registered as the module's registration does: names and calls in
// the caller's locale, US English or any other, failures as the members'
// HRESULTs, and the module's own library when none is registered.
#include "../DiscoveryDmx.h"
#include "CAutoLock.h"

#include <dshow.h>
#include <mfapi.h>
#include <mferror.h>
#include <ole2.h>
#include <oleauto.h>
#include <vfwmsgs.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace discoverytest;

namespace {

// The locale under which the suite loads and unregisters the type library. The tests also pass it
// as the caller's locale, to compare with the ones below.
const LCID kUsEnglish = 0x409;
// The last two name no language of their own: one is the neutral identifier, the other stands for
// whatever the system is set to.
const LCID kOtherLocales[] = {0x407 /* German */, 0x411 /* Japanese */, LOCALE_NEUTRAL, LOCALE_SYSTEM_DEFAULT};

// A demultiplexer that hands out its automation interface as a client gets
// it from the media source.
class DispatchDmx : public DiscoveryDmx
{
public:
    // All three identifiers yield the same IVXFMpgSource pointer, so a client sees one identity
    // whichever it asks for. Any other identifier clears *ppv before failing.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, IID_IVXFMpgSource)) {
            *ppv = static_cast<IVXFMpgSource*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The cast names the base through which IDispatch is reached, the same one QueryInterface
    // hands out.
    IDispatch* Dispatch() { return static_cast<IVXFMpgSource*>(this); }
    // Sets the base position that the conversion test measures from, under the lock that belongs
    // to it.
    void SetBase(StreamPos base)
    {
        CAutoLock lock(GetBasePosLock());
        m_nBasePos = base;
    }
};

VARIANT R8(double v)
{
    VARIANT x;
    VariantInit(&x);
    V_VT(&x) = VT_R8;
    V_R8(&x) = v;
    return x;
}

VARIANT I4(LONG v)
{
    VARIANT x;
    VariantInit(&x);
    V_VT(&x) = VT_I4;
    V_I4(&x) = v;
    return x;
}

// One Invoke with the arguments in declaration order; *result receives what
// the call returns (VT_EMPTY for none).
HRESULT Call(IDispatch* dispatch, DISPID id, WORD flags, std::vector<VARIANT> args, LCID lcid, VARIANT* result,
             EXCEPINFO* error = nullptr)
{
    // DISPPARAMS holds arguments last first, so the declaration order is turned round here. The
    // copies are shallow: a VT_BYREF argument still points at the caller's variable.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), nullptr, (UINT)reversed.size(), 0};
    // A property put must name its new value DISPID_PROPERTYPUT, and named arguments come first in
    // the array. For the StreamFlags put {0x100, 1}, reversing gives {1, 0x100}: the 1 is the
    // named value and 0x100 stays a positional argument.
    if (flags == DISPATCH_PROPERTYPUT) {
        params.rgdispidNamedArgs = &put;
        params.cNamedArgs = 1;
    }
    // This initialises without clearing, so a caller reusing a VARIANT that holds a string or an
    // object must clear it beforehand.
    VariantInit(result);
    UINT argError = 0;
    // With error left null, a member's failure is expected as the return value itself; with a
    // record it is expected inside the record. The index of a bad argument is dropped.
    return dispatch->Invoke(id, IID_NULL, lcid, flags, &params, result, error, &argError);
}

// The registration is made once for the suite and shared by its tests, while each test gets a
// fresh demultiplexer. The registry entry is therefore state that a test must put back if it
// changes it.
class AutomationDispatch : public ::testing::Test
{
protected:
    static HRESULT s_hrRegister;

    static void SetUpTestSuite()
    {
        ASSERT_EQ(S_OK, MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET));
        // Only stored here; SetUp asserts it, so a failed registration fails each test instead of
        // passing unnoticed.
        s_hrRegister = Register();
    }
    static void TearDownTestSuite()
    {
        UnRegisterTypeLib(LIBID_VXFMpgSourcePLib, 1, 0, kUsEnglish, SYS_WIN32);
        MFShutdown();
    }
    // The library from this program's resources, registered as the module
    // registers its own.
    static HRESULT Register()
    {
        wchar_t path[MAX_PATH] = {};
        // A null module handle gives the path of the running executable, whose resources hold the
        // library.
        GetModuleFileNameW(nullptr, path, MAX_PATH);
        ITypeLib* own = nullptr;
        // REGKIND_NONE loads the library without registering it, which leaves the registration to
        // the explicit call below and its result to be reported.
        HRESULT hr = LoadTypeLibEx(path, REGKIND_NONE, &own);
        if (SUCCEEDED(hr)) {
            hr = RegisterTypeLib(own, path, nullptr);
            own->Release();
        }
        return hr;
    }
    void SetUp() override
    {
        ASSERT_EQ(S_OK, s_hrRegister);
        ITypeLib* lib = nullptr;
        // Loading through the registry proves that the registration is usable before the test body
        // runs; the reference is not needed beyond that.
        ASSERT_EQ(S_OK, LoadRegTypeLib(LIBID_VXFMpgSourcePLib, 1, 0, kUsEnglish, &lib));
        lib->Release();
    }

    DispatchDmx m_dmx;
};

// Stays a failure until SetUpTestSuite has stored a real result.
HRESULT AutomationDispatch::s_hrRegister = E_FAIL;

TEST_F(AutomationDispatch, NamesResolveToTheirIdentifiersInEveryLocale)
{
    // The lower-case refreshposition entry expects the same identifier as RefreshPosition, since
    // names are matched without regard to case.
    const std::pair<const wchar_t*, DISPID> names[] = {
        {L"RefreshPosition", 9},    {L"FirstStreamPTS", 13},      {L"Flags", 6},
        {L"AutoLiveTolerance", 28}, {L"CurrentStreamOffset", 23}, {L"DurationCheckInterval", 16},
        {L"GetStreamInfo", 20},     {L"refreshposition", 9},      {L"LastStreamTime", 32},
    };
    std::vector<LCID> locales(std::begin(kOtherLocales), std::end(kOtherLocales));
    locales.insert(locales.begin(), kUsEnglish);
    for (LCID lcid : locales) {
        SCOPED_TRACE(lcid);
        for (const auto& n : names) {
            LPOLESTR name = const_cast<LPOLESTR>(n.first);
            // A start value that no entry expects, so an identifier left unwritten shows up.
            DISPID id = -7;
            EXPECT_EQ(S_OK, m_dmx.GetIDsOfNames(IID_NULL, &name, 1, lcid, &id)) << n.second;
            EXPECT_EQ(n.second, id);
        }
        LPOLESTR unknown = const_cast<LPOLESTR>(L"NoSuchMember");
        DISPID id = 0;
        EXPECT_EQ(DISP_E_UNKNOWNNAME, m_dmx.GetIDsOfNames(IID_NULL, &unknown, 1, lcid, &id));
        EXPECT_EQ(DISPID_UNKNOWN, id);
    }
    LPOLESTR name = const_cast<LPOLESTR>(L"Flags");
    DISPID id = 0;
    // The first parameter is reserved and must be IID_NULL; even the source's own interface
    // identifier is refused.
    EXPECT_EQ(DISP_E_UNKNOWNINTERFACE, m_dmx.GetIDsOfNames(IID_IVXFMpgSource, &name, 1, kUsEnglish, &id));
}

TEST_F(AutomationDispatch, OneTypeInformationServesEveryLocale)
{
    UINT count = 0;
    ASSERT_EQ(S_OK, m_dmx.GetTypeInfoCount(&count));
    EXPECT_EQ(1u, count);
    ITypeInfo* first = nullptr;
    // This reference is held until the loop is over, so the pointer comparisons there cannot be
    // met by a new object at a reused address.
    ASSERT_EQ(S_OK, m_dmx.GetTypeInfo(0, kUsEnglish, &first));
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(S_OK, first->GetTypeAttr(&attr));
    EXPECT_TRUE(IsEqualGUID(IID_IVXFMpgSource, attr->guid));
    first->ReleaseTypeAttr(attr);
    for (LCID lcid : kOtherLocales) {
        ITypeInfo* info = nullptr;
        ASSERT_EQ(S_OK, m_dmx.GetTypeInfo(0, lcid, &info)) << lcid;
        EXPECT_EQ(first, info) << lcid;
        info->Release();
    }
    first->Release();
    // A non-null start value, never dereferenced, so that the null check below proves the failing
    // call cleared the pointer.
    ITypeInfo* info = reinterpret_cast<ITypeInfo*>(&count);
    EXPECT_EQ(DISP_E_BADINDEX, m_dmx.GetTypeInfo(1, kUsEnglish, &info));
    EXPECT_EQ(nullptr, info);
}

TEST_F(AutomationDispatch, InvokeReachesTheMembersAndAnswersTheirFailures)
{
    // The table below reads these back: FirstStreamPTS expects 47700, and LastStreamOffset expects
    // 900000, the offset of the last position.
    m_dmx.SetPositionSnapshot({47700, 2048}, {47000, 0}, {47700, 2048}, {137700, 900000});
    struct Case
    {
        const char* what;
        DISPID id;
        WORD flags;
        std::vector<VARIANT> args;
        int runState;
        HRESULT hr;
        double result;  // of a call that returns a value
    };
    // The rows run in order on one object and depend on each other. Flags starts at 1, so putting
    // 1 while running changes nothing and succeeds, whereas putting 0 is refused until the source
    // is stopped; the next get then expects 0. A row moved or inserted can change what later rows
    // should expect.
    const Case cases[] = {
        {"get Flags", 6, DISPATCH_PROPERTYGET, {}, DMX_STATE_STOPPED, S_OK, 1},
        {"put Flags while running", 6, DISPATCH_PROPERTYPUT, {I4(0)}, DMX_STATE_RUNNING, VFW_E_NOT_STOPPED, 0},
        {"put the same Flags while running", 6, DISPATCH_PROPERTYPUT, {I4(1)}, DMX_STATE_RUNNING, S_OK, 0},
        {"put Flags while stopped", 6, DISPATCH_PROPERTYPUT, {I4(0)}, DMX_STATE_STOPPED, S_OK, 0},
        {"get the new Flags", 6, DISPATCH_PROPERTYGET, {}, DMX_STATE_STOPPED, S_OK, 0},
        {"put AutoLiveTolerance", 28, DISPATCH_PROPERTYPUT, {R8(0.5)}, DMX_STATE_STOPPED, S_OK, 0},
        {"get AutoLiveTolerance", 28, DISPATCH_PROPERTYGET, {}, DMX_STATE_STOPPED, S_OK, 0.5},
        {"a too small AutoLiveTolerance", 28, DISPATCH_PROPERTYPUT, {R8(0.05)}, DMX_STATE_STOPPED, E_INVALIDARG, 0},
        {"get FirstStreamPTS", 13, DISPATCH_PROPERTYGET, {}, DMX_STATE_STOPPED, S_OK, 47700},
        {"get LastStreamOffset", 22, DISPATCH_PROPERTYGET, {}, DMX_STATE_STOPPED, S_OK, 900000},
        {"RefreshPosition without pins", 9, DISPATCH_METHOD, {I4(0)}, DMX_STATE_STOPPED, E_UNEXPECTED, 0},
        // Without an input the position setters answer the repositioning's failure.
        {"put CurrentStreamPTS", 10, DISPATCH_PROPERTYPUT, {R8(1000)}, DMX_STATE_STOPPED, VFW_E_NO_ALLOCATOR, 0},
        {"put CurrentStreamOffset", 23, DISPATCH_PROPERTYPUT, {R8(-1)}, DMX_STATE_STOPPED, VFW_E_NO_ALLOCATOR, 0},
        {"put CurrentStreamTime", 31, DISPATCH_PROPERTYPUT, {R8(2)}, DMX_STATE_STOPPED, VFW_E_NO_ALLOCATOR, 0},
        {"get DurationCheckInterval", 16, DISPATCH_PROPERTYGET, {}, DMX_STATE_STOPPED, S_OK, 5},
        {"put DurationCheckInterval", 16, DISPATCH_PROPERTYPUT, {R8(1)}, DMX_STATE_STOPPED, S_OK, 0},
        {"get the new DurationCheckInterval", 16, DISPATCH_PROPERTYGET, {}, DMX_STATE_STOPPED, S_OK, 1},
        {"a too small DurationCheckInterval", 16, DISPATCH_PROPERTYPUT, {R8(0.03)}, DMX_STATE_STOPPED, E_INVALIDARG, 0},
        {"GetKlvParser", 3, DISPATCH_METHOD, {I4(0x100)}, DMX_STATE_STOPPED, E_NOTIMPL, 0},
        {"put StreamFlags", 21, DISPATCH_PROPERTYPUT, {I4(0x100), I4(1)}, DMX_STATE_STOPPED, E_NOTIMPL, 0},
        {"get StreamCount", 19, DISPATCH_PROPERTYGET, {}, DMX_STATE_STOPPED, S_OK, 0},
    };
    for (LCID lcid : {kUsEnglish, (LCID)0x407}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (lcid == kUsEnglish ? " (en-US)" : " (de-DE)"));
            m_dmx.SetRunState(c.runState);
            VARIANT result;
            EXPECT_EQ(c.hr, Call(m_dmx.Dispatch(), c.id, c.flags, c.args, lcid, &result));
            // Only successful property gets carry a value to compare. Converting to a double lets
            // one column serve integer and floating-point members, so Flags as the integer 1
            // compares equal to 1.0.
            if (c.hr == S_OK && c.flags == DISPATCH_PROPERTYGET) {
                ASSERT_EQ(S_OK, VariantChangeType(&result, &result, 0, VT_R8));
                EXPECT_EQ(c.result, V_R8(&result));
            }
            VariantClear(&result);
        }
        // The rows leave Flags at 0 and the interval at 1, so both go back to what the second
        // locale's pass expects to read first. Stopping comes first because a changed Flags value
        // is refused while running.
        m_dmx.SetRunState(DMX_STATE_STOPPED);
        ASSERT_EQ(S_OK, m_dmx.put_Flags(1));
        ASSERT_EQ(S_OK, m_dmx.put_DurationCheckInterval(5));
    }
}

TEST_F(AutomationDispatch, ACallerWithAnExceptionRecordGetsTheFailureInIt)
{
    VARIANT result;
    EXCEPINFO error = {};
    // The same too small value answers E_INVALIDARG directly in the table above. With a record
    // supplied, the return value only says that there was an exception, and scode carries the
    // member's failure.
    EXPECT_EQ(DISP_E_EXCEPTION, Call(m_dmx.Dispatch(), 28, DISPATCH_PROPERTYPUT, {R8(0.05)}, 0x407, &result, &error));
    EXPECT_EQ(E_INVALIDARG, error.scode);
    // The strings in the record belong to the caller. Freeing a null one is allowed, and the
    // record was zeroed at the start, so fields left unset do no harm.
    SysFreeString(error.bstrSource);
    SysFreeString(error.bstrDescription);
    SysFreeString(error.bstrHelpFile);

    // Dispatch errors of its own stay what they are.
    EXPECT_EQ(DISP_E_MEMBERNOTFOUND, Call(m_dmx.Dispatch(), 999, DISPATCH_METHOD, {}, kUsEnglish, &result));
    // RefreshPosition takes one argument and is given none here.
    EXPECT_EQ(DISP_E_BADPARAMCOUNT, Call(m_dmx.Dispatch(), 9, DISPATCH_METHOD, {}, kUsEnglish, &result));
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    EXPECT_EQ(DISP_E_UNKNOWNINTERFACE,
              m_dmx.Invoke(6, IID_IVXFMpgSource, kUsEnglish, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr));
}

TEST_F(AutomationDispatch, AnOutParameterComesBackThroughItsReference)
{
    // ConvertPTSToStreamPosition(PTS, [out] position): one second after the
    // base; and its "nothing to convert" answer for PTS 0.
    m_dmx.SetBase({90000, 0});
    // Positions are seconds from the base at 90000 ticks per second: (180000 - 90000) / 90000 =
    // 1.0, and (45000 - 90000) / 90000 = -0.5 for a timestamp before the base.
    struct Case
    {
        double pts;
        double position;
    } cases[] = {{180000, 1.0}, {0, -1.0}, {45000, -0.5}};
    for (const Case& c : cases) {
        // A value that no case expects, so an output that was never written fails the comparison.
        double position = -5;
        VARIANT out;
        VariantInit(&out);
        // The VARIANT carries the address of position, so the callee writes straight into the
        // local, which must outlive the call.
        V_VT(&out) = VT_BYREF | VT_R8;
        V_R8REF(&out) = &position;
        VARIANT result;
        EXPECT_EQ(S_OK, Call(m_dmx.Dispatch(), 7, DISPATCH_METHOD, {R8(c.pts), out}, 0x411, &result)) << c.pts;
        EXPECT_EQ(c.position, position) << c.pts;
    }
}

TEST_F(AutomationDispatch, AfterShutdownCallsThroughDispatchAnswerShutdown)
{
    m_dmx.MarkShutDown();
    VARIANT result;
    EXPECT_EQ(MF_E_SHUTDOWN, Call(m_dmx.Dispatch(), 13, DISPATCH_PROPERTYGET, {}, 0x407, &result));
    // Without pins this call answers E_UNEXPECTED in the table of calls, so getting the shutdown
    // code shows that shutdown is checked first.
    EXPECT_EQ(MF_E_SHUTDOWN, Call(m_dmx.Dispatch(), 9, DISPATCH_METHOD, {I4(0)}, kUsEnglish, &result));
    // Names still resolve: the library is not the source's state.
    LPOLESTR name = const_cast<LPOLESTR>(L"RefreshPosition");
    DISPID id = 0;
    EXPECT_EQ(S_OK, m_dmx.GetIDsOfNames(IID_NULL, &name, 1, 0x407, &id));
    EXPECT_EQ(9, id);
}

// Last in the suite: it takes the registration away and puts it back.
TEST_F(AutomationDispatch, WithoutARegisteredLibraryTheModulesOwnServes)
{
    ASSERT_EQ(S_OK, UnRegisterTypeLib(LIBID_VXFMpgSourcePLib, 1, 0, kUsEnglish, SYS_WIN32));
    ITypeLib* lib = nullptr;
    // Confirms that the registration is really gone; otherwise the calls below could still be
    // served by it.
    EXPECT_NE(S_OK, LoadRegTypeLib(LIBID_VXFMpgSourcePLib, 1, 0, kUsEnglish, &lib));
    // Built after the library was unregistered, unlike m_dmx, which the fixture constructed while
    // it was still registered.
    DispatchDmx dmx;
    for (LCID lcid : {kUsEnglish, (LCID)0x407}) {
        LPOLESTR name = const_cast<LPOLESTR>(L"FirstStreamPTS");
        DISPID id = 0;
        EXPECT_EQ(S_OK, dmx.GetIDsOfNames(IID_NULL, &name, 1, lcid, &id)) << lcid;
        EXPECT_EQ(13, id);
    }
    VARIANT result;
    EXPECT_EQ(S_OK, Call(dmx.Dispatch(), 6, DISPATCH_PROPERTYGET, {}, 0x407, &result));
    EXPECT_EQ(VT_I4, V_VT(&result));
    EXPECT_EQ(1, V_I4(&result));
    // Restores the registration for any later SetUp and for the suite's teardown, and keeps the
    // result where SetUp checks it. The checks since the removal are EXPECTs because a failing
    // ASSERT would return before reaching this line.
    s_hrRegister = Register();
    EXPECT_EQ(S_OK, s_hrRegister);
}

}  // namespace
