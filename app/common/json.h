// The agent's JSON codec. Each record declares its fields once, in wire order:
//
//     struct Credentials {
//         std::string MqttIp;
//         int64_t MqttPort = 0;
//         static auto jsonFields() {
//             return std::tuple{json::field("mqttIp", &Credentials::MqttIp),
//                               json::field("mqttPort", &Credentials::MqttPort)};
//         }
//     };
//
// and both directions follow from that declaration.
// Written: records in member order, maps in key order, compact, "<" ">" "&" as \u003c \u003e
// \u0026. Read: keys matched without regard to letter case (an exact match wins), unknown keys
// ignored, missing keys and nulls leave members as they are, a value of the wrong type (a fraction
// for an integer included) fails the whole record.
#pragma once

#include "common/error.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace common::json {

// Any JSON value, kept as it is (member order preserved).
using Value = nlohmann::ordered_json;

template <typename C, typename M>
struct Field {
    std::string_view name;
    M C::*member;
    bool omitEmpty;
};

template <typename C, typename M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
    return {name, member, false};
}

// A field left out of the written text when it holds its zero value.
template <typename C, typename M>
constexpr Field<C, M> fieldOmitEmpty(std::string_view name, M C::*member) {
    return {name, member, true};
}

template <typename T>
concept Record = requires { T::jsonFields(); };

namespace detail {

template <typename T> struct IsVector : std::false_type {};
template <typename T> struct IsVector<std::vector<T>> : std::true_type {};
template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T> struct IsMap : std::false_type {};
template <typename T> struct IsMap<std::map<std::string, T>> : std::true_type {};

bool keyMatches(std::string_view declared, std::string_view key);
std::string typeName(const Value& v);
Error typeError(const Value& v, std::string_view path, std::string_view want);
std::string escapeHtml(std::string text);

template <typename T>
std::string wantName() {
    if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_integral_v<T>) return std::is_signed_v<T> ? "int" : "uint";
    else if constexpr (std::is_floating_point_v<T>) return "float";
    else if constexpr (std::is_same_v<T, std::string>) return "string";
    else if constexpr (IsVector<T>::value) return "array";
    else return "object";
}

template <typename T>
bool isEmpty(const T& v) {
    if constexpr (std::is_arithmetic_v<T>) return v == T{};
    else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value)
        return v.empty();
    else if constexpr (IsOptional<T>::value) return !v.has_value();
    else if constexpr (std::is_same_v<T, Value>) return v.is_null();
    else return false;
}

} // namespace detail

template <typename T>
Value toValue(const T& v);

template <typename T>
Status fromValue(const Value& v, T& out, std::string_view path = "");

