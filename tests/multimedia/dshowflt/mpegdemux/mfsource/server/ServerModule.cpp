/*
 * Runs regsvr32 on the built DLL or on copies with a patched version, and reads or clears the
 * registry entries that result. A path from DllPath or VersionedCopy goes into Regsvr32, and the
 * tests then inspect the outcome through the registry readers, with key names from ClassKey and
 * BindingKey. Failures come back as -1, false or an empty string, so callers have to check them.
 * Nothing is cached between calls.
 */
#include "ServerModule.h"
#include <vector>

namespace server {

// Must name the same class as the text below: class object requests use this form, registry keys
// and value names the text.
const CLSID kHandlerClass = {0x8608de01, 0xe37b, 0x4286, {0x92, 0x55, 0xca, 0x27, 0xa8, 0x52, 0x16, 0x7d}};
const wchar_t* const kHandlerClassText = L"{8608DE01-E37B-4286-9255-CA27A852167D}";
const wchar_t* const kDescription = L"VESK Korvane ByteStreamHandler";
const wchar_t* const kExtensions[3] = {L".mpg", L".mpeg", L".ts"};

std::wstring DllPath()
{
    std::string narrow = SERVER_DLL;
    // Widens character by character, which presumes an ASCII path. The slashes are turned because
    // SamePath compares text and would not match the two kinds.
    std::wstring path(narrow.begin(), narrow.end());
    for (wchar_t& c : path)
        if (c == L'/')
            c = L'\\';
    return path;
}

int Regsvr32(const std::wstring& path, bool unregister)
{
    std::wstring command = L"regsvr32.exe /s ";
    if (unregister)
        command += L"/u ";
    // The quotes keep a path with spaces a single argument.
    command += L"\"" + path + L"\"";
    // CreateProcessW may write to its command line, so it gets a modifiable, null-terminated copy.
    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(L'\0');
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return -1;
    int code = -1;
    // After 60 seconds the process is ended and code stays -1; the 1 given to TerminateProcess is
    // not returned.
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
        DWORD exitCode = 0;
        if (GetExitCodeProcess(process.hProcess, &exitCode))
            code = (int)exitCode;
    } else
        TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

static bool ReadFileBytes(const std::wstring& path, std::vector<BYTE>* bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD size = GetFileSize(file, nullptr);
    bytes->resize(size);
    DWORD read = 0;
    // A short read counts as a failure, so a truncated image is never copied.
    bool ok = ReadFile(file, bytes->data(), size, &read, nullptr) && read == size;
    CloseHandle(file);
    return ok;
}

std::wstring VersionedCopy(const wchar_t* folder, int major, int minor)
{
    std::vector<BYTE> bytes;
    if (!ReadFileBytes(DllPath(), &bytes))
        return L"";
    // With a negative major the bytes are copied unchanged and minor is ignored.
    if (major >= 0) {
        // VS_FIXEDFILEINFO: signature 0xFEEF04BD, structure version, then
        // dwFileVersionMS and dwFileVersionLS.
        const BYTE signature[4] = {0xBD, 0x04, 0xEF, 0xFE};
        bool patched = false;
        // The bound keeps all 16 bytes inside the file, as the last write ends at i + 15. Only the
        // first match is patched.
        for (size_t i = 0; i + 16 <= bytes.size(); i++) {
            if (memcmp(&bytes[i], signature, 4) != 0)
                continue;
            // Major fills the high word: 2.0 becomes 0x00020000 and 1.1 becomes 0x00010001.
            DWORD ms = ((DWORD)major << 16) | (DWORD)minor, ls = 0;
            memcpy(&bytes[i + 8], &ms, 4);
            memcpy(&bytes[i + 12], &ls, 4);
            patched = true;
            break;
        }
        if (!patched)
            return L"";
    }
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // GetTempPathW ends its result with a backslash, so the name can follow directly.
    std::wstring dir = std::wstring(temp) + L"server_copies";
    // Each call creates one level only. Results are ignored because the folder may exist from an
    // earlier run; a real failure shows when the file is created.
    CreateDirectoryW(dir.c_str(), nullptr);
    dir += L"\\";
    dir += folder;
    CreateDirectoryW(dir.c_str(), nullptr);
    std::wstring path = dir + L"\\VXFMpgSource.dll";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return L"";
    DWORD written = 0;
    bool ok = WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, nullptr) && written == bytes.size();
    CloseHandle(file);
    return ok ? path : L"";
}

bool ReadString(HKEY root, const std::wstring& key, const wchar_t* name, std::wstring* value)
{
    wchar_t buffer[1024];
    DWORD size = sizeof buffer;
    // A null name reads the key's default value. Values of another type, or too long for the
    // buffer, give false and leave *value untouched.
    if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return false;
    *value = buffer;
    return true;
}

int ValueCount(HKEY root, const std::wstring& key)
{
    HKEY k = nullptr;
    // -1 keeps a missing key apart from an existing key without values, which gives 0.
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return -1;
    DWORD count = 0;
    LONG error = RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                                  nullptr, nullptr);
    RegCloseKey(k);
    return error == ERROR_SUCCESS ? (int)count : -1;
}

bool KeyExists(HKEY root, const std::wstring& key)
{
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return false;
    RegCloseKey(k);
    return true;
}

std::wstring ClassKey()
{
    return std::wstring(L"CLSID\\") + kHandlerClassText;
}

std::wstring BindingKey(const wchar_t* extension)
{
    return std::wstring(L"Software\\Microsoft\\Windows Media Foundation\\ByteStreamHandlers\\") + extension;
}

void ForgetRegistration()
{
    // Results are ignored, as the entries may well be absent. Under the extension keys only the
    // value named after the class goes; the keys themselves stay.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, ClassKey().c_str());
    for (const wchar_t* extension : kExtensions) {
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, BindingKey(extension).c_str(), kHandlerClassText);
        RegDeleteKeyValueW(HKEY_CURRENT_USER, BindingKey(extension).c_str(), kHandlerClassText);
    }
}

bool SamePath(const std::wstring& a, const std::wstring& b)
{
    // Compares text without regard to case and does not resolve short names or relative paths.
    return _wcsicmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace server
