// Core resampling kernels over one day's worth of bar records.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/bar_resample.hpp"
#include "core/session_minutes.hpp"

namespace morvane::core {
namespace {

// Records of eight 8-byte fields, as a minute bar array lays them out.
constexpr std::size_t kFields = 8;
// Bytes from one record to the next (8 × 8 = 64). Each kernel is given this as both source and
// destination stride, so it touches one field per record.
constexpr std::ptrdiff_t kStride = kFields * sizeof(double);

// A fixed seed makes every run draw the same normal prices (mean 100, deviation 5), so timings
// compare across runs. The result holds bars × 8 doubles, record after record.
std::vector<double> records(std::size_t bars) {
    std::mt19937_64 rng(1);
    std::normal_distribution<double> price(100.0, 5.0);
    std::vector<double> data(bars * kFields);
    for (double& v : data)
        v = price(rng);
    return data;
}

// range(0) is the bar count and range(1) the group width. With include_last true, 1000 bars in
// groups of 15 give 67 rows, the last holding 10 bars. The views start at byte 0 of the data, so
// only field 0 of each record is reduced.
void BM_Reduce(benchmark::State& state, Reduction reduction) {
    const auto bars = static_cast<std::size_t>(state.range(0));
    const std::vector<double> in = records(bars);
    const GroupPlan plan = GroupPlan::by_count(bars, state.range(1), true);
    // The output keeps the same 64-byte record layout, one record per group.
    std::vector<double> out(plan.rows() * kFields);
    for (auto _ : state) {
        reduce_groups(plan, reduction, ElementType::float64,
                      {reinterpret_cast<const std::byte*>(in.data()), kStride},
                      {reinterpret_cast<std::byte*>(out.data()), kStride});
        // This keeps the compiler from discarding writes that nothing reads.
        benchmark::DoNotOptimize(out.data());
    }
    // Counting input bars makes the reported rate bars per second, whatever the group width.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bars));
}
BENCHMARK_CAPTURE(BM_Reduce, sum, Reduction::sum)
    ->Args({1000, 5})
    ->Args({1000, 15})
    ->Args({1000, 60});
BENCHMARK_CAPTURE(BM_Reduce, maximum, Reduction::maximum)
    ->Args({1000, 5})
    ->Args({1000, 15})
    ->Args({1000, 60});

void BM_TakeLast(benchmark::State& state) {
    const std::vector<double> in = records(1000);
    const GroupPlan plan = GroupPlan::by_count(1000, 5, true);
    std::vector<double> out(plan.rows() * kFields);
    for (auto _ : state) {
        // Copies the 8-byte field 0 of the last bar in each of the 200 groups of 5.
        take_last(plan, 8, {reinterpret_cast<const std::byte*>(in.data()), kStride},
                  {reinterpret_cast<std::byte*>(out.data()), kStride});
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_TakeLast);

// A whole count-path resample of stock bars {datetime, open, close, high,
// low, volume, total_turnover, trading_date} in groups of the second
// argument's width: the plan, then every column,
// one after the other (`Jobs` false) or together a block of groups at a time
// as the module fills them (`Jobs` true).
template <bool Jobs>
void BM_ResampleRecords(benchmark::State& state) {
    const auto bars = static_cast<std::size_t>(state.range(0));
    const std::vector<double> in = records(bars);
    std::vector<double> out(bars * kFields);
    using Kind = ColumnJob::Kind;
    // Both views are offset by `field` doubles, so each job reads and writes its own slot of the
    // same 64-byte records.
    const auto job = [&](std::size_t field, Kind kind, Reduction reduction = Reduction::sum) {
        return ColumnJob{.kind = kind,
                         .reduction = reduction,
                         .type = ElementType::float64,
                         .itemsize = 8,
                         .src = {reinterpret_cast<const std::byte*>(in.data() + field), kStride},
                         .dst = {reinterpret_cast<std::byte*>(out.data() + field), kStride}};
    };
    // The job order follows the field list above: datetime, close and trading_date take the last
    // bar, open the first, high the maximum, low the minimum, and volume and turnover are summed.
    const std::vector<ColumnJob> jobs = {job(0, Kind::last),
                                         job(1, Kind::first),
                                         job(2, Kind::last),
                                         job(3, Kind::reduce, Reduction::maximum),
                                         job(4, Kind::reduce, Reduction::minimum),
                                         job(5, Kind::reduce),
                                         job(6, Kind::reduce),
                                         job(7, Kind::last)};
    const std::int64_t width = state.range(1);
    for (auto _ : state) {
        // The plan is built inside the timed loop, so its cost counts toward each resample.
        const GroupPlan plan = GroupPlan::by_count(bars, width, true);
        if constexpr (Jobs) {
            run_jobs(plan, jobs, kStride);
        } else {
            // Each job runs alone as a one-element span, so the record array is traversed once per
            // column instead of block by block.
            for (const ColumnJob& one : jobs)
                run_jobs(plan, {&one, 1}, kStride);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bars));
}
BENCHMARK(BM_ResampleRecords<false>)->Args({240, 5})->Args({1000, 15});
BENCHMARK(BM_ResampleRecords<true>)->Args({240, 5})->Args({1000, 15});

void BM_ClockPlan(benchmark::State& state) {
    // 21:01-02:30, 09:01-10:15, 10:31-11:30, 13:31-15:00: a 555-bar futures day.
    std::vector<std::int64_t> offsets;
    // The offsets are minutes after the first bar: 0–329 for the night session, then 720–794,
    // 810–869 and 990–1079, which makes 330 + 75 + 60 + 90 = 555 bars.
    for (std::int64_t m = 0; m < 330; ++m)
        offsets.push_back(m);
    for (std::int64_t m = 720; m < 795; ++m)
        offsets.push_back(m);
    for (std::int64_t m = 810; m < 870; ++m)
        offsets.push_back(m);
    for (std::int64_t m = 990; m < 1080; ++m)
        offsets.push_back(m);
    // Only the clock-grid plan is timed; no column is reduced.
    for (auto _ : state)
        benchmark::DoNotOptimize(GroupPlan::by_clock(offsets, 5, true));
}
BENCHMARK(BM_ClockPlan);

}  // namespace
}  // namespace morvane::core
