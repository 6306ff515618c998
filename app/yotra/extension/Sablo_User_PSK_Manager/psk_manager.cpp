// Files are opened through open(2) with mode 0600 (and fchmod for files that existed before), so
// a secret never sits in a file others can read. Lines are read in bounded pieces: a line longer
// than its limit is never an entry, and copying the list (deletion) keeps every byte of the lines
// it does not remove.
#include "psk_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "SabloAPIs.h"

namespace {

// kAlphabetSize must equal the character count, 62; sizeof would give 63 because of the
// terminator.
constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr unsigned kAlphabetSize = 62;

// Opens path with the open(2) flags and fopen mode given; new files get 0600 and existing ones
// are narrowed to it.
FILE* OpenPrivate(const char* path, int flags, const char* mode) {
    // Mode 0600 applies only when O_CREAT creates the file; fchmod narrows an existing file opened
    // for writing. O_CLOEXEC keeps the descriptor out of programs started by exec.
    int fd = open(path, flags | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    if ((flags & (O_WRONLY | O_RDWR)) != 0) (void)fchmod(fd, 0600);
    FILE* f = fdopen(fd, mode);
    // No FILE owns the descriptor yet, so it is closed here.
    if (f == nullptr) close(fd);
    return f;
}

// One line of at most limit characters (without its newline). Longer lines are read to their end
// and reported as too long. False at the end of the file.
bool ReadLine(FILE* f, std::string& line, size_t limit, bool& tooLong) {
    line.clear();
    tooLong = false;
    int c;
    bool any = false;
    // Characters past the limit are read and dropped, so the next call starts at the next line.
    // For example, with limit 3, "abcdef\n" yields "abc" with tooLong set.
    while ((c = fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') return true;
        if (line.size() < limit) {
            line.push_back(char(c));
        } else {
            tooLong = true;
        }
    }
    // A last line without a newline still returns true; only a read that hits EOF at once returns
    // false.
    return any;
}

// Splits an entry line into name and value; false for lines that are not entries.
bool SplitEntry(std::string_view line, std::string_view& name, std::string_view& value) {
    // Splits at the first ':', and the value stops at the first white space; "bob:Xy12 old\r"
    // gives name "bob" and value "Xy12". The name is not trimmed, so " bob" is a different name.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    name = line.substr(0, colon);
    value = line.substr(colon + 1);
    size_t end = value.find_first_of(" \t\r\n\v\f");
    if (end != std::string_view::npos) value = value.substr(0, end);
    return true;
}

// Keeps at most room-1 characters and always terminates, so room must be at least 1. For example,
// room 10 with a 12-character value keeps the first 9.
void CopyOut(char* out, size_t room, std::string_view value) {
    size_t n = value.size() < room - 1 ? value.size() : room - 1;
    memcpy(out, value.data(), n);
    out[n] = '\0';
}

// Accepts only identities that read back as the same name: non-empty, at most PSK_MAX_IDENTITY_LEN
// bytes, with no ':' (the first colon ends the name) and no white space.
bool ValidIdentity(const char* identity) {
    if (identity == nullptr) return false;
    size_t n = strlen(identity);
    return n > 0 && n <= PSK_MAX_IDENTITY_LEN && strchr(identity, ':') == nullptr &&
           strpbrk(identity, " \t\r\n\v\f") == nullptr;
}

// Appends name as a JSON string to out.
void AppendJsonString(std::string& out, std::string_view name) {
    out.push_back('"');
    for (unsigned char c : name) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(char(c));
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out.push_back(char(c));
        }
    }
    out.push_back('"');
}

} // namespace

extern "C" int getRandomStr(char* buf, int n) {
    // With n == 0, the loop is skipped and only the terminator is written.
    if (buf == nullptr || n < 0) return -1;
    int filled = 0;
    unsigned char pool[64];
    while (filled < n) {
        // Each call fetches 64 bytes and only bytes below 248 are kept, so filling buf may take
        // several calls. EINTR retries; any other error empties buf.
        ssize_t got = getrandom(pool, sizeof pool, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            buf[0] = '\0';
            return -1;
        }
        for (ssize_t i = 0; i < got && filled < n; ++i) {
            // 248 = 4 * 62: bytes above it are dropped so every character is equally likely.
            if (pool[i] < 248) buf[filled++] = kAlphabet[pool[i] % kAlphabetSize];
        }
    }
    buf[n] = '\0';
    return 0;
}