template <typename T>
Value toValue(const T& v) {
    if constexpr (std::is_same_v<T, Value>) {
        return v;
    } else if constexpr (std::is_same_v<T, bool>) {
        return Value(v);
    } else if constexpr (std::is_integral_v<T>) {
        return Value(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        // Whole numbers are written without a fraction, as most JSON writers do.
        if (!std::isfinite(v)) return Value(nullptr);
        if (v == std::trunc(v) && std::fabs(v) < 1e15) return Value(static_cast<int64_t>(v));
        return Value(static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return Value(v);
    } else if constexpr (detail::IsOptional<T>::value) {
        return v ? toValue(*v) : Value(nullptr);
    } else if constexpr (detail::IsVector<T>::value) {
        Value out = Value::array();
        for (const auto& e : v) out.push_back(toValue(e));
        return out;
    } else if constexpr (detail::IsMap<T>::value) {
        Value out = Value::object();
        for (const auto& [k, e] : v) out[k] = toValue(e);
        return out;
    } else if constexpr (Record<T>) {
        Value out = Value::object();
        std::apply(
            [&](const auto&... f) {
                ((f.omitEmpty && detail::isEmpty(v.*(f.member))
                      ? void()
                      : void(out[std::string(f.name)] = toValue(v.*(f.member)))),
                 ...);
            },
            T::jsonFields());
        return out;
    } else {
        static_assert(sizeof(T) == 0, "type has no JSON form");
    }
}

template <Record T>
Status recordFromValue(const Value& v, T& out, std::string_view path) {
    if (!v.is_object()) return detail::typeError(v, path, "object");
    auto fields = T::jsonFields();
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& key = it.key();
        // An exact match wins over a match without regard to case.
        bool exact = false;
        std::apply([&](const auto&... f) { exact = ((f.name == key) || ...); }, fields);
        Status st;
        bool done = false;
        std::apply(
            [&](const auto&... f) {
                ((!done && (exact ? f.name == key : detail::keyMatches(f.name, key))
                      ? void((done = true, st = fromValue(it.value(), out.*(f.member), f.name)))
                      : void()),
                 ...);
            },
            fields);
        if (!st) return st;
    }
    return {};
}

template <typename T>
Status fromValue(const Value& v, T& out, std::string_view path) {
    if constexpr (std::is_same_v<T, Value>) {
        out = v;
        return {};
    } else {
        if (v.is_null()) return {};
        if constexpr (std::is_same_v<T, bool>) {
            if (!v.is_boolean()) return detail::typeError(v, path, "bool");
            out = v.get<bool>();
        } else if constexpr (std::is_integral_v<T>) {
            if (v.is_number_unsigned()) {
                auto u = v.get<uint64_t>();
                if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
                    return detail::typeError(v, path, detail::wantName<T>());
                out = static_cast<T>(u);
            } else if (v.is_number_integer()) {
                auto i = v.get<int64_t>();
                if constexpr (std::is_unsigned_v<T>) {
                    if (i < 0) return detail::typeError(v, path, detail::wantName<T>());
                } else {
                    if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
                        return detail::typeError(v, path, detail::wantName<T>());
                }
                out = static_cast<T>(i);
            } else {
                return detail::typeError(v, path, detail::wantName<T>());
            }
        } else if constexpr (std::is_floating_point_v<T>) {
            if (!v.is_number()) return detail::typeError(v, path, "float");
            out = v.get<T>();
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (!v.is_string()) return detail::typeError(v, path, "string");
            out = v.get<std::string>();
        } else if constexpr (detail::IsOptional<T>::value) {
            if (!out) out.emplace();
            return fromValue(v, *out, path);
        } else if constexpr (detail::IsVector<T>::value) {
            if (!v.is_array()) return detail::typeError(v, path, "array");
            T result(v.size());
            for (size_t i = 0; i < v.size(); ++i) {
                auto st = fromValue(v[i], result[i], path);
                if (!st) return st;
            }
            out = std::move(result);
        } else if constexpr (detail::IsMap<T>::value) {
            if (!v.is_object()) return detail::typeError(v, path, "object");
            for (auto it = v.begin(); it != v.end(); ++it) {
                auto st = fromValue(it.value(), out[it.key()], path);
                if (!st) return st;
            }
        } else if constexpr (Record<T>) {
            return recordFromValue(v, out, path);
        } else {
            static_assert(sizeof(T) == 0, "type has no JSON form");
        }
        return {};
    }
}

// The deepest nesting of arrays and objects that parse() accepts. Deeper text is refused
// before a value is built, so copying, writing or destroying a parsed value never recurses
// further than this.
inline constexpr size_t kMaxDepth = 100;

// How deep arrays and objects nest in `text` (strings skipped), stopping once `limit` is
// exceeded; the text need not be valid JSON.
size_t nestingDepth(std::string_view text, size_t limit = kMaxDepth);

// Parses JSON text; the error reads like "json: <what is wrong>". Text nested deeper than
// kMaxDepth is an error ("json: exceeded max depth").
Result<Value> parse(std::string_view text);

// Compact text with the escaping rules above.
std::string dump(const Value& v);

template <typename T>
std::string encode(const T& v) {
    return dump(toValue(v));
}

// Decodes into an existing value (members absent from the text keep their values).
template <typename T>
Status decodeInto(std::string_view text, T& out) {
    auto parsed = parse(text);
    if (!parsed) return parsed.error();
    return fromValue(*parsed, out);
}

template <typename T>
Result<T> decode(std::string_view text) {
    T out{};
    auto st = decodeInto(text, out);
    if (!st) return st.error();
    return out;
}

template <typename T>
Result<T> decodeValue(const Value& v) {
    T out{};
    auto st = fromValue(v, out);
    if (!st) return st.error();
    return out;
}

} // namespace common::json
