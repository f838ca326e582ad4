// Build-time tool: writes the final type library from the one widl compiled.
//
//   typelib_writer <widl.tlb> <library.idl> <output.tlb>
//
// widl 7 leaves out the constants of a module, and a type library read back
// through ITypeInfo shows the names and help string of only the first of the
// functions that share a member id (a property's get and put). The tool
// therefore rebuilds the library with ICreateTypeLib2: types, flags, member
// ids and vtable offsets come from widl's library (the view the generated
// C++ header shares), function names, parameter names, help strings and
// module constants from the IDL itself. Type information is laid out in the
// order MIDL uses: each type where it is first reached, following the
// library's order, with a derived interface before the base it pulls in.
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A growable array of plain values; push reports allocation failure.
template <class T> struct Array
{
    // Elements move with realloc, so T has to be plain data, and a pointer to an element is good
    // only until the next push. An Array owns its block and has to be passed by reference, because
    // a copy would free p a second time.
    T* p = nullptr;
    int n = 0;
    int cap = 0;

    ~Array() { std::free(p); }
    bool push(const T& v)
    {
        if (n == cap) {
            int c = cap ? cap * 2 : 16;
            // Capacity runs 16, 32, 64 and so on. A failed realloc keeps the old block, so p is
            // replaced only after the check and the destructor still frees it.
            T* q = static_cast<T*>(std::realloc(p, sizeof(T) * c));
            if (!q)
                return false;
            p = q;
            cap = c;
        }
        p[n++] = v;
        return true;
    }
};

void Fail(const char* what, HRESULT hr)
{
    std::fprintf(stderr, "typelib_writer: %s (0x%08lx)\n", what, static_cast<unsigned long>(hr));
}

// ---------------------------------------------------------------------------
// IDL scanning: just enough of the language to collect, per interface, each
// function's name, kind, help string and parameter names, and each module's
// constants.

enum TokenKind
{
    TOK_IDENT,
    TOK_NUMBER,
    TOK_STRING,
    TOK_PUNCT,
    TOK_END
};

// A slice of the IDL text, not terminated and not owned, so len is needed for every read and the
// text buffer must outlive the tokens. For a string literal the slice leaves out the quotes and
// keeps the escapes unresolved.
struct Token
{
    TokenKind kind;
    const char* s;
    int len;
};

bool Is(const Token& t, const char* text)
{
    // The lengths must agree before the characters count, so "propput" does not match
    // "propputref".
    int n = static_cast<int>(std::strlen(text));
    return t.len == n && std::strncmp(t.s, text, n) == 0;
}

bool IsPunct(const Token& t, char c)
{
    // The kind is tested first for two reasons: a string literal may begin with a bracket, and the
    // end token points just past the text, where nothing may be read.
    return t.kind == TOK_PUNCT && t.s[0] == c;
}

// Splits the text in one pass. Blanks, comments and preprocessor lines produce no token. The only
// input it rejects is a string literal that is never closed.
HRESULT Tokenize(const char* text, int size, Array<Token>& out)
{
    int i = 0;
    while (i < size) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            i++;
        } else if (c == '/' && i + 1 < size && text[i + 1] == '/') {
            while (i < size && text[i] != '\n')
                i++;
        } else if (c == '/' && i + 1 < size && text[i + 1] == '*') {
            i += 2;
            while (i + 1 < size && !(text[i] == '*' && text[i + 1] == '/'))
                i++;
            // Steps over the closing pair. If the comment is never closed, i lands past size and
            // the main loop simply ends.
            i += 2;
        } else if (c == '#') {
            // Preprocessor lines carry nothing the scan needs.
            while (i < size && text[i] != '\n')
                i++;
        } else if (c == '"') {
            int start = ++i;
            while (i < size && text[i] != '"') {
                if (text[i] == '\\' && i + 1 < size)
                    i++;
                i++;
            }
            if (i >= size)
                return E_INVALIDARG;
            if (!out.push(Token{TOK_STRING, text + start, i - start}))
                return E_OUTOFMEMORY;
            i++;
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= '0' && c <= '9')) {
            int start = i;
            while (i < size && ((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z') ||
                                text[i] == '_' || (text[i] >= '0' && text[i] <= '9')))
                i++;
            // The first character decides the kind, so 0x1F is one number token. A minus sign is
            // not part of the run and arrives as punctuation, which ReadModuleBody handles.
            TokenKind kind = (c >= '0' && c <= '9') ? TOK_NUMBER : TOK_IDENT;
            if (!out.push(Token{kind, text + start, i - start}))
                return E_OUTOFMEMORY;
        } else {
            if (!out.push(Token{TOK_PUNCT, text + i, 1}))
                return E_OUTOFMEMORY;
            i++;
        }
    }
    // The scanning loops have no index check of their own; they stop at this end token, so it must
    // be the last one.
    return out.push(Token{TOK_END, text + size, 0}) ? S_OK : E_OUTOFMEMORY;
}

// Bounds both the parameter array of an IdlFunction and the local arrays of CopyFunction. A
// function with more parameters is refused with E_INVALIDARG in either place.
const int kMaxParams = 32;

// The token pointers lead into Idl::tokens. They stay valid because Tokenize has finished pushing
// before the first function is read.
struct IdlFunction
{
    const Token* name;
    INVOKEKIND invkind;
    const Token* help;  // null without a helpstring
    int nParams;
    const Token* params[kMaxParams];  // null for an unnamed parameter
};

// The functions of one interface lie side by side in Idl::functions, from first to first + count -
// 1, in the order of the IDL.
struct IdlInterface
{
    const Token* name;
    int first;  // index of its first function in the function array
    int count;
};

struct IdlConst
{
    const Token* module;
    const Token* type;
    const Token* name;
    const Token* value;
    bool negative;
};

