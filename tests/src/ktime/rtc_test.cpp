// The real-time clock library, called through the handlers the import binder gives the game.
// Dates, ticks, weekdays and texts come from a table that Python's datetime computed.
#include <cstring>
#include <ctime>
#include <functional>
#include <set>
#include <gtest/gtest.h>
#include <string>

#include "bound.h"
#include "runtime_rtc.h"

namespace rtc_test {

// Checks the clock library's conversions between dates, ticks, POSIX seconds and text. A tick is
// one microsecond, counted from the start of year 1. Rows from the included table drive the tests
// that compare with Python, and the others carry their own cases with limits and errors. Local
// time depends on the host's TZ, so tests that need a zone hold a ScopedTimeZone around the calls.
// Outputs are often preset to a mark such as 12345, because a refused call must leave them
// unchanged.
struct RtcDateCase {
    uint16_t year, month, day, hour, minute, second;
    uint32_t microsecond;
    uint64_t tick;
    int32_t weekday;
    int64_t seconds;
    const char* rfc[3]; // at UTC, UTC+5:30, UTC-3
};
// One addition of months to a tick. The result is compared only when in_range is true; otherwise
// the call must fail.
struct RtcMonthCase {
    uint64_t tick;
    int32_t months;
    uint64_t result;
    bool in_range;
};
#include "rtc_dates.inc"

// The order must match the rfc array of a date row, as one index picks both. A minus in a POSIX
// zone string means east, so "IST-5:30" is UTC+5:30 and "<-03>3" is UTC-3.
const char* const kZones[3] = {"UTC0", "IST-5:30", "<-03>3"};

using TickFromDateFn = int32_t (*)(const DateTime*, uint64_t*);
using DateFromTickFn = int32_t (*)(DateTime*, const uint64_t*);
using AddFn = int32_t (*)(uint64_t*, const uint64_t*, int64_t);
using Add32Fn = int32_t (*)(uint64_t*, const uint64_t*, int32_t);
using ConvertFn = int32_t (*)(const uint64_t*, uint64_t*);
using FormatFn = int32_t (*)(char*, const uint64_t*);

// Fills DateTime by position, so the order here has to follow the order of its fields.
DateTime DateOf(const RtcDateCase& c) {
    return {c.year, c.month, c.day, c.hour, c.minute, c.second, c.microsecond};
}

// Turns a date into fixed-width text that covers all seven fields. Tests compare these strings
// instead of the structs, so that a mismatch prints as two readable dates.
std::string Text(const DateTime& t) {
    char s[64];
    std::snprintf(s, sizeof(s), "%04u-%02u-%02u %02u:%02u:%02u.%06u", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, t.microsecond);
    return s;
}

TEST(RtcDates, AgreeWithPython) {
    const auto get_tick = Bound<TickFromDateFn>("sceRtcGetTick");
    const auto set_tick = Bound<DateFromTickFn>("sceRtcSetTick");
    const auto weekday = Bound<int32_t (*)(int32_t, int32_t, int32_t)>("sceRtcGetDayOfWeek");
    const auto get_time_t = Bound<int32_t (*)(const DateTime*, int64_t*)>("sceRtcGetTime_t");
    const auto set_time_t = Bound<int32_t (*)(DateTime*, int64_t)>("sceRtcSetTime_t");
    for (const RtcDateCase& c : kRtcDates) {
        const DateTime date = DateOf(c);
        const std::string what = Text(date);
        uint64_t tick = 0;
        ASSERT_EQ(get_tick(&date, &tick), 0) << what;
        EXPECT_EQ(tick, c.tick) << what;
        DateTime back{};
        // Starts from the table's tick, not from the one just computed, so an error in one
        // direction cannot cancel an error in the other.
        ASSERT_EQ(set_tick(&back, &c.tick), 0) << what;
        EXPECT_EQ(Text(back), what);
        EXPECT_EQ(weekday(c.year, c.month, c.day), c.weekday) << what;
        int64_t seconds = -1;
        ASSERT_EQ(get_time_t(&date, &seconds), 0) << what;
        EXPECT_EQ(seconds, c.seconds) << what;
        // Setting a date from seconds refuses negative input, so rows before 1970 skip this
        // direction.
        if (c.tick >= kRtcEpochTick) {
            DateTime whole{};
            ASSERT_EQ(set_time_t(&whole, c.seconds), 0) << what;
            DateTime expected = date;
            // Whole seconds carry no fraction, so the date coming back must have zero microseconds
            // even if the row has some.
            expected.microsecond = 0;
            EXPECT_EQ(Text(whole), Text(expected));
        }
    }
    uint64_t epoch = 0;
    const DateTime posix_epoch{1970, 1, 1, 0, 0, 0, 0};
    ASSERT_EQ(get_tick(&posix_epoch, &epoch), 0);
    // 1970-01-01 is 719162 days after 0001-01-01: times 86400 seconds and 1000000 ticks this gives
    // the number here.
    EXPECT_EQ(epoch, 62'135'596'800'000'000u);
}

TEST(RtcDates, Rfc2822TextInEachZone) {
    const auto format = Bound<FormatFn>("sceRtcFormatRFC2822LocalTime");
    for (int zone = 0; zone < 3; ++zone) {
        // Lives for one pass of the loop, so TZ is put back before the next zone is set.
        ScopedTimeZone tz(kZones[zone]);
        for (const RtcDateCase& c : kRtcDates) {
            // A row without a text for this zone has nothing to compare.
            if (c.rfc[zone] == nullptr) {
                continue;
            }
            char out[40];
            // Fills the buffer with nonzero bytes, so the comparison succeeds only if the call
            // writes the terminating zero itself.
            std::memset(out, 'x', sizeof(out));
            ASSERT_EQ(format(out, &c.tick), 0);
            EXPECT_STREQ(out, c.rfc[zone]) << kZones[zone];
        }
    }
}

TEST(RtcDates, MonthAdditionsAgreeWithPython) {
    const auto add_months = Bound<Add32Fn>("sceRtcTickAddMonths");
    for (const RtcMonthCase& c : kRtcMonthAdds) {
        uint64_t out = 12345;
        const int32_t result = add_months(&out, &c.tick, c.months);
        if (c.in_range) {
            EXPECT_EQ(result, 0) << c.tick << " + " << c.months;
            EXPECT_EQ(out, c.result) << c.tick << " + " << c.months;
        } else {
            EXPECT_EQ(result, kRtcErrorOutOfRange) << c.tick << " + " << c.months;
            EXPECT_EQ(out, 12345u); // untouched
        }
    }
}

TEST(RtcDates, ValidationOrderAndCodes) {
    const auto get_tick = Bound<TickFromDateFn>("sceRtcGetTick");
    const auto weekday = Bound<int32_t (*)(int32_t, int32_t, int32_t)>("sceRtcGetDayOfWeek");
    struct Case {
        DateTime date;
        int32_t code;
    };
    // Leap years are tried at their edges: 2000 divides by 400 and has a 29 February, 1900 divides
    // only by 100 and has none. Most other bad rows are one step outside a field's range. The last
    // two rows break several fields at once, which fixes the order of checking: year before the
    // rest, and hour before minute, second and microsecond.
    const Case cases[] = {
        {{2000, 2, 29, 0, 0, 0, 0}, 0},
        {{2024, 2, 29, 23, 59, 59, 999'999}, 0},
        {{1900, 2, 29, 0, 0, 0, 0}, kRtcErrorInvalidDay},
        {{2023, 2, 29, 0, 0, 0, 0}, kRtcErrorInvalidDay},
        {{2024, 2, 30, 0, 0, 0, 0}, kRtcErrorInvalidDay},
        {{2024, 4, 31, 0, 0, 0, 0}, kRtcErrorInvalidDay},
        {{2024, 1, 0, 0, 0, 0, 0}, kRtcErrorInvalidDay},
        {{0, 1, 1, 0, 0, 0, 0}, kRtcErrorInvalidYear},
        {{10000, 1, 1, 0, 0, 0, 0}, kRtcErrorInvalidYear},
        {{2023, 13, 1, 0, 0, 0, 0}, kRtcErrorInvalidMonth},
        {{2023, 0, 1, 0, 0, 0, 0}, kRtcErrorInvalidMonth},
        {{2023, 1, 1, 24, 0, 0, 0}, kRtcErrorInvalidHour},
        {{2023, 1, 1, 0, 60, 0, 0}, kRtcErrorInvalidMinute},
        {{2023, 1, 1, 0, 0, 60, 0}, kRtcErrorInvalidSecond},
        {{2023, 1, 1, 0, 0, 0, 1'000'000}, kRtcErrorInvalidMicrosecond},
        {{0, 13, 32, 24, 60, 60, 1'000'000}, kRtcErrorInvalidYear}, // the first fault is named
        {{2023, 1, 1, 24, 60, 60, 1'000'000}, kRtcErrorInvalidHour},
    };
    for (const Case& c : cases) {
        uint64_t tick = 12345;
        EXPECT_EQ(get_tick(&c.date, &tick), c.code) << Text(c.date);
        if (c.code != 0) {
            EXPECT_EQ(tick, 12345u); // untouched
            int64_t seconds = 7;
            EXPECT_EQ(Bound<int32_t (*)(const DateTime*, int64_t*)>("sceRtcGetTime_t")(&c.date, &seconds), c.code);
            EXPECT_EQ(seconds, 7);
        }
        // The day of the week checks the date the same way.
        const int32_t day = weekday(c.date.year, c.date.month, c.date.day);
        // The weekday call sees only year, month and day. A row whose fault is in the time, such
        // as hour 24, must therefore still give a weekday from 0 to 6.
        if (c.code == kRtcErrorInvalidYear || c.code == kRtcErrorInvalidMonth || c.code == kRtcErrorInvalidDay) {
            EXPECT_EQ(day, c.code) << Text(c.date);
        } else {
            EXPECT_GE(day, 0) << Text(c.date);
            EXPECT_LE(day, 6) << Text(c.date);
        }
    }
    // 1 January 2024 was a Monday, so the count starts with Sunday as 0.
    EXPECT_EQ(weekday(2024, 1, 1), 1);
    // The parameters here are signed 32-bit numbers, so a negative year can be passed, which the
    // 16-bit year in a table row could not hold.
    EXPECT_EQ(weekday(-1, 1, 1), kRtcErrorInvalidYear);
}

TEST(RtcTicks, AdditionsAndTheirLimits) {
    // One call that adds a fixed span. The wide flag must agree with the handler's real signature,
    // because the address is cast to the function type it selects. The delta is unsigned and
    // negative spans are stored wrapped, so start + delta with uint64_t(-5) comes out as start -
    // 5.
    struct Fixed {
        const char* name;
        bool wide; // a 64-bit count, else 32-bit
        int64_t n;
        uint64_t delta;
    };
    // The 1970 tick plus 1700000000 seconds, with a fraction of 123456 microseconds to show that
    // additions keep it.
    const uint64_t start = 63'835'596'800'123'456ull; // 2023-11-14 22:13:20.123456
    // The deltas are the count times the unit in microseconds: -2 weeks is -2 * 604800 * 1000000 =
    // -1209600000000. The last row would lose its count if the seconds were cut to 32 bits, since
    // the low half of 2^40 is zero.
    const Fixed fixed[] = {
        {"sceRtcTickAddTicks", true, -5, uint64_t(-5)},
        {"sceRtcTickAddMicroseconds", true, 7, 7},
        {"sceRtcTickAddSeconds", true, -3, uint64_t(-3'000'000)},
        {"sceRtcTickAddMinutes", true, 2, 120'000'000},
        {"sceRtcTickAddHours", false, -1, uint64_t(-3'600'000'000)},
        {"sceRtcTickAddDays", false, 3, 259'200'000'000},
        {"sceRtcTickAddWeeks", false, -2, uint64_t(-1'209'600'000'000)},
        {"sceRtcTickAddSeconds", true, int64_t{1} << 40, (uint64_t{1} << 40) * 1'000'000}, // beyond 32 bits
    };
    for (const Fixed& f : fixed) {
        // Casts the handler to the type its row asks for and narrows the count for the 32-bit
        // ones, whose rows hold small values that fit.
        const auto add = [&](uint64_t* out, const uint64_t* in) {
            return f.wide ? Bound<AddFn>(f.name)(out, in, f.n)
                          : Bound<Add32Fn>(f.name)(out, in, static_cast<int32_t>(f.n));
        };
        uint64_t out = 0;
        EXPECT_EQ(add(&out, &start), 0) << f.name;
        EXPECT_EQ(out, start + f.delta) << f.name;
        EXPECT_EQ(add(nullptr, &start), kRtcErrorNullPointer) << f.name;
        EXPECT_EQ(add(&out, nullptr), kRtcErrorNullPointer) << f.name;
    }
    // Fixed units wrap silently.
    uint64_t out = 0;
    const uint64_t zero = 0;
    // One tick before 0 becomes the largest 64-bit value and the call still reports success,
    // unlike the month and year additions below, which check their range.
    EXPECT_EQ(Bound<AddFn>("sceRtcTickAddTicks")(&out, &zero, -1), 0);
    EXPECT_EQ(out, ~uint64_t{0});

    const auto get_tick = Bound<TickFromDateFn>("sceRtcGetTick");
    const auto set_tick = Bound<DateFromTickFn>("sceRtcSetTick");
    // Makes a tick through the library's own conversion, so the calendar cases below depend on
    // sceRtcGetTick and, for reading results back, on sceRtcSetTick.
    auto tick_of = [&](DateTime t) {
        uint64_t tick = 0;
        EXPECT_EQ(get_tick(&t, &tick), 0) << Text(t);
        return tick;
    };
    struct Calendar {
        const char* name;
        DateTime from;
        int32_t n;
        DateTime to; // year 0: out of range
    };
    // The day is cut to the length of the target month: 31 January plus one month is 29 February
    // in 2024 and 28 February in 2023. Months carry into years both ways: November 2023 plus 14 is
    // January 2025, January 2023 minus 13 is December 2021. Results must stay within years 1 to
    // 9999, so 2024 + 7976 = 10000 fails. INT32_MIN years is a count whose value in months does
    // not fit in 32 bits.
    const Calendar calendar[] = {
        {"sceRtcTickAddMonths", {2024, 1, 31, 10, 11, 12, 13}, 1, {2024, 2, 29, 10, 11, 12, 13}},
        {"sceRtcTickAddMonths", {2024, 3, 31, 23, 59, 59, 999'999}, -1, {2024, 2, 29, 23, 59, 59, 999'999}},
        {"sceRtcTickAddMonths", {2023, 1, 31, 0, 0, 0, 0}, 1, {2023, 2, 28, 0, 0, 0, 0}},
        {"sceRtcTickAddMonths", {2023, 11, 15, 0, 0, 0, 0}, 14, {2025, 1, 15, 0, 0, 0, 0}},
        {"sceRtcTickAddMonths", {2023, 1, 15, 0, 0, 0, 0}, -13, {2021, 12, 15, 0, 0, 0, 0}},
        {"sceRtcTickAddMonths", {9999, 12, 1, 0, 0, 0, 0}, 1, {0, 0, 0, 0, 0, 0, 0}},
        {"sceRtcTickAddMonths", {1, 1, 1, 0, 0, 0, 0}, -1, {0, 0, 0, 0, 0, 0, 0}},
        {"sceRtcTickAddMonths", {1, 12, 31, 0, 0, 0, 0}, -11, {1, 1, 31, 0, 0, 0, 0}},
        {"sceRtcTickAddYears", {2024, 2, 29, 1, 2, 3, 4}, 1, {2025, 2, 28, 1, 2, 3, 4}},
        {"sceRtcTickAddYears", {2024, 2, 29, 0, 0, 0, 0}, -4, {2020, 2, 29, 0, 0, 0, 0}},
        {"sceRtcTickAddYears", {2024, 6, 1, 0, 0, 0, 0}, 7976, {0, 0, 0, 0, 0, 0, 0}},
        {"sceRtcTickAddYears", {2024, 6, 1, 0, 0, 0, 0}, INT32_MIN, {0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Calendar& c : calendar) {
        const uint64_t in = tick_of(c.from);
        uint64_t result = 12345;
        const int32_t code = Bound<Add32Fn>(c.name)(&result, &in, c.n);
        if (c.to.year == 0) {
            EXPECT_EQ(code, kRtcErrorOutOfRange) << c.name << " " << Text(c.from) << " " << c.n;
            EXPECT_EQ(result, 12345u);
            // A refused addition has no result to read back, so the conversion below is skipped.
            continue;
        }
        ASSERT_EQ(code, 0) << c.name << " " << Text(c.from) << " " << c.n;
        DateTime got{};
        ASSERT_EQ(set_tick(&got, &result), 0);
        EXPECT_EQ(Text(got), Text(c.to)) << c.name << " " << Text(c.from) << " " << c.n;
    }
    EXPECT_EQ(Bound<Add32Fn>("sceRtcTickAddMonths")(nullptr, &start, 1), kRtcErrorNullPointer);
    EXPECT_EQ(Bound<Add32Fn>("sceRtcTickAddYears")(&out, nullptr, 1), kRtcErrorNullPointer);
}

TEST(RtcConversions, NullPointersAndRanges) {
    DateTime date{2024, 1, 1, 0, 0, 0, 0};
    uint64_t tick = 0;
    int64_t seconds = 0;
    // The handlers have different signatures, so each call is wrapped to look alike. Where there
    // is a second pointer it refers to a valid variable, which leaves the null as the only fault.
    const std::function<int32_t()> nulls[] = {
        [] { return Bound<int32_t (*)(DateTime*)>("sceRtcGetCurrentClockLocalTime")(nullptr); },
        [] { return Bound<int32_t (*)(DateTime*, int32_t)>("sceRtcGetCurrentClock")(nullptr, 0); },
        [] { return Bound<int32_t (*)(uint64_t*)>("sceRtcGetCurrentTick")(nullptr); },
        [] { return Bound<int32_t (*)(uint64_t*)>("sceRtcGetCurrentNetworkTick")(nullptr); },
        [&] { return Bound<ConvertFn>("sceRtcConvertUtcToLocalTime")(nullptr, &tick); },
        [&] { return Bound<ConvertFn>("sceRtcConvertUtcToLocalTime")(&tick, nullptr); },
        [&] { return Bound<ConvertFn>("sceRtcConvertLocalTimeToUtc")(nullptr, &tick); },
        [&] { return Bound<ConvertFn>("sceRtcConvertLocalTimeToUtc")(&tick, nullptr); },
        [&] { return Bound<TickFromDateFn>("sceRtcGetTick")(nullptr, &tick); },
        [&] { return Bound<TickFromDateFn>("sceRtcGetTick")(&date, nullptr); },
        [&] { return Bound<DateFromTickFn>("sceRtcSetTick")(nullptr, &tick); },
        [&] { return Bound<DateFromTickFn>("sceRtcSetTick")(&date, nullptr); },
        [&] { return Bound<int32_t (*)(DateTime*, int64_t)>("sceRtcSetTime_t")(nullptr, 0); },
        [&] { return Bound<int32_t (*)(const DateTime*, int64_t*)>("sceRtcGetTime_t")(nullptr, &seconds); },
        [&] { return Bound<int32_t (*)(const DateTime*, int64_t*)>("sceRtcGetTime_t")(&date, nullptr); },
        [&] { return Bound<FormatFn>("sceRtcFormatRFC2822LocalTime")(nullptr, &tick); },
    };
    for (const auto& call : nulls) {
        EXPECT_EQ(call(), kRtcErrorNullPointer);
    }
    // One million ticks per second: the unit behind every microsecond factor in these tests.
    EXPECT_EQ(Bound<uint32_t (*)()>("sceRtcGetTickResolution")(), 1'000'000u);

    const auto set_time_t = Bound<int32_t (*)(DateTime*, int64_t)>("sceRtcSetTime_t");
    // Taken once and compared after both refused calls, so it shows that neither of them touched
    // the date.
    const DateTime before = date;
    EXPECT_EQ(set_time_t(&date, -1), kRtcErrorOutOfRange);
    // Seconds whose tick would not fit in 64 bits are out of range too, not wrapped.
    EXPECT_EQ(set_time_t(&date, INT64_MAX), kRtcErrorOutOfRange);
    EXPECT_EQ(Text(date), Text(before));
    ASSERT_EQ(set_time_t(&date, 0), 0);
    EXPECT_EQ(Text(date), "1970-01-01 00:00:00.000000");
}

// The host's real-time clock as a tick. Nanoseconds are cut down to whole microseconds, as in 1999
// ns giving 1, and never rounded up, so a reading taken before a call does not run ahead of the
// clock.
uint64_t HostTickNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return kRtcEpochTick + uint64_t(now.tv_sec) * 1'000'000 + uint64_t(now.tv_nsec) / 1000;
}

TEST(RtcConversions, CurrentTimeAndLocalZones) {
    ScopedTimeZone tz("IST-5:30");
    // (5 * 3600 + 30 * 60) * 1000000 = 19800 * 1000000 ticks, east of Greenwich and therefore
    // added to UTC.
    constexpr uint64_t kOffset = 19'800'000'000; // 5:30 in ticks
    const auto get_tick = Bound<TickFromDateFn>("sceRtcGetTick");
    auto tick_of = [&](const DateTime& t) {
        uint64_t tick = 0;
        EXPECT_EQ(get_tick(&t, &tick), 0);
        return tick;
    };
    for (const char* name : {"sceRtcGetCurrentTick", "sceRtcGetCurrentNetworkTick"}) {
        uint64_t tick = 0;
        // The call must land between two readings of the host clock, which avoids a tolerance. It
        // does assume that the host clock is not set back in between.
        const uint64_t before = HostTickNow();
        ASSERT_EQ(Bound<int32_t (*)(uint64_t*)>(name)(&tick), 0);
        EXPECT_GE(tick, before) << name;
        EXPECT_LE(tick, HostTickNow()) << name;
    }
    DateTime local{};
    uint64_t before = HostTickNow();
    ASSERT_EQ(Bound<int32_t (*)(DateTime*)>("sceRtcGetCurrentClockLocalTime")(&local), 0);
    EXPECT_GE(tick_of(local), before + kOffset);
    EXPECT_LE(tick_of(local), HostTickNow() + kOffset);
    DateTime shifted{};
    before = HostTickNow();
    // The second argument is an offset in minutes: 90 * 60 * 1000000 = 5400000000 ticks. It
    // applies to UTC, not to the zone in force, so kOffset plays no part in the bounds below.
    ASSERT_EQ(Bound<int32_t (*)(DateTime*, int32_t)>("sceRtcGetCurrentClock")(&shifted, -90), 0);
    EXPECT_GE(tick_of(shifted), before - 5'400'000'000);
    EXPECT_LE(tick_of(shifted), HostTickNow() - 5'400'000'000);

    const auto to_local = Bound<ConvertFn>("sceRtcConvertUtcToLocalTime");
    const auto to_utc = Bound<ConvertFn>("sceRtcConvertLocalTimeToUtc");
    const uint64_t utc = 63'835'596'800'123'456ull;
    uint64_t converted = 0, back = 0;
    ASSERT_EQ(to_local(&utc, &converted), 0);
    EXPECT_EQ(converted, utc + kOffset);
    ASSERT_EQ(to_utc(&converted, &back), 0);
    EXPECT_EQ(back, utc);

    // Outside daylight-saving changes, the round trip returns the starting tick.
    ScopedTimeZone dst("CET-1CEST,M3.5.0,M10.5.0/3");
    // Collects the distinct offsets: 3600000000 ticks, one hour, for the epoch and January, and
    // 7200000000, two hours, for July. Exactly two must remain, or summer time was ignored.
    std::set<uint64_t> offsets;
    // The epoch, mid-January and mid-July 2024: winter and summer time.
    for (uint64_t t : {kRtcEpochTick, uint64_t{63'840'916'800'000'000}, uint64_t{63'856'641'600'000'000}}) {
        ASSERT_EQ(to_local(&t, &converted), 0);
        ASSERT_EQ(to_utc(&converted, &back), 0);
        EXPECT_EQ(back, t);
        EXPECT_TRUE(converted == t + 3'600'000'000 || converted == t + 7'200'000'000);
        offsets.insert(converted - t);
    }
    EXPECT_EQ(offsets.size(), 2u); // daylight saving is inside the offset

    // Without a tick the text is of the current moment.
    ScopedTimeZone ist("IST-5:30");
    char text[40];
    // A null tick is allowed here, unlike a null text buffer, which is an error.
    ASSERT_EQ(Bound<FormatFn>("sceRtcFormatRFC2822LocalTime")(text, nullptr), 0);
    EXPECT_EQ(std::strlen(text), 31u);
    // The date and time take the first 25 of the 31 characters, which leaves the space, the sign
    // and four digits of the zone.
    EXPECT_EQ(std::string(text).substr(25), " +0530");
}

TEST(RtcConversions, KernelUtcToLocal) {
    const auto convert =
        Bound<int32_t (*)(int64_t, int64_t*, KernelTimesec*, uint64_t*)>("sceKernelConvertUtcToLocaltime");
    ScopedTimeZone tz("<-0530>5:30");
    int64_t local = 0;
    // Nonzero marks, as with dst below: each field has to be overwritten, including those whose
    // right answer is 0.
    KernelTimesec st{1, 2, 3};
    uint64_t dst = 9;
    ASSERT_EQ(convert(1'700'000'000, &local, &st, &dst), 0);
    // The zone lies 5:30 west, so local time is 5 * 3600 + 30 * 60 = 19800 seconds behind UTC.
    EXPECT_EQ(local, 1'700'000'000 - 19'800);
    EXPECT_EQ(st.t, 1'700'000'000);
    // Despite its name the field holds the amount added to UTC, negative for a zone to the west.
    // It is compared as unsigned, so -19800 appears in its wrapped form.
    EXPECT_EQ(st.west_sec, static_cast<uint32_t>(-19'800));
    EXPECT_EQ(st.dst_sec, 0u);
    EXPECT_EQ(dst, 0u);
    // All three outputs may be left out at once, and the call still succeeds.
    EXPECT_EQ(convert(0, nullptr, nullptr, nullptr), 0);

    // A text in a zone whose offset is under a minute west carries no minus sign.
    ScopedTimeZone slight("<-0000>0:00:30");
    char text[40];
    // 60 seconds after the epoch. The zone is 30 seconds west, so the local time is 00:00:30,
    // while the offset amounts to zero whole minutes and prints as +0000.
    const uint64_t tick = kRtcEpochTick + 60'000'000;
    ASSERT_EQ(Bound<FormatFn>("sceRtcFormatRFC2822LocalTime")(text, &tick), 0);
    EXPECT_STREQ(text, "Thu, 01 Jan 1970 00:00:30 +0000");
}

} // namespace rtc_test
