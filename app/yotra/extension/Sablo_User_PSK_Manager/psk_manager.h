/* The device's peer-to-peer secrets in small text files of the working directory.
 *
 * "disposable_params": the one-time parameters, lines "sablo_pin_code:<pin>",
 * "sablo_secret_id:<id>", "sablo_psk:<psk>" (each only when generated).
 * An identity list (by default "./identities_list.txt"): entries "<identity>:<psk>", each written
 * as a newline followed by the entry. A line's name is the text before its first ':', its value
 * the text after it up to the first white space; lines without ':' are not entries.
 *
 * Both files are created readable and writable by the owner only (0600). Nothing here ever
 * prints a PIN code, secret id or PSK. Results are HTTP-like: 200 found or done, 400 bad
 * request, 404 not found, 500 internal error (the parameter functions answer 0 or -1). */
#ifndef SABLO_USER_PSK_MANAGER_H
#define SABLO_USER_PSK_MANAGER_H

#ifdef __cplusplus
extern "C" {
#endif

#define DISPOSABLE_PARAMS_FILE "disposable_params"
#define IDENTITIES_LIST_FILE "./identities_list.txt"
#define TMP_IDENTITY_FILE "./tmp_identity"

#define PSK_PIN_CODE_LEN 4
#define PSK_SECRET_ID_LEN 8
#define PSK_RANDOM_PSK_LEN 8
#define PSK_MAX_IDENTITY_LINE 1144 /* characters of one identity-list line */
#define PSK_MAX_PARAMS_LINE 1023   /* characters of one parameters line */
#define PSK_MAX_IDENTITY_LEN 119
#define PSK_MAX_PSK_LEN 1024
#define PSK_IDENTITIES_TEXT_SIZE 4097

/* Fills buf with n characters drawn uniformly from [0-9A-Za-z] by the kernel's secure random
 * source and zero-terminates it (buf has room for n + 1). 0, or -1 when no randomness could be
 * had (buf is then the empty text). */
int getRandomStr(char* buf, int n);

/* Writes a new parameters file with the outputs asked for (each may be NULL): PIN code (room for
 * 5), secret id (room for 9), PSK (room for 9). 0, or -1 when the file cannot be written. */
int createDisposableParams(char* pinCode, char* secretId, char* psk);
/* Reads the parameters file, creating it first when there is none. Outputs (each may be NULL):
 * PIN code (room for 10), secret id (room for 128), PSK (room for 1024); a missing line leaves
 * its output empty. 0, or -1 from creation. */
int loadDisposableParams(char* pinCode, char* secretId, char* psk);

/* The PSK of an identity into out (size bytes with the terminator): 200, 400 (out too small or
 * bad arguments), 404 (no entry), 500 (no list file). */
int GetPskFromFile(const char* identity, const char* path, char* out, int size);
/* Appends an entry with a new random PSK (also copied to out, size > 8): 200, 400, 500. */
int AppendPskToFile(const char* identity, const char* path, char* out, int size);
/* Removes every entry of the identity: 200 (also when none matched), 500. */
int DeletePskfromFile(const char* identity, const char* path);
/* {"identities":["admin",<names in file order>]} into *out (free with free()): 200, 500. */
int GetAllIdentitiesFromFile(const char* path, char** out);
/* A credential string for the identity (free with Sablo_Free). mode "createIfNotExist" makes an
 * entry when there is none; "updateIfExist" gives an existing entry a new PSK. 200, 400 (unknown
 * mode), 404 (updateIfExist without an entry), 500. */
int GetCredential(const char* udid, const char* secretId, const char* identity, const char* mode,
                  const char* path, char** out);
/* Removes the identity's entry: 200, or 404 when it has none. */
int DeleteCredential(const char* identity, const char* path);

#ifdef __cplusplus
}
#endif

#endif
