#pragma once

namespace tolvic {

// Olm back ends, in this order; any value after `libolm` selects vodozemac.
enum class E2eeImpl { libolm = 0, vodozemac = 1 };

} // namespace tolvic
