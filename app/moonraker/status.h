// The printer status model: one `PrinterStatus` record per message from the printer, with one
// optional member per Klipper object. A member is present exactly when the message carried its
// object (with a non-null value), so a record describes only what changed.
#pragma once

#include "common/json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace moonraker {

namespace json = common::json;

// Coordinates Klipper reports as four numbers (x, y, z, e); always four after decoding.
using Vec4 = std::vector<double>;

// Enable is the case light's on/off state. Records built from console lines set it from the
// LED_State digits, and the "enable" key serves any record decoded or encoded as JSON.
struct CaseLightStatus {
    bool Enable = false;
    static auto jsonFields() { return std::tuple{json::field("enable", &CaseLightStatus::Enable)}; }
};

// All ten fields are plain integers, so a reported 0 cannot be told apart from the default.
struct AmsStatus {
    int64_t DeviceId = 0, ActiveDevId = 0, DevMode = 0, CacheEmpty = 0, CacheFull = 0,
            CacheExists = 0, McState = 0, MaState = 0, EntryState = 0, ParkState = 0;
    static auto jsonFields() {
        using S = AmsStatus;
        // The tuple pairs each printer key with its member, and decoding and json::encode both go
        // by these keys. A member can therefore be renamed freely, but a key must match the
        // printer's. Note that CacheExists maps to "cache_exist", without the final s.
        return std::tuple{json::field("dev_id", &S::DeviceId),
                          json::field("active_dev_id", &S::ActiveDevId),
                          json::field("dev_mode", &S::DevMode),
                          json::field("cache_empty", &S::CacheEmpty),
                          json::field("cache_full", &S::CacheFull),
                          json::field("cache_exist", &S::CacheExists),
                          json::field("mc_state", &S::McState),
                          json::field("ma_state", &S::MaState),
                          json::field("entry_state", &S::EntryState),
                          json::field("park_state", &S::ParkState)};
    }
};

// Holds the parameters of one saved bed-mesh profile. The bounds and Tension are doubles, and the
// four counts are integers. Algo is kept as the printer's text, with no set of values enforced.
struct MeshParams {
    double MinX = 0, MaxX = 0, MinY = 0, MaxY = 0;
    int64_t XCount = 0, YCount = 0, MeshXPPS = 0, MeshYPPS = 0;
    std::string Algo;
    double Tension = 0;
    static auto jsonFields() {
        using S = MeshParams;
        return std::tuple{
            json::field("min_x", &S::MinX),          json::field("max_x", &S::MaxX),
            json::field("min_y", &S::MinY),          json::field("max_y", &S::MaxY),
            json::field("x_count", &S::XCount),      json::field("y_count", &S::YCount),
            json::field("mesh_x_pps", &S::MeshXPPS), json::field("mesh_y_pps", &S::MeshYPPS),
            json::field("algo", &S::Algo),           json::field("tension", &S::Tension)};
    }
};

// Points is a matrix of whatever shape arrives. Unlike MeshMin and MeshMax it is never resized by
// normalise, so readers have to check its dimensions before indexing.
struct BedMeshProfile {
    std::vector<std::vector<double>> Points;
    // The type is written as moonraker::MeshParams because the member has the same name as its
    // type. A plain type name whose meaning changes inside the class once the member is declared
    // is not allowed in C++.
    moonraker::MeshParams MeshParams;
    static auto jsonFields() {
        return std::tuple{json::field("points", &BedMeshProfile::Points),
                          json::field("mesh_params", &BedMeshProfile::MeshParams)};
    }
};

struct BedMeshStatus {
    std::string ProfileName;
    // Both bounds start as two zeros and normalise keeps them at two. For example, {10, 20, 0}
    // from the printer becomes {10, 20}, and {5} becomes {5, 0}.
    std::vector<double> MeshMin = std::vector<double>(2), MeshMax = std::vector<double>(2);
    // The probed and mesh matrices, like Profiles, pass through without any size check.
    std::vector<std::vector<double>> ProbedMatrix, MeshMatrix;
    std::map<std::string, BedMeshProfile> Profiles;
    static auto jsonFields() {
        using S = BedMeshStatus;
        return std::tuple{json::field("profile_name", &S::ProfileName),
                          json::field("mesh_min", &S::MeshMin),
                          json::field("mesh_max", &S::MeshMax),
                          json::field("probed_matrix", &S::ProbedMatrix),
                          json::field("mesh_matrix", &S::MeshMatrix),
                          json::field("profiles", &S::Profiles)};
    }
};