extern "C" int createDisposableParams(char* pinCode, char* secretId, char* psk) {
    // O_TRUNC replaces any earlier parameters, and the file is created 0600.
    FILE* f = OpenPrivate(DISPOSABLE_PARAMS_FILE, O_WRONLY | O_CREAT | O_TRUNC, "w");
    if (f == nullptr) {
        printf("[%s] create file fail\n", __func__);
        return -1;
    }
    printf("===== Create disposable params =====\n");
    struct Item {
        char* out;
        int len;
        const char* format;
    } items[] = {{pinCode, PSK_PIN_CODE_LEN, "sablo_pin_code:%s\n"},
                 {secretId, PSK_SECRET_ID_LEN, "sablo_secret_id:%s\n"},
                 {psk, PSK_RANDOM_PSK_LEN, "sablo_psk:%s\n"}};
    int rc = 0;
    // Only requested outputs are generated and written, so a NULL output leaves its line out of
    // the file. A random failure stops the loop with the lines written so far, and -1 is returned.
    for (const Item& item : items) {
        if (item.out == nullptr) continue;
        // 16 bytes holds the longest length used here (8) plus the terminator.
        char value[16];
        if (getRandomStr(value, item.len) != 0) {
            printf("[%s] no random source\n", __func__);
            rc = -1;
            break;
        }
        fprintf(f, item.format, value);
        memcpy(item.out, value, size_t(item.len) + 1);
    }
    if (fclose(f) != 0) rc = -1;
    printf("==========\n");
    fflush(stdout);
    return rc;
}

extern "C" int loadDisposableParams(char* pinCode, char* secretId, char* psk) {
    // Any failure to open, not only a missing file, leads to creating a fresh file.
    FILE* f = fopen(DISPOSABLE_PARAMS_FILE, "re");
    if (f == nullptr) return createDisposableParams(pinCode, secretId, psk);
    // Outputs are emptied first, so a name with no line in the file leaves its output empty.
    if (pinCode) pinCode[0] = '\0';
    if (secretId) secretId[0] = '\0';
    if (psk) psk[0] = '\0';
    printf("===== Load disposable params =====\n");
    std::string line;
    bool tooLong = false;
    // Every matching line is copied, so a later line with the same name overwrites an earlier one.
    while (ReadLine(f, line, PSK_MAX_PARAMS_LINE, tooLong)) {
        std::string_view name, value;
        if (tooLong || !SplitEntry(line, name, value)) continue;
        if (name == "sablo_pin_code" && pinCode)
            CopyOut(pinCode, 10, value);
        else if (name == "sablo_secret_id" && secretId)
            CopyOut(secretId, 128, value);
        else if (name == "sablo_psk" && psk)
            CopyOut(psk, 1024, value);
    }
    printf("==========\n");
    fflush(stdout);
    fclose(f);
    return 0;
}

extern "C" int GetPskFromFile(const char* identity, const char* path, char* out, int size) {
    if (identity == nullptr || path == nullptr || out == nullptr || size <= 0) return 400;
    FILE* f = fopen(path, "r+e");
    if (f == nullptr) {
        printf("[%s] open %s error, return 500(Internal Server Error)\n", __func__, path);
        return 500;
    }
    std::string line;
    bool tooLong = false;
    int rc = 404;
    while (ReadLine(f, line, PSK_MAX_IDENTITY_LINE, tooLong)) {
        std::string_view name, value;
        // The first entry whose name equals identity exactly (case-sensitive) decides the result.
        if (tooLong || !SplitEntry(line, name, value) || name != identity) continue;
        // value.size()+1 must fit, so the PSK is never cut short; a small buffer is an error
        // (400), not a truncation.
        if (value.size() + 1 > size_t(size)) {
            printf("[%s] psk buf is too small, return 400(Bad Request)\n", __func__);
            rc = 400;
        } else {
            CopyOut(out, size_t(size), value);
            rc = 200;
        }
        break;
    }
    fclose(f);
    return rc;
}

