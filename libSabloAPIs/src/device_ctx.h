// The device object. Fields are grouped by the part of the library that uses them; the record
// owns every text, JSON object, list, lock and task in it.
#ifndef SABLO_DEVICE_CTX_H
#define SABLO_DEVICE_CTX_H

#include "SabloAPIs.h"
#include "bridge_attr.h"
#include "packet.h"
#include "yotra_conn.h"
#include "yotra_json.h"
#include "yotra_platform.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdint.h>

#define SABLO_BRIDGE_IP_LEN 46
#define SABLO_BRIDGE_PORT_LEN 6

// A forward request waiting for the forward task.
typedef struct SabloForwardRequest {
    struct SabloForwardRequest* next;
    char* identity;
    char* content;
    uint32_t serial;
    int compressed;
    uint32_t original_len;
    char bridge_ip[SABLO_BRIDGE_IP_LEN];
    char bridge_port[SABLO_BRIDGE_PORT_LEN];
    TConnection* connection;  // the local connection it came on, or NULL for a bridge request
    int invalid;
} SabloForwardRequest;

// An entry of handler_list: a command registered by name.
typedef struct {
    char func[SABLO_MAX_FUNC_NAME_LENGTH + 1];
    Sablo_Registered_Command_Handler handler;
    void* context;
    void (*release)(device_ctx* ctx, void* context);
} SabloHandlerEntry;

struct device_ctx {
    std::atomic<uint32_t> last_packet_version;
    char* bind_server_host;
    char* bind_server_port;
    char* udid;
    char* auth_key;
    Sablo_Identity_Handler identity_handler;
    char* bind_pin_code;
    char* secret_id;
    YOTRA_Json_Obj* profile;
    char* bind_psk;
    std::atomic<int32_t> login_state;
    std::atomic<uint32_t> forward_task_running;
    std::atomic<uint32_t> bound;
    char* bridge_ip;
    char* bridge_port;
    bridge_attr* main_bridge;
    bridge_attr* slave_bridge;
    bridge_attr* pending_bridge;
    bridge_attr* pending_slave_bridge;
    Sablo_Command_Handler command_handler;
    yotra_mutex* handler_list_lock;
    tlist* handler_list;
    Sablo_Settings_Change_Handler settings_change_handler;
    // Forward requests: appended on the manager's thread, taken by the forward task.
    yotra_mutex* data_queue_lock;
    SabloForwardRequest* data_queue_head;
    SabloForwardRequest* data_queue_tail;
    // Settings: {"NotificationList": [...], "LastWill": {...}} and the last sealed string built.
    yotra_mutex* settings_lock;
    YOTRA_Json_Obj* settings;
    char* settings_string;
    std::atomic<Sablo_Login_State_Handler> login_state_handler;
    yotra_task* forward_task;
    std::atomic<int32_t> max_handler_threads;
    std::atomic<int32_t> running_handler_threads;
    yotra_task* lan_task;
    std::atomic<uint8_t> lan_task_running;
    TConnection* lan_advert_connection;
    TConnection* lan_command_connection;
    std::atomic<uint32_t> lan_last_advert_sec;
    std::atomic<uint8_t> lan_processing;
    BridgeResponseBufferNode lan_recv_buffer;  // unused: each local connection has its own (lan.cpp)
    std::atomic<struct SabloLanState*> lan_state;
    BridgeResponseBufferNode slave_recv_buffer;
    // Login and redirect (flags and clock values shared by the manager's and forward threads).
    std::atomic<uint8_t> awaiting_login_response;
    std::atomic<uint8_t> redirect_requested;
    std::atomic<uint8_t> awaiting_redirect_response;
    bridge_err_attr* redirect_info;  // written by the manager's thread before redirect_requested is set
    std::atomic<uint32_t> last_login_sent_ms;
    std::atomic<uint32_t> redirect_login_sent_ms;
    std::atomic<uint32_t> lastwill_check_ms;
    tlist* node_list;
    yotra_rwlock* node_list_lock;
    // Set by Sablo_Device_Delete: every wait of the library on this device (queries, connects,
    // login and bind waits, back-offs) ends at once.
    volatile int stop_requested;
    // Wakes the forward task when a request is queued or a handler thread ends.
    std::mutex wake_lock;
    std::condition_variable wake_cv;
    uint32_t full_refusals;  // forward task only
    // Handler threads stay for further requests once started. Guarded by wake_lock: of the
    // running_handler_threads, idle_handler_threads wait on handler_cv for a request handed to
    // them through handoff_head (each hand-over takes one idle thread).
    int32_t idle_handler_threads;
    SabloForwardRequest* handoff_head;
    std::condition_variable handler_cv;
    // Long sleep: the records a sleep-packet call waits to have filled, under sleep_lock (the
    // answers arrive on the manager's thread), and whether each has been.
    std::mutex sleep_lock;
    SleepPacketInfo* sleep_packet;
    SleepPacketInfo* slave_sleep_packet;
    std::atomic<uint32_t> sleep_transport;
    std::atomic<uint32_t> slave_sleep_transport;
    std::atomic<uint8_t> sleep_packet_ready;
    std::atomic<uint8_t> slave_sleep_packet_ready;
};

// Auth key of a secret id: 8 characters of SABLO_AUTH_KEY_ALPHABET (out holds 9 bytes).
int SabloDeriveAuthKey(const char* secret_id, char out[SABLO_AUTH_KEY_LEN + 1]);

// The device's tasks (their passes are filled in by the login, forwarding and LAN parts).
void* SabloDataForwardThread(void* ctx);
void* SabloDeviceLANThread(void* ctx);
// Frees every queued forward request (after the forward task has stopped).
void SabloFreeForwardQueue(device_ctx* ctx);

// Time-out in whole seconds of one push request: the caller's, rounded up, or a bounded default
// when the caller gives 0.
int SabloPushTimeoutSeconds(unsigned timeout_ms);

#endif
