/*
 * Keeps a TCP client link to the screen program. connectUI dials the host named in the
 * environment, records the socket with setConn and runs readLoop, which splits the byte stream
 * into JSON values and passes each to onReceiveUiMessage; after a failed dial or a lost link it
 * waits reconnectDelay and dials again. Senders serialize on uiWriteLock, read the current
 * descriptor under mConnLock, and drop the link on any failed or partial write so the reader ends
 * and the loop reconnects. Name and version requests send a query and wait on a HandOff that the
 * reader's handlers offer into, falling back to the values stored under mStateLock.
 */
#include "vostrel/ui.h"

#include "common/json_stream.h"
#include "common/log.h"
#include "common/text.h"
#include "vostrel/safe_call.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace vostrel {

namespace {

std::string describe(const UiMessage& m) {
    // The doubled braces print as single literal braces around the three fields.
    return fmt::format("{{Cmd:{} Data:{} Sender:{}}}", common::loggable(m.Cmd),
                       common::loggable(common::json::dump(m.Data)), common::loggable(m.Sender));
}

// A text member of a screen message that fits the name limit, if it is one.
std::optional<std::string> shortText(const common::json::Value& data, const char* key) {
    // Gives nothing for a missing key, a non-string value or text over kMaxNameBytes; the limit
    // check is labelled with the key, e.g. "screen hardVersion".
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    if (!common::withinLimit(std::string("screen ") + key, text, common::kMaxNameBytes)) return std::nullopt;
    return text;
}

} // namespace

UiLink::UiLink(const myEnv::Env& env, common::Clock& clock, std::atomic<bool>& uiConnected,
               UiHooks hooks, UiOptions options)
    : mEnv(env), mClock(clock), mUiConnected(uiConnected), mHooks(std::move(hooks)),
      mOptions(options), nameReplies(clock), versionReplies(clock) {}

// setConn takes uiWriteLock, so this waits for a sender that is mid-write; it only clears the
// descriptor and the flag and closes nothing.
UiLink::~UiLink() { setConn(-1); }

void UiLink::setConn(int fd) {
    // Lock order is uiWriteLock, then mConnLock, the same as in sendMessageToUi and dropLink.
    std::lock_guard w(uiWriteLock);  // no sender is writing to the old descriptor
    std::lock_guard l(mConnLock);
    uiConn = fd;
    mUiConnected = fd >= 0;
}

// Called by a sender, with uiWriteLock held, after a write that failed, timed out or went out in
// part: the screen would read the rest of the next message glued to the half one, so the link is
// given up. Shutting the socket down ends the reader, whose loop reconnects.
void UiLink::dropLink(int fd) {
    std::lock_guard l(mConnLock);
    // The link was already cleared or replaced by a newer connection, so a late failure on the old
    // descriptor must not touch the current one.
    if (uiConn != fd) return;
    uiConn = -1;
    mUiConnected = false;
    ::shutdown(fd, SHUT_RDWR);
}

