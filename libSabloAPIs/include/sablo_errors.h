/* Result codes of libSabloAPIs. Every operation returns a signed 32-bit result: 0 for success,
 * one of the negative codes below for failure (a few operations return HTTP-like positive
 * statuses where their comment says so). Codes are never renumbered or removed. */
#ifndef SABLO_ERRORS_H
#define SABLO_ERRORS_H

#define SABLO_ER_NoERROR 0
#define SABLO_ER_NOT_INITIALIZE (-40000)
#define SABLO_ER_TIMEOUT (-40001)
#define SABLO_ER_INVALID_ARG (-40002)
#define SABLO_ER_INVALID_UDID (-40003)
#define SABLO_ER_HTTP_ERROR (-40004)
#define SABLO_ER_FAIL_CREATE_THREAD (-40005)
#define SABLO_ER_MEM_INSUFFICIENT (-40006)
#define SABLO_ER_BRIDGE_SERVER_LOGIN_FAIL (-40007)
#define SABLO_ER_RESOURCE_ERROR (-40008)
#define SABLO_ER_BIND_SERVER_LOGIN_FAIL (-40009)
#define SABLO_ER_BRIDGE_SERVER_NOT_LOGIN (-40016)
#define SABLO_ER_CLIENT_NOT_BIND_TO_DEVICE (-40017)
#define SABLO_ER_SERVER_CODE_1005 (-40024)       /* the server answered error code 1005 */
#define SABLO_ER_NO_NOTIFICATION_LIST (-40026)
#define SABLO_ER_LOGIN_ALREADY_CALLED (-40027)
#define SABLO_ER_ALREADY_INITIALIZED (-40032)
#define SABLO_ER_DUPLICATE (-40034)
#define SABLO_ER_NO_SUCH_ENTRY (-40035)
#define SABLO_ER_FORCE_STOP (-40036)
#define SABLO_ER_INVALID_NODE (-40037)
#define SABLO_ER_RETRY (-40040)
#define SABLO_ER_CURL_ERROR (-40042)
#define SABLO_ER_SERVER_CODE_4004 (-40043)       /* the server answered error code 4004 or 4005 */
#define SABLO_ER_DEVICE_NOT_READY (-40044)
#define SABLO_ER_SERVER_CODE_4003 (-40045)       /* the server answered error code 4003 */
#define SABLO_ER_MESSAGE_TOO_LARGE (-40046)      /* too large for a peer without large messages */
#define SABLO_ER_EXCEED_BUFFER_SIZE (-41001)
#define SABLO_ER_UNKNOW_MESSAGE (-41002)
#define SABLO_ER_MESSAGE_CHECK_FAIL (-41003)
#define SABLO_ER_BLE_DEVICE_NOT_READY (-41007)
#define SABLO_ER_BLE_CALLBACK_IS_NULL (-41008)
#define SABLO_ER_BLE_SERVICE_NOT_STOP (-41010)
#define SABLO_ER_BLE_UNKNOW_STATUS (-41011)
#define SABLO_ER_SOCKET_ERROR (-42002)
#define SABLO_ER_TCP_CONNECTION_NOT_CREATE (-42003)
#define SABLO_ER_TCP_ALREADY_CONNECTED (-42004)

#endif
