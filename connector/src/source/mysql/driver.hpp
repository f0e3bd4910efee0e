// The MySQL driver as the registry's engine dispatch calls it.
#pragma once

#include "source/driver.hpp"

namespace pellox_connect::source::mysql {

const EngineDriver& driver();

}  // namespace pellox_connect::source::mysql
