// Decoding printer status into PrinterStatus, as a ratio against parsing the same JSON text
// alone, both measured in the same run. The counter "x_parse" is that ratio.
#include "moonraker/notifications.h"
#include "moonraker/status.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

// A full status notification: every object the agent subscribes to, with all their fields.
const std::string kNotification =
    R"({"jsonrpc":"2.0","method":"notify_status_update","params":[{)"
    R"("display_status":{"progress":0.4213,"message":null},)"
    R"("print_stats":{"filename":"benchy.gcode","total_duration":1234.5,"print_duration":1200.25,"filament_used":1523.8,"state":"printing","message":"","info":{"total_layer":250,"current_layer":105}},)"
    R"("heater_bed":{"temperature":59.98,"target":60.0,"power":0.312},)"
    R"("fan":{"speed":1.0,"rpm":null},)"
    R"("output_pin fan_assist":{"value":0.5},)"
    R"("fan_generic Chamber_fan":{"speed":0.3,"rpm":1200,"temperature":34.2,"target":35},)"
    R"("fan_generic cooling_fan":{"speed":1.0,"rpm":null},)"
    R"("gcode_move":{"speed_factor":1.0,"speed":3000.0,"extrude_factor":1.0,"absolute_coordinates":true,"absolute_extrude":false,"homing_origin":[0.0,0.0,0.0,0.0],"position":[120.5,98.2,21.0,1523.8],"gcode_position":[120.5,98.2,21.0,1523.8]},)"
    R"("extruder":{"temperature":209.87,"target":210.0},)"
    R"("toolhead":{"position":[120.5,98.2,21.0,1523.8]}},12345.678]})";

// An object-query answer with the full objects, as after a connect.
const std::string kQuery =
    R"({"jsonrpc":"2.0","result":{"eventtime":966.112899432,"status":{)"
    R"("display_status":{"progress":0.4213,"message":null},)"
    R"("print_stats":{"filename":"benchy.gcode","total_duration":1234.5,"print_duration":1200.25,"filament_used":1523.8,"state":"printing","message":"","info":{"total_layer":250,"current_layer":105}},)"
    R"("heater_bed":{"temperature":59.98,"target":60.0,"power":0.312},)"
    R"("fan":{"speed":1.0,"rpm":null},)"
    R"("output_pin fan_assist":{"value":0.5},)"
    R"("fan_generic Chamber_fan":{"speed":0.3,"rpm":1200,"temperature":34.2,"target":35},)"
    R"("fan_generic cooling_fan":{"speed":1.0,"rpm":null},)"
    R"("gcode_move":{"speed_factor":1.0,"speed":3000.0,"extrude_factor":1.0,"absolute_coordinates":true,"absolute_extrude":false,"homing_origin":[0.0,0.0,0.0,0.0],"position":[120.5,98.2,21.0,1523.8],"gcode_position":[120.5,98.2,21.0,1523.8]},)"
    R"("extruder":{"temperature":209.87,"target":210.0,"power":0.41,"can_extrude":true,"pressure_advance":0.04,"smooth_time":0.04,"motion_queue":null},)"
    R"("toolhead":{"position":[120.5,98.2,21.0,1523.8]}}},"id":7})";

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Times `decode` and a plain parse of `text` in every iteration; reports decode / parse.
template <typename Decode>
void compare(benchmark::State& state, const std::string& text, Decode decode) {
    double own = 0, base = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        decode();
        auto t1 = Clock::now();
        auto parsed = common::json::parse(text);
        benchmark::DoNotOptimize(parsed);
        auto t2 = Clock::now();
        own += seconds(t0, t1);
        base += seconds(t1, t2);
        state.SetIterationTime(seconds(t0, t1));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["x_parse"] = base > 0 ? own / base : 0;
}

// What the session and the decoder do per notification: the message, then its status.
void BM_DecodeStatusNotification(benchmark::State& state) {
    compare(state, kNotification, [] {
        auto msg = common::json::decode<moonraker::RPCMessage>(kNotification);
        auto status = moonraker::decodePrinterStatus(msg->Params.front());
        benchmark::DoNotOptimize(status);
    });
}

void BM_DecodeObjectQuery(benchmark::State& state) {
    compare(state, kQuery, [] {
        moonraker::ObjectQueryResponse response;
        auto st = moonraker::decodeObjectQueryResponse(kQuery, response);
        benchmark::DoNotOptimize(st);
        benchmark::DoNotOptimize(response);
    });
}

BENCHMARK(BM_DecodeStatusNotification)->UseManualTime();
BENCHMARK(BM_DecodeObjectQuery)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
