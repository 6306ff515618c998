// The native device service. State is static, one instance per process; one service life at a
// time. The caller's task runs the start sequence and the listen loop; the streaming thread and
// one thread per accepted session run beside it. Every wait of the service wakes when it is told
// to stop, and the end of the service waits for the threads it started.
#include "yotra_agent.h"

#include "AvChannelAPIs.h"
#include "PELXAPIs.h"
#include "SabloAPIs.h"
#include "YotraGlobalAPIs.h"
#include "frame_buffer.h"
#include "psk_manager.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

// The file that IdentityHandle and the bridge login thread look PSKs up in by identity; the login
// thread also calls AppendPskToFile on it when no admin PSK is found.
constexpr const char* kIdentitiesFile = IDENTITIES_LIST_FILE;
constexpr unsigned kListenSliceMs = 200;   // a listen wait is made of slices this long
constexpr unsigned kSessionPollMs = 1000;  // session check of a session thread
constexpr unsigned kSlotWaitMs = 5;        // a request that came before its channel's slot was set
constexpr int kSlotWaitTries = 200;        // looks for the slot for up to a second
constexpr unsigned kLoginRetryMs = 1000;
constexpr int kThreadEndWaitMs = 3000;     // end of service: wait for the session threads

// Per-session state indexed by SID: avIndex -1 means no AV server, and videoOn is set by
// ExJsonRequestFn and read by the streaming thread. Once the slots are created, the fields are
// read and written under slotLock.
struct ClientSlot {
    int32_t avIndex;
    uint8_t videoOn;
    uint8_t audioOn;
    uint8_t twoWayStream;
    uint8_t spare;
    pthread_rwlock_t slotLock;
};

// Filled from the caller's argument with a bounded snprintf, so it holds at most YOTRA_UDID_MAX
// characters and a NUL; PelxUdidOf copies from it.
char serviceUdid[YOTRA_UDID_MAX + 1];
char profilePath[YOTRA_PROFILE_PATH_MAX + 1];
// Filled by loadDisposableParams at each start. WipeSecrets zeroes secretId and adminPsk after
// each life but not pinCode, which GetPinCode_Agent keeps returning.
char pinCode[16];
char secretId[128];
char adminPsk[1024];
// Owned by the service from creation until it is released, either on a start failure or at the end
// of the service; it is set back to null each time.
YOTRA_Json_Obj* profileJson = nullptr;
// 1 from the loading of the parameters until StopService. It is written under wakeLock, so a
// waiter on wakeCv that checks it in its predicate cannot miss the change.
std::atomic<uint8_t> serviceRunning{0};
// Passed by address to Sablo_Device_Bind. StopService sets it together with serviceRunning, and
// StartSequence clears it before a new life.
volatile int abortFlag = 0;
// Incremented per AV server that started and decremented after its avServStop. ListenLoop ends the
// service on a listen failure only while this is 0, and its low byte goes into each frame's
// online_num.
std::atomic<int32_t> activeAvServers{0};
// The last state reported by DeviceLoginStateHandle, reset to -1 at each start; ListenLoop runs
// only while it equals 1.
std::atomic<int32_t> loginState{-1};
// Indexed by SID; ListenLoop closes any SID at or above YOTRA_MAX_SESSIONS before a session thread
// could index it.
ClientSlot gClientInfo[YOTRA_MAX_SESSIONS];
// True once the rwlocks are initialised. ResetSlots initialises them only while it is false, and
// DestroySlots clears it after destroying them.
bool slotsReady = false;

// Wakes every wait of the service when it is told to stop; counts the threads it started.
std::mutex wakeLock;
// Notified by StopService and by every thread end; SleepWhileRunning and WaitForServiceThreads
// wait on it.
std::condition_variable wakeCv;
// Counts the streaming thread and the session threads under wakeLock; the login threads are joined
// in place and are not counted.
int liveThreads = 0;
// The only thread kept as an object and joined; session threads are detached and tracked only
// through liveThreads.
std::thread streamThread;

void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Adds a newline when the format does not end in one, so callers may give it or leave it out. Each
// line is flushed at once.
void Say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    size_t n = std::strlen(fmt);
    if (n == 0 || fmt[n - 1] != '\n') std::putchar('\n');
    std::fflush(stdout);
}

// "sha256:" and the first 8 bytes of the text's digest, for logging secrets.
std::string Digest(const char* text) {
    unsigned char d[YOTRA_SHA256_LEN] = {};
    YOTRA3rdSHA256(reinterpret_cast<const unsigned char*>(text), std::strlen(text), d);
    char hex[17];
    // Two hex digits per byte for 8 bytes fill 16 characters. A size of 3 leaves room for the NUL
    // each time, and the next step writes over it.
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return std::string("sha256:") + hex;
}

