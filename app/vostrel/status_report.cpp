/*
 * Keeps one PrinterInfo under statusLock and publishes it as "printer". onUpdatePrinterStatus and
 * mergePrintStats merge each printer record and set HaveUpdate. throttleLocked sends when
 * HaveUpdate is set and the throttle interval has passed, and checkNeedSendPrinterInfo re-runs
 * that check each interval so late changes still go out. getMyIp, HasLocalIPChanged and
 * checkIpChanged resend "devInfo" when the private IPv4 address changes. A finished print queues a
 * video encode on mVideoTasks.
 */
#include "vostrel/status_report.h"

#include "common/log.h"
#include "common/numeric.h"
#include "common/text.h"

#include <cmath>

namespace vostrel {

StatusReporter::StatusReporter(MqttSender& mqtt, common::Clock& clock, const Identity& identity,
                               InterfaceLister interfaces, StatusHooks hooks, StatusOptions options)
    : mMqtt(mqtt), mClock(clock), mIdentity(identity), mInterfaces(std::move(interfaces)),
      mHooks(std::move(hooks)), mOptions(options) {}

namespace {

// Stores a temperature rounded down to whole degrees, marking a change only when it differs;
// a target counts as a change whenever it is present.
template <typename Reported>
void mergeHeater(const Reported& r, HeaterTemps& out, bool& changed) {
    // Floored before comparing, so 24.2 and then 24.8 both store 24 and the second record marks no
    // change.
    if (r.Temperature) {
        double t = std::floor(*r.Temperature);
        if (t != out.Temperature) changed = true;
        out.Temperature = t;
    }
    if (r.Target) {
        out.Target = *r.Target;
        changed = true;
    }
}

std::string lastPathElement(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

void StatusReporter::onUpdatePrinterStatus(const moonraker::PrinterStatus& s) {
    std::lock_guard l(statusLock);
    FDMStatus& fdm = mInfo.FdmStatus;
    // An alias of HaveUpdate, so changes from several records build up until a send clears the
    // flag.
    bool& changed = fdm.HaveUpdate;
    if (s.Toolhead) {
        fdm.ToolHead.Position = s.Toolhead->Position;
        changed = true;
    }
    if (s.Extruder) mergeHeater(*s.Extruder, fdm.Extruder, changed);
    if (s.HeaterBed) mergeHeater(*s.HeaterBed, fdm.HeaterBed, changed);
    if (s.Fan) {
        fdm.PartFan.Speed = s.Fan->Speed;
        changed = true;
    }
    if (s.OutputPinFanAssist) {
        fdm.AuxiliaryFan.Speed = s.OutputPinFanAssist->Value;
        changed = true;
    }
    if (s.FanGenericChamberFan) {
        fdm.ChamberFan.Speed = s.FanGenericChamberFan->Speed;
        changed = true;
    }
    if (s.AmsStatus) {
        AmsState next{s.AmsStatus->McState, s.AmsStatus->MaState, s.AmsStatus->EntryState,
                      s.AmsStatus->ParkState};
        AmsState& cur = fdm.AmsStatus;
        if (next.McState != cur.McState || next.MaState != cur.MaState ||
            next.EntryState != cur.EntryState || next.ParkState != cur.ParkState)
            changed = true;
        cur = next;
    }
    if (s.CaseLightStatus) {
        fdm.CaseLightStatus.Enable = s.CaseLightStatus->Enable;
        changed = true;
    }
    // A record with speed factor 0 is ignored and keeps the last factor.
    if (s.GcodeMove && s.GcodeMove->SpeedFactor != 0) {
        fdm.GcodeMove.Factor = s.GcodeMove->SpeedFactor;
        changed = true;
    }
    if (s.DisplayStatus) {
        ProgData& prog = mInfo.PrintData.ProgData;
        // The total is estimated from elapsed time over progress. For example, 600 s at 0.25 gives
        // 2400; it is stored only when toInt64 yields a value. This branch does not mark a change.
        if (prog.CurrentTime > 0 && s.DisplayStatus->Progress > 0)
            if (auto total = common::toInt64(static_cast<double>(prog.CurrentTime) / s.DisplayStatus->Progress))
                prog.TotalTime = *total;
    }
    if (s.PrintStats) {
        mergePrintStats(*s.PrintStats);
        changed = true;
    }
    if (s.CustomGCodeError && s.CustomGCodeError->Message) {
        mInfo.Exception = common::cutUtf8(*s.CustomGCodeError->Message, common::kMaxMessageTextBytes);
        changed = true;
    }
    // Runs with statusLock still held, as throttleLocked and sendPrinterInfoLocked require.
    throttleLocked();
}

void StatusReporter::mergePrintStats(const moonraker::PrintStatsStatus& ps) {
    PrintData& pd = mInfo.PrintData;
    ProgData& prog = pd.ProgData;
    // A file name over kMaxPathBytes is dropped whole, so the last accepted name stays.
    if (ps.Filename && common::withinLimit("printer file name", *ps.Filename, common::kMaxPathBytes)) {
        common::logf("got print state fileName: {}", common::loggable(*ps.Filename));
        if (mHooks.requestNewestHistory) mHooks.requestNewestHistory();
        pd.FilePath = *ps.Filename;
        pd.File = lastPathElement(*ps.Filename);
    }
    if (ps.Info && ps.Info->TotalLayer) {
        common::logf("got print state TotalLayer: {}", *ps.Info->TotalLayer);
        prog.TotalNum = *ps.Info->TotalLayer;
    }
    if (ps.Info && ps.Info->CurrentLayer) {
        int64_t layer = *ps.Info->CurrentLayer;
        common::logf("got print state CurrentLayer: {}", layer);
        // Compared against the old CurrentNum before it is overwritten; a repeated layer or a
        // print without an id takes no frame.
        if (layer != prog.CurrentNum && !prog.PrintId.empty() && mHooks.takeSnapShot)
            mHooks.takeSnapShot(prog.PrintId, layer);
        prog.CurrentNum = layer;
    }
    if (ps.PrintDuration)
        if (auto seconds = common::toInt64(*ps.PrintDuration)) prog.CurrentTime = *seconds;
    if (ps.Message) mInfo.Exception = common::cutUtf8(*ps.Message, common::kMaxMessageTextBytes);
    if (ps.State) {
        const std::string& state = *ps.State;
        common::logf("got print state State: {}", common::loggable(state));
        if (state == "printing") {
            mInfo.State = "print";
            if (prog.PrintId.empty()) {
                common::logf("Printing but no printid. SendPrinterObjectsQuery");
                if (mHooks.requestNewestHistory) mHooks.requestNewestHistory();
            }
        } else if (state == "paused") {
            mInfo.State = "pause";
        } else if (state == "complete" || state == "cancelled" || state == "error") {
            mInfo.State = "idle";
            // Copied before resetPrintData clears it. The queued task owns its own copies of the
            // id and the hook, so it does not touch mInfo or mHooks later.
            std::string printId = prog.PrintId;
            if (mHooks.encodeVideo) {
                auto encode = mHooks.encodeVideo;
                mVideoTasks.post([encode, printId] { encode(printId); });
            }
            resetPrintData();
        } else if (state == "standby") {
            mInfo.State = "idle";
            resetPrintData();
        } else {
            mInfo.State = "idle";
        }
    }
}

void StatusReporter::resetPrintData() {
    mInfo.PrintData = PrintData{};
    // Clearing print data keeps the reported name, refilled from the hook.
    mInfo.PrintData.Name = mHooks.deviceName ? mHooks.deviceName() : "";
}

void StatusReporter::throttleLocked() {
    FDMStatus& fdm = mInfo.FdmStatus;
    auto now = mClock.monotonic();
    // Sends only when something changed and more than the throttle interval has passed since the
    // last send, or when nothing was ever sent; otherwise HaveUpdate stays set for a later check.
    if (fdm.HaveUpdate && (!fdm.LastSendTime || now - *fdm.LastSendTime > mOptions.throttle)) {
        fdm.LastSendTime = now;
        sendPrinterInfoLocked();
        fdm.HaveUpdate = false;
    }
}

void StatusReporter::sendPrinterInfoLocked() { mMqtt.sendRecord("printer", mInfo, 0); }

// Ignores the throttle and leaves HaveUpdate and LastSendTime as they were.
void StatusReporter::SendPrinterInfo() {
    std::lock_guard l(statusLock);
    sendPrinterInfoLocked();
}

void StatusReporter::checkNeedSendPrinterInfo(std::stop_token stop) {
    while (!stop.stop_requested()) {
        {
            std::lock_guard l(statusLock);
            throttleLocked();
        }
        mClock.sleepFor(mOptions.throttle, stop);
    }
}

void StatusReporter::SendDevInfo() {
    VersionData v = mHooks.checkVersion ? mHooks.checkVersion() : VersionData{};
    // The model field carries the module id as text and the wifi field carries the local address.
    // checkVersion runs outside statusLock.
    DevInfo info{std::to_string(mIdentity.moduleId), v.HardVersion, v.SoftVersion, getMyIp(), ""};
    mMqtt.sendRecord("devInfo", info, 0);
}

std::string StatusReporter::getMyIp() const {
    auto list = mInterfaces();
    if (!list) return "";
    for (const auto& i : *list) {
        if (!i.up || i.loopback) continue;
        for (const auto& ip : i.ipv4) {
            if (ip.rfind("127.", 0) == 0) continue;
            if (ip.rfind("192.168.", 0) == 0 || ip.rfind("10.", 0) == 0) return ip;
            for (int second = 16; second <= 31; ++second)
                if (ip.rfind("172." + std::to_string(second) + ".", 0) == 0) return ip;
        }
    }
    return "";
}

std::tuple<bool, std::string, std::string> StatusReporter::HasLocalIPChanged() {
    std::string current = getMyIp();
    std::unique_lock l(localIpLock);
    // The first call only records the address and reports no change, with an empty previous
    // address.
    if (!localIpKnown) {
        lastLocalIp = current;
        localIpKnown = true;
        return {false, "", current};
    }
    if (current == lastLocalIp) return {false, lastLocalIp, lastLocalIp};
    std::string previous = lastLocalIp;
    lastLocalIp = current;
    return {true, previous, current};
}

void StatusReporter::checkIpChanged(std::stop_token stop) {
    // Each pass sleeps first, and the loop ends once sleepFor returns false.
    while (mClock.sleepFor(mOptions.ipCheckInterval, stop)) {
        auto [changed, previous, current] = HasLocalIPChanged();
        if (!changed) continue;
        common::logf("IP changed from {} to {}", previous, current);
        SendDevInfo();
    }
}

void StatusReporter::onShieldStatus(std::optional<bool> connected, std::optional<std::string> setting) {
    std::lock_guard l(statusLock);
    ShieldStatus& shield = mInfo.FdmStatus.Shield;
    // Only differing values mark a change. Nothing is sent here; the flush task sends it later.
    if (connected && *connected != shield.Connected) {
        shield.Connected = *connected;
        mInfo.FdmStatus.HaveUpdate = true;
    }
    if (setting && *setting != shield.Setting) {
        shield.Setting = *setting;
        mInfo.FdmStatus.HaveUpdate = true;
    }
}

void StatusReporter::setShieldSetting(const std::string& setting) {
    std::lock_guard l(statusLock);
    mInfo.FdmStatus.Shield.Setting = setting;
    mInfo.FdmStatus.HaveUpdate = true;
}

// `f` runs under statusLock, a non-recursive mutex, so it must not call any method of this class
// that takes that lock.
void StatusReporter::update(const std::function<void(PrinterInfo&)>& f) {
    std::lock_guard l(statusLock);
    f(mInfo);
}

PrinterInfo StatusReporter::snapshot() const {
    std::lock_guard l(statusLock);
    return mInfo;
}

} // namespace vostrel