int UiLink::dial(const std::string& hostPort) {
    auto colon = hostPort.rfind(':');
    if (colon == std::string::npos) {
        common::logf("Error connecting: address {}: missing port in address", hostPort);
        return -1;
    }
    std::string host = hostPort.substr(0, colon), port = hostPort.substr(colon + 1);
    addrinfo hints{};
    // AF_UNSPEC lets the lookup return IPv4 and IPv6 addresses; each is tried in order until one
    // connects.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
        common::logf("Error connecting: dial tcp {}: {}", hostPort, gai_strerror(rc));
        return -1;
    }
    int fd = -1;
    std::string why = "no address";
    for (addrinfo* a = res; a; a = a->ai_next) {
        // SOCK_CLOEXEC keeps the socket out of child processes the agent starts.
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        // errno is read before close can change it; only the last address's failure is kept for
        // the log.
        why = std::strerror(errno);
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) {
        common::logf("Error connecting: dial tcp {}: {}", hostPort, why);
        return -1;
    }
    timeval tv{};
    // E.g. a 2500 ms limit gives 2 s and 500000 µs; a send blocked that long fails with EAGAIN or
    // EWOULDBLOCK, which sendMessageToUi logs as an i/o timeout.
    tv.tv_sec = mOptions.writeTimeout.count() / 1000;
    tv.tv_usec = (mOptions.writeTimeout.count() % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

void UiLink::connectUI(std::stop_token stop) {
    // Only the exact value "true" enables the link.
    if (mEnv.Getenv("ENABLE_UI") != "true") return;
    std::string host = mEnv.Getenv("DEVICE_UI_HOST");
    if (host.empty()) {
        common::logf("[Warn] DEVICE_UI_HOST is empty. UI connection is disabled.");
        return;
    }
    while (!stop.stop_requested()) {
        int fd = dial(host);
        if (fd >= 0) {
            setConn(fd);
            common::logf("Connected to server");
            readLoop(fd, stop);
            // Clearing the link before close makes senders wait out any write in progress and then
            // see no connection, so none writes to a closed descriptor number the system may
            // reuse.
            setConn(-1);
            ::close(fd);
        }
        // Also reached after a failed dial; a stop ends the sleep early and the loop condition
        // then exits.
        mClock.sleepFor(mOptions.reconnectDelay, stop);
    }
}

void UiLink::readLoop(int fd, std::stop_token stop) {
    // A stop wakes the blocked read by shutting the socket down.
    std::stop_callback wake(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });
    common::json::StreamSplitter splitter(mOptions.maxMessageBytes);
    char buf[4096];
    for (;;) {
        // next() yields an error, no value yet (more bytes needed), or one complete value; every
        // complete value is handled before reading again.
        auto value = splitter.next();
        while (value && *value) {
            handleSafely(**value);
            value = splitter.next();
        }
        if (!value) {
            common::logf("[UI] Decoder error: {}", value.error().message());
            return;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // At end of stream or a read error, finish hands out one last value still buffered;
            // the second call gives the final status for the log.
            auto last = splitter.finish();
            if (last && *last) {
                handleSafely(**last);
                last = splitter.finish();
            }
            // A stop's shutdown makes recv return 0, so it is logged like a remote close as "EOF"
            // unless the splitter reports an error.
            std::string why = n < 0 ? std::strerror(errno) : last ? "EOF" : last.error().message();
            common::logf("[UI] Decoder error: {}", why);
            return;
        }
        splitter.feed(std::string_view(buf, static_cast<size_t>(n)));
    }
}

// One bad screen message never ends the reader.
void UiLink::handleSafely(std::string_view raw) {
    runLoggingExceptions("[UI] message handler error", [&] { onReceiveUiMessage(raw); });
}

void UiLink::sendMessageToUi(const UiMessage& msg) {
    // Holding uiWriteLock for the whole message keeps two senders' bytes from interleaving on the
    // socket.
    std::lock_guard w(uiWriteLock);
    int fd;
    {
        std::lock_guard l(mConnLock);
        fd = uiConn;
    }
    if (fd < 0) {
        common::logf("No connection to UI");
        return;
    }
    // The newline ends each message on the wire.
    std::string text = common::json::encode(msg) + "\n";
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the process.
        ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::string why = (errno == EAGAIN || errno == EWOULDBLOCK) ? "i/o timeout" : std::strerror(errno);
            common::logf("Error sendUiMessage: {}", why);
            dropLink(fd);
            return;
        }
        // A partial send advances and sends the rest; only an error or a zero-byte send drops the
        // link.
        p += n;
        left -= static_cast<size_t>(n);
    }
    common::logf("Message sent to UI: {}", describe(msg));
}

void UiLink::onReceiveUiMessage(std::string_view raw) {
    // Deeply nested input is refused before decoding.
    if (!common::jsonNestingWithin(raw)) {
        common::logf("parse UiMessage error: nested deeper than {} levels, {}", common::kMaxJsonNesting,
                     common::loggable(raw));
        return;
    }
    auto msg = common::json::decode<UiMessage>(raw);
    if (!msg) {
        common::logf("parse UiMessage error: {}, {}", common::loggable(msg.error().message()),
                     common::loggable(raw));
        return;
    }
    common::logf("[UI] Receive UI Message: {}", describe(*msg));
    const std::string& cmd = msg->Cmd;
    if (cmd == "unbind") {
        if (mHooks.SendUnBind) mHooks.SendUnBind();
    } else if (cmd == "check_state") {
        SendCheckStateToUi();
    } else if (cmd == "version" || cmd == "device_name" || cmd == "shield_status") {
        // These three replies need an object as data; otherwise the message is only logged, with
        // "version" reported as device_version.
        if (!msg->Data.is_object()) {
            std::string what = cmd == "version" ? "device_version" : cmd;
            common::logf("get {} response: {}", what, describe(*msg));
            return;
        }
        if (cmd == "version") onReceiveDeviceVersion(msg->Data);
        else if (cmd == "device_name") onReceiveDeviceName(msg->Data);
        else onReceiveShieldStatus(msg->Data);
    } else {
        common::logf("un handled cmd: {}", describe(*msg));
    }
}

