/*
 * Builds the table of telemetry variables and fixes where each one sits in a sample buffer. The
 * constructor is a long run of add calls, and each call places its variable at the next aligned
 * byte after the one before it, so the order of the calls is the layout. The vector keeps that
 * order, and the map turns a name into a position in the vector, which is how offsetOf answers. No
 * variable is added once the constructor has returned, so offsets and the buffer length can be
 * read once and kept.
 */
#include "catalogue.h"

#include <stdexcept>

namespace pitwire::sim {

// Bytes taken by one element of a type. Integers, bit fields and floats share the default of 4,
// and so does a code outside the enum, so the result is never zero and add can divide by it.
int varTypeWidth(int32_t type) {
    switch (type) {
    case kChar:
    case kBool:
        return 1;
    case kDouble:
        return 8;
    default:
        return 4;
    }
}

// The names as plain literals: the catalogue's two hundred calls build their strings here, in
// one place, rather than each at its call.
void Catalogue::add(std::string_view name, std::string_view desc, std::string_view unit, int32_t type, int32_t count,
                    bool countAsTime) {
    VarDef v;
    // The three texts are copied into the VarDef's own strings. The corner loop passes views of
    // temporaries that are gone when its add statement ends, so a stored view would be left
    // dangling.
    v.name = name;
    v.desc = desc;
    v.unit = unit;
    v.type = type;
    v.count = count;
    v.countAsTime = countAsTime;
    // Values aligned to their width, as the simulator lays them out.
    const int w = varTypeWidth(type);
    // Rounds up to the next multiple of the width by integer division. With 28 bytes used and a
    // double to place, (28 + 7) / 8 * 8 gives 32, and bytes 28 to 31 stay as padding. A length
    // that is already a multiple is left as it is.
    m_bufLen = (m_bufLen + w - 1) / w * w;
    v.offset = m_bufLen;
    // The whole array is reserved, but only its first element is aligned explicitly; the others
    // follow at multiples of the width. A float array of 64 moves the length on by 256. The total
    // is not rounded up after the last variable.
    m_bufLen += w * count;
    // Has to come before the push_back: the size is still the index the new entry will get, and
    // v.name is still intact because v has not been moved from. A name added twice would keep both
    // entries in the vector, with the map pointing at the later one.
    m_index[v.name] = m_vars.size();
    m_vars.push_back(std::move(v));
}

// Gives a byte offset, not an element index. For an array the caller adds the index times the
// element width: CarIdxLap starts at 228, so car 5 is at 228 + 5 * 4 = 248. The lookup uses find
// because operator[] would insert unknown names and cannot be called on a const map.
int32_t Catalogue::offsetOf(const std::string& name) const {
    auto it = m_index.find(name);
    if (it == m_index.end()) throw std::out_of_range("unknown variable " + name);
    return m_vars[it->second].offset;
}

// Inserting, removing or retyping a variable moves the ones behind it, so code that fills or reads
// a sample should ask offsetOf and not hold fixed numbers. Without the disk variables the buffer
// comes to 7320 bytes, of which the per-car arrays take 6336.
Catalogue::Catalogue(bool disk) {
    // Session
    add("SessionTime", "Seconds since session start", "s", kDouble);
    add("SessionTick", "Current update number", "", kInt);
    add("SessionNum", "Session number", "", kInt);
    // For a coded value the unit string carries the name of a type in place of a measure. Code
    // that shows or converts units has to expect both kinds of text here.
    add("SessionState", "Session state", "irsdk_SessionState", kInt);
    add("SessionUniqueID", "Session ID", "", kInt);
    add("SessionFlags", "Session flags", "irsdk_Flags", kBitField);
    // The six variables before this one end at byte 28, so it starts at 32 to keep the double on a
    // multiple of 8.
    add("SessionTimeRemain", "Seconds left till session ends", "s", kDouble);
    add("SessionLapsRemain", "Old laps left till session ends use SessionLapsRemainEx", "", kInt);
    add("SessionLapsRemainEx", "New improved laps left till session ends", "", kInt);
    add("SessionTimeTotal", "Total number of seconds in session", "s", kDouble);
    add("SessionLapsTotal", "Total number of laps in session", "", kInt);
    add("SessionJokerLapsRemain", "Joker laps remaining to be taken", "", kInt);
    add("SessionOnJokerLap", "Player is currently completing a joker lap", "", kBool);
    add("SessionTimeOfDay", "Time of day in seconds", "s", kFloat);
    add("RadioTransmitCarIdx", "The car index of the current person speaking on the radio", "", kInt);
    add("RadioTransmitRadioIdx", "The radio index of the current person speaking on the radio", "", kInt);
    add("RadioTransmitFrequencyIdx", "The frequency index of the current person speaking on the radio", "",
        kInt);
    add("DisplayUnits", "Default units for the user interface 0 = english 1 = metric", "", kInt);
    // One-byte values pack without gaps: the seven from here to IsReplayPlaying take bytes 88 to
    // 94. ReplayFrameNum then needs a multiple of 4 and goes to 96, leaving one byte of padding.
    add("DriverMarker", "Driver activated flag", "", kBool);
    add("PushToTalk", "Push to talk button state", "", kBool);
    add("PushToPass", "Push to pass button state", "", kBool);
    add("ManualBoost", "Hybrid manual boost state", "", kBool);
    add("ManualNoBoost", "Hybrid manual no boost state", "", kBool);
    add("IsOnTrack", "1=Car on track physics running with player in car", "", kBool);
    add("IsReplayPlaying", "0=replay not playing  1=replay playing", "", kBool);
    add("ReplayFrameNum", "Integer replay frame number (60 per second)", "", kInt);
    add("ReplayFrameNumEnd", "Integer replay frame number from end of tape", "", kInt);
    add("IsDiskLoggingEnabled", "0=disk based telemetry turned off  1=turned on", "", kBool);
    add("IsDiskLoggingActive", "0=disk based telemetry file not being written  1=being written", "", kBool);
    add("FrameRate", "Average frames per second", "fps", kFloat);
    add("CpuUsageFG", "Percent of available tim fg thread took with a 1 sec avg", "%", kFloat);
    add("GpuUsage", "Percent of available tim gpu took with a 1 sec avg", "%", kFloat);
    add("ChanAvgLatency", "Communications average latency", "s", kFloat);
    add("ChanLatency", "Communications latency", "s", kFloat);
    add("ChanQuality", "Communications quality", "%", kFloat);
    add("ChanPartnerQuality", "Partner communications quality", "%", kFloat);
    add("CpuUsageBG", "Percent of available tim bg thread took with a 1 sec avg", "%", kFloat);
    add("ChanClockSkew", "Communications server clock skew", "s", kFloat);
    add("MemPageFaultSec", "Memory page faults per second", "", kFloat);
    add("MemSoftPageFaultSec", "Memory soft page faults per second", "", kFloat);
    add("PlayerCarPosition", "Players position in race", "", kInt);
    add("PlayerCarClassPosition", "Players class position in race", "", kInt);
    add("PlayerCarClass", "Player car class id", "", kInt);
    add("PlayerTrackSurface", "Players car track surface type", "irsdk_TrkLoc", kInt);
    add("PlayerTrackSurfaceMaterial", "Players car track surface material type", "irsdk_TrkSurf", kInt);
    add("PlayerCarIdx", "Players carIdx", "", kInt);
    add("PlayerCarTeamIncidentCount", "Players team incident count for this session", "", kInt);
    add("PlayerCarMyIncidentCount", "Players own incident count for this session", "", kInt);
    add("PlayerCarDriverIncidentCount", "Teams current drivers incident count for this session", "", kInt);
    add("PlayerCarWeightPenalty", "Players weight penalty", "kg", kFloat);
    add("PlayerCarPowerAdjust", "Players power adjust", "%", kFloat);
    add("PlayerCarDryTireSetLimit", "Players dry tire set limit", "", kInt);
    add("PlayerCarTowTime", "Players car is being towed if time is greater than zero", "s", kFloat);
    add("PlayerCarInPitStall", "Players car is properly in their pitstall", "", kBool);
    add("PlayerCarPitSvStatus", "Players car pit service status bits", "irsdk_PitSvStatus", kInt);
    add("PlayerTireCompound", "Players car current tire compound", "", kInt);
    add("PlayerFastRepairsUsed", "Players car number of fast repairs used", "", kInt);
    add("PaceMode", "Are we pacing or not", "irsdk_PaceMode", kInt);
    add("OnPitRoad", "Is the player car on pit road between the cones", "", kBool);
    // Per-car arrays, one element per car index
    add("CarIdxLap", "Laps started by car index", "", kInt, kMaxCars);
    add("CarIdxLapCompleted", "Laps completed by car index", "", kInt, kMaxCars);
    add("CarIdxLapDistPct", "Percentage distance around lap by car index", "%", kFloat, kMaxCars);
    // An absent car still has its element, marked by -1, so a reader has to test for that value
    // before using it as a surface code.
    add("CarIdxTrackSurface", "Track surface type by car index, -1 not in world", "irsdk_TrkLoc", kInt, kMaxCars);
    add("CarIdxTrackSurfaceMaterial", "Track surface material type by car index", "irsdk_TrkSurf", kInt,
        kMaxCars);
    // Bools take one byte each in arrays too, so this one spans 64 bytes, 1508 to 1571, against
    // 256 for an int array. As 64 is a multiple of 4, the ints that follow need no padding.
    add("CarIdxOnPitRoad", "On pit road between the cones by car index", "", kBool, kMaxCars);
    add("CarIdxPosition", "Cars position in race by car index", "", kInt, kMaxCars);
    add("CarIdxClassPosition", "Cars class position in race by car index", "", kInt, kMaxCars);
    add("CarIdxClass", "Cars class id by car index", "", kInt, kMaxCars);
    add("CarIdxF2Time", "Race time behind leader or fastest lap time otherwise", "s", kFloat, kMaxCars);
    add("CarIdxEstTime", "Estimated time to reach current location on track", "s", kFloat, kMaxCars);
    add("CarIdxLastLapTime", "Cars last lap time", "s", kFloat, kMaxCars);
    add("CarIdxBestLapTime", "Cars best lap time", "s", kFloat, kMaxCars);
    add("CarIdxBestLapNum", "Cars best lap number", "", kInt, kMaxCars);
    add("CarIdxTireCompound", "Cars current tire compound", "", kInt, kMaxCars);
    add("CarIdxQualTireCompound", "Cars Qual tire compound", "", kInt, kMaxCars);
    add("CarIdxQualTireCompoundLocked", "Cars Qual tire compound is locked-in", "", kBool, kMaxCars);
    add("CarIdxFastRepairsUsed", "How many fast repairs each car has used", "", kInt, kMaxCars);
    add("CarIdxSessionFlags", "Session flags for each player", "irsdk_Flags", kBitField, kMaxCars);
    add("CarIdxPaceLine", "What line cars are pacing in  or -1 if not pacing", "", kInt, kMaxCars);
    add("CarIdxPaceRow", "What row cars are in while pacing  or -1 if not pacing", "", kInt, kMaxCars);
    add("CarIdxPaceFlags", "Pacing status flags for each car", "irsdk_PaceFlags", kBitField, kMaxCars);
    add("CarIdxSteer", "Steering wheel angle by car index", "rad", kFloat, kMaxCars);
    add("CarIdxRPM", "Engine rpm by car index", "revs/min", kFloat, kMaxCars);
    add("CarIdxGear", "-1=reverse  0=neutral  1..n=current gear by car index", "", kInt, kMaxCars);
    add("CarIdxP2P_Status", "Push2Pass active or not", "", kBool, kMaxCars);
    add("CarIdxP2P_Count", "Push2Pass count of usage (or remaining in Race)", "", kInt, kMaxCars);
    // Player car
    add("PaceMode2", "Pacing mode reported to the pace car", "", kInt);
    add("SteeringWheelAngle", "Steering wheel angle", "rad", kFloat);
    // The description gives the range as 0 to 1 although the unit reads %. The unit string alone
    // therefore does not tell a reader whether to divide by 100.
    add("Throttle", "0=off throttle to 1=full throttle", "%", kFloat);
    add("Brake", "0=brake released to 1=max pedal force", "%", kFloat);
    add("Clutch", "0=disengaged to 1=fully engaged", "%", kFloat);
    add("Gear", "-1=reverse  0=neutral  1..n=current gear", "", kInt);
    add("RPM", "Engine rpm", "revs/min", kFloat);
    add("Lap", "Laps started count", "", kInt);
    add("LapCompleted", "Laps completed count", "", kInt);
    add("LapDist", "Meters traveled from S/F this lap", "m", kFloat);
    add("LapDistPct", "Percentage distance around lap", "%", kFloat);
    add("RaceLaps", "Laps completed in race", "", kInt);
    add("LapBestLap", "Players best lap number", "", kInt);
    add("LapBestLapTime", "Players best lap time", "s", kFloat);
    add("LapLastLapTime", "Players last lap time", "s", kFloat);
    add("LapCurrentLapTime", "Estimate of players current lap time as shown in F3 box", "s", kFloat);
    // The name is the lookup key and offsetOf matches it letter for letter, so a change of
    // spelling here makes every lookup by the present name throw.
    add("LapLasNLapSeq", "Player num consecutive clean laps completed for N average", "", kInt);
    add("LapLastNLapTime", "Player last N average lap time", "s", kFloat);
    add("LapBestNLapLap", "Player last lap in best N average lap time", "", kInt);
    add("LapBestNLapTime", "Player best N average lap time", "s", kFloat);
    // First of five groups of the same shape: the delta, its rate of change and a flag telling
    // whether the delta is valid. Each group takes 12 bytes, because the one-byte flag is followed
    // by three bytes of padding before the next float. This group lies at 6644, 6648 and 6652, and
    // the next begins at 6656.
    add("LapDeltaToBestLap", "Delta time for best lap", "s", kFloat);
    add("LapDeltaToBestLap_DD", "Rate of change of delta time for best lap", "s/s", kFloat);
    add("LapDeltaToBestLap_OK", "Delta time for best lap is valid", "", kBool);
    add("LapDeltaToOptimalLap", "Delta time for optimal lap", "s", kFloat);
    add("LapDeltaToOptimalLap_DD", "Rate of change of delta time for optimal lap", "s/s", kFloat);
    add("LapDeltaToOptimalLap_OK", "Delta time for optimal lap is valid", "", kBool);
    add("LapDeltaToSessionBestLap", "Delta time for session best lap", "s", kFloat);
    add("LapDeltaToSessionBestLap_DD", "Rate of change of delta time for session best lap", "s/s", kFloat);
    add("LapDeltaToSessionBestLap_OK", "Delta time for session best lap is valid", "", kBool);
    add("LapDeltaToSessionOptimalLap", "Delta time for session optimal lap", "s", kFloat);
    add("LapDeltaToSessionOptimalLap_DD", "Rate of change of delta time for session optimal lap", "s/s", kFloat);
    add("LapDeltaToSessionOptimalLap_OK", "Delta time for session optimal lap is valid", "", kBool);
    add("LapDeltaToSessionLastlLap", "Delta time for session last lap", "s", kFloat);
    add("LapDeltaToSessionLastlLap_DD", "Rate of change of delta time for session last lap", "s/s", kFloat);
    add("LapDeltaToSessionLastlLap_OK", "Delta time for session last lap is valid", "", kBool);
    add("LongAccel", "Longitudinal acceleration (including gravity)", "m/s^2", kFloat);
    add("LatAccel", "Lateral acceleration (including gravity)", "m/s^2", kFloat);
    add("VertAccel", "Vertical acceleration (including gravity)", "m/s^2", kFloat);
    add("RollRate", "Roll rate", "rad/s", kFloat);
    add("PitchRate", "Pitch rate", "rad/s", kFloat);
    add("YawRate", "Yaw rate", "rad/s", kFloat);
    add("Speed", "GPS vehicle speed", "m/s", kFloat);
    add("VelocityX", "X velocity", "m/s", kFloat);
    add("VelocityY", "Y velocity", "m/s", kFloat);
    add("VelocityZ", "Z velocity", "m/s", kFloat);
    add("Yaw", "Yaw orientation", "rad", kFloat);
    add("YawNorth", "Yaw orientation relative to north", "rad", kFloat);
    add("Pitch", "Pitch orientation", "rad", kFloat);
    add("Roll", "Roll orientation", "rad", kFloat);
    add("EnterExitReset", "Indicate action the reset key will take 0 enter 1 exit 2 reset", "", kInt);
    // Environment
    add("TrackTemp", "Deprecated  set to TrackTempCrew", "C", kFloat);
    add("TrackTempCrew", "Temperature of track measured by crew around track", "C", kFloat);
    add("AirTemp", "Temperature of air at start/finish line", "C", kFloat);
    add("WeatherType", "Weather type (0=constant  1=dynamic)", "", kInt);
    add("Skies", "Skies (0=clear/1=p cloudy/2=m cloudy/3=overcast)", "", kInt);
    add("AirDensity", "Density of air at start/finish line", "kg/m^3", kFloat);
    add("AirPressure", "Pressure of air at start/finish line", "Pa", kFloat);
    add("WindVel", "Wind velocity at start/finish line", "m/s", kFloat);
    add("WindDir", "Wind direction at start/finish line", "rad", kFloat);
    add("RelativeHumidity", "Relative Humidity", "%", kFloat);
    add("FogLevel", "Fog level", "%", kFloat);
    add("Precipitation", "Precipitation at start/finish line", "%", kFloat);
    add("SolarAltitude", "Sun angle above horizon in radians", "rad", kFloat);
    add("SolarAzimuth", "Sun angle clockwise from north in radians", "rad", kFloat);
    add("DCLapStatus", "Status of driver change lap requirements", "", kInt);
    add("DCDriversSoFar", "Number of team drivers who have run a stint", "", kInt);
    add("OkToReloadTextures", "True if it is ok to reload car textures at this time", "", kBool);
    add("LoadNumTextures", "True if the car_num texture will be loaded", "", kBool);
    add("CarLeftRight", "Notify if car is to the left or right of driver", "irsdk_CarLeftRight", kBitField);
    // Three flags in a row fill bytes 6836 to 6838, and one byte of padding brings PitRepairLeft
    // to 6840.
    add("PitsOpen", "True if pit stop is allowed for the current player", "", kBool);
    add("VidCapEnabled", "True if video capture system is enabled", "", kBool);
    add("VidCapActive", "True if video currently being captured", "", kBool);
    add("PitRepairLeft", "Time left for mandatory pit repairs if repairs are active", "s", kFloat);
    add("PitOptRepairLeft", "Time left for optional repairs if repairs are active", "s", kFloat);
    add("PitstopActive", "Is the player getting pit stop service", "", kBool);
    add("FastRepairUsed", "How many fast repairs used so far", "", kInt);
    // By its description 255 stands for no limit, so it has to be tested for before the value is
    // used as a count, for example in a subtraction. TireSetsAvailable and the corners'
    // TiresRemaining follow the same rule.
    add("FastRepairAvailable", "How many fast repairs left  255 is unlimited", "", kInt);
    add("TireSetsUsed", "How many tire sets used so far", "", kInt);
    add("TireSetsAvailable", "How many tire sets are remaining  255 is unlimited", "", kInt);
    add("CamCarIdx", "Active camera's focus car index", "", kInt);
    add("CamCameraNumber", "Active camera number", "", kInt);
    add("CamGroupNumber", "Active camera group number", "", kInt);
    add("CamCameraState", "State of camera system", "irsdk_CameraState", kBitField);
    add("IsOnTrackCar", "1=Car on track physics running", "", kBool);
    add("IsInGarage", "1=Car in garage physics running", "", kBool);
    add("SteeringWheelAngleMax", "Steering wheel max angle", "rad", kFloat);
    add("ShiftPowerPct", "Friction torque applied to gears when shifting or grinding", "%", kFloat);
    add("ShiftGrindRPM", "RPM of shifter grinding noise", "RPM", kFloat);
    add("ThrottleRaw", "Raw throttle input 0=off throttle to 1=full throttle", "%", kFloat);
    add("BrakeRaw", "Raw brake input 0=brake released to 1=max pedal force", "%", kFloat);
    add("HandbrakeRaw", "Raw handbrake input 0=handbrake released to 1=max force", "%", kFloat);
    add("SteeringWheelPeakForceNm", "Peak torque mapping to direct input units for FFB", "N*m", kFloat);
    add("SteeringWheelMaxForceNm", "Value of strength or max force slider in Nm for FFB", "N*m", kFloat);
    add("SteeringWheelPctTorque", "Force feedback % max torque on steering shaft unsigned", "%", kFloat);
    add("SteeringWheelLimiter", "Force feedback limiter strength limits impacts and oscillation", "%", kFloat);
    add("ShiftIndicatorPct", "DEPRECATED use DriverCarSLBlinkRPM instead", "%", kFloat);
    add("EngineWarnings", "Bitfield for warning lights", "irsdk_EngineWarnings", kBitField);
    add("FuelLevel", "Liters of fuel remaining", "l", kFloat);
    add("FuelLevelPct", "Percent fuel remaining", "%", kFloat);
    // Mass per hour, while FuelLevel is in liters. Working out the running time left from the two
    // needs the fuel's density as well.
    add("FuelUsePerHour", "Engine fuel used instantaneous", "kg/h", kFloat);
    add("WaterTemp", "Engine coolant temp", "C", kFloat);
    add("WaterLevel", "Engine coolant level", "l", kFloat);
    add("FuelPress", "Engine fuel pressure", "bar", kFloat);
    add("OilTemp", "Engine oil temperature", "C", kFloat);
    add("OilPress", "Engine oil pressure", "bar", kFloat);
    add("OilLevel", "Engine oil level", "l", kFloat);
    add("Voltage", "Engine voltage", "V", kFloat);
    add("ManifoldPress", "Engine manifold pressure", "bar", kFloat);
    add("dcBrakeBias", "In car brake bias adjustment", "", kFloat);
    add("dcTractionControl", "In car traction control adjustment", "", kFloat);
    add("dcABS", "In car abs adjustment", "", kFloat);
    add("dcThrottleShape", "In car throttle shape adjustment", "", kFloat);
    add("dcFuelMixture", "In car fuel mixture adjustment", "", kFloat);
    // A flag kept as a float, so it takes four bytes and must be written and read as one. Treated
    // as a bool, a value of 1.0 would read as 0 on a little-endian host, since the lowest byte of
    // that float is zero. dpFastRepair is declared the same way.
    add("dpFuelFill", "Pitstop fuel fill flag", "", kFloat);
    add("dpFuelAddKg", "Pitstop fuel add amount", "kg", kFloat);
    add("dpFastRepair", "Pitstop fast repair set", "", kFloat);
    add("dpWindshieldTearoff", "Pitstop windshield tearoff", "", kFloat);
    add("PitSvFlags", "Bitfield of pit service checkboxes", "irsdk_PitSvFlags", kBitField);
    add("PitSvLFP", "Pit service left front tire pressure", "kPa", kFloat);
    add("PitSvRFP", "Pit service right front tire pressure", "kPa", kFloat);
    add("PitSvLRP", "Pit service left rear tire pressure", "kPa", kFloat);
    add("PitSvRRP", "Pit service right rear tire pressure", "kPa", kFloat);
    // The unit differs from the kilograms of dpFuelAddKg, so neither amount can be copied into the
    // other without a conversion.
    add("PitSvFuel", "Pit service fuel add amount", "l or kWh", kFloat);
    add("PitSvTireCompound", "Pit service pending tire compound", "", kInt);
    // Chassis, one value per corner
    static const char* corners[] = {"LF", "RF", "LR", "RR"};
    // Runs in step with corners: the same index must mean the same wheel in both arrays, or names
    // and descriptions would disagree.
    static const char* cornerNames[] = {"left front", "right front", "left rear", "right rear"};
    // Each pass adds 14 variables of four bytes, so the same channel of the next corner is 56
    // bytes further on: LFtempCL is at 7044 and RFtempCL at 7100. That stride holds only while
    // every corner gets the same list in the same order.
    for (int c = 0; c < 4; ++c) {
        const std::string k = corners[c], n = cornerNames[c];
        add(k + "tempCL", "Temp of the " + n + " tire, left carcass", "C", kFloat);
        add(k + "tempCM", "Temp of the " + n + " tire, middle carcass", "C", kFloat);
        add(k + "tempCR", "Temp of the " + n + " tire, right carcass", "C", kFloat);
        add(k + "wearL", "Wear of the " + n + " tire, left tread", "%", kFloat);
        add(k + "wearM", "Wear of the " + n + " tire, middle tread", "%", kFloat);
        add(k + "wearR", "Wear of the " + n + " tire, right tread", "%", kFloat);
        add(k + "pressure", "Pressure of the " + n + " tire", "kPa", kFloat);
        add(k + "coldPressure", "Cold pressure of the " + n + " tire, as set in the garage", "kPa", kFloat);
        add(k + "rideHeight", "Ride height at the " + n + " corner", "m", kFloat);
        add(k + "shockDefl", "Shock deflection at the " + n + " corner", "m", kFloat);
        add(k + "shockVel", "Shock velocity at the " + n + " corner", "m/s", kFloat);
        add(k + "brakeLinePress", "Brake line pressure at the " + n + " corner", "bar", kFloat);
        add(k + "speed", "Wheel speed at the " + n + " corner", "m/s", kFloat);
        add(k + "TiresRemaining", "How many " + n + " tires are remaining  255 is unlimited", "", kInt);
    }
    add("CFSRrideHeight", "Center front splitter ride height", "m", kFloat);
    add("ChanQualityHist", "Communications quality history, one value per second", "%", kFloat, 6);
    // The one variable with countAsTime set. ChanQualityHist before it also has six elements but
    // leaves the flag at its default of false.
    add("FrameRateHist", "Frame rate history, one value per second", "fps", kFloat, 6, true);
    // These come last so that all the variables before them have the same offsets with and without
    // disk. Lat lands at 7320, Lon at 7328 and Alt at 7336, for a length of 7340. That is not a
    // multiple of 8, so in records stored back to back the doubles of every second one are off
    // their natural alignment and should be copied out with memcpy.
    if (disk) {
        // Written to disk telemetry files only.
        add("Lat", "Latitude in decimal degrees", "deg", kDouble);
        add("Lon", "Longitude in decimal degrees", "deg", kDouble);
        add("Alt", "Altitude in meters", "m", kFloat);
    }
}

} // namespace pitwire::sim
