// A measured step against a reference step on a shared machine: blocks of each in turn, so that load
// drifting over a run moves both alike, and the medians of the blocks' times and of adjacent blocks'
// ratios, which one disturbed block does not move.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace KqBench {

inline double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

/// Nanoseconds per step of `count` steps.
template <typename Step>
double NanosecondsEach(Step&& step, int count) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        step();
        asm volatile("" ::: "memory");
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / count;
}

class AlternatingBlocks {
public:
    /// `blocks` pairs of blocks of `steps` steps, the measured block first; adds to earlier runs.
    template <typename Measured, typename Reference>
    void Run(int blocks, int steps, Measured&& measured, Reference&& reference) {
        for (int block = 0; block < blocks; ++block) {
            const double m = NanosecondsEach(measured, steps);
            const double r = NanosecondsEach(reference, steps);
            measured_.push_back(m);
            references_.push_back(r);
            ratios_.push_back(m / r);
        }
    }

    double Measured() const { return Median(measured_); }
    double Reference() const { return Median(references_); }
    double Ratio() const { return Median(ratios_); }
    double LastReference() const { return references_.empty() ? 0.0 : references_.back(); }
    std::size_t Blocks() const { return ratios_.size(); }

private:
    std::vector<double> measured_;
    std::vector<double> references_;
    std::vector<double> ratios_;
};

} // namespace KqBench
