// Decoders of the printer's notifications: status updates, G-code console lines (AMS state,
// case light, firmware errors) and process statistics. Each hands what it recognised to a
// status handler; none keeps state, so they may run in several tasks at once.
#pragma once

#include "moonraker/status.h"

#include <functional>
#include <string_view>

namespace moonraker {

using StatusHandler = std::function<void(PrinterStatus)>;

// One received JSON-RPC message. "error" and other keys are not decoded; the raw text still
// reaches response handlers.
struct RPCMessage {
    std::string JSONRPC;
    std::string Method;
    int64_t Id = 0; // 0 for notifications
    std::vector<json::Value> Params;
    json::Value Result;
    static auto jsonFields() {
        return std::tuple{
            json::field("jsonrpc", &RPCMessage::JSONRPC),
            json::field("method", &RPCMessage::Method), json::field("id", &RPCMessage::Id),
            json::field("params", &RPCMessage::Params), json::field("result", &RPCMessage::Result)};
    }
};

struct MoonrakerStats {
    double Time = 0, CpuUsage = 0;
    int64_t Memory = 0;
    std::string MemUnits;
    static auto jsonFields() {
        return std::tuple{json::field("time", &MoonrakerStats::Time),
                          json::field("cpu_usage", &MoonrakerStats::CpuUsage),
                          json::field("memory", &MoonrakerStats::Memory),
                          json::field("mem_units", &MoonrakerStats::MemUnits)};
    }
};

struct NetworkStats {
    int64_t RxBytes = 0, TxBytes = 0, RxPackets = 0, TxPackets = 0, RxErrs = 0, TxErrs = 0,
            RxDrop = 0, TxDrop = 0;
    double Bandwidth = 0;
    static auto jsonFields() {
        using S = NetworkStats;
        return std::tuple{
            json::field("rx_bytes", &S::RxBytes),     json::field("tx_bytes", &S::TxBytes),
            json::field("rx_packets", &S::RxPackets), json::field("tx_packets", &S::TxPackets),
            json::field("rx_errs", &S::RxErrs),       json::field("tx_errs", &S::TxErrs),
            json::field("rx_drop", &S::RxDrop),       json::field("tx_drop", &S::TxDrop),
            json::field("bandwidth", &S::Bandwidth)};
    }
};

struct SystemMemory {
    int64_t Total = 0, Available = 0, Used = 0;
    static auto jsonFields() {
        return std::tuple{json::field("total", &SystemMemory::Total),
                          json::field("available", &SystemMemory::Available),
                          json::field("used", &SystemMemory::Used)};
    }
};

// Process statistics; decoded only to notice malformed notifications.
struct ProcStatParams {
    MoonrakerStats MoonrakerStats_;
    json::Value CpuTemp;
    std::map<std::string, NetworkStats> Network;
    std::map<std::string, double> SystemCpuUsage;
    SystemMemory SystemMemory_;
    int64_t WebsocketConnections = 0;
    static auto jsonFields() {
        using S = ProcStatParams;
        return std::tuple{json::field("moonraker_stats", &S::MoonrakerStats_),
                          json::field("cpu_temp", &S::CpuTemp),
                          json::field("network", &S::Network),
                          json::field("system_cpu_usage", &S::SystemCpuUsage),
                          json::field("system_memory", &S::SystemMemory_),
                          json::field("websocket_connections", &S::WebsocketConnections)};
    }
};

// "notify_status_update": the first parameter as a status record.
void parseNotifyStatusUpdate(const RPCMessage& msg, const StatusHandler& handler);
// Console lines are looked at up to this many bytes (the recognisers see the line cut there).
inline constexpr size_t kMaxConsoleLine = 4096;

// "notify_gcode_response": the first parameter as a console line, tried by the recognisers
// below in order; the first that recognises the line ends the processing.
void parseNotifyNotifyGcode(const RPCMessage& msg, const StatusHandler& handler);
// "notify_proc_stat_update": shape check only.
void parseNotifyProcStatUpdate(const RPCMessage& msg);

// AMS state: the line, with every "// " removed, decodes as a JSON object.
bool parseAmsState(std::string_view line, const StatusHandler& handler);
// Case light: "P0 LED_State=<digits>" anywhere in the line; on exactly when the digits are "1".
bool parseLedState(std::string_view line, const StatusHandler& handler);
// Firmware error: a line beginning with "!!", kept whole.
bool parseGCodeError(std::string_view line, const StatusHandler& handler);

} // namespace moonraker
