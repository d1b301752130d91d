/*
 * Turns 64-bit microsecond ticks into calendar fields and back for guest code, using only integer
 * arithmetic. Reads go through CivilFromTick and StoreDate, while writes are checked by
 * CheckDateTime before TickOf and TickFromCivil rebuild the tick. Local time is a plain tick
 * shifted by the host's offset, so the same field code serves both zones. Fixed units from
 * microseconds to weeks are added directly to the tick, but months and years take the calendar
 * route through AddMonths. A table at the end ties guest symbol names to these functions.
 */
#include "runtime_rtc.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "compat_win.h"
#include "runtime_export.h"

namespace {

constexpr uint64_t kTicksPerMinute = 60 * kRtcTicksPerSecond;
constexpr uint64_t kTicksPerHour = 60 * kTicksPerMinute;
constexpr uint64_t kTicksPerDay = 24 * kTicksPerHour;
constexpr uint64_t kTicksPerWeek = 7 * kTicksPerDay;
// Days from 0001-01-01 to 1970-01-01.
constexpr int64_t kEpochDays = static_cast<int64_t>(kRtcEpochTick / kTicksPerDay);
// The epoch has to fall on midnight, otherwise the division above would drop a remainder and shift
// every converted date. Here it gives exactly 719,162 days.
static_assert(kRtcEpochTick % kTicksPerDay == 0);

// Sunday comes first so that the index equals (days since 0001-01-01 + 1) % 7.
constexpr const char* kWeekdayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsLeapYear(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must already be within 1 to 12, since it indexes the table; CheckDate tests it first
// and AddMonths computes it in that range.
int64_t DaysInMonth(int64_t year, int64_t month) {
    constexpr int8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// A date and time of day with a full-width year, for arithmetic.
struct Civil {
    int64_t year, month, day;
    uint64_t time_of_day; // ticks since midnight
};

// Days since 0001-01-01 of a proleptic Gregorian date. Years are counted from March, so the leap
// day ends a year; 400-year eras repeat exactly (146,097 days).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
    // January and February belong to the previous March-based year, so 1970-01-01 is worked out in
    // year 1969.
    year -= month <= 2;
    // Division truncates toward zero, so negative years are lowered by 399 first to round down to
    // their era.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    // Months count from March = 0, and (153 * m + 2) / 5 gives the days before month m: 0 for
    // March, 31 for April, 61 for May, 306 for January.
    const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 719,468 days lead from 0000-03-01 to 1970-01-01.
    return era * 146097 + day_of_era - 719468 + kEpochDays;
}

// The inverse of DaysFromCivil, with z counting days from 0000-03-01. For 1970-01-01, z is
// 719,468: era 4, day 135,080 of the era, year 369 of the era, day 306 of the year, mp 10, which
// comes out as 1 January and, with the carry for January, 1970.
Civil CivilFromTick(uint64_t tick) {
    const int64_t z = static_cast<int64_t>(tick / kTicksPerDay) - kEpochDays + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t day_of_era = z - era * 146097;
    // The corrections take out leap days so that dividing by 365 is exact. The last one matters
    // only on day 146,096, the 29 February closing an era, which would otherwise land in year 400
    // instead of 399.
    const int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t mp = (5 * day_of_year + 2) / 153;
    Civil c{};
    c.day = day_of_year - (153 * mp + 2) / 5 + 1;
    c.month = mp < 10 ? mp + 3 : mp - 9;
    c.year = year_of_era + era * 400 + (c.month <= 2);
    c.time_of_day = tick % kTicksPerDay;
    return c;
}

uint64_t TickFromCivil(const Civil& c) {
    return static_cast<uint64_t>(DaysFromCivil(c.year, c.month, c.day)) * kTicksPerDay + c.time_of_day;
}

// Peels the time of day from the largest unit down; after the minutes, the rest holds both seconds
// and microseconds, split by one division and one remainder.
void StoreDate(DateTime* t, uint64_t tick) {
    const Civil c = CivilFromTick(tick);
    uint64_t rest = c.time_of_day;
    t->year = static_cast<uint16_t>(c.year);
    t->month = static_cast<uint16_t>(c.month);
    t->day = static_cast<uint16_t>(c.day);
    t->hour = static_cast<uint16_t>(rest / kTicksPerHour);
    rest %= kTicksPerHour;
    t->minute = static_cast<uint16_t>(rest / kTicksPerMinute);
    rest %= kTicksPerMinute;
    t->second = static_cast<uint16_t>(rest / kRtcTicksPerSecond);
    t->microsecond = static_cast<uint32_t>(rest % kRtcTicksPerSecond);
}

// Reports the first bad field in the order year, month, day. The month has to pass before
// DaysInMonth may index with it; 2023-02-29 fails on the day.
int32_t CheckDate(int64_t year, int64_t month, int64_t day) {
    if (year < 1 || year > 9999) {
        return kRtcErrorInvalidYear;
    }
    if (month < 1 || month > 12) {
        return kRtcErrorInvalidMonth;
    }
    if (day < 1 || day > DaysInMonth(year, month)) {
        return kRtcErrorInvalidDay;
    }
    return 0;
}

// The fields are unsigned, so only upper bounds are tested. A leap second written as 60 is
// refused.
int32_t CheckDateTime(const DateTime& t) {
    if (const int32_t error = CheckDate(t.year, t.month, t.day)) {
        return error;
    }
    if (t.hour > 23) {
        return kRtcErrorInvalidHour;
    }
    if (t.minute > 59) {
        return kRtcErrorInvalidMinute;
    }
    if (t.second > 59) {
        return kRtcErrorInvalidSecond;
    }
    if (t.microsecond > 999'999) {
        return kRtcErrorInvalidMicrosecond;
    }
    return 0;
}

// Expects fields that passed CheckDateTime, as both callers ensure. Hours and minutes are widened
// first so the products are formed in 64 bits.
uint64_t TickOf(const DateTime& t) {
    const uint64_t time_of_day = (uint64_t{t.hour} * 3600 + uint64_t{t.minute} * 60 + t.second) * kRtcTicksPerSecond +
                                 t.microsecond;
    return TickFromCivil({t.year, t.month, t.day, time_of_day});
}

uint64_t CurrentTick() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * kRtcTicksPerSecond + static_cast<uint64_t>(now.tv_nsec) / 1000 +
           kRtcEpochTick;
}

// The host's UTC offset (seconds, east positive) at the moment of a tick read as UTC.
int64_t OffsetAtTick(uint64_t tick) {
    // For ticks before 1970 the unsigned subtraction wraps, and the cast turns it into the right
    // negative number; the division must therefore be signed. Two seconds before the epoch gives
    // -2.
    const int64_t seconds = static_cast<int64_t>(tick - kRtcEpochTick) / static_cast<int64_t>(kRtcTicksPerSecond);
    return compat_utc_offset(static_cast<time_t>(seconds));
}

// Negative shifts rely on unsigned wraparound: -3600 seconds takes 3,600,000,000 ticks away.
uint64_t ShiftBySeconds(uint64_t tick, int64_t seconds) {
    return tick + static_cast<uint64_t>(seconds) * kRtcTicksPerSecond;
}

int32_t AddFixed(uint64_t* out, const uint64_t* in, int64_t n, uint64_t unit) {
    if (out == nullptr || in == nullptr) {
        return kRtcErrorNullPointer;
    }
    // Wraps silently, as the console does.
    *out = *in + static_cast<uint64_t>(n) * unit;
    return 0;
}

// Moves by calendar months and keeps the time of day. The input is read in full before the output
// is written, so both may point to the same tick.
int32_t AddMonths(uint64_t* out, const uint64_t* in, int64_t months) {
    if (out == nullptr || in == nullptr) {
        return kRtcErrorNullPointer;
    }
    Civil c = CivilFromTick(*in);
    // Months are counted from year 0, January = 0. For 2024-01-31 plus one month the total is
    // 24,289, giving year 2024 and month 2.
    const int64_t total = c.year * 12 + (c.month - 1) + months;
    // Rounds down for negative totals too, so a total of -1 belongs to year -1 and is refused
    // below, not taken for year 0.
    const int64_t year = total >= 0 ? total / 12 : -((-total + 11) / 12);
    if (year < 1 || year > 9999) {
        return kRtcErrorOutOfRange;
    }
    c.year = year;
    c.month = total - 12 * year + 1;
    // A day the new month lacks becomes its last day, so 2024-01-31 plus one month is 29 February.
    // Going back a month then gives 29 January, not the 31st.
    if (c.day > DaysInMonth(c.year, c.month)) {
        c.day = DaysInMonth(c.year, c.month);
    }
    *out = TickFromCivil(c);
    return 0;
}

} // namespace

