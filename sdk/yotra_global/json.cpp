// JSON values on json-c. A YOTRA_Json_Obj* is a json_object*; JSON null is the NULL value.
#include "yotra_json.h"

#include <json-c/json.h>

#include <cctype>
#include <cstring>

namespace {

// J and Y only reinterpret the pointer; a YOTRA_Json_Obj* is the json_object* itself.
json_object* J(const YOTRA_Json_Obj* o) {
    return reinterpret_cast<json_object*>(const_cast<YOTRA_Json_Obj*>(o));
}
YOTRA_Json_Obj* Y(json_object* o) { return reinterpret_cast<YOTRA_Json_Obj*>(o); }

bool onlySpace(const char* p, const char* end) {
    for (; p < end; ++p)
        if (!std::isspace(static_cast<unsigned char>(*p))) return false;
    return true;
}

// On success *out is borrowed from obj; a key holding JSON null succeeds with *out null. A
// non-object gives JSON_TYPE, a missing key JSON_NO_KEY.
int member(const YOTRA_Json_Obj* obj, const char* key, json_object** out) {
    if (!obj || !key) return YOTRA_ER_INVALID_ARG;
    if (!json_object_is_type(J(obj), json_type_object)) return YOTRA_ER_JSON_TYPE;
    if (!json_object_object_get_ex(J(obj), key, out)) return YOTRA_ER_JSON_NO_KEY;
    return 0;
}

}  // namespace

