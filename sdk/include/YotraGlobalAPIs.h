/* The global utility library (libYotraGlobalAPIs): JSON, crypto, HTTPS, platform services,
 * logging and the connection manager. */
#ifndef YOTRA_GLOBAL_APIS_H
#define YOTRA_GLOBAL_APIS_H

#include "yotra_common.h"
#include "yotra_conn.h"
#include "yotra_crypto.h"
#include "yotra_https.h"
#include "yotra_json.h"
#include "yotra_log.h"
#include "yotra_platform.h"

#endif