int32_t guest_rtc_get_current_clock_local_time(DateTime* t) {
    if (t == nullptr) {
        return kRtcErrorNullPointer;
    }
    // One clock reading serves both the time and the offset, so they describe the same instant.
    const uint64_t now = CurrentTick();
    StoreDate(t, ShiftBySeconds(now, OffsetAtTick(now)));
    return 0;
}

// The minutes are an offset added to UTC, negative for west; the host's zone plays no part.
// Widening before the multiplication avoids 32-bit overflow.
int32_t guest_rtc_get_current_clock(DateTime* t, int32_t minutes) {
    if (t == nullptr) {
        return kRtcErrorNullPointer;
    }
    StoreDate(t, ShiftBySeconds(CurrentTick(), int64_t{minutes} * 60));
    return 0;
}

int32_t guest_rtc_get_current_tick(uint64_t* tick) {
    if (tick == nullptr) {
        return kRtcErrorNullPointer;
    }
    *tick = CurrentTick();
    return 0;
}

int32_t guest_rtc_convert_utc_to_local_time(const uint64_t* utc, uint64_t* local) {
    if (utc == nullptr || local == nullptr) {
        return kRtcErrorNullPointer;
    }
    *local = ShiftBySeconds(*utc, OffsetAtTick(*utc));
    return 0;
}

