// Per-user protection on Windows: DPAPI, never showing a dialog.
#ifdef _WIN32

#include <windows.h>
#include <dpapi.h>

#include "auth/secure_store.h"
#include "core/errors.h"

namespace pelk {
namespace {

// The blob borrows the view's memory and owns nothing, so those bytes must stay alive until the
// DPAPI call returns.
DATA_BLOB as_blob(std::string_view bytes) {
    DATA_BLOB blob;
    blob.cbData = static_cast<DWORD>(bytes.size());
    // pbData is a plain BYTE*, so the constness has to go; DPAPI only reads its input blobs.
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return blob;
}

// Copies DPAPI's output and releases its buffer in every case.
std::string take_blob(DATA_BLOB& out) {
    std::string bytes;
    if (out.pbData) {
        // The copy can run out of memory; without the catch, DPAPI's buffer would leak.
        try {
            bytes.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
        } catch (...) {
            LocalFree(out.pbData);
            throw;
        }
        LocalFree(out.pbData);
    }
    return bytes;
}

}  // namespace

// Empty entropy goes to DPAPI as a null pointer, and unprotect() makes the same choice. The two
// must agree, because a blob opens only with the entropy it was made with.
std::string DpapiUserProtector::protect(std::string_view data, std::string_view entropy) {
    DATA_BLOB in = as_blob(data);
    DATA_BLOB extra = as_blob(entropy);
    DATA_BLOB out{};
    if (!CryptProtectData(&in, L"Pelk Drive", entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        // Called just to free what DPAPI may have left; out starts zeroed, so a null buffer is
        // skipped.
        take_blob(out);
        throw PelkError("Não foi possível proteger os dados com o Windows DPAPI.");
    }
    return take_blob(out);
}

std::string DpapiUserProtector::unprotect(std::string_view blob, std::string_view entropy) {
    DATA_BLOB in = as_blob(blob);
    DATA_BLOB extra = as_blob(entropy);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                            CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        take_blob(out);
        throw PelkError("Não foi possível abrir os dados protegidos deste usuário do Windows.");
    }
    return take_blob(out);
}

std::unique_ptr<UserDataProtector> make_user_protector() {
    return std::make_unique<DpapiUserProtector>();
}

}  // namespace pelk

#endif  // _WIN32
