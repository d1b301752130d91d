// The real-time clock library (sceRtc) and the kernel's UTC-to-local conversion: the current date,
// dates and ticks, UTC and local time, ticks and POSIX seconds, calendar arithmetic and the
// RFC 2822 date text. Time comes from the host real-time clock, the local zone is the host's (its
// UTC offset at the moment in question, daylight saving included).
//
// A tick counts microseconds since 0001-01-01 00:00:00 of the proleptic Gregorian calendar.
// Guest exports are System V functions, found by symbol name through runtime_rtc_resolve. All are
// thread-safe and keep no state; outputs are written only on success.
#pragma once

#include <cstdint>

struct DateTime {
    uint16_t year;
    uint16_t month;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint32_t microsecond;
};
static_assert(sizeof(DateTime) == 16);

struct KernelTimesec {
    int64_t t;
    uint32_t west_sec;
    uint32_t dst_sec;
};
static_assert(sizeof(KernelTimesec) == 16);

inline constexpr uint64_t kRtcEpochTick = 0xDCBFFEFF2BC000; // 1970-01-01 00:00:00
inline constexpr uint64_t kRtcTicksPerSecond = 1'000'000;

inline constexpr int32_t kRtcErrorNullPointer = static_cast<int32_t>(0x80B50002u);
inline constexpr int32_t kRtcErrorOutOfRange = static_cast<int32_t>(0x80B50003u);
inline constexpr int32_t kRtcErrorInvalidYear = static_cast<int32_t>(0x80B50008u);
inline constexpr int32_t kRtcErrorInvalidMonth = static_cast<int32_t>(0x80B50009u);
inline constexpr int32_t kRtcErrorInvalidDay = static_cast<int32_t>(0x80B5000Au);
inline constexpr int32_t kRtcErrorInvalidHour = static_cast<int32_t>(0x80B5000Bu);
inline constexpr int32_t kRtcErrorInvalidMinute = static_cast<int32_t>(0x80B5000Cu);
inline constexpr int32_t kRtcErrorInvalidSecond = static_cast<int32_t>(0x80B5000Du);
inline constexpr int32_t kRtcErrorInvalidMicrosecond = static_cast<int32_t>(0x80B5000Eu);

// The host address of the library's export named by the import `name`, else 0.
uint64_t runtime_rtc_resolve(const char* name);

// Guest exports.
int32_t guest_rtc_get_current_clock_local_time(DateTime* t);
int32_t guest_rtc_get_current_clock(DateTime* t, int32_t minutes);
int32_t guest_rtc_get_current_tick(uint64_t* tick);
int32_t guest_rtc_convert_utc_to_local_time(const uint64_t* utc, uint64_t* local);
int32_t guest_rtc_convert_local_time_to_utc(const uint64_t* local, uint64_t* utc);
int32_t guest_rtc_get_day_of_week(int32_t year, int32_t month, int32_t day);
int32_t guest_rtc_get_tick(const DateTime* t, uint64_t* tick);
int32_t guest_rtc_set_tick(DateTime* t, const uint64_t* tick);
uint32_t guest_rtc_get_tick_resolution();
int32_t guest_rtc_set_time_t(DateTime* t, int64_t seconds);
int32_t guest_rtc_get_time_t(const DateTime* t, int64_t* seconds);
int32_t guest_rtc_format_rfc2822_local_time(char* out, const uint64_t* utc);
int32_t guest_rtc_tick_add_ticks(uint64_t* out, const uint64_t* in, int64_t n);
int32_t guest_rtc_tick_add_seconds(uint64_t* out, const uint64_t* in, int64_t n);
int32_t guest_rtc_tick_add_minutes(uint64_t* out, const uint64_t* in, int64_t n);
int32_t guest_rtc_tick_add_hours(uint64_t* out, const uint64_t* in, int32_t n);
int32_t guest_rtc_tick_add_days(uint64_t* out, const uint64_t* in, int32_t n);
int32_t guest_rtc_tick_add_weeks(uint64_t* out, const uint64_t* in, int32_t n);
int32_t guest_rtc_tick_add_months(uint64_t* out, const uint64_t* in, int32_t n);
int32_t guest_rtc_tick_add_years(uint64_t* out, const uint64_t* in, int32_t n);
int32_t guest_kernel_convert_utc_to_localtime(int64_t utc_seconds, int64_t* local, KernelTimesec* st,
                                              uint64_t* dst);