// The offset is the one in force at the moment the local tick names when read as UTC, and it is
// subtracted.
int32_t guest_rtc_convert_local_time_to_utc(const uint64_t* local, uint64_t* utc) {
    if (local == nullptr || utc == nullptr) {
        return kRtcErrorNullPointer;
    }
    *utc = ShiftBySeconds(*local, -OffsetAtTick(*local));
    return 0;
}

// Returns 0 for Sunday to 6 for Saturday, while errors are negative. For 1970-01-01, (719,162 + 1)
// % 7 is 4, a Thursday.
int32_t guest_rtc_get_day_of_week(int32_t year, int32_t month, int32_t day) {
    if (const int32_t error = CheckDate(year, month, day)) {
        return error;
    }
    // 0001-01-01 was a Monday.
    return static_cast<int32_t>((DaysFromCivil(year, month, day) + 1) % 7);
}

int32_t guest_rtc_get_tick(const DateTime* t, uint64_t* tick) {
    if (t == nullptr || tick == nullptr) {
        return kRtcErrorNullPointer;
    }
    if (const int32_t error = CheckDateTime(*t)) {
        return error;
    }
    *tick = TickOf(*t);
    return 0;
}

int32_t guest_rtc_set_tick(DateTime* t, const uint64_t* tick) {
    if (t == nullptr || tick == nullptr) {
        return kRtcErrorNullPointer;
    }
    StoreDate(t, *tick);
    return 0;
}

uint32_t guest_rtc_get_tick_resolution() {
    return kRtcTicksPerSecond;
}

int32_t guest_rtc_set_time_t(DateTime* t, int64_t seconds) {
    if (t == nullptr) {
        return kRtcErrorNullPointer;
    }
    // Negative, or so large that its tick would not fit in 64 bits.
    if (seconds < 0 || static_cast<uint64_t>(seconds) > (~uint64_t{0} - kRtcEpochTick) / kRtcTicksPerSecond) {
        return kRtcErrorOutOfRange;
    }
    StoreDate(t, ShiftBySeconds(kRtcEpochTick, seconds));
    return 0;
}

// The fields are taken as UTC. Valid dates before 1970 succeed with 0 seconds, and microseconds
// are dropped.
int32_t guest_rtc_get_time_t(const DateTime* t, int64_t* seconds) {
    if (t == nullptr || seconds == nullptr) {
        return kRtcErrorNullPointer;
    }
    if (const int32_t error = CheckDateTime(*t)) {
        return error;
    }
    const uint64_t tick = TickOf(*t);
    *seconds = tick < kRtcEpochTick ? 0 : static_cast<int64_t>((tick - kRtcEpochTick) / kRtcTicksPerSecond);
    return 0;
}

// A null `utc` means the current time. With a four-digit year the text is 31 characters, so `out`
// needs 32 bytes including the terminator.
int32_t guest_rtc_format_rfc2822_local_time(char* out, const uint64_t* utc) {
    if (out == nullptr) {
        return kRtcErrorNullPointer;
    }
    const uint64_t at = utc != nullptr ? *utc : CurrentTick();
    const int64_t offset = OffsetAtTick(at);
    const uint64_t local = ShiftBySeconds(at, offset);
    DateTime t{};
    StoreDate(&t, local);
    // Taken from the local tick, so the weekday agrees with the printed date when the offset
    // crosses midnight.
    const int64_t weekday = static_cast<int64_t>((local / kTicksPerDay + 1) % 7);
    // The magnitude is split without its sign, which is printed separately: 19,800 seconds is 330
    // minutes, shown as +0530.
    const int64_t offset_minutes = (offset < 0 ? -offset : offset) / 60;
    char text[64];
    // The minus sign needs at least a full minute west, so an offset of a few seconds prints
    // +0000, not -0000.
    std::snprintf(text, sizeof(text), "%s, %02u %s %04u %02u:%02u:%02u %c%02d%02d", kWeekdayNames[weekday], t.day,
                  kMonthNames[t.month - 1], t.year, t.hour, t.minute, t.second, offset <= -60 ? '-' : '+',
                  static_cast<int>(offset_minutes / 60), static_cast<int>(offset_minutes % 60));
    std::memcpy(out, text, std::strlen(text) + 1);
    return 0;
}

