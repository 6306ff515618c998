/* HTTPS requests of the global utility library (on libcurl).
 *
 * Only https:// URLs are followed. Every request verifies the server's certificate chain and
 * host name. The trusted roots are the
 * system's unless a CA bundle is set with yotraCurlHttpsSetCaBundle or the environment variable
 * YOTRA_CA_BUNDLE names a PEM file (the call wins over the variable). */
#ifndef YOTRA_HTTPS_H
#define YOTRA_HTTPS_H

#include "yotra_common.h"

YOTRA_EXTERN_C_BEGIN

#define YOTRA_HTTPS_GET 0
#define YOTRA_HTTPS_POST 1

typedef struct yotraCurlHttps yotraCurlHttps;

/* Sets (or with NULL clears) the process-wide CA bundle path. 0 or YOTRA_ER_MEM_INSUFFICIENT. */
YOTRA_API int yotraCurlHttpsSetCaBundle(const char* pem_path);

/* Prepares a request: method YOTRA_HTTPS_GET or YOTRA_HTTPS_POST, URL, body (POST only; sent as
 * application/json unless a Content-Type header is added; NULL for none) and a time-out in whole
 * seconds for the whole exchange (0 = none). NULL on failure. Release with
 * yotraCurlHttpsReleaseHandle. */
YOTRA_API yotraCurlHttps* yotraCurlHttpsCreateHandle(int method, const char* url, const char* body,
                                                     int timeout_s);
/* Adds one header line "Name: value". 0 or a negative code. */
YOTRA_API int yotraCurlHttpsAddHeader(yotraCurlHttps* h, const char* line);
/* Adds a multipart form part carrying a file: the request becomes a multipart/form-data POST.
 * 0 or a negative code. */
YOTRA_API int yotraCurlHttpsAddFormFile(yotraCurlHttps* h, const char* field, const char* file_name,
                                        const char* content_type, const void* data, size_t len);
/* Longest response body the handle reads (default YOTRA_HTTPS_DEFAULT_MAX_RESPONSE, 1 MiB).
 * A longer body ends the request with YOTRA_ER_TOO_LARGE. 0 or YOTRA_ER_INVALID_ARG. */
#define YOTRA_HTTPS_DEFAULT_MAX_RESPONSE (1u << 20)
YOTRA_API int yotraCurlHttpsSetMaxResponse(yotraCurlHttps* h, size_t max_bytes);
/* Runs the request. Returns the HTTP status (above 0), YOTRA_ER_TIMEOUT (-4) on time-out,
 * YOTRA_ER_TOO_LARGE for a body over the handle's limit,
 * YOTRA_ER_FORCE_STOP (-3) when *stop reads 1 (checked while the request runs; NULL = never),
 * another value of 0 or below on failure (connection, TLS verification, ...). */
YOTRA_API int yotraCurlHttpsPerform(yotraCurlHttps* h, volatile int* stop);
/* The response body of the last Perform, zero-terminated, owned by the handle; NULL when the
 * body was empty. */
YOTRA_API const char* yotraCurlHttpsGetResponseString(yotraCurlHttps* h);
YOTRA_API void yotraCurlHttpsReleaseHandle(yotraCurlHttps* h);

/* One-call forms: run a GET or a POST of `body` and hand the body out in *response (NULL when
 * empty; free it with yotra_platform_free). Results as yotraCurlHttpsPerform. */
YOTRA_API int yotraCurlHttpsGet(const char* url, int timeout_s, volatile int* stop, char** response);
YOTRA_API int yotraCurlHttpsPost(const char* url, const char* body, int timeout_s, volatile int* stop,
                                 char** response);

/* Host name (possibly with ":port") of the bridge-query service for a five-character realm.
 * The host comes from, in order: YOTRA_SDK_Set_Gateway_Host for that realm, the same call with
 * realm NULL, the environment variable YOTRA_GATEWAY_HOST, and the built-in template for the
 * service region (YOTRA_SDK_Set_Region). *host is freed with yotra_platform_free.
 * 0, YOTRA_ER_INVALID_ARG (realm missing or not five characters), YOTRA_ER_MEM_INSUFFICIENT. */
YOTRA_API int GetSabloGatewayDomainName(char** host, const char* realm);
/* Sets the gateway host for one realm, or for every realm when realm is NULL; host NULL clears. */
YOTRA_API int YOTRA_SDK_Set_Gateway_Host(const char* realm, const char* host);
/* Service region: 0 global (default), 1 China. YOTRA_ER_INVALID_ARG for another value. */
YOTRA_API int YOTRA_SDK_Set_Region(int region);

YOTRA_EXTERN_C_END

#endif