extern "C" int AppendPskToFile(const char* identity, const char* path, char* out, int size) {
    // size is checked only after opening, and O_CREAT makes an empty list file even when the call
    // then returns 400.
    if (!ValidIdentity(identity) || path == nullptr || out == nullptr) return 400;
    FILE* f = OpenPrivate(path, O_WRONLY | O_CREAT | O_APPEND, "a");
    if (f == nullptr) {
        printf("[%s] open %s error, return 500(Internal Server Error)\n", __func__, path);
        return 500;
    }
    // out receives PSK_RANDOM_PSK_LEN (8) characters plus a terminator, so size must be at least
    // 9.
    if (size <= PSK_RANDOM_PSK_LEN) {
        printf("[%s] psk buf is too small, return 400(Bad Request)\n", __func__);
        fclose(f);
        return 400;
    }
    char value[PSK_RANDOM_PSK_LEN + 1];
    int rc = 200;
    if (getRandomStr(value, PSK_RANDOM_PSK_LEN) != 0) {
        rc = 500;
    } else {
        // Each entry is written as a newline followed by the entry, so a new file starts with an
        // empty line, which readers skip because it has no ':'. No existing entry is looked for;
        // GetPskFromFile reads the first one.
        fprintf(f, "\n%s:%s", identity, value);
        memcpy(out, value, sizeof value);
    }
    if (fclose(f) != 0) rc = 500;
    return rc;
}

extern "C" int DeletePskfromFile(const char* identity, const char* path) {
    if (identity == nullptr || path == nullptr) return 500;
    FILE* in = fopen(path, "re");
    if (in == nullptr) {
        printf("[%s] open %s error, return 500(Internal Server Error)\n", __func__, path);
        return 500;
    }
    FILE* out = OpenPrivate(TMP_IDENTITY_FILE, O_WRONLY | O_CREAT | O_TRUNC, "w");
    if (out == nullptr) {
        printf("[%s] create tmp file error, return 500(Internal Server Error)\n", __func__);
        fclose(in);
        return 500;
    }
    // Copies chunk by chunk; the first chunk of a line decides whether the line is kept.
    const size_t idLen = strlen(identity);
    char chunk[2048];
    bool atLineStart = true, keep = true, ok = true;
    // fgets returns at most 2047 characters, so a longer line comes in several chunks. For
    // example, a 3000-byte line arrives in two chunks and is kept or dropped whole.
    while (fgets(chunk, sizeof chunk, in) != nullptr) {
        size_t n = strlen(chunk);
        if (atLineStart) {
            const char* colon = static_cast<const char*>(memchr(chunk, ':', n));
            // Drops a line only when the text before the first colon equals identity exactly:
            // "bob" removes "bob:..." but keeps "bobby:...".
            keep = !(colon != nullptr && size_t(colon - chunk) == idLen &&
                     memcmp(chunk, identity, idLen) == 0);
        }
        if (keep && fwrite(chunk, 1, n, out) != n) ok = false;
        // A chunk without a newline at its end (part of a long line, or the last line) carries the
        // current keep decision on to what follows.
        atLineStart = n > 0 && chunk[n - 1] == '\n';
    }
    // Read and write errors both stop the replacement.
    if (ferror(in)) ok = false;
    fclose(in);
    if (fclose(out) != 0) ok = false;
    // rename replaces the list in one step: a failure leaves the old list whole.
    if (!ok || rename(TMP_IDENTITY_FILE, path) != 0) {
        // Removes the partial copy.
        unlink(TMP_IDENTITY_FILE);
        printf("[%s] replace %s error, return 500(Internal Server Error)\n", __func__, path);
        return 500;
    }
    return 200;
}

