// The printer status the agent reports to the cloud: every printer status record is merged into
// it under one lock, and a status message (kind "printer") goes out when something changed, at
// most once a second. Also the device information (kind "devInfo") and the local-address watch.
#pragma once

#include "common/clock.h"
#include "common/json.h"
#include "common/tasks.h"
#include "moonraker/status.h"
#include "vostrel/identity.h"
#include "vostrel/mqtt_message.h"
#include "vostrel/netif.h"
#include "vostrel/ui.h"

#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <tuple>

namespace vostrel {

struct ProgData {
    int64_t TotalNum = 0, CurrentNum = 0, TotalTime = 0, CurrentTime = 0, StartTime = 0;
    std::string PrintId, Thumbnail;
    static auto jsonFields() {
        using common::json::field;
        using S = ProgData;
        return std::tuple{field("totalNum", &S::TotalNum),       field("currentNum", &S::CurrentNum),
                          field("totalTime", &S::TotalTime),     field("currentTime", &S::CurrentTime),
                          field("startTime", &S::StartTime),     field("printId", &S::PrintId),
                          field("thumbnail", &S::Thumbnail)};
    }
};

struct PrintData {
    std::string File;
    std::string FilePath;  // as the printer reports it; not sent
    std::string Name;
    vostrel::ProgData ProgData;
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("file", &PrintData::File), field("name", &PrintData::Name),
                          field("progData", &PrintData::ProgData)};
    }
};

struct ToolHeadPosition {
    std::vector<double> Position = std::vector<double>(4);
    static auto jsonFields() { return std::tuple{common::json::field("position", &ToolHeadPosition::Position)}; }
};

struct HeaterTemps {
    double Temperature = 0, Target = 0;
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("temperature", &HeaterTemps::Temperature), field("target", &HeaterTemps::Target)};
    }
};

struct FanSpeed {
    double Speed = 0;
    static auto jsonFields() { return std::tuple{common::json::field("speed", &FanSpeed::Speed)}; }
};

struct AmsState {
    int64_t McState = 0, MaState = 0, EntryState = 0, ParkState = 0;
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("mc_state", &AmsState::McState), field("ma_state", &AmsState::MaState),
                          field("entry_state", &AmsState::EntryState), field("park_state", &AmsState::ParkState)};
    }
};

struct CaseLight {
    bool Enable = false;
    static auto jsonFields() { return std::tuple{common::json::field("enable", &CaseLight::Enable)}; }
};

struct DisplayState {
    double Progress = 0;
    std::optional<std::string> Message;  // always null
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("progress", &DisplayState::Progress), field("message", &DisplayState::Message)};
    }
};

struct ShieldStatus {
    bool Connected = false;
    std::string Setting;
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("connected", &ShieldStatus::Connected), field("setting", &ShieldStatus::Setting)};
    }
};

struct SpeedFactor {
    double Factor = 0;
    static auto jsonFields() { return std::tuple{common::json::field("speed_factor", &SpeedFactor::Factor)}; }
};

struct FDMStatus {
    ToolHeadPosition ToolHead;
    HeaterTemps Extruder, HeaterBed;
    FanSpeed PartFan, AuxiliaryFan;
    AmsState AmsStatus;
    CaseLight CaseLightStatus;
    DisplayState DisplayStatus;
    FanSpeed ChamberFan;
    ShieldStatus Shield;
    SpeedFactor GcodeMove;
    // Send bookkeeping, not sent.
    std::optional<std::chrono::steady_clock::time_point> LastSendTime;
    bool HaveUpdate = false;
    static auto jsonFields() {
        using common::json::field;
        using S = FDMStatus;
        return std::tuple{field("toolhead", &S::ToolHead),          field("extruder", &S::Extruder),
                          field("heater_bed", &S::HeaterBed),       field("part_fan", &S::PartFan),
                          field("auxiliary_fan", &S::AuxiliaryFan), field("ams_status", &S::AmsStatus),
                          field("case_light_status", &S::CaseLightStatus),
                          field("display_status", &S::DisplayStatus), field("chamber_fan", &S::ChamberFan),
                          field("shield", &S::Shield),              field("gcode_move", &S::GcodeMove)};
    }
};

