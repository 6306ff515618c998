/*
 * Decodes printer status records and fits their coordinate lists to fixed sizes: two numbers for
 * the bed mesh bounds, and four for the move, motion and toolhead positions. Both decoders run the
 * same normalise step, so readers can index those lists without checking their length.
 */
#include "moonraker/status.h"

namespace moonraker {

namespace {

void fit(std::vector<double>& v, size_t n) {
    v.resize(n, 0.0);
}

} // namespace

void normalise(PrinterStatus& s) {
    if (s.BedMesh) {
        fit(s.BedMesh->MeshMin, 2);
        fit(s.BedMesh->MeshMax, 2);
    }
    if (s.GcodeMove) {
        fit(s.GcodeMove->HomingOrigin, 4);
        fit(s.GcodeMove->Position, 4);
        fit(s.GcodeMove->GcodePosition, 4);
    }
    if (s.MotionReport) fit(s.MotionReport->LivePosition, 4);
    if (s.Toolhead) {
        fit(s.Toolhead->AxisMinimum, 4);
        fit(s.Toolhead->AxisMaximum, 4);
        fit(s.Toolhead->Position, 4);
    }
}

common::Result<PrinterStatus> decodePrinterStatus(const json::Value& value) {
    PrinterStatus status;
    auto st = json::fromValue(value, status);
    if (!st) return st.error();
    normalise(status);
    return status;
}

common::Status decodeObjectQueryResponse(std::string_view raw, ObjectQueryResponse& out) {
    auto st = json::decodeInto(raw, out);
    // Normalises even when decoding failed, so a partly decoded record still has full-size lists.
    normalise(out.Result.Status);
    return st;
}

} // namespace moonraker