struct ConfigFileStatus {
    // Config, Settings and the pending items keep each entry as raw JSON, so no schema is imposed
    // here and readers have to check value types themselves.
    std::map<std::string, json::Value> Config, Settings;
    std::vector<std::string> Warnings;
    bool SaveConfigPending = false;
    std::map<std::string, json::Value> SaveConfigPendingItems;
    static auto jsonFields() {
        using S = ConfigFileStatus;
        return std::tuple{json::field("config", &S::Config), json::field("settings", &S::Settings),
                          json::field("warnings", &S::Warnings),
                          json::field("save_config_pending", &S::SaveConfigPending),
                          json::field("save_config_pending_items", &S::SaveConfigPendingItems)};
    }
};

struct DisplayStatus {
    double Progress = 0;
    // Message is optional so an absent or null message stays apart from an empty string, while
    // Progress and IP fall back to their defaults.
    std::optional<std::string> Message;
    std::string IP;
    static auto jsonFields() {
        return std::tuple{json::field("progress", &DisplayStatus::Progress),
                          json::field("message", &DisplayStatus::Message),
                          json::field("ip", &DisplayStatus::IP)};
    }
};

struct ExtruderStatus {
    // The temperature and target are optional so a record without a reading does not look like
    // zero degrees. Power, PressureAdvance and SmoothTime have no such marker, and 0 is their
    // default.
    std::optional<double> Temperature, Target;
    double Power = 0;
    bool CanExtrude = false;
    double PressureAdvance = 0, SmoothTime = 0;
    std::optional<std::string> MotionQueue;
    static auto jsonFields() {
        using S = ExtruderStatus;
        return std::tuple{json::field("temperature", &S::Temperature),
                          json::field("target", &S::Target),
                          json::field("power", &S::Power),
                          json::field("can_extrude", &S::CanExtrude),
                          json::field("pressure_advance", &S::PressureAdvance),
                          json::field("smooth_time", &S::SmoothTime),
                          json::field("motion_queue", &S::MotionQueue)};
    }
};

// Decoded from the "fan_generic cooling_fan" object. RPM is optional, so a missing or null rpm
// stays empty while Speed reads as 0.
struct FanStatus {
    double Speed = 0;
    std::optional<double> RPM;
    static auto jsonFields() {
        return std::tuple{json::field("speed", &FanStatus::Speed),
                          json::field("rpm", &FanStatus::RPM)};
    }
};

struct GcodeMoveStatus {
    double SpeedFactor = 0, Speed = 0, ExtrudeFactor = 0;
    bool AbsoluteCoordinates = false, AbsoluteExtrude = false;
    // The three positions start as four zeros, and normalise keeps them at four. So an (x, y, z)
    // of {1, 2, 3} from the printer becomes {1, 2, 3, 0}, and a fifth number is dropped.
    Vec4 HomingOrigin = Vec4(4), Position = Vec4(4), GcodePosition = Vec4(4);
    static auto jsonFields() {
        using S = GcodeMoveStatus;
        return std::tuple{json::field("speed_factor", &S::SpeedFactor),
                          json::field("speed", &S::Speed),
                          json::field("extrude_factor", &S::ExtrudeFactor),
                          json::field("absolute_coordinates", &S::AbsoluteCoordinates),
                          json::field("absolute_extrude", &S::AbsoluteExtrude),
                          json::field("homing_origin", &S::HomingOrigin),
                          json::field("position", &S::Position),
                          json::field("gcode_position", &S::GcodePosition)};
    }
};

struct HeaterBedStatus {
    // Same split as ExtruderStatus: the optional readings can be empty, while Power defaults to 0.
    std::optional<double> Temperature, Target;
    double Power = 0;
    static auto jsonFields() {
        using S = HeaterBedStatus;
        return std::tuple{json::field("temperature", &S::Temperature),
                          json::field("target", &S::Target), json::field("power", &S::Power)};
    }
};

struct HeatersStatus {
    // Heater and sensor names in the order the printer lists them; the readings themselves arrive
    // under the objects' own keys.
    std::vector<std::string> AvailableHeaters, AvailableSensors;
    static auto jsonFields() {
        return std::tuple{json::field("available_heaters", &HeatersStatus::AvailableHeaters),
                          json::field("available_sensors", &HeatersStatus::AvailableSensors)};
    }
};

struct IdleTimeoutStatus {
    // State is kept as the printer's text; no set of values is enforced here.
    std::string State;
    double PrintingTime = 0;
    static auto jsonFields() {
        return std::tuple{json::field("state", &IdleTimeoutStatus::State),
                          json::field("printing_time", &IdleTimeoutStatus::PrintingTime)};
    }
};