int32_t guest_rtc_tick_add_ticks(uint64_t* out, const uint64_t* in, int64_t n) {
    return AddFixed(out, in, n, 1);
}

int32_t guest_rtc_tick_add_seconds(uint64_t* out, const uint64_t* in, int64_t n) {
    return AddFixed(out, in, n, kRtcTicksPerSecond);
}

int32_t guest_rtc_tick_add_minutes(uint64_t* out, const uint64_t* in, int64_t n) {
    return AddFixed(out, in, n, kTicksPerMinute);
}

int32_t guest_rtc_tick_add_hours(uint64_t* out, const uint64_t* in, int32_t n) {
    return AddFixed(out, in, n, kTicksPerHour);
}

int32_t guest_rtc_tick_add_days(uint64_t* out, const uint64_t* in, int32_t n) {
    return AddFixed(out, in, n, kTicksPerDay);
}

int32_t guest_rtc_tick_add_weeks(uint64_t* out, const uint64_t* in, int32_t n) {
    return AddFixed(out, in, n, kTicksPerWeek);
}

int32_t guest_rtc_tick_add_months(uint64_t* out, const uint64_t* in, int32_t n) {
    return AddMonths(out, in, n);
}

// Years go through AddMonths as twelve months each, so 29 February plus one year becomes 28
// February. Widening first keeps the product from overflowing.
int32_t guest_rtc_tick_add_years(uint64_t* out, const uint64_t* in, int32_t n) {
    return AddMonths(out, in, int64_t{n} * 12);
}

// Each output is optional and the call always returns 0. The offset already includes daylight
// saving, so both daylight fields are 0. A negative offset is stored in `west_sec` modulo 2^32:
// -18,000 becomes 4,294,949,296.
int32_t guest_kernel_convert_utc_to_localtime(int64_t utc_seconds, int64_t* local, KernelTimesec* st,
                                              uint64_t* dst) {
    const int64_t offset = compat_utc_offset(static_cast<time_t>(utc_seconds));
    if (local != nullptr) {
        *local = utc_seconds + offset;
    }
    if (st != nullptr) {
        *st = {utc_seconds, static_cast<uint32_t>(offset), 0};
    }
    if (dst != nullptr) {
        *dst = 0;
    }
    return 0;
}

namespace {

// Two functions appear under two names: the network tick is the host clock's tick, and adding
// microseconds is adding ticks, as a tick is one microsecond.
const RuntimeExport exports[] = {
    {"sceRtcGetCurrentClockLocalTime", guest_rtc_get_current_clock_local_time},
    {"sceRtcGetCurrentClock", guest_rtc_get_current_clock},
    {"sceRtcGetCurrentTick", guest_rtc_get_current_tick},
    {"sceRtcGetCurrentNetworkTick", guest_rtc_get_current_tick},
    {"sceRtcConvertUtcToLocalTime", guest_rtc_convert_utc_to_local_time},
    {"sceRtcConvertLocalTimeToUtc", guest_rtc_convert_local_time_to_utc},
    {"sceRtcGetDayOfWeek", guest_rtc_get_day_of_week},
    {"sceRtcGetTick", guest_rtc_get_tick},
    {"sceRtcSetTick", guest_rtc_set_tick},
    {"sceRtcGetTickResolution", guest_rtc_get_tick_resolution},
    {"sceRtcSetTime_t", guest_rtc_set_time_t},
    {"sceRtcGetTime_t", guest_rtc_get_time_t},
    {"sceRtcFormatRFC2822LocalTime", guest_rtc_format_rfc2822_local_time},
    {"sceRtcTickAddTicks", guest_rtc_tick_add_ticks},
    {"sceRtcTickAddMicroseconds", guest_rtc_tick_add_ticks},
    {"sceRtcTickAddSeconds", guest_rtc_tick_add_seconds},
    {"sceRtcTickAddMinutes", guest_rtc_tick_add_minutes},
    {"sceRtcTickAddHours", guest_rtc_tick_add_hours},
    {"sceRtcTickAddDays", guest_rtc_tick_add_days},
    {"sceRtcTickAddWeeks", guest_rtc_tick_add_weeks},
    {"sceRtcTickAddMonths", guest_rtc_tick_add_months},
    {"sceRtcTickAddYears", guest_rtc_tick_add_years},
    {"sceKernelConvertUtcToLocaltime", guest_kernel_convert_utc_to_localtime},
};

} // namespace

uint64_t runtime_rtc_resolve(const char* name) {
    return runtime_lookup(exports, name);
}