// The last three arrays point into tokens, and tokens point into the text buffer, so wmain frees
// the text only after the library has been written.
struct Idl
{
    Array<Token> tokens;
    Array<IdlFunction> functions;
    Array<IdlInterface> interfaces;
    Array<IdlConst> constants;
};

// Index just past the bracket group that opens at i ('[' or '(').
int SkipGroup(const Array<Token>& t, int i)
{
    char open = t.p[i].s[0];
    char close = open == '[' ? ']' : open == '(' ? ')' : '}';
    int depth = 0;
    // Only brackets of the opening kind are counted: in [in, size_is(n)] the parentheses leave
    // depth alone and the result is the index after ']'. Brackets inside string literals do not
    // matter, as a literal is a single token. An unclosed group yields the index of the end token.
    for (; t.p[i].kind != TOK_END; i++) {
        if (IsPunct(t.p[i], open))
            depth++;
        else if (IsPunct(t.p[i], close) && --depth == 0)
            return i + 1;
    }
    return i;
}

// Reads the attribute list [ ... ] at i into kind and help string.
int ReadAttributes(const Array<Token>& t, int i, INVOKEKIND* invkind, const Token** help)
{
    // The closing bracket sits at end - 1, where the loop stops. An attribute that is absent
    // leaves its output untouched, so the caller sets the defaults beforehand.
    int end = SkipGroup(t, i);
    for (int k = i + 1; k < end - 1; k++) {
        if (Is(t.p[k], "propget"))
            *invkind = INVOKE_PROPERTYGET;
        else if (Is(t.p[k], "propput"))
            *invkind = INVOKE_PROPERTYPUT;
        else if (Is(t.p[k], "propputref"))
            *invkind = INVOKE_PROPERTYPUTREF;
        else if (Is(t.p[k], "helpstring") && IsPunct(t.p[k + 1], '(') && t.p[k + 2].kind == TOK_STRING)
            *help = &t.p[k + 2];
    }
    return end;
}

// Reads the functions of an interface body that starts after '{' at i.
HRESULT ReadInterfaceBody(Idl& idl, int i, IdlInterface& itf)
{
    const Array<Token>& t = idl.tokens;
    // Nothing else pushes functions until this body is done, which is what keeps the interface's
    // range contiguous.
    itf.first = idl.functions.n;
    itf.count = 0;
    while (t.p[i].kind != TOK_END && !IsPunct(t.p[i], '}')) {
        IdlFunction f = {};
        f.invkind = INVOKE_FUNC;
        if (IsPunct(t.p[i], '['))
            i = ReadAttributes(t, i, &f.invkind, &f.help);
        // Return type and name: the identifier right before '('.
        int open = i;
        // In "HRESULT Get([out] long* v);" this stops at the parenthesis after Get. The return
        // type is passed over without being kept, since the written one is taken from widl's
        // library.
        while (t.p[open].kind != TOK_END && !IsPunct(t.p[open], '(') && !IsPunct(t.p[open], ';'))
            open++;
        // Reaching ';' or the end first means this is no function. The test open == i keeps the
        // look at open - 1 from reading a token before the declaration.
        if (!IsPunct(t.p[open], '(') || open == i || t.p[open - 1].kind != TOK_IDENT)
            return E_INVALIDARG;
        f.name = &t.p[open - 1];
        // Parameters: each one's name is its last identifier, unless it has
        // a single identifier (a type alone) or none.
        int close = SkipGroup(t, open);
        int k = open + 1;
        while (k < close - 1) {
            // Qualifiers are not counted. "[in] const unsigned long* count" gives long and count,
            // two identifiers, so the name is count; "unsigned long" gives only long and the
            // parameter is recorded as unnamed.
            int idents = 0;
            const Token* last = nullptr;
            while (k < close - 1 && !IsPunct(t.p[k], ',')) {
                // Skipping nested groups whole keeps the comma in [in, out] from being taken for
                // the end of the parameter.
                if (IsPunct(t.p[k], '[') || IsPunct(t.p[k], '(')) {
                    k = SkipGroup(t, k);
                    continue;
                }
                if (t.p[k].kind == TOK_IDENT && !Is(t.p[k], "const") && !Is(t.p[k], "unsigned") &&
                    !Is(t.p[k], "signed") && !Is(t.p[k], "enum") && !Is(t.p[k], "struct")) {
                    idents++;
                    last = &t.p[k];
                }
                k++;
            }
            // Applies only when void is the whole list: no parameter before it and nothing after
            // it. The function then keeps nParams at 0, to match widl's count.
            if (idents == 1 && Is(*last, "void") && f.nParams == 0 && k >= close - 1)
                break;  // (void)
            // Refuses the function before the next store would run past the end of params.
            if (f.nParams == kMaxParams)
                return E_INVALIDARG;
            f.params[f.nParams++] = idents >= 2 ? last : nullptr;
            if (k < close - 1)
                k++;  // ','
        }
        i = close;
        if (!IsPunct(t.p[i], ';'))
            return E_INVALIDARG;
        i++;
        if (!idl.functions.push(f))
            return E_OUTOFMEMORY;
        itf.count++;
    }
    return S_OK;
}