struct ManualProbeStatus {
    bool IsActive = false;
    // The three z readings are optional, so an unset position stays empty instead of reading as 0.
    std::optional<double> ZPosition, ZPositionLower, ZPositionUpper;
    static auto jsonFields() {
        using S = ManualProbeStatus;
        return std::tuple{json::field("is_active", &S::IsActive),
                          json::field("z_position", &S::ZPosition),
                          json::field("z_position_lower", &S::ZPositionLower),
                          json::field("z_position_upper", &S::ZPositionUpper)};
    }
};

// Shared by the "mcu" and "mcu MKS_THR" members. MCUConstants and LastStats keep each value as raw
// JSON keyed by name.
struct MCUStatus {
    std::string MCUVersion, MCUBuildVersions;
    std::map<std::string, json::Value> MCUConstants, LastStats;
    static auto jsonFields() {
        using S = MCUStatus;
        return std::tuple{json::field("mcu_version", &S::MCUVersion),
                          json::field("mcu_build_versions", &S::MCUBuildVersions),
                          json::field("mcu_constants", &S::MCUConstants),
                          json::field("last_stats", &S::LastStats)};
    }
};

struct MotionReportStatus {
    // LivePosition starts as four zeros and is the one list here that normalise fits; Steppers and
    // Trapq are name lists of any length.
    Vec4 LivePosition = Vec4(4);
    double LiveVelocity = 0, LiveExtruderVelocity = 0;
    std::vector<std::string> Steppers, Trapq;
    static auto jsonFields() {
        using S = MotionReportStatus;
        return std::tuple{json::field("live_position", &S::LivePosition),
                          json::field("live_velocity", &S::LiveVelocity),
                          json::field("live_extruder_velocity", &S::LiveExtruderVelocity),
                          json::field("steppers", &S::Steppers), json::field("trapq", &S::Trapq)};
    }
};

struct PauseResumeStatus {
    bool IsPaused = false;
    static auto jsonFields() {
        return std::tuple{json::field("is_paused", &PauseResumeStatus::IsPaused)};
    }
};

// Both layer numbers are optional, so a print with no layer information leaves them empty rather
// than 0.
struct PrintInfo {
    std::optional<int64_t> TotalLayer, CurrentLayer;
    static auto jsonFields() {
        return std::tuple{json::field("total_layer", &PrintInfo::TotalLayer),
                          json::field("current_layer", &PrintInfo::CurrentLayer)};
    }
};

// Every member is optional, so a record carries only the fields present in its message. For
// example, an update with only print_duration leaves Filename and State empty.
struct PrintStatsStatus {
    std::optional<std::string> Filename;
    std::optional<double> TotalDuration, PrintDuration, FilamentUsed;
    std::optional<std::string> State, Message;
    std::optional<PrintInfo> Info;
    static auto jsonFields() {
        using S = PrintStatsStatus;
        return std::tuple{json::field("filename", &S::Filename),
                          json::field("total_duration", &S::TotalDuration),
                          json::field("print_duration", &S::PrintDuration),
                          json::field("filament_used", &S::FilamentUsed),
                          json::field("state", &S::State),
                          json::field("message", &S::Message),
                          json::field("info", &S::Info)};
    }
};

// Both fields are plain values, so a reported false or 0 looks the same as the default.
struct ProbeStatus {
    bool LastQuery = false;
    double LastZResult = 0;
    static auto jsonFields() {
        return std::tuple{json::field("last_query", &ProbeStatus::LastQuery),
                          json::field("last_z_result", &ProbeStatus::LastZResult)};
    }
};

struct SystemStatsStatus {
    double Sysload = 0, CPUTime = 0;
    int64_t MemAvail = 0;
    static auto jsonFields() {
        return std::tuple{json::field("sysload", &SystemStatsStatus::Sysload),
                          json::field("cputime", &SystemStatsStatus::CPUTime),
                          json::field("memavail", &SystemStatsStatus::MemAvail)};
    }
};

