#pragma once
// MD5 of a byte range as 32 lower-case hexadecimal digits, through the
// platform's cryptography provider (the digest ffmpeg's framemd5 prints).
#include <windows.h>
#include <wincrypt.h>
#include <string>

inline std::string Md5Hex(const void* data, size_t length)
{
    std::string hex;
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return hex;
    HCRYPTHASH hash = 0;
    if (CryptCreateHash(provider, CALG_MD5, 0, 0, &hash)) {
        BYTE digest[16];
        DWORD size = sizeof(digest);
        if (CryptHashData(hash, static_cast<const BYTE*>(data), (DWORD)length, 0) &&
            CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0)) {
            static const char kDigits[] = "0123456789abcdef";
            for (DWORD i = 0; i < size; ++i) {
                hex += kDigits[digest[i] >> 4];
                hex += kDigits[digest[i] & 15];
            }
        }
        CryptDestroyHash(hash);
    }
    CryptReleaseContext(provider, 0);
    return hex;
}