// Reads the constants of a module body that starts after '{' at i.
HRESULT ReadModuleBody(Idl& idl, int i, const Token* module)
{
    const Array<Token>& t = idl.tokens;
    while (t.p[i].kind != TOK_END && !IsPunct(t.p[i], '}')) {
        // Attributes of module members are skipped, so a help string given to a constant is not
        // recorded.
        if (IsPunct(t.p[i], '[')) {
            i = SkipGroup(t, i);
            continue;
        }
        if (!Is(t.p[i], "const")) {
            // A function declaration or anything else: up to its ';'.
            while (t.p[i].kind != TOK_END && !IsPunct(t.p[i], ';'))
                i++;
            i++;
            continue;
        }
        // Expects the tokens const, type, name, '=', an optional '-', value, ';'. For "const long
        // kMin = -5;" the name is at i + 2, the minus at i + 4 and the value 5 at i + 5, with the
        // sign kept in negative.
        IdlConst c = {};
        c.module = module;
        c.type = &t.p[i + 1];
        c.name = &t.p[i + 2];
        int v = i + 4;
        if (!IsPunct(t.p[i + 3], '='))
            return E_INVALIDARG;
        if (IsPunct(t.p[v], '-')) {
            c.negative = true;
            v++;
        }
        c.value = &t.p[v];
        // Requiring ';' right after the value limits constants to one literal: "1 + 2" is refused,
        // not cut down to 1. A type of two words fails earlier, because '=' is then not at i + 3.
        if (c.type->kind != TOK_IDENT || c.name->kind != TOK_IDENT ||
            (c.value->kind != TOK_STRING && c.value->kind != TOK_NUMBER) || !IsPunct(t.p[v + 1], ';'))
            return E_INVALIDARG;
        if (!idl.constants.push(c))
            return E_OUTOFMEMORY;
        // v + 1 is the ';', so the next member starts at v + 2.
        i = v + 2;
    }
    return S_OK;
}

HRESULT ScanIdl(const char* text, int size, Idl& idl)
{
    // Tokenizing has to be complete before any body is read, because the records built below keep
    // pointers to tokens and a later push could move them.
    HRESULT hr = Tokenize(text, size, idl.tokens);
    if (FAILED(hr))
        return hr;
    const Array<Token>& t = idl.tokens;
    // The index is not moved past a body that was read. Its tokens are visited again, but they add
    // nothing unless a keyword, a name and '{' follow each other there.
    for (int i = 0; t.p[i].kind != TOK_END; i++) {
        bool isInterface = Is(t.p[i], "interface") || Is(t.p[i], "dispinterface");
        bool isModule = Is(t.p[i], "module");
        if ((!isInterface && !isModule) || t.p[i + 1].kind != TOK_IDENT)
            continue;
        const Token* name = &t.p[i + 1];
        // For "interface IB : IA {" k goes from the colon to the brace. For "interface IB;", as in
        // a coclass, there is no brace and the loop moves on.
        int k = i + 2;
        if (IsPunct(t.p[k], ':'))
            k += 2;
        if (!IsPunct(t.p[k], '{'))
            continue;  // a forward declaration or a reference
        if (isInterface) {
            IdlInterface itf = {};
            itf.name = name;
            hr = ReadInterfaceBody(idl, k + 1, itf);
            if (FAILED(hr))
                return hr;
            if (!idl.interfaces.push(itf))
                return E_OUTOFMEMORY;
        } else {
            hr = ReadModuleBody(idl, k + 1, name);
            if (FAILED(hr))
                return hr;
        }
    }
    return S_OK;
}

// A token's text as a BSTR, with the escapes of a string literal resolved.
BSTR TokenToBstr(const Token& tok)
{
    // The caller frees the result with SysFreeString; null means that the conversion or an
    // allocation failed. The extra byte keeps the size above zero for an empty literal, as
    // malloc(0) may return null.
    char* buffer = static_cast<char*>(std::malloc(tok.len + 1));
    if (!buffer)
        return nullptr;
    int n = 0;
    for (int i = 0; i < tok.len; i++) {
        char c = tok.s[i];
        // Besides \n and \t, an escape stands for the character after the backslash, which covers
        // \" and \\. Identifiers and numbers are copied unchanged.
        if (tok.kind == TOK_STRING && c == '\\' && i + 1 < tok.len) {
            c = tok.s[++i];
            if (c == 'n')
                c = '\n';
            else if (c == 't')
                c = '\t';
        }
        buffer[n++] = c;
    }
    BSTR result = nullptr;
    // MultiByteToWideChar reports failure for a length of zero, so an empty literal takes its own
    // path and does not look like an error.
    if (n == 0) {
        result = SysAllocString(L"");
    } else {
        // The first call only measures. With an explicit length the count includes no terminator,
        // and SysAllocStringLen adds one: the two UTF-8 bytes C3 A9 become a single wide
        // character.
        int wide = MultiByteToWideChar(CP_UTF8, 0, buffer, n, nullptr, 0);
        result = wide > 0 ? SysAllocStringLen(nullptr, wide) : nullptr;
        if (result)
            MultiByteToWideChar(CP_UTF8, 0, buffer, n, result, wide);
    }
    std::free(buffer);
    return result;
}

bool TokenEquals(const Token& tok, const wchar_t* text)
{
    // An exact, case-sensitive comparison. Going byte by byte is enough for identifiers, which
    // Tokenize limits to ASCII letters, digits and '_'.
    int n = static_cast<int>(wcslen(text));
    if (n != tok.len)
        return false;
    for (int i = 0; i < n; i++) {
        // The cast through unsigned char prevents sign extension, which would turn a byte such as
        // 0xE9 into 0xFFE9.
        if (static_cast<wchar_t>(static_cast<unsigned char>(tok.s[i])) != text[i])
            return false;
    }
    return true;
}