void UiLink::SendBootStateToUi() {
    // Without the hook, the boot message carries empty serial, supplier and uid fields.
    sendMessageToUi("boot", common::json::toValue(mHooks.stateData ? mHooks.stateData() : UiStateData{}));
}

void UiLink::SendGetShieldToUi() { sendMessageToUi("check_shield"); }

void UiLink::SendCheckStateToUi() {
    sendMessageToUi("check_state",
                    common::json::toValue(mHooks.stateData ? mHooks.stateData() : UiStateData{}));
}

std::string UiLink::SendCheckNameToUi() {
    // Waits up to replyWait for the reader to offer the reply. A reply that arrives before the
    // wait begins is lost from the hand-off but already stored, so the fallback still returns it;
    // with no link the send only logs and the full wait still passes.
    sendMessageToUi("check_name");
    if (auto name = nameReplies.take(mOptions.replyWait)) return *name;
    return deviceName();
}

VersionData UiLink::SendCheckVersionToUi() {
    sendMessageToUi("check_version");
    if (auto v = versionReplies.take(mOptions.replyWait)) return *v;
    return deviceVersion();
}

void UiLink::onReceiveDeviceName(const common::json::Value& data) {
    // Every branch ends by offering the current name, so a waiting request returns at once even
    // when the reply is unusable.
    auto it = data.find("name");
    if (it == data.end()) {
        common::logf(" data no Name field {}", common::loggable(common::json::dump(data)));
    } else if (!it->is_string()) {
        common::logf("parse data name error");
    } else if (auto name = shortText(data, "name")) {
        common::logf("got device name from ui: {}", common::loggable(*name));
        std::string trimmed(common::trimView(*name));
        // A name that trims to nothing keeps the previous one; an over-long name is neither stored
        // nor offered as new.
        if (!trimmed.empty()) {
            std::lock_guard l(mStateLock);
            mDeviceName = trimmed;
        }
    }
    nameReplies.offer(deviceName());
}

void UiLink::onReceiveDeviceVersion(const common::json::Value& data) {
    // Starting from the stored version keeps a missing or over-long field unchanged, e.g. data
    // holding only softVersion "2.1" keeps the old HardVersion, "0.0.0" until first set.
    VersionData v = deviceVersion();
    if (auto hard = shortText(data, "hardVersion")) {
        v.HardVersion = *hard;
        common::logf("got device HardVersion from ui: {}", common::loggable(v.HardVersion));
    }
    if (auto soft = shortText(data, "softVersion")) {
        v.SoftVersion = *soft;
        common::logf("got device SoftVersion from ui: {}", common::loggable(v.SoftVersion));
    }
    {
        std::lock_guard l(mStateLock);
        mDeviceVersion = v;
    }
    versionReplies.offer(v);
}

void UiLink::onReceiveShieldStatus(const common::json::Value& data) {
    // A non-boolean connected or an unusable setting is passed as nothing, so the hook sees only
    // the parts the screen reported usably.
    std::optional<bool> connected;
    std::optional<std::string> setting;
    if (auto it = data.find("connected"); it != data.end() && it->is_boolean()) connected = it->get<bool>();
    setting = shortText(data, "setting");
    if (mHooks.shieldStatus) mHooks.shieldStatus(connected, setting);
}

void UiLink::onGetChangeNameCmd(const std::string& name) {
    // An over-long name is dropped without sending anything.
    if (!common::withinLimit("device name", name, common::kMaxNameBytes)) return;
    common::logf("onGetChangeNameCmd: {}", common::loggable(name));
    sendMessageToUi("change_device_name", common::json::toValue(NameData{name}));
}

void UiLink::SendSetShieldToUi(const std::string& setting) {
    sendMessageToUi("change_shield_setting", common::json::toValue(ShieldSettingData{setting}));
    // The setting is recorded even if the send failed, since sendMessageToUi reports nothing back.
    if (mHooks.setShieldSetting) mHooks.setShieldSetting(setting);
}

std::string UiLink::deviceName() const {
    std::lock_guard l(mStateLock);
    return mDeviceName;
}

VersionData UiLink::deviceVersion() const {
    std::lock_guard l(mStateLock);
    return mDeviceVersion;
}

} // namespace vostrel