// Sleeps up to ms; returns at once (false) when the service is no longer running.
bool SleepWhileRunning(unsigned ms) {
    std::unique_lock lk(wakeLock);
    // wait_for with a predicate returns the predicate's value, so this is false as soon as the
    // service is stopped, including when it was already stopped before the wait. For example, a
    // 1000 ms wait cut short by a stop at 300 ms returns false right then.
    return !wakeCv.wait_for(lk, std::chrono::milliseconds(ms), [] { return serviceRunning == 0; });
}

// Both flags change under wakeLock and the notify comes after, so a waiter that tests its
// predicate under the lock either sees the stop or is woken by the notify.
void StopService() {
    {
        std::lock_guard lk(wakeLock);
        serviceRunning = 0;
        abortFlag = 1;
    }
    wakeCv.notify_all();
}

// Called before a thread is created, so WaitForServiceThreads cannot read 0 while a thread is
// still starting. When creation throws, the creator undoes it with ThreadEnded.
void ThreadStarted() {
    std::lock_guard lk(wakeLock);
    ++liveThreads;
}

// The notify lets WaitForServiceThreads return as soon as the count reaches 0, without waiting out
// its 50 ms.
void ThreadEnded() {
    {
        std::lock_guard lk(wakeLock);
        --liveThreads;
    }
    wakeCv.notify_all();
}

// With create set, the locks are initialised only while slotsReady is false, so a later life
// reuses them. The fields are reset without taking the lock; it is called at start before any
// service thread exists, and from DestroySlots after the wait for threads.
void ResetSlots(bool create) {
    for (auto& s : gClientInfo) {
        if (create && !slotsReady) pthread_rwlock_init(&s.slotLock, nullptr);
        s.avIndex = -1;
        s.videoOn = 0;
        s.audioOn = 0;
        s.twoWayStream = 0;
        s.spare = 0;
    }
    if (create) slotsReady = true;
}

// Does nothing when the slots were never created, for example after a start that failed before
// ResetSlots.
void DestroySlots() {
    if (!slotsReady) return;
    ResetSlots(false);
    for (auto& s : gClientInfo) pthread_rwlock_destroy(&s.slotLock);
    slotsReady = false;
}

// ---- handlers of the connectivity library ------------------------------------------------

void IdentityHandle(device_ctx*, const char* identity, char* buffer, unsigned int size) {
    // Anything other than 200 counts as failure. The buffer is then made an empty string when it
    // has room, so the library gets an empty PSK rather than leftover bytes.
    if (GetPskFromFile(identity, kIdentitiesFile, buffer, int(size)) != 200) {
        if (size > 0) buffer[0] = '\0';
        Say("[%s] get psk fail\n", __func__);
    }
}

// Logs the command name and answers 400 to every command.
int CommandHandle(device_ctx*, const char*, const char* func, YOTRA_Json_Obj*, YOTRA_Json_Obj**) {
    Say("[%s] %s\n", __func__, func);
    return 400;
}

// Replaces the settings file with the new text. The text counts as saved only when all of it is
// written and the close succeeds; 0 is returned either way.
int SettingsChangeHandle(device_ctx*, const char* settings) {
    bool ok = false;
    if (FILE* f = std::fopen(YOTRA_DEVICE_SETTINGS_FILE, "w")) {
        size_t n = std::strlen(settings);
        ok = std::fwrite(settings, 1, n, f) == n;
        // fclose is evaluated before ok, so the file is closed even after a short write.
        ok = std::fclose(f) == 0 && ok;
    }
    Say(ok ? "[%s] get new settings, save to %s success\n"
           : "[%s] get new settings, save to %s fail\n",
        __func__, YOTRA_DEVICE_SETTINGS_FILE);
    return 0;
}

void DeviceLoginStateHandle(device_ctx*, int state) {
    Say("in %s\n", __func__);
    Say("login state[%d]\n", state);
    loginState = state;
}

// The peer-to-peer library learns the device's UDID from its device object through this.
int PelxUdidOf(void*, char* udid, size_t size) {
    // The length comes from YOTRA_Pelx_Udid_Length, and the first n characters of serviceUdid are
    // copied. The result is -1 when n is 0 or when the buffer has no room for n characters plus a
    // NUL.
    size_t n = YOTRA_Pelx_Udid_Length(std::strlen(serviceUdid));
    if (n == 0 || n + 1 > size) return -1;
    std::memcpy(udid, serviceUdid, n);
    udid[n] = '\0';
    return 0;
}

// ---- request handlers of the AV servers that do nothing ------------------------------------

int NoTokenRequest(int, const char*, const char*, char*, unsigned int) { return 0; }
int NoTokenDelete(int, const char*) { return 0; }
void NoIdentityArray(int, void*, int) {}
void NoAbility(int, void*, int) {}
int NoChangePassword(int, const char*, const char*, const char*, char*, unsigned int) { return 0; }

