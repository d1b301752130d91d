// Kernel time: process time since start, the time-stamp counter and its frequency, clocks by guest
// clock id, sleeps, the time of day and the time zone. The host side (the GPU library) reads the
// same process time, counter and TSC frequency, so both halves share one time base.
//
// Guest exports are System V functions (the host's own convention); most are rows of the kernel
// export table (runtime_kernel.cpp). libkernel's `gettimeofday` import has its own resolver.
#pragma once

#include <cstdint>

#include "runtime_gpu_services.h"

// The guest's 64-bit time layouts.
struct GuestTimespec {
    int64_t sec;
    int64_t nsec;
};
struct GuestTimeval {
    int64_t sec;
    int64_t usec;
};
struct GuestTimezone {
    int32_t minuteswest;
    int32_t dsttime;
};
static_assert(sizeof(GuestTimespec) == 16 && sizeof(GuestTimeval) == 16 && sizeof(GuestTimezone) == 8);

// runtime_process_time_us, runtime_process_time_counter, runtime_tsc_frequency and
// runtime_read_tsc: runtime_gpu_services.h.

// Minutes west of UTC of the host's local time at POSIX second `t` (daylight saving included),
// truncated toward zero.
int32_t runtime_minutes_west(int64_t t);

// The resolver of libkernel's `gettimeofday` import (full import name), else 0.
uint64_t runtime_time_resolve(const char* name);

// Guest exports. The sce forms return 0x80020000 | guest errno on failure; the POSIX forms set the
// guest errno and return -1.
int32_t guest_kernel_clock_gettime(uint32_t id, GuestTimespec* ts);
int guest_clock_gettime(uint32_t id, GuestTimespec* ts);
int guest_clock_getres(uint32_t id, GuestTimespec* ts);
uint64_t guest_kernel_get_process_time();
uint64_t guest_kernel_get_process_time_counter();
uint64_t guest_kernel_get_process_time_counter_frequency();
uint64_t guest_kernel_get_tsc_frequency();
int32_t guest_kernel_usleep(uint32_t microseconds);
int guest_usleep(uint32_t microseconds);
uint32_t guest_sleep(uint32_t seconds);
int guest_nanosleep(const GuestTimespec* rq, GuestTimespec* rem);
int32_t guest_kernel_nanosleep(const GuestTimespec* rq, GuestTimespec* rem);
int32_t guest_kernel_gettimezone(GuestTimezone* tz);
// Time of day and/or zone, either may be null. A host clock failure stops the process (status 21).
int guest_gettimeofday(GuestTimeval* value, GuestTimezone* zone);
int32_t guest_kernel_gettimeofday(GuestTimeval* tv);
int64_t guest_time(int64_t* out);
