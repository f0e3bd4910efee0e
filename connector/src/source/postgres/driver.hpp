// The PostgreSQL driver as the registry's engine dispatch calls it.
#pragma once

#include "source/driver.hpp"

namespace pellox_connect::source::postgres {

const EngineDriver& driver();

}  // namespace pellox_connect::source::postgres