// ---- sessions --------------------------------------------------------------------------------

const char* ModeName(uint8_t mode) {
    // Any mode other than P2P or RLY is printed as LAN.
    return mode == PELX_MODE_P2P ? "P2P" : mode == PELX_MODE_RLY ? "RLY" : "LAN";
}

void PrintClientInfo(int sid) {
    st_PELXSessionInfoEx info{};
    info.size = sizeof info;
    if (PELX_Session_Check_Ex(sid, &info) != 0) return;
    // Prints nothing when the remote IP does not begin with a digit, an empty string included.
    if (info.remoteIp[0] < '0' || info.remoteIp[0] > '9') return;
    Say("Client is from[IP:%s, Port:%d] Mode[%s] VPG[%d:%d:%d] VER[%X] NAT[%d] AES[%d]\n",
        info.remoteIp, int(info.remotePort), ModeName(info.mode), int(info.vendorId),
        int(info.productId), int(info.groupId), info.version, int(info.natType),
        int(info.isSecure));
}

// Returns the AV index, or -1 when avServStartEx fails. twoWay is written only on success, and
// resendKb goes to avServSetResendSize.
int StartAvServer(int sid, int channel, unsigned timeoutSec, unsigned resendKb, int* twoWay) {
    AVServStartInConfig in{};
    in.cb = sizeof in;
    in.sid = uint32_t(sid);
    in.channel = uint8_t(channel);
    in.timeout_sec = timeoutSec;
    in.server_type = 0;
    in.resend = 1;
    in.security_mode = 1;
    in.token_request = NoTokenRequest;
    in.token_delete = NoTokenDelete;
    in.identity_array_request = NoIdentityArray;
    in.ability_request = NoAbility;
    in.change_password_request = NoChangePassword;
    // Every AV server sends its JSON requests to ExJsonRequestFn, which finds the session by AV
    // index.
    in.json_request = ExJsonRequestFn;
    AVServStartOutConfig out{};
    out.cb = sizeof out;
    int av = avServStartEx(&in, &out);
    if (av < 0) {
        Say("avServStartEx failed!! SID[%d] code[%d]!!!\n", sid, av);
        return -1;
    }
    PrintClientInfo(sid);
    Say("avServStartEx OK, SID[%d] avIndex[%d], resend[%d] two_way_streaming[%d] auth_type[%d]\n",
        sid, av, int(out.resend), int(out.two_way_streaming), int(out.auth_type));
    *twoWay = int(out.two_way_streaming);
    avServSetResendSize(av, resendKb);
    return av;
}

// Runs on a detached thread for each accepted session and starts its AV server on channel 0 with a
// 30 s timeout and a 1024 KB resend size. It publishes the index in the slot, checks the session
// every second until it goes or the service stops, then clears the slot, stops the server and
// closes the session.
void ThreadForAVServerStart(int sid) {
    Say("%s SID[%d]\n", __func__, sid);
    int twoWay = 0;
    // When the service has stopped before this thread runs, no AV server is started, and the
    // session is still closed below.
    int av = serviceRunning ? StartAvServer(sid, 0, 30, 1024, &twoWay) : -1;
    if (av < 0) {
        if (serviceRunning) Say("StartAvServer SID[%d] ret[%d]!!!\n", sid, av);
    } else {
        // Counted before the index is published, and only for servers that started, matching the
        // decrement after avServStop.
        ++activeAvServers;
        ClientSlot& s = gClientInfo[sid];
        pthread_rwlock_wrlock(&s.slotLock);
        s.avIndex = av;
        s.twoWayStream = uint8_t(twoWay);
        pthread_rwlock_unlock(&s.slotLock);
        // Until the session is gone, or the service is told to stop.
        while (PELX_Session_Check_Ex(sid, nullptr) == 0 && SleepWhileRunning(kSessionPollMs)) {
        }
    }
    // Runs after both outcomes, so every accepted session is closed. The slot is cleared before
    // avServStop, so the streaming thread's next pass skips it.
    ClientSlot& s = gClientInfo[sid];
    pthread_rwlock_wrlock(&s.slotLock);
    s.videoOn = 0;
    s.audioOn = 0;
    s.avIndex = -1;
    s.spare = 0;
    pthread_rwlock_unlock(&s.slotLock);
    if (av >= 0) {
        Say("avServStop[%d]\n", av);
        avServStop(av);
        --activeAvServers;
    }
    Say("PELX_Session_Close[%d]\n", sid);
    PELX_Session_Close(sid);
    Say("SID[%d], avIndex[%d], %s exit!!\n", sid, av, __func__);
}

// ---- streaming -------------------------------------------------------------------------------

uint8_t streamFrame[MAX_FRAME_SIZE];

