// Reading the wanted numbers out of a thousand real-time bar records, as the
// publisher stores them (compact JSON objects, prices with fractions).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/json_fields.hpp"

namespace morvane::core {
namespace {

std::vector<std::string> bar_records(std::size_t count) {
    std::vector<std::string> records;
    char text[320];
    for (std::size_t i = 0; i < count; ++i) {
        // Prices cycle through 97 values in steps of 0.01 from 10.00. The datetime number grows by
        // 100 per record and the volume is 1000 + i, so every record is distinct.
        const double price = 10.0 + static_cast<double>(i % 97) * 0.01;
        std::snprintf(text, sizeof(text),
                      "{\"datetime\":%llu,\"trading_date\":20240108,\"open\":%.2f,"
                      "\"close\":%.2f,\"high\":%.2f,\"low\":%.2f,\"total_turnover\":%.2f,"
                      "\"volume\":%zu}",
                      20240108093100ULL + i * 100, price, price + 0.01, price + 0.02, price - 0.01,
                      price * 1234.5, 1000 + i);
        records.emplace_back(text);
    }
    return records;
}

void BM_ReadBarRecords(benchmark::State& state) {
    const std::vector<std::string> records = bar_records(1000);
    // The input bytes are counted once outside the loop, so the byte rate reports text read per
    // second.
    std::size_t bytes = 0;
    for (const std::string& record : records)
        bytes += record.size();
    for (auto _ : state) {
        // The table is built inside the loop, so its construction and reserve are timed too.
        // total_turnover is in each record but not requested, so it is skipped.
        JsonRecordTable table(
            {"datetime", "trading_date", "open", "high", "low", "close", "volume"});
        table.reserve(records.size());
        for (const std::string& record : records)
            benchmark::DoNotOptimize(table.add(record));
        benchmark::DoNotOptimize(table.size());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(records.size()));
}
BENCHMARK(BM_ReadBarRecords);

}  // namespace
}  // namespace morvane::core