// AxisMinimum, AxisMaximum and Position start as four zeros and are fitted to four numbers by
// normalise. HomedAxes and Extruder stay as the printer's text.
struct ToolheadStatus {
    std::string HomedAxes;
    Vec4 AxisMinimum = Vec4(4), AxisMaximum = Vec4(4);
    double PrintTime = 0;
    int64_t Stalls = 0;
    double EstimatedPrintTime = 0;
    std::string Extruder;
    Vec4 Position = Vec4(4);
    double MaxVelocity = 0, MaxAccel = 0, MaxAccelToDecel = 0, SquareCornerVelocity = 0;
    static auto jsonFields() {
        using S = ToolheadStatus;
        return std::tuple{json::field("homed_axes", &S::HomedAxes),
                          json::field("axis_minimum", &S::AxisMinimum),
                          json::field("axis_maximum", &S::AxisMaximum),
                          json::field("print_time", &S::PrintTime),
                          json::field("stalls", &S::Stalls),
                          json::field("estimated_print_time", &S::EstimatedPrintTime),
                          json::field("extruder", &S::Extruder),
                          json::field("position", &S::Position),
                          json::field("max_velocity", &S::MaxVelocity),
                          json::field("max_accel", &S::MaxAccel),
                          json::field("max_accel_to_decel", &S::MaxAccelToDecel),
                          json::field("square_corner_velocity", &S::SquareCornerVelocity)};
    }
};

struct VirtualSDCardStatus {
    // FilePath is optional so a null path stays apart from an empty string. Progress and the file
    // offsets default to 0.
    std::optional<std::string> FilePath;
    double Progress = 0;
    bool IsActive = false;
    int64_t FilePosition = 0, FileSize = 0;
    static auto jsonFields() {
        using S = VirtualSDCardStatus;
        return std::tuple{
            json::field("file_path", &S::FilePath), json::field("progress", &S::Progress),
            json::field("is_active", &S::IsActive), json::field("file_position", &S::FilePosition),
            json::field("file_size", &S::FileSize)};
    }
};

struct WebhooksStatus {
    std::string State, StateMessage;
    static auto jsonFields() {
        return std::tuple{json::field("state", &WebhooksStatus::State),
                          json::field("state_message", &WebhooksStatus::StateMessage)};
    }
};

// In records built from console lines, Message holds the whole line that began with "!!", prefix
// included, as cut to the length limit.
struct CustomGCodeError {
    std::optional<std::string> Message;
    static auto jsonFields() {
        return std::tuple{json::field("message", &CustomGCodeError::Message)};
    }
};

// Shared by the three output_pin members; Value is the pin's reported value as a double.
struct OutputPinStatus {
    double Value = 0;
    static auto jsonFields() { return std::tuple{json::field("value", &OutputPinStatus::Value)}; }
};

// Used both for "fan_generic Chamber_fan" and for "temperature_fan Chamber_fan", so the
// fan_generic member has Temperature and Target fields too.
struct TemperatureFanStatus {
    double Speed = 0;
    std::optional<double> RPM;
    double Temperature = 0, Target = 0;
    static auto jsonFields() {
        using S = TemperatureFanStatus;
        return std::tuple{json::field("speed", &S::Speed), json::field("rpm", &S::RPM),
                          json::field("temperature", &S::Temperature),
                          json::field("target", &S::Target)};
    }
};

struct HeaterFanStatus {
    double Speed = 0;
    std::optional<double> RPM;
    static auto jsonFields() {
        return std::tuple{json::field("speed", &HeaterFanStatus::Speed),
                          json::field("rpm", &HeaterFanStatus::RPM)};
    }
};

// Maps each stepper name to its enabled flag, for whatever steppers the printer reports.
struct StepperEnableStatus {
    std::map<std::string, bool> Steppers;
    static auto jsonFields() {
        return std::tuple{json::field("steppers", &StepperEnableStatus::Steppers)};
    }
};

// One status record. The keys are Klipper object names, except "case_light_status",
// "ams_status" and "custom_gcode_error", which only the console-line recognisers fill.
struct PrinterStatus {
    // Members named like their type spell the type as moonraker::… for the same reason as
    // BedMeshProfile::MeshParams.
    std::optional<moonraker::CaseLightStatus> CaseLightStatus;
    std::optional<moonraker::AmsStatus> AmsStatus;
    std::optional<BedMeshStatus> BedMesh;
    std::optional<ConfigFileStatus> ConfigFile;
    std::optional<moonraker::DisplayStatus> DisplayStatus;
    std::optional<ExtruderStatus> Extruder;
    std::optional<FanStatus> Fan;
    std::optional<GcodeMoveStatus> GcodeMove;
    std::optional<HeaterBedStatus> HeaterBed;
    std::optional<HeatersStatus> Heaters;
    std::optional<IdleTimeoutStatus> IdleTimeout;
    std::optional<ManualProbeStatus> ManualProbe;
    std::optional<MCUStatus> MCU;
    // A second MCU object, decoded with the same layout as the main "mcu".
    std::optional<MCUStatus> MCU_MKS_THR;
    std::optional<MotionReportStatus> MotionReport;
    std::optional<PauseResumeStatus> PauseResume;
    std::optional<PrintStatsStatus> PrintStats;
    std::optional<ProbeStatus> Probe;
    std::optional<SystemStatsStatus> SystemStats;
    std::optional<ToolheadStatus> Toolhead;
    std::optional<VirtualSDCardStatus> VirtualSDCard;
    std::optional<WebhooksStatus> Webhooks;
    std::optional<moonraker::CustomGCodeError> CustomGCodeError;
    std::optional<OutputPinStatus> OutputPinBoardFan;
    std::optional<OutputPinStatus> OutputPinFanAssist;
    std::optional<OutputPinStatus> OutputPinProbePin;
    std::optional<TemperatureFanStatus> FanGenericChamberFan;
    std::optional<TemperatureFanStatus> TemperatureFanChamberFan;
    std::optional<HeaterFanStatus> HeaterFanFan0;
    std::optional<StepperEnableStatus> StepperEnable;

