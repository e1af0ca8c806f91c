#include "frame/frame.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ravik {

std::atomic<bool> CANCEL{false};
std::atomic<ChildId> CHILD{0};
bool LOSSLESS_INTERMEDIATE = false;

namespace {

// Standard output is UTF-8 whatever a string holds: an invalid byte (from a
// file name, or quoted by a library's message) is written as U+FFFD.
void escape_into(std::string& out, const std::string& text) {
    out += '"';
    for (unsigned char c : utf8_replace(text)) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void json_into(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(value.get<long long>()); break;
        case Json::value_t::number_unsigned: out += std::to_string(value.get<unsigned long long>()); break;
        case Json::value_t::number_float: {
            // JSON has no literal for infinity or not-a-number.
            double number = value.get<double>();
            out += std::isfinite(number) ? number_text(number) : "null";
            break;
        }
        case Json::value_t::string: escape_into(out, value.get_ref<const std::string&>()); break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                json_into(out, item);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ", ";
                first = false;
                escape_into(out, key);
                out += ": ";
                json_into(out, item);
            }
            out += '}';
            break;
        }
        default: out += "null"; break;  // binary values never occur in our JSON
    }
}

// [+-]? (digits [. digits*] | . digits) ([eE] [+-]? digits)?, or inf,
// infinity or nan in any case. A plain scan rather than std::regex, whose
// matcher recurses once per character and overflows the stack on a long
// string of digits.
bool decimal_form(const std::string& text) {
    size_t i = 0;
    const size_t n = text.size();
    auto digits = [&] {
        size_t from = i;
        while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
        return i - from;
    };
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::string word = text.substr(i);
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
    if (word == "inf" || word == "infinity" || word == "nan") return true;
    size_t whole = digits();
    size_t fraction = 0;
    if (i < n && text[i] == '.') {
        ++i;
        fraction = digits();
    }
    if (whole == 0 && fraction == 0) return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == n;
}

}  // namespace

size_t utf8_length(const std::string& text, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    size_t n;
    unsigned int low = 0x80, high = 0xBF;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else return 0;
    if (i + n > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < n; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return n;
}

std::string utf8_replace(const std::string& bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        size_t n = utf8_length(bytes, i);
        if (n == 0) {
            text += "\xEF\xBF\xBD";
            ++i;
        } else {
            text.append(bytes, i, n);
            i += n;
        }
    }
    return text;
}

bool valid_utf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8_length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string trim_space(const std::string& text) {
    const char* space = " \t\n\r\f\v";
    auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::optional<double> read_real(const std::string& given) {
    std::string text = trim_space(given);
    if (text.empty()) return std::nullopt;
    if (!decimal_form(text)) return std::nullopt;
    bool negative = text[0] == '-';
    if (text[0] == '+' || text[0] == '-') text.erase(0, 1);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity and underflow as zero, as in JSON readers.
        value = std::strtod(text.c_str(), nullptr);
    }
    return negative ? -value : value;
}

void cancel() {
    CANCEL.store(true);
    set_wake();
    ChildId child = CHILD.load();
    if (child > 0) terminate_child(child);
}

void route_signals() { route_console_signals(cancel); }

bool wait_cancel(double seconds) {
    if (CANCEL.load()) return true;
    wait_wake(seconds);
    return CANCEL.load();
}

void check() {
    if (CANCEL.load()) throw Failure("Cancelled");
}

void emit(const std::string& kind, const Json& members) {
    std::string line = "{\"type\": ";
    escape_into(line, kind);
    for (const auto& [key, value] : members.items()) {
        line += ", ";
        escape_into(line, key);
        line += ": ";
        json_into(line, value);
    }
    line += "}\n";
    // Nobody reads any more: the caller has gone, and the work is for nobody.
    if (!write_standard_output(line, kind == "progress")) cancel();
}

bool reader_left() {
    if (!standard_output_gone()) return false;
    cancel();
    return true;
}

void status(const std::string& message, std::optional<double> fraction) {
    check();
    Json members = Json::object();
    members["message"] = message;
    members["fraction"] = fraction ? Json(*fraction) : Json(nullptr);
    emit("progress", members);
}

std::string number_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, end);  // shortest round-trip digits: [-]d[.ddd]e(+|-)dd
    std::string sign;
    if (sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    auto e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    int exponent = std::stoi(sci.substr(e + 1));
    std::string digits = mantissa;
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());

    if (exponent < -4 || exponent >= 16) {
        char exp[16];
        std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return sign + mantissa + exp;
    }
    std::string text;
    if (exponent >= 0) {
        size_t whole = static_cast<size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            text = digits + std::string(whole - digits.size(), '0') + ".0";
        } else {
            text = digits.substr(0, whole) + "." + digits.substr(whole);
        }
    } else {
        text = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    }
    return sign + text;
}

std::string number_text(long long value) { return std::to_string(value); }

std::string json_text(const Json& value) {
    std::string out;
    json_into(out, value);
    return out;
}

double number(const Json& request, const std::string& key, const Json& fallback,
              const Json& low, const Json& high) {
    const Json& value = request.contains(key) ? request[key] : fallback;
    std::optional<double> read;
    if (value.is_boolean()) {
        read = value.get<bool>() ? 1.0 : 0.0;
    } else if (value.is_number()) {
        read = value.get<double>();
    } else if (value.is_string()) {
        read = read_real(value.get<std::string>());
    }
    if (!read) throw Failure("Enter a valid " + key + ".");
    double x = *read;
    if (!std::isfinite(x) || x < low.get<double>() || x > high.get<double>()) {
        throw Failure(key + " must be between " + json_text(low) + " and " + json_text(high) + ".");
    }
    return x;
}

fs::path resolve_path(const std::string& text, bool expand_tilde) {
    std::string path = text;
    if (expand_tilde && !path.empty() && path[0] == '~') {
        auto slash = path.find('/');
        std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        fs::path home = home_folder(user);
        if (!home.empty()) path = utf8_path(home) + (slash == std::string::npos ? "" : path.substr(slash));
    }
    std::error_code ec;
    // A relative path needs the working folder, which may have been deleted.
    fs::path absolute = fs::absolute(path.empty() ? fs::path(".") : os_path(path), ec);
    if (ec) throw Failure("Could not resolve " + text + ": " + ec.message());
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : resolved;
}

fs::path resource_root() {
    std::error_code ec;
    fs::path exe = executable_file(ec);
    if (ec) throw Failure("Could not find the engine's own folder: " + ec.message());
    return exe.parent_path();
}

bool offline_active() { return network_sealed(); }

void guard_network() {
    if (network_sealed()) throw Failure(OFFLINE_MESSAGE);
}

void offline() {
    if (!seal_network()) throw Failure("Could not switch the offline guard on.");
}

bool is_set(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return value.get<double>() != 0.0;
        case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !value.empty();
        default: return true;
    }
}

}  // namespace ravik