// Takes the oldest buffered frame and sends it to every slot with an AV index and videoOn equal to
// 1, then sleeps 200 ms, so at most about five frames a second go out. When the buffer is empty it
// checks again after 50 ms. Frames arriving faster than that push the oldest out of the ring.
void StreamoutThreadMJPEG() {
    Say("Starting live MJPEG frame streaming thread");
    AvFrameInfo info{};
    info.codec_id = AV_CODEC_MJPEG;
    info.flags = 1;
    while (serviceRunning) {
        uint32_t size = 0;
        // The capacity equals MAX_FRAME_SIZE, the largest frame a push accepts, so a stored frame
        // always fits here.
        if (GetMJPEGFrame_Agent(streamFrame, MAX_FRAME_SIZE, &size) != 0) {
            SleepWhileRunning(50);
            continue;
        }
        // One timestamp per frame, shared by all sessions it is sent to.
        info.timestamp = GetTimeStampMs();
        for (int sid = 0; sid < YOTRA_MAX_SESSIONS; ++sid) {
            ClientSlot& s = gClientInfo[sid];
            // The slot is copied under the read lock and the frame is sent after unlocking, so a
            // slow send does not hold up writers of the slot.
            int rc = pthread_rwlock_rdlock(&s.slotLock);
            if (rc != 0) {
                Say("Acquire SID %d rdlock error, ret = %d\n", sid, rc);
                continue;
            }
            const int32_t av = s.avIndex;
            const uint8_t on = s.videoOn;
            rc = pthread_rwlock_unlock(&s.slotLock);
            if (rc != 0) Say("Release SID %d rdlock error, ret = %d\n", sid, rc);
            if (av < 0 || on != 1) continue;
            // Only the low byte of the count is kept; for example, 3 running servers give 3.
            info.online_num = uint8_t(activeAvServers.load() & 0xff);
            rc = avSendFrameData(av, reinterpret_cast<const char*>(streamFrame), int(size), &info,
                                 sizeof info);
            // The frame is not resent to this session; after a 5 ms pause the loop moves on to the
            // next slot.
            if (rc == AV_ER_EXCEED_MAX_SIZE) {
                Say("Live MJPEG frame exceed max size, skipping");
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            } else if (rc < 0) {
                Say("avSendFrameData failed(%d)\n", rc);
            }
        }
        SleepWhileRunning(200);
    }
    Say("Live MJPEG streaming thread finished");
}

// If std::thread throws, the count taken by ThreadStarted is undone and -1 is returned.
int CreateStreamoutThreadMJPEG() {
    Say("Creating live MJPEG streaming thread");
    try {
        ThreadStarted();
        streamThread = std::thread([] {
            StreamoutThreadMJPEG();
            ThreadEnded();
        });
    } catch (const std::system_error& e) {
        ThreadEnded();
        Say("pthread_create Live MJPEG ret=%d\n", e.code().value());
        return -1;
    }
    return 0;
}

// ---- login threads ---------------------------------------------------------------------------

void ThreadSabloLogin(device_ctx* device) {
    // Retries the bridge login about once a second until it succeeds or the service stops; a stop
    // ends the thread without binding.
    while (serviceRunning) {
        int rc = Sablo_Device_Login(device, DeviceLoginStateHandle);
        Say("Sablo_Device_Login ret[%d]\n", rc);
        if (rc == 0) {
            Say("Sablo_Device_Login success...!!");
            break;
        }
        SleepWhileRunning(kLoginRetryMs);
    }
    if (!serviceRunning) return;
    // When the identities file gives no admin PSK, AppendPskToFile is called with the same
    // adminPsk buffer before the bind.
    if (GetPskFromFile("admin", kIdentitiesFile, adminPsk, sizeof adminPsk) != 200)
        AppendPskToFile("admin", kIdentitiesFile, adminPsk, sizeof adminPsk);
    Say("Bind type : Server Bind");
    Say("Binding with PIN code %s", Digest(pinCode).c_str());
    int rc;
    // Each bind attempt is passed a wait of 10000 and abortFlag. Attempts repeat only while they
    // time out and the service runs; any other result ends the thread.
    do {
        rc = Sablo_Device_Bind(device, pinCode, adminPsk, 10000, &abortFlag);
    } while (rc == SABLO_ER_TIMEOUT && serviceRunning);
    Say("Sablo_Device_Bind ret[%d]\n", rc);
}

// Retries the peer-to-peer login about once a second; it returns on success or when the service
// stops, whichever comes first.
void ThreadPelxDeviceLogin(device_ctx* device) {
    while (serviceRunning) {
        Say("PELX_Device_Login_By_Sablo() start");
        int rc = PELX_Device_Login_By_Sablo(device);
        Say("PELX_Device_Login_By_Sablo() ret = %d\n", rc);
        if (rc == 0) {
            Say("PELX_Device_Login_By_Sablo success...!!");
            return;
        }
        SleepWhileRunning(kLoginRetryMs);
    }
}