extern "C" int GetAllIdentitiesFromFile(const char* path, char** out) {
    if (path == nullptr || out == nullptr) return 500;
    FILE* f = fopen(path, "r+e");
    if (f == nullptr) {
        printf("[%s] open %s error!, return 500(Internal Server Error)\n", __func__, path);
        return 500;
    }
    // "admin" is always listed first, and its comma means text always ends in ','. The final ']'
    // therefore always replaces a comma, so an empty list yields {"identities":["admin"]}.
    std::string text = "{\"identities\":[\"admin\",";
    std::string line, quoted;
    bool tooLong = false;
    while (ReadLine(f, line, PSK_MAX_IDENTITY_LINE, tooLong)) {
        std::string_view name, value;
        if (tooLong || !SplitEntry(line, name, value)) continue;
        quoted.clear();
        AppendJsonString(quoted, name);
        // Stops before a name that would make text longer than PSK_IDENTITIES_TEXT_SIZE-4 bytes.
        // After ']' and '}' the text still fits the buffer with a zero after it; names already
        // added are kept.
        if (text.size() + quoted.size() + 1 > PSK_IDENTITIES_TEXT_SIZE - 4) {
            printf("[%s] buf is too small, not list all identlities\n", __func__);
            break;
        }
        text += quoted;
        text += ',';
    }
    fclose(f);
    text.back() = ']';
    text += '}';
    // calloc zeroes the whole buffer, so the copied text is terminated.
    char* result = static_cast<char*>(calloc(PSK_IDENTITIES_TEXT_SIZE, 1));
    if (result == nullptr) return 500;
    memcpy(result, text.data(), text.size());
    *out = result;
    return 200;
}

extern "C" int GetCredential(const char* udid, const char* secretId, const char* identity,
                             const char* mode, const char* path, char** out) {
    if (mode == nullptr || out == nullptr) return 400;
    char psk[PSK_MAX_PSK_LEN];
    if (strcmp(mode, "createIfNotExist") == 0) {
        // The append runs when the lookup fails for any reason. For example, a missing list (500
        // from the lookup) is created by the append.
        if (GetPskFromFile(identity, path, psk, sizeof psk) != 200 &&
            AppendPskToFile(identity, path, psk, sizeof psk) != 200) {
            printf("[%s] create psk fail, return 500(Internal Server Error)\n", __func__);
            return 500;
        }
    } else if (strcmp(mode, "updateIfExist") == 0) {
        if (GetPskFromFile(identity, path, psk, sizeof psk) != 200) {
            printf("[%s] cant find identity, return 404(Not Found)\n", __func__);
            return 404;
        }
        // Deletion removes every entry of the identity, then the append writes a fresh random PSK
        // into psk, which replaces the value just read.
        if (DeletePskfromFile(identity, path) != 200 ||
            AppendPskToFile(identity, path, psk, sizeof psk) != 200) {
            printf("[%s] create psk fail, return 500(Internal Server Error)\n", __func__);
            return 500;
        }
    } else {
        printf("[%s] unknow createMode: %s ,return 400\n", __func__, mode);
        return 400;
    }
    // The credential is built from the existing or new PSK, and psk is wiped right after.
    int rc = Sablo_Device_New_Credential(udid, identity, psk, secretId, out);
    explicit_bzero(psk, sizeof psk);
    if (rc != 0) {
        printf("[%s] Sablo_Device_New_Credential()=%d, return 500(Internal Server Error)\n",
               __func__, rc);
        return 500;
    }
    return 200;
}

extern "C" int DeleteCredential(const char* identity, const char* path) {
    char psk[PSK_MAX_PSK_LEN];
    if (GetPskFromFile(identity, path, psk, sizeof psk) != 200) {
        printf("[%s] cant find identity, return 404(Not Found)\n", __func__);
        return 404;
    }
    explicit_bzero(psk, sizeof psk);
    // The PSK is read only to prove that an entry exists. Any delete failure is answered with 404.
    return DeletePskfromFile(identity, path) == 200 ? 200 : 404;
}