struct PrinterInfo {
    std::string Ac = "printInfo";
    std::string State;
    std::string Exception;
    vostrel::PrintData PrintData;
    FDMStatus FdmStatus;
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("ac", &PrinterInfo::Ac), field("state", &PrinterInfo::State),
                          field("exception", &PrinterInfo::Exception), field("printData", &PrinterInfo::PrintData),
                          field("fdmStatus", &PrinterInfo::FdmStatus)};
    }
};

struct DevInfo {
    std::string Model, HardVersion, SoftVersion, Wifi, ScreenSize;
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("model", &DevInfo::Model), field("hardVersion", &DevInfo::HardVersion),
                          field("softVersion", &DevInfo::SoftVersion), field("wifi", &DevInfo::Wifi),
                          field("screenSize", &DevInfo::ScreenSize)};
    }
};

// What the status reporter needs from the rest of the agent.
struct StatusHooks {
    std::function<std::string()> deviceName;                 // the screen's last name
    std::function<VersionData()> checkVersion;               // asks the screen, 3 s at most
    std::function<void()> requestNewestHistory;              // newest history entry, for the print id
    // A new layer of a print with an id: one time-lapse frame. Called under the status lock.
    std::function<void(const std::string& printId, int64_t layer)> takeSnapShot;
    // A print ended: encode its time-lapse video (runs in a background task).
    std::function<void(const std::string& printId)> encodeVideo;
};

struct StatusOptions {
    common::Millis throttle = std::chrono::seconds(1);
    common::Millis ipCheckInterval = std::chrono::seconds(60);
};

class StatusReporter {
public:
    // The identity is read when device information is sent, so it may be filled in later.
    StatusReporter(MqttSender& mqtt, common::Clock& clock, const Identity& identity, InterfaceLister interfaces,
                   StatusHooks hooks, StatusOptions options = {});

    // The printer link's status handler: merges one record and sends when the throttle allows.
    void onUpdatePrinterStatus(const moonraker::PrinterStatus& status);
    // Sends the status record at once.
    void SendPrinterInfo();
    // The flush task: applies the throttle once a second until stopped.
    void checkNeedSendPrinterInfo(std::stop_token stop);
    void SendDevInfo();

    std::string getMyIp() const;
    // (changed, previous address, current address)
    std::tuple<bool, std::string, std::string> HasLocalIPChanged();
    // The address watch: every 60 seconds, a "devInfo" when the address changed.
    void checkIpChanged(std::stop_token stop);

    // The screen's shield report: values that differ are stored and mark the status changed.
    void onShieldStatus(std::optional<bool> connected, std::optional<std::string> setting);
    void setShieldSetting(const std::string& setting);

    // Runs `f` on the reported status under the status lock (for the history and print pieces).
    void update(const std::function<void(PrinterInfo&)>& f);
    PrinterInfo snapshot() const;

private:
    void mergePrintStats(const moonraker::PrintStatsStatus& ps);
    void resetPrintData();
    void throttleLocked();
    void sendPrinterInfoLocked();

    MqttSender& mMqtt;
    common::Clock& mClock;
    const Identity& mIdentity;
    InterfaceLister mInterfaces;
    StatusHooks mHooks;
    StatusOptions mOptions;

    mutable std::mutex statusLock;
    PrinterInfo mInfo;  // printerState, printerException, printData, fdmStatus

    std::shared_mutex localIpLock;
    std::string lastLocalIp;
    bool localIpKnown = false;

    common::TaskRunner mVideoTasks{"encodeVideo", 1, 16};
};

} // namespace vostrel
