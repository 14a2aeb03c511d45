#include "engine/control_values.h"

namespace pitwire::engine {

const char* controlName(Switch s) {
    static const char* names[kSwitchCount] = {"ckeRP",     "ckeRMON",     "ckTelemetry",   "ckUpdateSessionInfo",
                                              "ckUpdateDisplays", "ckByRank", "ckLapDistance", "ckLogging",
                                              "ckOverRideTOD",    "ckReconnect", "mnuAutoSizeGrid",
                                              "StandardRMonitor", "Utf8Text"};
    return names[static_cast<size_t>(s)];
}

const char* controlSection(Switch s) {
    return s == Switch::StandardRMonitor || s == Switch::Utf8Text ? kPitwireSection : kWindowSection;
}

const char* controlName(Text t) {
    static const char* names[kTextCount] = {"edtERP",        "edteRMON",       "edtTelemetry",   "edtSeries",
                                            "edtTrackLength", "edtTimeLines",  "edtSFT",         "edtSFP",
                                            "edtPitIn",      "edtPitOut",      "edtPILapDistPct", "edtPOLapDistPct"};
    return names[static_cast<size_t>(t)];
}

const char* controlName(Timer t) {
    static const char* names[kTimerCount] = {"tmrSessionInfo", "tmrHeartBeat", "tmrRefresh"};
    return names[static_cast<size_t>(t)];
}

ControlValues readControlValues(const util::IniFile& file, const ControlValues& defaults) {
    ControlValues v = defaults;
    for (int i = 0; i < kSwitchCount; ++i) {
        const auto s = static_cast<Switch>(i);
        v.on(s) = file.readBool(controlSection(s), controlName(s), v.on(s));
    }
    for (int i = 0; i < kTextCount; ++i) {
        const auto t = static_cast<Text>(i);
        v.text(t) = file.readString(kWindowSection, controlName(t), v.text(t));
    }
    for (int i = 0; i < kTimerCount; ++i) {
        const auto t = static_cast<Timer>(i);
        const int32_t ms = file.readInteger(kWindowSection, controlName(t), v.interval(t));
        if (ms >= 0) v.interval(t) = ms;
    }
    return v;
}

void writeControlValues(util::IniFile& file, const ControlValues& v) {
    for (int i = 0; i < kSwitchCount; ++i) {
        const auto s = static_cast<Switch>(i);
        file.writeBool(controlSection(s), controlName(s), v.on(s));
    }
    for (int i = 0; i < kTextCount; ++i) file.writeString(kWindowSection, controlName(static_cast<Text>(i)), v.texts[static_cast<size_t>(i)]);
    for (int i = 0; i < kTimerCount; ++i) file.writeInteger(kWindowSection, controlName(static_cast<Timer>(i)), v.timers[static_cast<size_t>(i)]);
}

int32_t readRefreshInterval(const util::IniFile& file, std::vector<std::string>* notes) {
    const int32_t ms = file.readInteger("iRacingSDK", "RefreshInterval", 8);
    if (ms >= 1 && ms <= 1000) return ms;
    if (notes)
        notes->push_back("Settings: RefreshInterval=" + std::to_string(ms) +
                         " is outside 1 to 1000 ms; the default of 8 ms is used.");
    return 8;
}

void checkControlValues(ControlValues& v, std::vector<std::string>& notes) {
    static const char* what[kTimerCount] = {"the status monitor", "the heartbeat", "the refresh"};
    const ControlValues defaults;
    for (int i = 0; i < kTimerCount; ++i) {
        const auto t = static_cast<Timer>(i);
        int32_t& ms = v.interval(t);
        if (ms == 0) {
            notes.push_back(std::string("Settings: ") + controlName(t) + "=0: " + what[i] + " does not run.");
        } else if (ms < 0 || ms > 86400000) {
            notes.push_back(std::string("Settings: ") + controlName(t) + "=" + std::to_string(ms) +
                            " is outside 0 to 86400000 ms; the default of " + std::to_string(defaults.interval(t)) +
                            " ms is used.");
            ms = defaults.interval(t);
        }
    }
}

} // namespace pitwire::engine