extern "C" {

int YOTRA_Json_Obj_Create_From_Buffer(const char* text, size_t len, YOTRA_Json_Obj** out) {
    if (!text || !out) return YOTRA_ER_INVALID_ARG;
    *out = nullptr;
    json_tokener* tok = json_tokener_new();
    if (!tok) return YOTRA_ER_MEM_INSUFFICIENT;
    // A fresh tokener gets one chunk, so truncated input ends with json_tokener_continue rather
    // than success and is reported as a parse error.
    json_object* o = json_tokener_parse_ex(tok, text, static_cast<int>(len));
    enum json_tokener_error err = json_tokener_get_error(tok);
    // Offset just past the parsed value, used to check what follows it.
    size_t used = json_tokener_get_parse_end(tok);
    json_tokener_free(tok);
    // Text after the first complete value, such as "{} x", is rejected; only white space may
    // follow.
    if (err != json_tokener_success || !onlySpace(text + used, text + len)) {
        json_object_put(o);
        return YOTRA_ER_JSON_PARSE;
    }
    *out = Y(o);
    return 0;
}

int YOTRA_Json_Obj_Create_From_String(const char* text, YOTRA_Json_Obj** out) {
    if (!text) return YOTRA_ER_INVALID_ARG;
    return YOTRA_Json_Obj_Create_From_Buffer(text, std::strlen(text), out);
}

// Each create call returns a new reference owned by the caller, or null on allocation failure,
// which is indistinguishable from JSON null.
YOTRA_Json_Obj* YOTRA_Json_Obj_Create_Object(void) { return Y(json_object_new_object()); }
YOTRA_Json_Obj* YOTRA_Json_Obj_Create_Array(void) { return Y(json_object_new_array()); }
YOTRA_Json_Obj* YOTRA_Json_Obj_Create_String(const char* text) {
    return text ? Y(json_object_new_string(text)) : nullptr;
}
YOTRA_Json_Obj* YOTRA_Json_Obj_Create_String_Len(const char* text, size_t len) {
    // len is narrowed to int for json-c.
    return text ? Y(json_object_new_string_len(text, static_cast<int>(len))) : nullptr;
}
YOTRA_Json_Obj* YOTRA_Json_Obj_Create_Int(int64_t value) { return Y(json_object_new_int64(value)); }
YOTRA_Json_Obj* YOTRA_Json_Obj_Create_Bool(int value) {
    return Y(json_object_new_boolean(value ? 1 : 0));
}

// value is consumed in every case: released on bad arguments, otherwise owned by obj, replacing
// any earlier member with that key.
int YOTRA_Json_Obj_Add_Sub_Obj(YOTRA_Json_Obj* obj, const char* key, YOTRA_Json_Obj* value) {
    if (!obj || !key || !json_object_is_type(J(obj), json_type_object)) {
        json_object_put(J(value));
        return YOTRA_ER_INVALID_ARG;
    }
    return json_object_object_add(J(obj), key, J(value)) == 0 ? 0 : YOTRA_ER_MEM_INSUFFICIENT;
}

int YOTRA_Json_Obj_Remove_Sub_Obj(YOTRA_Json_Obj* obj, const char* key) {
    json_object* v = nullptr;
    int rc = member(obj, key, &v);
    if (rc != 0) return rc;
    // member has already confirmed that obj is an object holding key.
    json_object_object_del(J(obj), key);
    return 0;
}

int YOTRA_Json_Obj_Clone_Obj(const YOTRA_Json_Obj* src, YOTRA_Json_Obj** out) {
    if (!out) return YOTRA_ER_INVALID_ARG;
    *out = nullptr;
    // A null source is JSON null, so its copy is null and the call succeeds.
    if (!src) return 0;
    json_object* copy = nullptr;
    if (json_object_deep_copy(J(src), &copy, nullptr) != 0) return YOTRA_ER_MEM_INSUFFICIENT;
    *out = Y(copy);
    return 0;
}

int YOTRA_Json_Obj_Equal(const YOTRA_Json_Obj* a, const YOTRA_Json_Obj* b) {
    return json_object_equal(J(a), J(b)) ? 1 : 0;
}

YOTRA_Json_Type YOTRA_Json_Obj_Get_Type(const YOTRA_Json_Obj* obj) {
    // Relies on YOTRA_Json_Type having the same values as json-c's json_type.
    return static_cast<YOTRA_Json_Type>(json_object_get_type(J(obj)));
}

int YOTRA_Json_Obj_Get_Sub_Obj(const YOTRA_Json_Obj* obj, const char* key, YOTRA_Json_Obj** out) {
    json_object* v = nullptr;
    if (!out) return YOTRA_ER_INVALID_ARG;
    int rc = member(obj, key, &v);
    *out = rc == 0 ? Y(v) : nullptr;
    return rc;
}

int YOTRA_Json_Obj_Get_String(const YOTRA_Json_Obj* obj, const char** out) {
    if (!out) return YOTRA_ER_INVALID_ARG;
    // A null obj has type json_type_null, so it gives JSON_TYPE; the returned text belongs to obj.
    if (!json_object_is_type(J(obj), json_type_string)) return YOTRA_ER_JSON_TYPE;
    *out = json_object_get_string(J(obj));
    return 0;
}

int YOTRA_Json_Obj_Get_Int(const YOTRA_Json_Obj* obj, int64_t* out) {
    if (!out) return YOTRA_ER_INVALID_ARG;
    // Only integer-typed values pass; a JSON double such as 1.0 is a type error.
    if (!json_object_is_type(J(obj), json_type_int)) return YOTRA_ER_JSON_TYPE;
    *out = json_object_get_int64(J(obj));
    return 0;
}

int YOTRA_Json_Obj_Get_Bool(const YOTRA_Json_Obj* obj, int* out) {
    if (!out) return YOTRA_ER_INVALID_ARG;
    if (!json_object_is_type(J(obj), json_type_boolean)) return YOTRA_ER_JSON_TYPE;
    *out = json_object_get_boolean(J(obj)) ? 1 : 0;
    return 0;
}

int YOTRA_Json_Obj_Get_Sub_Obj_String(const YOTRA_Json_Obj* obj, const char* key, const char** out) {
    json_object* v = nullptr;
    int rc = out ? member(obj, key, &v) : YOTRA_ER_INVALID_ARG;
    // A missing key and a value of the wrong type return different codes.
    return rc != 0 ? rc : YOTRA_Json_Obj_Get_String(Y(v), out);
}

int YOTRA_Json_Obj_Get_Sub_Obj_Int(const YOTRA_Json_Obj* obj, const char* key, int64_t* out) {
    json_object* v = nullptr;
    int rc = out ? member(obj, key, &v) : YOTRA_ER_INVALID_ARG;
    return rc != 0 ? rc : YOTRA_Json_Obj_Get_Int(Y(v), out);
}

int YOTRA_Json_Obj_Get_Sub_Obj_Bool(const YOTRA_Json_Obj* obj, const char* key, int* out) {
    json_object* v = nullptr;
    int rc = out ? member(obj, key, &v) : YOTRA_ER_INVALID_ARG;
    return rc != 0 ? rc : YOTRA_Json_Obj_Get_Bool(Y(v), out);
}

int YOTRA_Json_Obj_Array_Length(const YOTRA_Json_Obj* arr) {
    // Callers tell the error from a length by its sign.
    if (!json_object_is_type(J(arr), json_type_array)) return YOTRA_ER_JSON_TYPE;
    return static_cast<int>(json_object_array_length(J(arr)));
}

int YOTRA_Json_Obj_Array_Get(const YOTRA_Json_Obj* arr, int index, YOTRA_Json_Obj** out) {
    if (!out) return YOTRA_ER_INVALID_ARG;
    int n = YOTRA_Json_Obj_Array_Length(arr);
    if (n < 0) return n;
    if (index < 0 || index >= n) return YOTRA_ER_NOT_FOUND;
    *out = Y(json_object_array_get_idx(J(arr), static_cast<size_t>(index)));
    return 0;
}

int YOTRA_Json_Obj_Array_Add(YOTRA_Json_Obj* arr, YOTRA_Json_Obj* value) {
    if (!json_object_is_type(J(arr), json_type_array)) {
        // value is consumed on a type error too, as in YOTRA_Json_Obj_Add_Sub_Obj.
        json_object_put(J(value));
        return YOTRA_ER_JSON_TYPE;
    }
    return json_object_array_add(J(arr), J(value)) == 0 ? 0 : YOTRA_ER_MEM_INSUFFICIENT;
}

int YOTRA_Json_Obj_Array_Del(YOTRA_Json_Obj* arr, int index) {
    int n = YOTRA_Json_Obj_Array_Length(arr);
    if (n < 0) return n;
    if (index < 0 || index >= n) return YOTRA_ER_NOT_FOUND;
    // Deletes one element; later elements shift down one index.
    return json_object_array_del_idx(J(arr), static_cast<size_t>(index), 1) == 0 ? 0
                                                                                 : YOTRA_ER_INTERNAL;
}

int YOTRA_Json_Obj_Foreach(const YOTRA_Json_Obj* obj, YOTRA_Json_Member_Fn fn, void* arg) {
    if (!fn) return YOTRA_ER_INVALID_ARG;
    if (!json_object_is_type(J(obj), json_type_object)) return YOTRA_ER_JSON_TYPE;
    // Iteration stops at the first nonzero callback result, which is returned as it is.
    json_object_object_foreach(J(obj), key, value) {
        int rc = fn(key, Y(value), arg);
        if (rc != 0) return rc;
    }
    return 0;
}

const char* YOTRA_Json_Obj_To_String(YOTRA_Json_Obj* obj) {
    if (!obj) return nullptr;
    // The text is owned by obj: plain, without added spaces, and with "/" left unescaped.
    return json_object_to_json_string_ext(J(obj),
                                          JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// Drops one reference; the value is freed when no references remain.
void YOTRA_Json_Obj_Release(YOTRA_Json_Obj* obj) { json_object_put(J(obj)); }

}  // extern "C"