    // A key with a space, such as "output_pin board_fan", is a full Klipper object name. Each such
    // object needs its own member and entry here, and an object name missing from this list has no
    // member to land in.
    static auto jsonFields() {
        using S = PrinterStatus;
        return std::tuple{json::field("case_light_status", &S::CaseLightStatus),
                          json::field("ams_status", &S::AmsStatus),
                          json::field("bed_mesh", &S::BedMesh),
                          json::field("configfile", &S::ConfigFile),
                          json::field("display_status", &S::DisplayStatus),
                          json::field("extruder", &S::Extruder),
                          json::field("fan_generic cooling_fan", &S::Fan),
                          json::field("gcode_move", &S::GcodeMove),
                          json::field("heater_bed", &S::HeaterBed),
                          json::field("heaters", &S::Heaters),
                          json::field("idle_timeout", &S::IdleTimeout),
                          json::field("manual_probe", &S::ManualProbe),
                          json::field("mcu", &S::MCU),
                          json::field("mcu MKS_THR", &S::MCU_MKS_THR),
                          json::field("motion_report", &S::MotionReport),
                          json::field("pause_resume", &S::PauseResume),
                          json::field("print_stats", &S::PrintStats),
                          json::field("probe", &S::Probe),
                          json::field("system_stats", &S::SystemStats),
                          json::field("toolhead", &S::Toolhead),
                          json::field("virtual_sdcard", &S::VirtualSDCard),
                          json::field("webhooks", &S::Webhooks),
                          json::field("custom_gcode_error", &S::CustomGCodeError),
                          json::field("output_pin board_fan", &S::OutputPinBoardFan),
                          json::field("output_pin fan_assist", &S::OutputPinFanAssist),
                          json::field("output_pin probe_pin", &S::OutputPinProbePin),
                          json::field("fan_generic Chamber_fan", &S::FanGenericChamberFan),
                          json::field("temperature_fan Chamber_fan", &S::TemperatureFanChamberFan),
                          json::field("heater_fan Fan0", &S::HeaterFanFan0),
                          json::field("stepper_enable", &S::StepperEnable)};
    }
};

// The result of an object query: the "eventtime" value plus one status record with the same layout
// a status update uses.
struct GetObjectQueryResult {
    double EventTime = 0;
    PrinterStatus Status;
    static auto jsonFields() {
        return std::tuple{json::field("eventtime", &GetObjectQueryResult::EventTime),
                          json::field("status", &GetObjectQueryResult::Status)};
    }
};

// The answer has no "error" member here; decodeObjectQueryResponse decodes this type straight from
// the raw text and then normalises its status.
struct ObjectQueryResponse {
    std::string JSONRPC;
    GetObjectQueryResult Result;
    int64_t ID = 0;
    static auto jsonFields() {
        return std::tuple{json::field("jsonrpc", &ObjectQueryResponse::JSONRPC),
                          json::field("result", &ObjectQueryResponse::Result),
                          json::field("id", &ObjectQueryResponse::ID)};
    }
};

// Decodes one status object (the "status" of a query answer or the first element of a
// "notify_status_update"). Four-number coordinates come out with exactly four numbers.
common::Result<PrinterStatus> decodePrinterStatus(const json::Value& value);

// Decodes a whole object-query answer as far as it is well formed: `out` keeps every member
// decoded before an error, and the error (if any) is returned.
common::Status decodeObjectQueryResponse(std::string_view raw, ObjectQueryResponse& out);

// Brings every fixed-size coordinate list of the record to its size (missing numbers are 0,
// extra ones dropped).
void normalise(PrinterStatus& status);

} // namespace moonraker
