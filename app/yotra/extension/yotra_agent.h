/* The native peer-to-peer device service of live view.
 *
 * One call to InitYOTRA_Agent is one service life: it starts the SDK libraries, creates the
 * device object of the connectivity library, logs the device in to the bridge, binds it with the
 * one-time PIN code, logs it in to the peer-to-peer library and accepts app sessions (at most
 * ten). Each session gets an AV server; one streaming thread takes the oldest frame of the frame
 * buffer about five times a second and sends it to every session whose app asked for video.
 * The call returns when the service ends: when a listen wait of 60 seconds passes without an
 * app while no AV server runs, when the bridge login is lost, or after CleanupYOTRA_Agent.
 *
 * Every thread of the service ends within about a second of CleanupYOTRA_Agent (a login attempt
 * in flight on the bridge finishes first; it is bounded by the library's own wait). Before
 * InitYOTRA_Agent returns, every thread it started has ended, so a new life may start at once.
 *
 * Output: plain lines on standard output. The PIN code, the secret id and PSKs are never
 * printed; where one matters only its digest ("sha256:" and the first 8 bytes in hex) is. */
#ifndef YOTRA_AGENT_H
#define YOTRA_AGENT_H

#include <stddef.h>
#include <stdint.h>

#include "yotra_json.h"

#ifdef __cplusplus
extern "C" {
#endif

#define YOTRA_MAX_SESSIONS 10
#define YOTRA_UDID_MAX 106
#define YOTRA_PROFILE_PATH_MAX 127
#define YOTRA_PROFILE_MAX_BYTES (1024 * 1024) /* a larger profile file is refused */
#define YOTRA_LISTEN_MS 60000u                /* one listen wait, on the utility library's clock */
#define YOTRA_DEVICE_SETTINGS_FILE "./device_settings.txt"

/* Blocks while the service runs: 0 after a normal end, -1 when the start fails. */
int InitYOTRA_Agent(const char* udid, const char* profilePath, int regionCN);
/* Asks the service to stop; returns at once. */
void CleanupYOTRA_Agent(void);
/* 1 while the service runs (from the moment its parameters are loaded), else 0. */
int IsRunning_Agent(void);
/* The binding PIN code (never NULL; empty before the parameters are loaded). */
const char* GetPinCode_Agent(void);

/* The JSON request handler of every AV server: "startVideo" with {"value": true|false} switches
 * video on or off for the session of that AV index (200); anything else is answered 400. */
int ExJsonRequestFn(int avIndex, const char* func, const YOTRA_Json_Obj* args,
                    YOTRA_Json_Obj** response);
/* Prints the explanation of a negative listen result. */
void PrintListenError(int code);

/* The PELX device UDID for a connectivity-library UDID: the UDID itself when the peer-to-peer
 * library takes it whole (64 characters or fewer), else its 40-character public part. */
size_t YOTRA_Pelx_Udid_Length(size_t udidLength);

/* Inspection for tests: threads of the service alive now (streaming thread and session threads),
 * the last login state (-1 before the first), the AV servers running. */
int YOTRA_Agent_Thread_Count(void);
int YOTRA_Agent_Login_State(void);
int YOTRA_Agent_Active_Av_Servers(void);
/* The AV index of a session's slot (-1: free), and the number of sessions with video on. */
int YOTRA_Agent_Av_Index(int sid);
int YOTRA_Agent_Watching(void);
/* Listen waits begun in this process (each of YOTRA_LISTEN_MS). */
int YOTRA_Agent_Listen_Waits(void);

#ifdef __cplusplus
}
#endif

#endif
