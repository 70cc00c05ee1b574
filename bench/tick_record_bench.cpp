// Filling a day of tick records (5,000 rows, 28 fields) from stored records:
// the 28 fields together a block of rows at a time, as the loaders fill
// them, against one whole column after the other.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/tick_record.hpp"

namespace morvane::core::ticks {
namespace {

constexpr std::size_t kRows = 5000;

// Stored records as a tick file holds them: date and time as uint32, prices
// x 10000 as int64, volumes as int32 (8 + 13 * 8 + 5 * 8 + 10 * 4 bytes).
struct Stored {
    std::vector<std::byte> bytes;
    std::vector<std::size_t> offsets;
    std::vector<ElementType> types;
    std::size_t size = 0;
};

Stored stored_records() {
    Stored stored;
    for (const Field& field : fields()) {
        ElementType type = ElementType::int64;
        if (field.type == FieldType::uint32) type = ElementType::uint32;
        if (field.name.ends_with("_v")) type = ElementType::int32;
        stored.offsets.push_back(stored.size);
        stored.types.push_back(type);
        stored.size += element_size(type);
    }
    stored.bytes.resize(stored.size * kRows);
    for (std::size_t row = 0; row < kRows; ++row) {
        for (std::size_t f = 0; f < stored.offsets.size(); ++f) {
            const std::int64_t value = 20240102 + static_cast<std::int64_t>(row);
            std::memcpy(&stored.bytes[row * stored.size + stored.offsets[f]], &value,
                        element_size(stored.types[f]));
        }
    }
    return stored;
}

template <bool Together>
void BM_FillTicks(benchmark::State& state) {
    const Stored stored = stored_records();
    std::vector<std::byte> out(kRecordSize * kRows);
    std::vector<FieldJob> jobs;
    for (std::size_t f = 0; f < fields().size(); ++f) {
        jobs.push_back(
            {{stored.types[f],
              {stored.bytes.data() + stored.offsets[f], static_cast<std::ptrdiff_t>(stored.size)}},
             static_cast<double>(fields()[f].scale),
             fields()[f].type,
             {out.data() + fields()[f].offset, kRecordSize}});
    }
    for (auto _ : state) {
        if constexpr (Together) {
            benchmark::DoNotOptimize(fill_fields(jobs, kRows));
        } else {
            for (const FieldJob& job : jobs)
                benchmark::DoNotOptimize(
                    fill_scaled(job.source, job.scale, job.type, job.target, kRows));
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRows));
}
BENCHMARK_TEMPLATE(BM_FillTicks, true);
BENCHMARK_TEMPLATE(BM_FillTicks, false);

}  // namespace
}  // namespace morvane::core::ticks
