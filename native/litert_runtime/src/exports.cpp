// The shared library's own translation unit; everything it exports comes from the runtime core
// (linked whole), limited to the C interface by exports.map.
#include "tensorflowlite_c.h"