// Runs fn on a thread of its own and waits for it; false when the thread cannot start.
template <typename Fn>
bool RunAndWait(Fn fn) {
    try {
        std::thread t(fn);
        t.join();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// ---- listen ----------------------------------------------------------------------------------

// One listen wait of YOTRA_LISTEN_MS on the utility library's clock, made of short waits so that
// a stop (or a moved test clock) is seen at once.
std::atomic<int> listenWaits{0};

// Listens in slices of kListenSliceMs. It returns at the first result other than a timeout, when
// the service stops, or once YOTRA_LISTEN_MS has passed on the monotonic clock; in that last case
// the last timeout code is returned. A stop is therefore seen within one slice.
int ListenForSession(device_ctx* device) {
    const uint64_t start = yotra_platform_GetMonotonicMs();
    // Counts whole listen waits, not slices.
    ++listenWaits;
    for (;;) {
        int rc = PELX_Device_Listen_By_Sablo(device, kListenSliceMs);
        if (rc != PELX_ER_TIMEOUT || !serviceRunning) return rc;
        if (yotra_platform_GetMonotonicMs() - start >= YOTRA_LISTEN_MS) return rc;
    }
}

void ListenLoop(device_ctx* device) {
    // The loop also ends when the bridge login state leaves 1.
    while (loginState == 1 && serviceRunning) {
        int sid = ListenForSession(device);
        Say("PELX_Device_Listen_By_Sablo ret[%d]\n", sid);
        // On a negative result, the loop ends when no AV server runs and listens again otherwise.
        // PrintListenError prints nothing for the timeout code.
        if (sid < 0) {
            PrintListenError(sid);
            if (activeAvServers <= 0) break;
            continue;
        }
        Say("Session[%d] connect!\n", sid);
        // A SID outside the slot range, or a session already gone, is closed without a thread,
        // which keeps gClientInfo indexing in bounds.
        if (sid >= YOTRA_MAX_SESSIONS || PELX_Session_Check_Ex(sid, nullptr) != 0) {
            PELX_Session_Close(sid);
            continue;
        }
        PrintClientInfo(sid);
        try {
            // Counted before the thread exists; the detached thread ends its own count, and a
            // failed creation undoes it and closes the session.
            ThreadStarted();
            std::thread([sid] {
                ThreadForAVServerStart(sid);
                ThreadEnded();
            }).detach();
        } catch (const std::system_error& e) {
            ThreadEnded();
            Say("pthread_create ThreadForAVServerStart failed ret[%d]\n", e.code().value());
            PELX_Session_Close(sid);
        }
    }
}

// Waits (bounded) until the threads of the service have ended: the streaming thread is joined;
// session threads still starting their AV server are told to give up.
void WaitForServiceThreads() {
    // The streaming thread's waits wake on a stop, so this join returns within about one of its
    // loop passes.
    if (streamThread.joinable()) streamThread.join();
    // Polls in 50 ms rounds up to kThreadEndWaitMs: 3000 / 50 gives at most 60 rounds.
    for (int waited = 0; waited < kThreadEndWaitMs; waited += 50) {
        {
            std::unique_lock lk(wakeLock);
            if (liveThreads == 0) return;
        }
        // Calls avServExit for every SID each round, so a session thread still inside
        // avServStartEx returns. The calls are made outside wakeLock.
        for (int sid = 0; sid < YOTRA_MAX_SESSIONS; ++sid) avServExit(sid, 0);
        std::unique_lock lk(wakeLock);
        wakeCv.wait_for(lk, std::chrono::milliseconds(50), [] { return liveThreads == 0; });
    }
    // Reached only when threads remain after the bounded wait; the function then returns
    // regardless.
    Say("%d service threads still running at the end of the service", YOTRA_Agent_Thread_Count());
}

// A failure after the parameters were loaded: the service stops; threads already started end.
int FailStarted(const char* fmt, int value) {
    Say(fmt, value);
    StopService();
    WaitForServiceThreads();
    return -1;
}

// Reads in 4 KiB chunks and fails on the chunk that would take the total past
// YOTRA_PROFILE_MAX_BYTES. A file of exactly that size passes, and an empty file gives true with
// empty text.
bool ReadProfile(std::string& out) {
    std::fprintf(stderr, "Trying to open profile file: %s\n", profilePath);
    FILE* f = std::fopen(profilePath, "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "Failed to open profile file: %s\n", profilePath);
        return false;
    }
    char chunk[4096];
    size_t n;
    bool ok = true;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        if (out.size() + n > YOTRA_PROFILE_MAX_BYTES) {
            Say("Profile file %s is larger than %d bytes", profilePath, YOTRA_PROFILE_MAX_BYTES);
            ok = false;
            break;
        }
        out.append(chunk, n);
    }
    std::fclose(f);
    return ok;
}

// Each library logs to its own file in the working directory; the results are only printed, and a
// failure does not stop the start.
void SetLogAttributes() {
    st_PELXLogAttr pelx{};
    pelx.path = "./log_pelx_device.txt";
    Say("PELX_Set_Log_Attr ret[%d]\n", PELX_Set_Log_Attr(&pelx));
    Sablo_Log_Attr sablo{};
    sablo.path = "./log_sablo_device.txt";
    Say("Sablo_Set_Log_Attr ret[%d]\n", Sablo_Set_Log_Attr(&sablo));
    YOTRA_LOG_ATTR global{};
    global.path = "./log_global_device.txt";
    Say("YOTRA_Set_Log_Attr ret[%d]\n", YOTRA_Set_Log_Attr(&global));
    AVLogAttr av{};
    av.path = "./log_av_device.txt";
    Say("AV_Set_Log_Attr ret[%d]\n", AV_Set_Log_Attr(&av));
}

// The volatile writes keep the zeroing from being dropped as stores that are never read again.
void WipeSecrets() {
    volatile char* p = secretId;
    for (size_t i = 0; i < sizeof secretId; ++i) p[i] = 0;
    p = adminPsk;
    for (size_t i = 0; i < sizeof adminPsk; ++i) p[i] = 0;
}

// Runs one life in order: region, profile, parameters, flags, slots, streaming thread, bridge
// library, peer library, profile JSON, device object, AV library, logins, listen loop, then
// teardown. Failures before the flags are set return -1 directly, since nothing has started yet.
int StartSequence(int regionCN) {
    if (regionCN) {
        int rc = YOTRA_SDK_Set_Region(1);
        Say("YOTRA_SDK_Set_Region_CN: %d\n", rc);
        if (rc < 0) return -1;
    }
    std::string profile;
    if (!ReadProfile(profile)) return -1;
    // Emptied first, so a failed load leaves no values from a previous life.
    pinCode[0] = secretId[0] = adminPsk[0] = '\0';
    int rc = loadDisposableParams(pinCode, secretId, nullptr);
    if (rc < 0) {
        Say("loadDisposableParams()=%d, exit...!!\n", rc);
        return -1;
    }
    Say("PIN code %s, secret id %s loaded", Digest(pinCode).c_str(), Digest(secretId).c_str());
    // Reset so ListenLoop waits for a fresh report from this life's login.
    loginState = -1;
    {
        std::lock_guard lk(wakeLock);
        abortFlag = 0;
        serviceRunning = 1;
    }
    Say("PELXAPI version[%s] AVAPI version[%s]\n", PELX_Get_Version_String(),
        avGetAVApiVersionString());
    SetLogAttributes();
    // Slots must exist before the streaming thread starts reading them.
    ResetSlots(true);
    if (CreateStreamoutThreadMJPEG() != 0)
        return FailStarted("CreateStreamoutThreadMJPEG error %d. exit...!!\n", -1);

    rc = Sablo_Initialize();
    Say("Sablo_Initialize ret[%d]\n", rc);
    if (rc != 0) return FailStarted("Sablo_Device exit...!! (%d)", rc);
    // The session cap equals the size of gClientInfo.
    PELX_Set_Max_Session_Number(YOTRA_MAX_SESSIONS);
    rc = PELX_Initialize2(0);
    Say("PELX_Initialize() ret[%d]\n", rc);
    if (rc != 0) {
        Sablo_DeInitialize();
        return FailStarted("PELX_Initialize2 error exit...!! (%d)", rc);
    }
    // Deinitialises in reverse order of initialisation.
    auto undoLibraries = [] {
        PELX_DeInitialize();
        Sablo_DeInitialize();
    };
    if (YOTRA_Json_Obj_Create_From_String(profile.c_str(), &profileJson) != 0) {
        profileJson = nullptr;
        undoLibraries();
        return FailStarted("profile format error exit...!! (%d)", -1);
    }
    // The device object gets the profile re-serialised from the parsed JSON, or an empty string
    // when that gives null.
    const char* profileText = YOTRA_Json_Obj_To_String(profileJson);
    device_ctx* device = nullptr;
    rc = Sablo_Device_New(serviceUdid, secretId, profileText ? profileText : "", CommandHandle,
                          IdentityHandle, SettingsChangeHandle, &device);
    Say("Sablo_Device_New ret[%d]\n", rc);
    // The raw profile text is overwritten once the device object has been tried.
    profile.assign(profile.size(), '\0');
    if (rc != 0) {
        YOTRA_Json_Obj_Release(profileJson);
        profileJson = nullptr;
        undoLibraries();
        return FailStarted("Sablo_Device_New error exit...!! (%d)\n", rc);
    }
    avInitialize(YOTRA_MAX_SESSIONS);
    // Set before the logins, which are the first steps that can need the device UDID.
    PELX_Set_Device_Udid_Resolver(PelxUdidOf);

    // The bridge login and bind must finish before the peer login, and that before listening; if a
    // login thread cannot start, the later steps are skipped.
    if (!RunAndWait([device] { ThreadSabloLogin(device); }))
        Say("create ThreadSabloLogin failed!,  exit...!!");
    else if (!RunAndWait([device] { ThreadPelxDeviceLogin(device); }))
        Say("create ThreadPelxDeviceLogin failed!,  exit...!!");
    else
        ListenLoop(device);

    // End of service.
    StopService();
    // Threads are waited for before the objects they use are released. The device is deleted
    // before the libraries are deinitialised, and the slots go last. 0 is returned even when a
    // login never succeeded.
    WaitForServiceThreads();
    YOTRA_Json_Obj_Release(profileJson);
    profileJson = nullptr;
    Sablo_Device_Delete(device);
    avDeInitialize();
    Say("avDeInitialize");
    PELX_DeInitialize();
    Say("PELX_DeInitialize");
    Sablo_DeInitialize();
    Say("Sablo_DeInitialize");
    DestroySlots();
    return 0;
}

// Serialises service lives: a second start waits for the first to end.
std::mutex lifeLock;

} // namespace

