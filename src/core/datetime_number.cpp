/*
 * Compile-time checks that minute_of_day and date_of_datetime pick the right digits.
 */
#include "core/datetime_number.hpp"

namespace morvane::core {

static_assert(minute_of_day(20240102093100ULL) == 9 * 60 + 31);
static_assert(minute_of_day(20240102235959ULL) == 23 * 60 + 59);
static_assert(date_of_datetime(20240102093100ULL) == 20240102U);

}  // namespace morvane::core