const IdlInterface* FindInterface(const Idl& idl, const wchar_t* name)
{
    // The first interface with the name wins. The pointer stays good because nothing is pushed
    // once the scan is over.
    for (int i = 0; i < idl.interfaces.n; i++) {
        if (TokenEquals(*idl.interfaces.p[i].name, name))
            return &idl.interfaces.p[i];
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Library copy.

struct Entry
{
    ITypeInfo* source;  // widl's; for a dual interface its vtable half
    TYPEATTR* attr;     // of source
    BSTR name;
    // Holds -1 until Place numbers the entry. It is separate from the index in entries, which
    // remains widl's index and is what LocalIndex returns.
    int position;  // index in the written library
    // target and targetInfo are two interfaces of the same new type: the first is written to, the
    // second is handed to AddRefTypeInfo when another type refers to this one.
    ICreateTypeInfo2* target;
    ITypeInfo* targetInfo;
    // Lets Fill run once per type, although it is called both from the main loop and for the base
    // of a derived interface.
    bool filled;
};

// Release gives up the two libraries and the entries; idl is only borrowed from wmain.
struct Writer
{
    ITypeLib* source = nullptr;
    GUID sourceGuid = {};
    ICreateTypeLib2* target = nullptr;
    Entry* entries = nullptr;
    int count = 0;
    int placed = 0;
    const Idl* idl = nullptr;
};

// The index in widl's library of a type that lives there, or -1.
int LocalIndex(Writer& w, ITypeInfo* info)
{
    // A type counts as local when its library has the GUID of widl's library, so sourceGuid and
    // count must be set before the first call. A failed query also gives -1, and callers then
    // treat the type as foreign.
    ITypeLib* lib = nullptr;
    UINT index = 0;
    if (FAILED(info->GetContainingTypeLib(&lib, &index)))
        return -1;
    TLIBATTR* attr = nullptr;
    bool local = false;
    if (SUCCEEDED(lib->GetLibAttr(&attr))) {
        local = IsEqualGUID(attr->guid, w.sourceGuid) != 0;
        lib->ReleaseTLibAttr(attr);
    }
    lib->Release();
    return local && static_cast<int>(index) < w.count ? static_cast<int>(index) : -1;
}

// Calls visit for every type that entry i refers to, in MIDL's order: the
// base interface and implemented interfaces, then the types of functions and
// variables.
template <class F> HRESULT ForEachReference(Writer& w, int i, F visit)
{
    // The visitor only borrows each type info, which is released as soon as visit returns. The
    // first failure ends the walk and is passed up.
    Entry& e = w.entries[i];
    for (int k = 0; k < e.attr->cImplTypes; k++) {
        HREFTYPE href = 0;
        ITypeInfo* ref = nullptr;
        HRESULT hr = e.source->GetRefTypeOfImplType(k, &href);
        if (SUCCEEDED(hr))
            hr = e.source->GetRefTypeInfo(href, &ref);
        if (FAILED(hr))
            return hr;
        hr = visit(ref);
        ref->Release();
        if (FAILED(hr))
            return hr;
    }
    auto visitDesc = [&](const TYPEDESC* d) -> HRESULT {
        // Unwraps pointers and safe arrays down to what they refer to: an IFoo** passes through
        // two VT_PTR levels before VT_USERDEFINED is found. Built-in types refer to nothing and
        // return S_OK.
        while (d->vt == VT_PTR || d->vt == VT_SAFEARRAY)
            d = d->lptdesc;
        if (d->vt == VT_CARRAY)
            d = &d->lpadesc->tdescElem;
        if (d->vt != VT_USERDEFINED)
            return S_OK;
        ITypeInfo* ref = nullptr;
        HRESULT hr = e.source->GetRefTypeInfo(d->hreftype, &ref);
        if (FAILED(hr))
            return hr;
        hr = visit(ref);
        ref->Release();
        return hr;
    };
    for (int k = 0; k < e.attr->cFuncs; k++) {
        FUNCDESC* fd = nullptr;
        HRESULT hr = e.source->GetFuncDesc(k, &fd);
        if (FAILED(hr))
            return hr;
        // The return type comes before the parameters, and this order decides which type Place
        // numbers first. The descriptions belong to fd, so it is released only after the last one
        // has been visited.
        hr = visitDesc(&fd->elemdescFunc.tdesc);
        for (int p = 0; SUCCEEDED(hr) && p < fd->cParams; p++)
            hr = visitDesc(&fd->lprgelemdescParam[p].tdesc);
        e.source->ReleaseFuncDesc(fd);
        if (FAILED(hr))
            return hr;
    }
    for (int k = 0; k < e.attr->cVars; k++) {
        VARDESC* vd = nullptr;
        HRESULT hr = e.source->GetVarDesc(k, &vd);
        if (FAILED(hr))
            return hr;
        hr = visitDesc(&vd->elemdescVar.tdesc);
        e.source->ReleaseVarDesc(vd);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT Place(Writer& w, int i)
{
    if (w.entries[i].position >= 0)
        return S_OK;
    // Numbering before following the references puts a derived interface ahead of its base: if IB
    // is reached first and derives from IA, IB gets 0 and IA gets 1. It also ends cycles, since a
    // type that refers back to itself is already numbered.
    w.entries[i].position = w.placed++;
    return ForEachReference(w, i, [&](ITypeInfo* ref) -> HRESULT {
        int k = LocalIndex(w, ref);
        // Types of other libraries get no number; they are referred to, not copied.
        return k >= 0 ? Place(w, k) : S_OK;
    });
}

// The reference to info from the written type info of entry i: types of
// widl's library map to their written twins, others (stdole2) stay.
HRESULT MapReference(Writer& w, int i, ITypeInfo* info, HREFTYPE* href)
{
    // A reference handle has meaning only in the type info that issued it, so widl's handles
    // cannot be reused. Needs targetInfo of every local type, hence CopyLibrary creates all types
    // before it fills any.
    int k = LocalIndex(w, info);
    ITypeInfo* target = k >= 0 ? w.entries[k].targetInfo : info;
    return w.entries[i].target->AddRefTypeInfo(target, href);
}

// Deep copy of a type description with its references mapped; FreeDesc
// releases what it allocated.
HRESULT CopyDesc(Writer& w, int i, const TYPEDESC& from, TYPEDESC& to)
{
    to = from;
    if (from.vt == VT_PTR || from.vt == VT_SAFEARRAY) {
        TYPEDESC* inner = static_cast<TYPEDESC*>(std::calloc(1, sizeof(TYPEDESC)));
        if (!inner)
            return E_OUTOFMEMORY;
        // The new level is linked in before the recursion, so FreeDesc can reach it when a
        // reference further down cannot be mapped.
        to.lptdesc = inner;
        return CopyDesc(w, i, *from.lptdesc, *inner);
    }
    if (from.vt == VT_CARRAY) {
        // ARRAYDESC already has room for one bound: long[2][3] has two dimensions and needs one
        // more. The test for zero keeps the subtraction from going negative and turning into a
        // huge size.
        size_t size = sizeof(ARRAYDESC) + sizeof(SAFEARRAYBOUND) * (from.lpadesc->cDims ? from.lpadesc->cDims - 1 : 0);
        ARRAYDESC* a = static_cast<ARRAYDESC*>(std::calloc(1, size));
        if (!a)
            return E_OUTOFMEMORY;
        // Brings over the dimension count and bounds. The element description copied along still
        // refers to widl's data until CopyDesc replaces it below.
        std::memcpy(a, from.lpadesc, size);
        to.lpadesc = a;
        return CopyDesc(w, i, from.lpadesc->tdescElem, a->tdescElem);
    }
    if (from.vt == VT_USERDEFINED) {
        ITypeInfo* ref = nullptr;
        HRESULT hr = w.entries[i].source->GetRefTypeInfo(from.hreftype, &ref);
        if (FAILED(hr))
            return hr;
        hr = MapReference(w, i, ref, &to.hreftype);
        ref->Release();
        return hr;
    }
    return S_OK;
}

void FreeDesc(TYPEDESC& d)
{
    // Works from the inside out, as the inner description must be released before the block that
    // holds it. A mapped reference is just a number and needs no release.
    if (d.vt == VT_PTR || d.vt == VT_SAFEARRAY) {
        if (d.lptdesc) {
            FreeDesc(*d.lptdesc);
            std::free(d.lptdesc);
        }
    } else if (d.vt == VT_CARRAY && d.lpadesc) {
        FreeDesc(d.lpadesc->tdescElem);
        std::free(d.lpadesc);
    }
    // Marks the description as owning nothing, so a second call does nothing.
    d.vt = VT_EMPTY;
}

HRESULT CopyFunction(Writer& w, int i, int k, const IdlFunction* idlFunction)
{
    Entry& e = w.entries[i];
    FUNCDESC* fd = nullptr;
    HRESULT hr = e.source->GetFuncDesc(k, &fd);
    if (FAILED(hr))
        return hr;
    // A shallow copy: member id, kind, flags and vtable offset carry over as they are. The
    // pointers in it that are not replaced below still belong to fd.
    FUNCDESC copy = *fd;
    ELEMDESC params[kMaxParams] = {};
    copy.lprgelemdescParam = params;
    copy.lprgscode = nullptr;
    copy.cScodes = 0;
    TYPEDESC& ret = copy.elemdescFunc.tdesc;
    // Cleared before anything can fail. The clean-up below calls FreeDesc on every path, and with
    // widl's type still in place it would free memory owned by fd.
    ret.vt = VT_EMPTY;
    if (fd->cParams > kMaxParams)
        hr = E_INVALIDARG;
    if (SUCCEEDED(hr))
        hr = CopyDesc(w, i, fd->elemdescFunc.tdesc, ret);
    for (int p = 0; SUCCEEDED(hr) && p < fd->cParams; p++) {
        // Takes the parameter's flags and default value along with the type. A default value is
        // still fd's memory, one more reason to release fd last.
        params[p] = fd->lprgelemdescParam[p];
        params[p].tdesc.vt = VT_EMPTY;
        hr = CopyDesc(w, i, fd->lprgelemdescParam[p].tdesc, params[p].tdesc);
    }
    if (SUCCEEDED(hr))
        hr = e.target->AddFuncDesc(k, &copy);

    // Names and help string: the IDL's, which must describe the same function.
    BSTR names[kMaxParams + 1] = {};
    UINT nNames = 0;
    BSTR help = nullptr;
    if (SUCCEEDED(hr)) {
        BSTR widlNames[1] = {};
        UINT got = 0;
        // One name is enough here, because it serves only to check the match; the names that are
        // written come from the IDL. Comparing the kind as well tells a property's get from its
        // put, which share name and member id, should the two sources list them in different
        // order.
        hr = e.source->GetNames(fd->memid, widlNames, 1, &got);
        if (SUCCEEDED(hr) && (got != 1 || !TokenEquals(*idlFunction->name, widlNames[0]) ||
                              idlFunction->invkind != fd->invkind || idlFunction->nParams != fd->cParams)) {
            std::fprintf(stderr, "typelib_writer: %ls.%ls: the IDL and widl's library disagree\n", e.name,
                         widlNames[0] ? widlNames[0] : L"?");
            hr = E_FAIL;
        }
        SysFreeString(widlNames[0]);
    }
    if (SUCCEEDED(hr)) {
        names[nNames++] = TokenToBstr(*idlFunction->name);
        // A property put's value argument has no name.
        int named = fd->cParams;
        // For a put with an index and a value, cParams is 2 and named becomes 1, so the names
        // passed on are the property and the index.
        if ((fd->invkind & (INVOKE_PROPERTYPUT | INVOKE_PROPERTYPUTREF)) && named > 0)
            named--;
        // Names are assigned by position, so the list ends at the first unnamed parameter; going
        // on would shift later names onto the wrong ones.
        for (int p = 0; p < named && idlFunction->params[p]; p++)
            names[nNames++] = TokenToBstr(*idlFunction->params[p]);
        // Checked after the loop so that every string made so far is counted in nNames and is
        // freed below.
        for (UINT n = 0; n < nNames; n++) {
            if (!names[n])
                hr = E_OUTOFMEMORY;
        }
    }
    if (SUCCEEDED(hr))
        hr = e.target->SetFuncAndParamNames(k, names, nNames);
    if (SUCCEEDED(hr) && idlFunction->help) {
        help = TokenToBstr(*idlFunction->help);
        hr = help ? e.target->SetFuncDocString(k, help) : E_OUTOFMEMORY;
    }
    for (UINT n = 0; n < nNames; n++)
        SysFreeString(names[n]);
    SysFreeString(help);
    FreeDesc(ret);
    // The second bound matters for a function refused for its size, where cParams is larger than
    // the array.
    for (int p = 0; p < fd->cParams && p < kMaxParams; p++)
        FreeDesc(params[p].tdesc);
    e.source->ReleaseFuncDesc(fd);
    return hr;
}

HRESULT CopyVariable(Writer& w, int i, int k)
{
    Entry& e = w.entries[i];
    VARDESC* vd = nullptr;
    HRESULT hr = e.source->GetVarDesc(k, &vd);
    if (FAILED(hr))
        return hr;
    // For a constant the copy shares the value pointer with vd, so vd has to live until AddVarDesc
    // has returned.
    VARDESC copy = *vd;
    hr = CopyDesc(w, i, vd->elemdescVar.tdesc, copy.elemdescVar.tdesc);
    if (SUCCEEDED(hr))
        hr = e.target->AddVarDesc(k, &copy);
    BSTR name = nullptr;
    BSTR doc = nullptr;
    UINT got = 0;
    // Unlike those of functions, the name and help string of a variable are taken from widl's
    // library.
    if (SUCCEEDED(hr))
        hr = e.source->GetNames(vd->memid, &name, 1, &got);
    if (SUCCEEDED(hr))
        hr = e.target->SetVarName(k, name);
    if (SUCCEEDED(hr))
        hr = e.source->GetDocumentation(vd->memid, nullptr, &doc, nullptr, nullptr);
    if (SUCCEEDED(hr) && doc)
        hr = e.target->SetVarDocString(k, doc);
    SysFreeString(name);
    SysFreeString(doc);
    FreeDesc(copy.elemdescVar.tdesc);
    e.source->ReleaseVarDesc(vd);
    return hr;
}

// Adds the IDL's constants of the module entry i after widl's variables.
HRESULT AddConstants(Writer& w, int i)
{
    Entry& e = w.entries[i];
    // Numbering goes on where CopyVariable stopped, so this must run after widl's variables are
    // in. With two of them the first constant gets index 2 and member id 0x40000002.
    int k = e.attr->cVars;
    for (int c = 0; c < w.idl->constants.n; c++) {
        const IdlConst& ic = w.idl->constants.p[c];
        if (!TokenEquals(*ic.module, e.name))
            continue;
        VARIANT value;
        VariantInit(&value);
        VARDESC vd = {};
        vd.memid = 0x40000000 + k;
        vd.varkind = VAR_CONST;
        vd.lpvarValue = &value;
        // The declared type selects only the type description; for all three string types the
        // value itself is held as a BSTR.
        if (ic.value->kind == TOK_STRING) {
            if (Is(*ic.type, "LPSTR"))
                vd.elemdescVar.tdesc.vt = VT_LPSTR;
            else if (Is(*ic.type, "LPWSTR"))
                vd.elemdescVar.tdesc.vt = VT_LPWSTR;
            else if (Is(*ic.type, "BSTR"))
                vd.elemdescVar.tdesc.vt = VT_BSTR;
            else
                return E_INVALIDARG;
            value.vt = VT_BSTR;
            value.bstrVal = TokenToBstr(*ic.value);
            if (!value.bstrVal)
                return E_OUTOFMEMORY;
        } else {
            if (Is(*ic.type, "long") || Is(*ic.type, "LONG"))
                vd.elemdescVar.tdesc.vt = VT_I4;
            else if (Is(*ic.type, "int") || Is(*ic.type, "INT"))
                vd.elemdescVar.tdesc.vt = VT_INT;
            else
                return E_INVALIDARG;
            // strtoll needs a terminated string and a token has none, so the digits go through a
            // zeroed buffer. The length test leaves at least one zero at the end.
            char digits[32] = {};
            if (ic.value->len >= static_cast<int>(sizeof(digits)))
                return E_INVALIDARG;
            std::memcpy(digits, ic.value->s, ic.value->len);
            // Base 0 follows the C prefixes: 10 is ten, 0x10 is sixteen and 010 is eight. Parsing
            // stops at the first character that does not fit, so a suffix as in 10L is ignored.
            long long v = std::strtoll(digits, nullptr, 0);
            value.vt = VT_I4;
            // Narrowed to 32 bits: 0xFFFFFFFF is read as 4294967295 and stored as -1.
            value.lVal = static_cast<LONG>(ic.negative ? -v : v);
        }
        BSTR name = TokenToBstr(*ic.name);
        HRESULT hr = name ? e.target->AddVarDesc(k, &vd) : E_OUTOFMEMORY;
        if (SUCCEEDED(hr))
            hr = e.target->SetVarName(k, name);
        SysFreeString(name);
        // Releases the string of a string constant. It has to follow AddVarDesc, which reads the
        // value through vd.
        VariantClear(&value);
        if (FAILED(hr))
            return hr;
        k++;
    }
    return S_OK;
}

HRESULT Fill(Writer& w, int i)
{
    Entry& e = w.entries[i];
    if (e.filled)
        return S_OK;
    // Set before the work starts. If IB at index 0 derives from IA at index 1, Fill(0) fills IA
    // first, and the later Fill(1) from CopyLibrary returns at once.
    e.filled = true;
    // A base interface of the library first: the layout of a derived
    // interface starts where its base's vtable ends.
    if (e.attr->typekind == TKIND_INTERFACE && e.attr->cImplTypes > 0) {
        HREFTYPE href = 0;
        ITypeInfo* base = nullptr;
        HRESULT hr = e.source->GetRefTypeOfImplType(0, &href);
        if (SUCCEEDED(hr))
            hr = e.source->GetRefTypeInfo(href, &base);
        if (FAILED(hr))
            return hr;
        int k = LocalIndex(w, base);
        base->Release();
        if (k >= 0) {
            hr = Fill(w, k);
            if (FAILED(hr))
                return hr;
        }
    }

    BSTR doc = nullptr;
    DWORD helpContext = 0;
    HRESULT hr = e.source->GetDocumentation(MEMBERID_NIL, nullptr, &doc, &helpContext, nullptr);
    // A type without a GUID of its own reports GUID_NULL, and then none is set.
    if (SUCCEEDED(hr) && !IsEqualGUID(e.attr->guid, GUID_NULL))
        hr = e.target->SetGuid(e.attr->guid);
    if (SUCCEEDED(hr) && doc)
        hr = e.target->SetDocString(doc);
    SysFreeString(doc);
    if (SUCCEEDED(hr) && helpContext)
        hr = e.target->SetHelpContext(helpContext);
    if (SUCCEEDED(hr))
        hr = e.target->SetVersion(e.attr->wMajorVerNum, e.attr->wMinorVerNum);
    for (int k = 0; SUCCEEDED(hr) && k < e.attr->cImplTypes; k++) {
        HREFTYPE href = 0;
        ITypeInfo* ref = nullptr;
        INT flags = 0;
        hr = e.source->GetRefTypeOfImplType(k, &href);
        if (SUCCEEDED(hr))
            hr = e.source->GetRefTypeInfo(href, &ref);
        // href changes meaning here: before the call it is widl's handle, afterwards the one
        // issued by the written type, which is what AddImplType requires.
        if (SUCCEEDED(hr))
            hr = MapReference(w, i, ref, &href);
        if (ref)
            ref->Release();
        if (SUCCEEDED(hr))
            hr = e.target->AddImplType(k, href);
        if (SUCCEEDED(hr))
            hr = e.source->GetImplTypeFlags(k, &flags);
        if (SUCCEEDED(hr) && flags)
            hr = e.target->SetImplTypeFlags(k, flags);
    }
    if (SUCCEEDED(hr) && e.attr->wTypeFlags)
        hr = e.target->SetTypeFlags(e.attr->wTypeFlags);
    if (SUCCEEDED(hr) && e.attr->cFuncs > 0) {
        const IdlInterface* itf = FindInterface(*w.idl, e.name);
        // Equal counts keep first + k inside this interface's range; CopyFunction then checks each
        // pair. The scan records no functions of modules, so a module that has some fails here
        // unless an interface shares its name.
        if (!itf || itf->count != e.attr->cFuncs) {
            std::fprintf(stderr, "typelib_writer: %ls: the IDL and widl's library disagree\n", e.name);
            hr = E_FAIL;
        }
        for (int k = 0; SUCCEEDED(hr) && k < e.attr->cFuncs; k++)
            hr = CopyFunction(w, i, k, &w.idl->functions.p[itf->first + k]);
    }
    for (int k = 0; SUCCEEDED(hr) && k < e.attr->cVars; k++)
        hr = CopyVariable(w, i, k);
    if (SUCCEEDED(hr) && e.attr->typekind == TKIND_MODULE)
        hr = AddConstants(w, i);
    // Comes after all members are added, because the layout is computed from them.
    if (SUCCEEDED(hr))
        hr = e.target->LayOut();
    if (FAILED(hr))
        std::fprintf(stderr, "typelib_writer: %ls could not be written\n", e.name);
    return hr;
}

HRESULT CopyLibrary(Writer& w)
{
    TLIBATTR* libAttr = nullptr;
    HRESULT hr = w.source->GetLibAttr(&libAttr);
    if (FAILED(hr))
        return hr;
    // LocalIndex compares against this, so it must be set before Place or Fill runs.
    w.sourceGuid = libAttr->guid;
    BSTR name = nullptr;
    BSTR doc = nullptr;
    BSTR helpFile = nullptr;
    DWORD helpContext = 0;
    // Index -1 asks for the library itself, not for one of its types.
    hr = w.source->GetDocumentation(-1, &name, &doc, &helpContext, &helpFile);
    if (SUCCEEDED(hr))
        hr = w.target->SetName(name);
    if (SUCCEEDED(hr))
        hr = w.target->SetGuid(libAttr->guid);
    if (SUCCEEDED(hr))
        hr = w.target->SetVersion(libAttr->wMajorVerNum, libAttr->wMinorVerNum);
    if (SUCCEEDED(hr))
        hr = w.target->SetLcid(libAttr->lcid);
    // The masked flag tells that a library is stored on disk. It describes widl's file, not the
    // content, so it is not carried over.
    if (SUCCEEDED(hr))
        hr = w.target->SetLibFlags(libAttr->wLibFlags & ~LIBFLAG_FHASDISKIMAGE);
    if (SUCCEEDED(hr) && doc)
        hr = w.target->SetDocString(doc);
    if (SUCCEEDED(hr) && helpFile)
        hr = w.target->SetHelpFileName(helpFile);
    if (SUCCEEDED(hr) && helpContext)
        hr = w.target->SetHelpContext(helpContext);
    SysFreeString(name);
    SysFreeString(doc);
    SysFreeString(helpFile);
    w.source->ReleaseTLibAttr(libAttr);
    if (FAILED(hr))
        return hr;

    w.count = static_cast<int>(w.source->GetTypeInfoCount());
    // Zeroed entries let Release skip whatever an early return left unset. At least one entry is
    // allocated, so that null can only mean a lack of memory.
    w.entries = static_cast<Entry*>(std::calloc(w.count ? w.count : 1, sizeof(Entry)));
    if (!w.entries)
        return E_OUTOFMEMORY;
    for (int i = 0; i < w.count; i++) {
        Entry& e = w.entries[i];
        // Zero would be a real position, so the unplaced state needs a value of its own.
        e.position = -1;
        hr = w.source->GetTypeInfo(i, &e.source);
        if (FAILED(hr))
            return hr;
        hr = e.source->GetTypeAttr(&e.attr);
        if (FAILED(hr))
            return hr;
        if (e.attr->typekind == TKIND_DISPATCH && (e.attr->wTypeFlags & TYPEFLAG_FDUAL)) {
            // A dual interface is written as its vtable half; the dispatch
            // half follows from it.
            HREFTYPE href = 0;
            ITypeInfo* vtable = nullptr;
            // Index -1 asks a dual dispatch interface for its vtable counterpart.
            hr = e.source->GetRefTypeOfImplType(-1, &href);
            if (SUCCEEDED(hr))
                hr = e.source->GetRefTypeInfo(href, &vtable);
            if (FAILED(hr))
                return hr;
            // Attributes go back to the type info that handed them out, so this precedes its
            // Release. Afterwards source and attr again describe the same half.
            e.source->ReleaseTypeAttr(e.attr);
            e.source->Release();
            e.source = vtable;
            hr = e.source->GetTypeAttr(&e.attr);
            if (FAILED(hr))
                return hr;
        }
        hr = e.source->GetDocumentation(MEMBERID_NIL, &e.name, nullptr, nullptr, nullptr);
        if (FAILED(hr))
            return hr;
    }
    // Starts from each type in library order; those already reached through a reference return at
    // once. At the end the positions 0 to count - 1 are each used once.
    for (int i = 0; i < w.count; i++) {
        hr = Place(w, i);
        if (FAILED(hr))
            return hr;
    }
    // Creation order fixes the index in the written library, so the types are created by position.
    // All exist before any is filled, because a reference may lead to a type with a higher
    // position.
    for (int position = 0; position < w.count; position++) {
        for (int i = 0; i < w.count; i++) {
            Entry& e = w.entries[i];
            if (e.position != position)
                continue;
            ICreateTypeInfo* created = nullptr;
            hr = w.target->CreateTypeInfo(e.name, e.attr->typekind, &created);
            if (SUCCEEDED(hr)) {
                hr = created->QueryInterface(IID_ICreateTypeInfo2, reinterpret_cast<void**>(&e.target));
                // The entry holds its own reference through e.target, so the first interface can
                // go whether or not the query succeeded.
                created->Release();
            }
            if (SUCCEEDED(hr))
                hr = e.target->QueryInterface(IID_ITypeInfo, reinterpret_cast<void**>(&e.targetInfo));
            if (FAILED(hr))
                return hr;
        }
    }
    for (int i = 0; i < w.count; i++) {
        hr = Fill(w, i);
        if (FAILED(hr))
            return hr;
    }
    return w.target->SaveAllChanges();
}

void Release(Writer& w)
{
    // Also called after a failure, hence the null tests. If no library was loaded, count is 0 and
    // the loop does nothing. The attributes are released before their source, which is needed to
    // release them.
    for (int i = 0; i < w.count; i++) {
        Entry& e = w.entries[i];
        if (e.targetInfo)
            e.targetInfo->Release();
        if (e.target)
            e.target->Release();
        if (e.attr)
            e.source->ReleaseTypeAttr(e.attr);
        if (e.source)
            e.source->Release();
        SysFreeString(e.name);
    }
    std::free(w.entries);
    if (w.target)
        w.target->Release();
    if (w.source)
        w.source->Release();
}

HRESULT ReadTextFile(const wchar_t* path, char** text, int* size)
{
    // Binary mode keeps line ends unconverted, so the number of bytes read equals the length from
    // ftell.
    FILE* f = _wfopen(path, L"rb");
    if (!f)
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    HRESULT hr = S_OK;
    // Stays -1 when the seek fails, so that case and a failing ftell meet in the same test below.
    long length = -1;
    if (std::fseek(f, 0, SEEK_END) == 0)
        length = std::ftell(f);
    if (length < 0 || std::fseek(f, 0, SEEK_SET) != 0)
        hr = E_FAIL;
    if (SUCCEEDED(hr)) {
        *text = static_cast<char*>(std::malloc(length + 1));
        if (!*text)
            hr = E_OUTOFMEMORY;
        else if (std::fread(*text, 1, length, f) != static_cast<size_t>(length))
            hr = E_FAIL;
        else
            *size = static_cast<int>(length);
    }
    std::fclose(f);
    return hr;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: typelib_writer <widl.tlb> <library.idl> <output.tlb>\n");
        // Exit code 2 marks wrong usage; a failed run gives 1 and a successful one 0.
        return 2;
    }
    char* text = nullptr;
    int size = 0;
    Idl idl;
    HRESULT hr = ReadTextFile(argv[2], &text, &size);
    if (FAILED(hr)) {
        Fail("cannot read the IDL", hr);
        return 1;
    }
    hr = ScanIdl(text, size, idl);
    if (FAILED(hr)) {
        Fail("cannot scan the IDL", hr);
        std::free(text);
        return 1;
    }

    Writer w;
    w.idl = &idl;
    // REGKIND_NONE loads the library without registering it, so the build leaves the registry
    // unchanged.
    hr = LoadTypeLibEx(argv[1], REGKIND_NONE, &w.source);
    if (FAILED(hr))
        Fail("cannot load widl's library", hr);
    if (SUCCEEDED(hr)) {
        // Removes the result of an earlier run. The return value is ignored because on a first run
        // there is no such file.
        DeleteFileW(argv[3]);
        hr = CreateTypeLib2(SYS_WIN32, argv[3], &w.target);
        if (FAILED(hr))
            Fail("cannot create the library", hr);
    }
    if (SUCCEEDED(hr)) {
        hr = CopyLibrary(w);
        if (FAILED(hr))
            Fail("cannot write the library", hr);
    }
    // Lets go of the new library before its file may be deleted below. The text is freed
    // afterwards, as idl's tokens point into it while the library is written.
    Release(w);
    std::free(text);
    // A failed run leaves no output that a later build step could take for a finished library.
    // This also applies when widl's library did not load and the file is from an earlier run.
    if (FAILED(hr))
        DeleteFileW(argv[3]);
    return FAILED(hr) ? 1 : 0;
}