extern "C" {

// lifeLock is held for the whole life. Null arguments become empty strings and are refused, and
// the secrets are wiped after every start attempt, failed ones included.
int InitYOTRA_Agent(const char* udid, const char* path, int regionCN) {
    std::lock_guard life(lifeLock);
    std::snprintf(serviceUdid, sizeof serviceUdid, "%s", udid ? udid : "");
    std::snprintf(profilePath, sizeof profilePath, "%s", path ? path : "");
    if (serviceUdid[0] == '\0' || profilePath[0] == '\0') {
        Say("Must specify UDID and profile");
        return -1;
    }
    int rc = StartSequence(regionCN);
    WipeSecrets();
    return rc;
}

// Takes no lock, so it can run while InitYOTRA_Agent blocks; PELX_Listen_Exit is asked to end a
// listen in progress.
void CleanupYOTRA_Agent(void) {
    StopService();
    PELX_Listen_Exit();
}

int IsRunning_Agent(void) { return serviceRunning == 1 ? 1 : 0; }

// Points at static storage whose contents change when the next life loads its parameters.
const char* GetPinCode_Agent(void) { return pinCode; }

int ExJsonRequestFn(int avIndex, const char* func, const YOTRA_Json_Obj* args,
                    YOTRA_Json_Obj** response) {
    (void)response;
    Say("ExJsonRequestFn %s\n", func ? func : "");
    // The viewer may ask as soon as its channel is up, a moment before the AV server's thread has
    // put the channel's index in its slot: look again for up to a second.
    int sid = -1;
    // Looks again every 5 ms, up to 200 times. Example: a slot published 12 ms after the request
    // is missed at 0, 5 and 10 ms and found on the try at about 15 ms. The loop stops early when
    // the service stops, and finds nothing while slotsReady is false.
    for (int tries = 0; sid < 0 && tries < kSlotWaitTries; ++tries) {
        if (tries > 0 && !SleepWhileRunning(kSlotWaitMs)) break;
        for (int i = 0; i < YOTRA_MAX_SESSIONS && sid < 0 && slotsReady; ++i) {
            pthread_rwlock_rdlock(&gClientInfo[i].slotLock);
            if (gClientInfo[i].avIndex == avIndex) sid = i;
            pthread_rwlock_unlock(&gClientInfo[i].slotLock);
        }
    }
    if (sid < 0) {
        Say("No coresponding SID for index:%d !!", avIndex);
        return 400;
    }
    // Only "startVideo" is handled; a null function name is answered like an unknown one.
    if (func == nullptr || std::strcmp(func, "startVideo") != 0) {
        Say("avIndex[%d], recv unknown function request[%s]\n", avIndex, func ? func : "");
        return 400;
    }
    YOTRA_Json_Obj* value = nullptr;
    if (args == nullptr || YOTRA_Json_Obj_Get_Sub_Obj(args, "value", &value) != 0) {
        Say("Unable to get value object");
        return 400;
    }
    int on = 0;
    if (YOTRA_Json_Obj_Get_Bool(value, &on) != 0) {
        Say("Unable to get correct value");
        return 400;
    }
    Say("func is [%s] value is [%d]\n", func, on);
    ClientSlot& s = gClientInfo[sid];
    pthread_rwlock_wrlock(&s.slotLock);
    // Turning video off leaves avIndex in place, so the session can switch it on again.
    if (on) {
        s.videoOn = 1;
        s.avIndex = avIndex;
    } else {
        s.videoOn = 0;
    }
    pthread_rwlock_unlock(&s.slotLock);
    return 200;
}

void PrintListenError(int code) {
    static const struct {
        int code;
        const char* lines;
    } kExplained[] = {
        {-1, "P2P Server doesn't respond.\nPlease check the network wheather it could connect to "
             "the Internet."},
        {-2, "Can't resolve hostname."},
        {-3, "Already initialized."},
        {-4, "Can't create mutex."},
        {-5, "Can't create thread."},
        {-12, "Please initialize the PELXAPI first."},
        {-14, "This SID is invalid.\nPlease check it again."},
        {-18, "[Warning]\nThe amount of session reach to the maximum.\nIt cannot be connected "
              "unless the session is released."},
        {-19, "Device didn't register on server, so we can't find device.\nPlease check the "
              "device again.\nRetry..."},
        {-22, "Session is closed by remote so we can't access.\nPlease close it or establish "
              "session again."},
        {-23, "We can't receive an acknowledgement character within a TIMEOUT.\nIt might that "
              "the session is disconnected by remote.\nPlease check the network wheather it is "
              "busy or not.\nAnd check the device and user equipment work well."},
        {-24, "Device doesn't listen or the sessions of device reach to maximum.\nPlease release "
              "the session and check the device wheather it listen or not."},
        {-26, "Channel isn't on.\nPlease open it by PELX_Session_Channel_ON() or "
              "PELX_Session_Get_Free_Channel()\nRetry..."},
        {-31, "All channels are occupied.\nPlease release some channel."},
        {-32, "Device can't connect to Master.\nDon't let device use proxy.\nClose firewall of "
              "device.\nOr open device's TCP port 80, 443, 8080, 8000, 21047."},
        {-33, "Device can't connect to server by TCP.\nDon't let server use proxy.\nClose "
              "firewall of server.\nOr open server's TCP port 80, 443, 8080, 8000, "
              "21047.\nRetry..."},
        {-41, "Network is unreachable.\nPlease check your network.\nRetry..."},
        {-42, "Client can't connect to a device via Lan, P2P, and Relay mode"},
        {-43, "Server doesn't support UDP relay mode.\nSo client can't use UDP relay to connect "
              "to a device."},
        {-60, "Master server doesn't respond.\nPlease check the network wheather it could "
              "connect to the Internet."},
    };
    // A listen timeout is normal and prints nothing; a code missing from the table is reported as
    // unknown.
    if (code == PELX_ER_TIMEOUT) return;
    for (const auto& e : kExplained) {
        if (e.code != code) continue;
        Say("[Error code : %d]\n", code);
        Say("%s", e.lines);
        return;
    }
    Say("[Unknow error code : %d]\n", code);
}

// A UDID up to PELX_MAX_UDID_LEN characters is used whole; a longer one is cut to its first
// SABLO_PUBLIC_UDID_LEN characters.
size_t YOTRA_Pelx_Udid_Length(size_t udidLength) {
    return udidLength <= PELX_MAX_UDID_LEN ? udidLength : SABLO_PUBLIC_UDID_LEN;
}

// Read under wakeLock, the same lock the count changes under.
int YOTRA_Agent_Thread_Count(void) {
    std::lock_guard lk(wakeLock);
    return liveThreads;
}

int YOTRA_Agent_Login_State(void) { return loginState; }

int YOTRA_Agent_Active_Av_Servers(void) { return activeAvServers; }

// -1 for a SID out of range or before the slots exist; otherwise the slot's index, which is also
// -1 when the slot is free.
int YOTRA_Agent_Av_Index(int sid) {
    if (sid < 0 || sid >= YOTRA_MAX_SESSIONS || !slotsReady) return -1;
    pthread_rwlock_rdlock(&gClientInfo[sid].slotLock);
    int av = gClientInfo[sid].avIndex;
    pthread_rwlock_unlock(&gClientInfo[sid].slotLock);
    return av;
}

int YOTRA_Agent_Listen_Waits(void) { return listenWaits; }

// Uses the same test as the streaming thread, so it counts exactly the sessions a frame would go
// to.
int YOTRA_Agent_Watching(void) {
    int n = 0;
    for (int sid = 0; sid < YOTRA_MAX_SESSIONS && slotsReady; ++sid) {
        pthread_rwlock_rdlock(&gClientInfo[sid].slotLock);
        n += gClientInfo[sid].avIndex >= 0 && gClientInfo[sid].videoOn == 1;
        pthread_rwlock_unlock(&gClientInfo[sid].slotLock);
    }
    return n;
}

} // extern "C"
