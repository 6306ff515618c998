/* JSON objects of the global utility library.
 *
 * A YOTRA_Json_Obj is an opaque JSON value. Values made by a Create call or by
 * YOTRA_Json_Obj_Clone_Obj / YOTRA_Json_Obj_Create_From_String are owned by the caller and freed
 * with YOTRA_Json_Obj_Release, unless they are handed to a container (Add, Array_Add), which
 * then owns them. Values returned by the getters are borrowed from their container and stay
 * valid until the container changes or is released. */
#ifndef YOTRA_JSON_H
#define YOTRA_JSON_H

#include "yotra_common.h"

YOTRA_EXTERN_C_BEGIN

typedef struct YOTRA_Json_Obj YOTRA_Json_Obj;

typedef enum {
    YOTRA_JSON_NULL = 0,
    YOTRA_JSON_BOOL = 1,
    YOTRA_JSON_DOUBLE = 2,
    YOTRA_JSON_INT = 3,
    YOTRA_JSON_OBJECT = 4,
    YOTRA_JSON_ARRAY = 5,
    YOTRA_JSON_STRING = 6
} YOTRA_Json_Type;

/* Parses a text; on success *out holds a new value (0). YOTRA_ER_JSON_PARSE for a text that is
 * not one complete JSON value, YOTRA_ER_INVALID_ARG for missing arguments. */
YOTRA_API int YOTRA_Json_Obj_Create_From_String(const char* text, YOTRA_Json_Obj** out);
/* Same for a text of the given length (need not be zero-terminated). */
YOTRA_API int YOTRA_Json_Obj_Create_From_Buffer(const char* text, size_t len, YOTRA_Json_Obj** out);

/* New values; NULL when out of memory. */
YOTRA_API YOTRA_Json_Obj* YOTRA_Json_Obj_Create_Object(void);
YOTRA_API YOTRA_Json_Obj* YOTRA_Json_Obj_Create_Array(void);
YOTRA_API YOTRA_Json_Obj* YOTRA_Json_Obj_Create_String(const char* text);
YOTRA_API YOTRA_Json_Obj* YOTRA_Json_Obj_Create_String_Len(const char* text, size_t len);
YOTRA_API YOTRA_Json_Obj* YOTRA_Json_Obj_Create_Int(int64_t value);
YOTRA_API YOTRA_Json_Obj* YOTRA_Json_Obj_Create_Bool(int value);

/* Adds (or replaces) member `key` of an object; the object takes `value` (also on failure). */
YOTRA_API int YOTRA_Json_Obj_Add_Sub_Obj(YOTRA_Json_Obj* obj, const char* key, YOTRA_Json_Obj* value);
/* Removes member `key` and releases it; YOTRA_ER_JSON_NO_KEY when absent. */
YOTRA_API int YOTRA_Json_Obj_Remove_Sub_Obj(YOTRA_Json_Obj* obj, const char* key);
/* Deep copy into *out (owned by the caller). */
YOTRA_API int YOTRA_Json_Obj_Clone_Obj(const YOTRA_Json_Obj* src, YOTRA_Json_Obj** out);
/* 1 when both values are deeply equal, 0 otherwise. */
YOTRA_API int YOTRA_Json_Obj_Equal(const YOTRA_Json_Obj* a, const YOTRA_Json_Obj* b);
YOTRA_API YOTRA_Json_Type YOTRA_Json_Obj_Get_Type(const YOTRA_Json_Obj* obj);

/* Member getters: 0 on success, YOTRA_ER_JSON_NO_KEY for an absent key, YOTRA_ER_JSON_TYPE for a
 * member of another type, YOTRA_ER_INVALID_ARG for missing arguments. Texts and objects are
 * borrowed from `obj`. */
YOTRA_API int YOTRA_Json_Obj_Get_Sub_Obj(const YOTRA_Json_Obj* obj, const char* key, YOTRA_Json_Obj** out);
YOTRA_API int YOTRA_Json_Obj_Get_Sub_Obj_String(const YOTRA_Json_Obj* obj, const char* key, const char** out);
YOTRA_API int YOTRA_Json_Obj_Get_Sub_Obj_Int(const YOTRA_Json_Obj* obj, const char* key, int64_t* out);
YOTRA_API int YOTRA_Json_Obj_Get_Sub_Obj_Bool(const YOTRA_Json_Obj* obj, const char* key, int* out);

/* Value getters for a value itself (YOTRA_ER_JSON_TYPE when of another type). */
YOTRA_API int YOTRA_Json_Obj_Get_String(const YOTRA_Json_Obj* obj, const char** out);
YOTRA_API int YOTRA_Json_Obj_Get_Int(const YOTRA_Json_Obj* obj, int64_t* out);
YOTRA_API int YOTRA_Json_Obj_Get_Bool(const YOTRA_Json_Obj* obj, int* out);

/* Arrays: length (negative when not an array), element i (borrowed), append (the array takes
 * `value`), delete element i. */
YOTRA_API int YOTRA_Json_Obj_Array_Length(const YOTRA_Json_Obj* arr);
YOTRA_API int YOTRA_Json_Obj_Array_Get(const YOTRA_Json_Obj* arr, int index, YOTRA_Json_Obj** out);
YOTRA_API int YOTRA_Json_Obj_Array_Add(YOTRA_Json_Obj* arr, YOTRA_Json_Obj* value);
YOTRA_API int YOTRA_Json_Obj_Array_Del(YOTRA_Json_Obj* arr, int index);

/* Calls fn for each member of an object in insertion order; stops at the first non-zero result
 * of fn and returns it (0 when every call returned 0). */
typedef int (*YOTRA_Json_Member_Fn)(const char* key, YOTRA_Json_Obj* value, void* arg);
YOTRA_API int YOTRA_Json_Obj_Foreach(const YOTRA_Json_Obj* obj, YOTRA_Json_Member_Fn fn, void* arg);

/* Compact text of the value ("/" not escaped); owned by the value, valid until it changes or
 * is released. NULL for a missing value. */
YOTRA_API const char* YOTRA_Json_Obj_To_String(YOTRA_Json_Obj* obj);
/* Releases a value owned by the caller (NULL is allowed). */
YOTRA_API void YOTRA_Json_Obj_Release(YOTRA_Json_Obj* obj);

YOTRA_EXTERN_C_END

#endif
