// Credential strings: what an app needs to connect as an identity, sealed with the public UDID.
#include "SabloAPIs.h"
#include "device_ctx.h"
#include "library.h"
#include "sablo_guard.h"
#include "sablo_log.h"
#include "sealed.h"

#include <cstring>
#include <string>

namespace {

// The app-side view of a device that a credential describes.
struct ClientContext {
    // Holds only the first SABLO_PUBLIC_UDID_LEN characters of the caller's udid.
    std::string publicUdid;
    std::string psk;
    std::string identity;
    std::string secretId;
    // Fixed-size buffer with one extra byte for the terminator, filled by SabloDeriveAuthKey.
    char authKey[SABLO_AUTH_KEY_LEN + 1];
};

// Returns 0 or SABLO_ER_INVALID_ARG. The log lines name the public API because this is only called
// from its body.
int checkCredentialArgs(const char* udid, const char* identity, const char* psk, const char* secret_id) {
    // udid must be exactly SABLO_UDID_LEN long, and the other texts only have upper bounds. An
    // empty identity passes, but an empty psk or secret_id is rejected below.
    if (!udid || !identity || !psk || !secret_id || std::strlen(udid) != SABLO_UDID_LEN ||
        std::strlen(psk) > SABLO_MAX_PSK_LENGTH || std::strlen(secret_id) > SABLO_MAX_SECRET_ID_LENGTH ||
        std::strlen(identity) > SABLO_MAX_IDENTITY_LENGTH)
        return SABLO_ER_INVALID_ARG;
    if (psk[0] == '\0') {
        SABLO_LOG(SABLO_ERROR, "[%s] psk_code length:0 @%d", "Sablo_Device_New_Credential", __LINE__);
        return SABLO_ER_INVALID_ARG;
    }
    if (secret_id[0] == '\0') {
        SABLO_LOG(SABLO_ERROR, "[%s] secret_id length:0 @%d", "Sablo_Device_New_Credential", __LINE__);
        return SABLO_ER_INVALID_ARG;
    }
    return 0;
}

int addText(YOTRA_Json_Obj* obj, const char* key, const std::string& value) {
    return YOTRA_Json_Obj_Add_Sub_Obj(obj, key, YOTRA_Json_Obj_Create_String(value.c_str()));
}

// Builds a JSON object of "ver" 3 plus five text fields and seals it with the public UDID. The
// object is released on every path, and any nonzero result, including a sealing failure, is
// reported as SABLO_ER_MEM_INSUFFICIENT.
int sealCredential(const ClientContext& c, char** out) {
    YOTRA_Json_Obj* obj = YOTRA_Json_Obj_Create_Object();
    if (!obj) return SABLO_ER_MEM_INSUFFICIENT;
    int rc = YOTRA_Json_Obj_Add_Sub_Obj(obj, "ver", YOTRA_Json_Obj_Create_Int(3));
    if (rc == 0) rc = addText(obj, "udid", c.publicUdid);
    if (rc == 0) rc = addText(obj, "psk", c.psk);
    if (rc == 0) rc = addText(obj, "identity", c.identity);
    if (rc == 0) rc = addText(obj, "secret_id", c.secretId);
    if (rc == 0) rc = addText(obj, "pelx_authkey", c.authKey);
    if (rc == 0) rc = SabloSealJson(obj, c.publicUdid.c_str(), out);
    YOTRA_Json_Obj_Release(obj);
    return rc == 0 ? 0 : SABLO_ER_MEM_INSUFFICIENT;
}

int newCredential(const char* udid, const char* identity, const char* psk, const char* secret_id,
                  char** out) {
    try {
        // The (pointer, length) string constructor keeps just the public prefix of udid. The catch
        // turns allocation failures from these string copies into a memory error.
        ClientContext c{std::string(udid, SABLO_PUBLIC_UDID_LEN), psk, identity, secret_id, {}};
        if (SabloDeriveAuthKey(secret_id, c.authKey) != 0) return SABLO_ER_RESOURCE_ERROR;
        return sealCredential(c, out);
    } catch (...) {
        return SABLO_ER_MEM_INSUFFICIENT;
    }
}

}  // namespace

extern "C" {

static int Sablo_Device_New_CredentialBody(const char* udid, const char* identity, const char* psk,
                                          const char* secret_id, char** out) {
    SABLO_LOG(SABLO_TRACE, "[%s] enter", "Sablo_Device_New_Credential");
    // *out is cleared before any validation, so every error return after this leaves the caller
    // with null.
    if (!out) return SABLO_ER_INVALID_ARG;
    *out = nullptr;
    int rc = checkCredentialArgs(udid, identity, psk, secret_id);
    if (rc != 0) return rc;
    // If the library is not initialized, it is marked with the credential-only fake state just
    // while the credential is built. An already initialized state is left as it is.
    const uint8_t previous = libraryState;
    if (previous == SABLO_STATE_NOT_INITIALIZED) {
        SABLO_LOG(SABLO_INFO, "fake Sablo_Initialize() for new Local Bind massage");
        libraryState = SABLO_STATE_FAKE_FOR_CREDENTIAL;
    }
    rc = newCredential(udid, identity, psk, secret_id, out);
    // The previous state is restored whether or not building the credential succeeded.
    libraryState = previous;
    return rc;
}

SABLO_API int Sablo_Device_New_Credential(const char* udid, const char* identity, const char* psk,
                                          const char* secret_id, char** out) {
    return SabloGuard(__func__, [&] { return Sablo_Device_New_CredentialBody(udid, identity, psk, secret_id, out); });
}

static int Sablo_Device_New_Local_Bind_MessageBody(const char* udid, const char* psk,
                                                  const char* secret_id, char** out) {
    // A local bind message is a credential whose identity is fixed to "admin". It goes through the
    // public, guarded entry point, so it is validated and guarded again there.
    return Sablo_Device_New_Credential(udid, "admin", psk, secret_id, out);
}

SABLO_API int Sablo_Device_New_Local_Bind_Message(const char* udid, const char* psk,
                                                  const char* secret_id, char** out) {
    return SabloGuard(__func__, [&] { return Sablo_Device_New_Local_Bind_MessageBody(udid, psk, secret_id, out); });
}

}  // extern "C"
